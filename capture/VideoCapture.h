// SPDX-License-Identifier: MIT
// CVideoCapture: builds, runs and stops the capture graph of one device, size and rate.
#pragma once

#include "capture/Callback.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "platform/win/Window.h"

class CVideoCapture : public CCallback {
public:
    // The graph runs on clocks (by default the product's).
    explicit CVideoCapture(const platform::dshow::CaptureClocks& clocks = {});
    // Releases the graph's interfaces; the owner stops the graph first.
    virtual ~CVideoCapture();
    CVideoCapture(const CVideoCapture&) = delete;
    CVideoCapture& operator=(const CVideoCapture&) = delete;

    // Device by friendly name (of those of the name, the one identity names when it is listed),
    // then its format, grabber, renderer and the connection. Stops at the first failing step and
    // keeps what the earlier steps obtained. Called once.
    bool Build(ISampleGrabberCB* callback, const WCHAR* deviceName, LONG width, LONG height,
               LONG rate, const WCHAR* identity = nullptr);
    // True when the graph accepted the run request (any success code).
    bool Run();
    // True when the graph stopped with S_OK; returns after the last BufferCB has returned.
    bool Stop();
    // Opens the device's property pages owned by owner; true once they were shown.
    bool ShowProperties(HWND owner);

protected:
    bool CreateGraph();
    bool AddSource(const WCHAR* deviceName, const WCHAR* identity = nullptr);
    bool SetStreamFormat(LONG width, LONG height, LONG rate);
    bool AddGrabber(ISampleGrabberCB* callback);
    bool AddRenderer();

    HRESULT m_lastResult;
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<ICaptureGraphBuilder2> m_builder;
    ComPtr<IMediaControl> m_control;
    ComPtr<IBaseFilter> m_source;
    ComPtr<IBaseFilter> m_grabberFilter;
    ComPtr<IBaseFilter> m_renderer;
    ComPtr<ISampleGrabber> m_grabber; // held only while AddGrabber runs
    const platform::dshow::CaptureClocks m_clocks;
};
