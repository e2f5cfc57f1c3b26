// SPDX-License-Identifier: MIT
// The classes that capture code creates through CoCreateInstance: their identifiers and factories.
#include "platform/dshow/DShow.h"

#include "platform/dshow/filters/Enumerator.h"
#include "platform/dshow/filters/NullRenderer.h"
#include "platform/dshow/filters/SampleGrabber.h"
#include "platform/dshow/graph/CaptureGraphBuilder.h"
#include "platform/dshow/graph/FilterGraph.h"

const GUID CLSID_SystemDeviceEnum = {
    0x2E3C7023, 0xCD04, 0x4951, {0x84, 0x1F, 0xDE, 0x04, 0x10, 0xFB, 0x1E, 0xF0}};
const GUID CLSID_FilterGraph = {
    0xD3D9DBBB, 0x068E, 0x4E09, {0xBC, 0xB5, 0x2E, 0x00, 0xEC, 0x75, 0x27, 0x92}};
const GUID CLSID_CaptureGraphBuilder2 = {
    0xA46CA8CA, 0x1E8B, 0x4AB2, {0xAA, 0x8F, 0x08, 0xB7, 0xAF, 0xCA, 0xD6, 0x55}};
const GUID CLSID_SampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const GUID CLSID_NullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

namespace {

// Capture code names these classes through CoCreateInstance; this file is always linked
// because it defines the class identifiers that code uses.
const bool registered = [] {
    using namespace platform::dshow;
    CoRegisterClass(CLSID_SystemDeviceEnum, &CreateSystemDeviceEnum);
    CoRegisterClass(CLSID_FilterGraph, &CreateFilterGraph);
    CoRegisterClass(CLSID_CaptureGraphBuilder2, &CreateCaptureGraphBuilder);
    CoRegisterClass(CLSID_SampleGrabber, &CreateSampleGrabber);
    CoRegisterClass(CLSID_NullRenderer, &CreateNullRenderer);
    return true;
}();

} // namespace
