// SPDX-License-Identifier: MIT
// The camera session: one server and one capture graph, started and stopped as a unit.
#pragma once

#include "capture/CaptureSettings.h"
#include "capture/VideoCapture.h"
#include "platform/dshow/DShow.h"

class CServer;

// 0: running; 1: the server listens but the capture graph failed; 2: the server failed to listen.
using StartResult = int;
constexpr StartResult StartRunning = 0;
constexpr StartResult StartCameraFailed = 1;
constexpr StartResult StartServerFailed = 2;

class CVideoIn : public CVideoCapture {
public:
    explicit CVideoIn(CaptureSettings* settings);
    ~CVideoIn() override;

    StartResult Start();
    void Stop();

    // The frame path, on the capture framework's streaming thread.
    HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) override;

protected:
    CServer* m_server;
    BITMAPINFOHEADER m_header;
    CaptureSettings* m_settings;
};

// The one session, owned by the window; null while none exists.
extern CVideoIn* ActiveVideoIn;
