// SPDX-License-Identifier: MIT
// CVideoCapture: builds, runs and stops the capture graph of one device, size and rate.
#pragma once

#include "capture/Callback.h"
#include "platform/dshow/DShow.h"
#include "platform/win/Window.h"

class CVideoCapture : public CCallback {
public:
    CVideoCapture();
    // Releases the graph's interfaces; the owner stops the graph first.
    virtual ~CVideoCapture();
    CVideoCapture(const CVideoCapture&) = delete;
    CVideoCapture& operator=(const CVideoCapture&) = delete;

    // Device by friendly name, then its format, grabber, renderer and the connection. Stops at
    // the first failing step and keeps what the earlier steps obtained. Called once.
    bool Build(ISampleGrabberCB* callback, const WCHAR* deviceName, LONG width, LONG height,
               LONG rate);
    // True when the graph accepted the run request (any success code).
    bool Run();
    // True when the graph stopped with S_OK; returns after the last BufferCB has returned.
    bool Stop();
    // Opens the device's property pages owned by owner; true once they were shown.
    bool ShowProperties(HWND owner);

protected:
    bool CreateGraph();
    bool AddSource(const WCHAR* deviceName);
    bool SetStreamFormat(LONG width, LONG height, LONG rate);
    bool AddGrabber(ISampleGrabberCB* callback);
    bool AddRenderer();

    HRESULT m_lastResult;
    IGraphBuilder* m_graph;
    ICaptureGraphBuilder2* m_builder;
    IMediaControl* m_control;
    IBaseFilter* m_source;
    IBaseFilter* m_grabberFilter;
    IBaseFilter* m_renderer;
    ISampleGrabber* m_grabber; // held only while AddGrabber runs
};
