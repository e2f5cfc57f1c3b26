// SPDX-License-Identifier: MIT
// CCallback: the program's frame callback object, not reference counted.
#pragma once

#include "platform/dshow/DShow.h"

class CCallback : public ISampleGrabberCB {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    // The owner decides the object's lifetime: the counts never change.
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT SampleCB(double sampleTime, IMediaSample* sample) override;
    HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) override;
};
