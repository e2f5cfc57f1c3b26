// SPDX-License-Identifier: MIT
// The COM runtime: strings, variants, the class table and the objects' reference counts.
#include "tests/capture/Support.h"

#include "platform/dshow/DShow.h"

namespace {

class ComTest : public CaptureFixture {};

TEST_F(ComTest, StringsKeepTheirCodeUnits) {
    const char16_t text[] = u"Kamera \u00fc \U0001F4F7";
    BSTR copy = SysAllocString(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(SysStringLen(copy), std::char_traits<char16_t>::length(text));
    EXPECT_EQ(std::u16string(copy), std::u16string(text));
    SysFreeString(copy);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);

    BSTR empty = SysAllocStringLen(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
}

TEST_F(ComTest, VariantClearFreesWhatItHolds) {
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"name");
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(value.bstrVal, nullptr);

    IUnknown* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    graph->AddRef();
    value.vt = VT_UNKNOWN;
    value.punkVal = graph;
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(graph->Release(), 0u);
}

TEST_F(ComTest, CreateInstanceRefusesWhatItCannotMake) {
    void* object = reinterpret_cast<void*>(1);
    const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);

    IUnknown* outer = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer)),
              S_OK);
    EXPECT_EQ(
        CoCreateInstance(CLSID_NullRenderer, outer, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &object),
        CLASS_E_NOAGGREGATION);
    outer->Release();

    EXPECT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ISampleGrabber, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               nullptr),
              E_POINTER);
}

TEST_F(ComTest, OneObjectTwoInterfacesOneCount) {
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr,
                               CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    IMediaControl* control = nullptr;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    EXPECT_EQ(control->AddRef(), 3u);
    EXPECT_EQ(control->Release(), 2u);
    IGraphBuilder* again = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, graph);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(graph->Release(), 1u);
    EXPECT_EQ(control->Release(), 0u);
}

TEST_F(ComTest, GraphHoldsItsFiltersAndTellsThemTheirNames) {
    IGraphBuilder* graph = nullptr;
    IBaseFilter* renderer = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&renderer)),
              S_OK);
    EXPECT_EQ(graph->AddFilter(renderer, u"NullRenderer"), S_OK);
    EXPECT_EQ(graph->AddFilter(renderer, u"Again"), E_INVALIDARG);
    FILTER_INFO info{};
    ASSERT_EQ(renderer->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"NullRenderer");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph));
    info.pGraph->Release();
    // The graph's reference keeps the filter alive past ours; its end lets the filter go.
    EXPECT_EQ(renderer->Release(), 1u);
    EXPECT_EQ(graph->Release(), 0u);
}

} // namespace
