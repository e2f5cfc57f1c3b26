// SPDX-License-Identifier: MIT
// The source filter: a device's formats, its chosen format and its source element.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/dshow/devices/Device.h"
#include "platform/dshow/filters/Filter.h"
#include "platform/dshow/testing/HookTypes.h"

namespace platform::dshow {

extern const IID IID_IDeviceSource;

// The source filter's way to its device's controls, for the property frame.
struct IDeviceSource : IUnknown {
    virtual std::unique_ptr<ControlSet> OpenControls() = 0;
};

class SourceFilter final
    : public Filter<IAMStreamConfig, ISpecifyPropertyPages, IDeviceSource, ICaptureDiagnostics> {
public:
    explicit SourceFilter(std::shared_ptr<Device> device);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT SetFormat(AM_MEDIA_TYPE* type) override;
    HRESULT GetFormat(AM_MEDIA_TYPE** type) override;
    HRESULT GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override;
    HRESULT GetPages(CAUUID* pages) override;
    std::unique_ptr<ControlSet> OpenControls() override;
    // Why the last SetFormat refused: the sizes and rates the device offers.
    HRESULT GetReason(BSTR* reason) override;

    // For the graph: the format to ask for, how to thin the frames, and a new source element.
    const GstCaps* Format() const { return m_current.get(); }
    REFERENCE_TIME DeliverEvery() const { return m_deliverEvery; }
    bool NeedsClockSync() const;
    ElementPtr CreateSource();
    void MarkConnected() { m_connected = true; }
    // The device it was made for; the devices it takes up again are this one.
    const DeviceIdentity& Identity() const { return m_identity; }
    // The device now in use: the one it was made for, or one taken up as that one elsewhere.
    DeviceIdentity CurrentIdentity() const { return Current()->Identity(); }
    // Its node (Device::DevicePath); empty when it has none.
    std::string DevicePath() const { return Current()->DevicePath(); }
    // The system's object of the device now in use (Device::Handle).
    const void* DeviceHandle() const { return Current()->Handle(); }

    // Takes up a device that came back (the graph's watch tells it is the same one) when it still
    // offers the format set; any thread (the graph calls it between runs). When it does not,
    // refused says why, for people.
    bool TakeUp(std::shared_ptr<Device> device, std::string& refused);

private:
    std::shared_ptr<Device> Current() const;
    // SetFormat's choice among the device's formats for the size and rate asked; a refusal says
    // why in m_refusal.
    HRESULT Choose(const GUID& subtype, const AcceptedFormat& request);

    // Guards m_device: replaced by TakeUp on the graph's watch thread.
    mutable std::mutex m_deviceLock;
    std::shared_ptr<Device> m_device;
    const DeviceIdentity m_identity;
    CapsPtr m_formats;
    CapsPtr m_current;
    REFERENCE_TIME m_deliverEvery = 0;
    bool m_connected = false;
    std::string m_refusal; // of the last SetFormat; the caller's thread only
};

} // namespace platform::dshow
