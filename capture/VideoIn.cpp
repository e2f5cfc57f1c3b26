// SPDX-License-Identifier: MIT
// The camera session: server first, then the capture graph; every frame encoded and broadcast.
#include "capture/VideoIn.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>

#include "encode/Jpeg.h"
#include "server/Server.h"

CVideoIn* ActiveVideoIn = nullptr;

CVideoIn::CVideoIn(CaptureSettings* settings, const ServerOptions& server,
                   const platform::dshow::CaptureClocks& capture)
    : CVideoCapture(capture), m_header{}, m_settings(settings), m_serverOptions(server),
      m_state(CameraState::NotStarted) {
    const Resolution size = ResolutionFor(settings->formatIndex);
    m_header.biSize = 40;
    m_header.biWidth = size.width;
    m_header.biHeight = size.height;
    m_header.biPlanes = 1;
    m_header.biBitCount = 24;
    m_header.biCompression = 0;
    m_header.biSizeImage = static_cast<DWORD>(size.width) * static_cast<DWORD>(size.height) * 3;
}

// An owner that skipped Stop would leave the server listening and its thread running, and
// the graph calling back into an object that is going: stop both here instead.
CVideoIn::~CVideoIn() {
    if (m_server != nullptr) {
        Stop();
    }
    if (m_events != nullptr) {
        m_events->SetNotifyCallback(nullptr, nullptr);
    }
}

void CVideoIn::SetCameraNotify(std::function<void()> notify) {
    m_cameraNotify = std::move(notify);
}

void CVideoIn::OnGraphEvent(void* self) {
    auto* session = static_cast<CVideoIn*>(self);
    if (session->m_cameraNotify) {
        session->m_cameraNotify();
    }
}

CameraState CVideoIn::State() {
    if (m_events == nullptr) {
        return m_state;
    }
    LONG code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    while (m_events->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        if (code == EC_DEVICE_LOST) {
            m_state = param2 == 0 ? CameraState::Lost : CameraState::Running;
            if (m_state == CameraState::Lost && m_server != nullptr) {
                // A snapshot now would show the past as the present.
                m_server->Withdraw();
            }
        } else if (code == EC_STATE_CHANGE && param1 == State_Running) {
            m_state = CameraState::Running;
        } else if (code == EC_ERRORABORT) {
            m_state = CameraState::Failed;
        }
        m_events->FreeEventParams(code, param1, param2);
    }
    return m_state;
}

std::u16string CVideoIn::Reason() {
    std::u16string reason;
    ComPtr<ICaptureDiagnostics> diagnostics;
    if (m_graph != nullptr &&
        m_graph->QueryInterface(IID_ICaptureDiagnostics, diagnostics.Out()) == S_OK) {
        BSTR text = nullptr;
        if (diagnostics->GetReason(&text) == S_OK && text != nullptr) {
            reason.assign(text, SysStringLen(text));
        }
        SysFreeString(text);
    }
    if (reason.empty() && m_graph != nullptr && m_source == nullptr &&
        m_state == CameraState::Failed) {
        // The name the window carried matched no device: nothing else could say so.
        const std::u16string_view field(m_settings->deviceName, std::size(m_settings->deviceName));
        const std::u16string name(field.substr(0, field.find(u'\0')));
        reason = u"no camera named \"" + name + u"\" is listed";
    }
    return reason;
}

int CVideoIn::ServerError() const {
    return m_server != nullptr ? m_server->m_error : 0;
}

StartResult CVideoIn::Start() {
    m_server = std::make_unique<CServer>(m_settings->port, m_serverOptions);
    if (!m_server->m_listening) {
        return StartServerFailed;
    }

    // A rate of 0 has no frame interval, and a size outside the table would hand the encoder
    // empty frames: neither can make a camera, but viewers still get the stream's head.
    if (m_settings->rate <= 0 || m_header.biWidth <= 0 || m_header.biHeight <= 0) {
        return StartCameraFailed;
    }

    // The record's name may have been filled by anyone; never read past its 260 code units.
    WCHAR name[sizeof m_settings->deviceName / sizeof m_settings->deviceName[0]];
    std::memcpy(name, m_settings->deviceName, sizeof name);
    name[std::size(name) - 1] = 0;
    WCHAR identity[sizeof m_settings->deviceIdentity / sizeof m_settings->deviceIdentity[0]];
    std::memcpy(identity, m_settings->deviceIdentity, sizeof identity);
    identity[std::size(identity) - 1] = 0;

    m_state = CameraState::Failed;
    if (!Build(this, name, m_header.biWidth, m_header.biHeight, m_settings->rate, identity)) {
        return StartCameraFailed;
    }
    // A graph that refuses to run (the camera is held by another program, or was unplugged
    // since the list was filled) delivers nothing: say so instead of "OK.". A run that is
    // still under way (a success code other than S_OK) counts as started, and its events tell
    // how it ends.
    if (!Run()) {
        return StartCameraFailed;
    }
    m_state = m_lastResult == S_OK ? CameraState::Running : CameraState::Starting;
    // A camera that goes away while the session runs, and comes back, is told of by the graph.
    if (m_graph->QueryInterface(IID_IMediaEventEx, m_events.Out()) == S_OK) {
        m_events->SetNotifyCallback(&CVideoIn::OnGraphEvent, this);
    } else {
        m_events.Reset();
    }
    return StartRunning;
}

void CVideoIn::Stop() {
    if (m_events != nullptr) {
        m_events->SetNotifyCallback(nullptr, nullptr);
    }
    // The graph first: its stop returns only after the last frame callback, which uses m_server.
    CVideoCapture::Stop();
    if (m_server != nullptr) {
        m_server->Signal();
        m_server->CloseListener();
        m_server->Wait(30000);
        m_server.reset();
    }
}

HRESULT CVideoIn::BufferCB(double, BYTE* buffer, LONG length) {
    const auto width = static_cast<uint32_t>(m_header.biWidth);
    const auto height = static_cast<uint32_t>(m_header.biHeight);
    const uint64_t frameBytes = uint64_t{width} * height * 3;
    // A short or empty buffer is skipped rather than read past its end.
    if (buffer == nullptr || frameBytes == 0 || length < 0 ||
        static_cast<uint64_t>(length) < frameBytes) {
        return S_OK;
    }
    try {
        std::unique_ptr<CJpeg> jpeg(new (std::nothrow) CJpeg);
        if (!jpeg) {
            return S_OK;
        }
        jpeg->m_gray = LoadOption(m_settings->gray);
        jpeg->m_quality = LoadOption(m_settings->quality);
        jpeg->m_smoothing = LoadOption(m_settings->smoothing);
        jpeg->Compress(buffer, width, height);
        m_server->Broadcast(reinterpret_cast<const char*>(jpeg->m_data),
                            static_cast<int>(jpeg->m_size));
    } catch (...) {
        // Nothing may leave the streaming thread's callback; the frame is dropped.
    }
    return S_OK;
}
