// SPDX-License-Identifier: MIT
// The camera session: one server and one capture graph, started and stopped as a unit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/CaptureSettings.h"
#include "capture/VideoCapture.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "server/ServerOptions.h"

class CServer;

// 0: running; 1: the server listens but the capture graph failed; 2: the server failed to listen.
using StartResult = int;
constexpr StartResult StartRunning = 0;
constexpr StartResult StartCameraFailed = 1;
constexpr StartResult StartServerFailed = 2;

// How the camera of a session is doing. A start that returned 0 may still be on its way to the
// first frame (Starting); it then ends Running, Lost or Failed (the graph gave up, the server
// stays, as after result 1).
enum class CameraState { NotStarted, Starting, Running, Lost, Failed };

class CVideoIn : public CVideoCapture {
public:
    // The session's server is started with server: where it listens, its passwords and
    // certificate (owned by the caller, for as long as the session may run) and its clocks; its
    // capture graph runs on capture (by default the product's).
    explicit CVideoIn(CaptureSettings* settings, const ServerOptions& server = {},
                      const platform::dshow::CaptureClocks& capture = {});
    ~CVideoIn() override;

    StartResult Start();
    void Stop();

    // Called on a capture thread whenever the camera started, failed, is lost or back, until
    // Stop; set before Start. It should only hand the news to the window thread, which then asks
    // State().
    void SetCameraNotify(std::function<void()> notify);
    // On the window thread: the camera's state after the graph's latest events. Once it tells of
    // a loss, snapshots wait for the camera's next frame (CServer::Withdraw).
    CameraState State();
    // On the window thread: why the camera failed to start or counts as lost, for people (the
    // sizes and rates it offers, the device's own error); empty when there is nothing to say.
    std::u16string Reason();
    // After result 2: the system's error number for why the server does not listen.
    int ServerError() const;
    // What the session's server is started with.
    const ServerOptions& Server() const { return m_serverOptions; }

    // The frame path, on the capture framework's streaming thread.
    HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) override;

protected:
    // Written only while no frame can arrive: set by Start (the window thread) before the graph
    // runs, cleared by Stop (the session's stopping thread) after the graph's stop has returned.
    // Read by BufferCB on the streaming thread in between.
    std::unique_ptr<CServer> m_server;
    BITMAPINFOHEADER m_header;
    CaptureSettings* m_settings;
    const ServerOptions m_serverOptions;

private:
    static void OnGraphEvent(void* self);

    ComPtr<IMediaEventEx> m_events; // set once a start returned 0
    CameraState m_state;
    std::function<void()> m_cameraNotify;
};

// The one session, owned by the window; null while none exists.
extern CVideoIn* ActiveVideoIn;
