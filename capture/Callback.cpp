// SPDX-License-Identifier: MIT
// CCallback: answers for itself as IUnknown and ISampleGrabberCB and ignores the frames.
#include "capture/Callback.h"

HRESULT CCallback::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
        *object = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CCallback::AddRef() {
    return 1;
}

ULONG CCallback::Release() {
    return 0;
}

HRESULT CCallback::SampleCB(double, IMediaSample*) {
    return S_OK;
}

HRESULT CCallback::BufferCB(double, BYTE*, LONG) {
    return S_OK;
}
