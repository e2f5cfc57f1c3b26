// SPDX-License-Identifier: MIT
// OleCreatePropertyFrame: the source's controls in the modal controls dialog.
#include "platform/dshow/DShow.h"

#include <QApplication>
#include <QString>

#include "platform/controls/ControlsDialog.h"
#include "platform/dshow/filters/SourceFilter.h"
#include "platform/dshow/testing/CallResults.h"
#include "platform/win/QtHandle.h"

namespace platform::dshow {

namespace {

// What a device without controls of its own shows: an empty page.
class NoControls final : public ControlSet {
public:
    std::vector<Control> List() override { return {}; }
    bool Get(uint32_t, int32_t&) override { return false; }
    bool Set(uint32_t, int32_t) override { return false; }
};

} // namespace

} // namespace platform::dshow

HRESULT OleCreatePropertyFrame(HWND owner, UINT, UINT, LPCOLESTR caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, LPCLSID pages, LCID, DWORD,
                               void*) {
    using namespace platform::dshow;
    return UnlessInjected(Call::OpenPropertyFrame, [&]() -> HRESULT {
        if (objectCount == 0 || objects == nullptr || objects[0] == nullptr ||
            (pageCount > 0 && pages == nullptr)) {
            return E_INVALIDARG;
        }
        bool known = false;
        for (ULONG i = 0; i < pageCount; ++i) {
            known = known || pages[i] == CLSID_DeviceControlsPage;
        }
        if (!known) {
            return E_INVALIDARG;
        }
        IDeviceSource* source = nullptr;
        if (objects[0]->QueryInterface(IID_IDeviceSource, reinterpret_cast<void**>(&source)) !=
            S_OK) {
            return E_NOINTERFACE;
        }
        std::unique_ptr<platform::ControlSet> controls = source->OpenControls();
        source->Release();
        if (!controls) {
            controls = std::make_unique<NoControls>();
        }
        // A dialog needs the application object that the window thread created.
        if (QApplication::instance() == nullptr) {
            return E_UNEXPECTED;
        }
        const QString title = caption != nullptr ? QString::fromUtf16(caption) : QString();
        platform::ShowControlsDialog(WidgetFromHwnd(owner), title, *controls);
        return S_OK;
    });
}
