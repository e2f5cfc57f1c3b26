// SPDX-License-Identifier: MIT
// The media capture interfaces, structures and identifiers the capture code calls.
//
// Where the pieces behind them live, by folder (each folder's CMake list says more):
// - here: DShow.h, Identifiers.cpp (its identifiers), ClassTable.cpp (the classes
//   CoCreateInstance makes), CaptureClocks.h (the clocks a graph is handed)
// - devices/: DeviceList (the walk's order), RealDevice.cpp (the system's devices and what a
//   V4L2 node is set to), Device.h (what a device offers), DeviceIdentity (what tells a device
//   from another of its name across an unplug), DeviceMonitor (one GstDeviceMonitor a category,
//   started off the caller's thread and replaced when PipeWire makes its socket anew;
//   DeviceNews, what they tell of a followed device; SetDeviceChangeNotify), PipeWireSocket (the
//   watch on PipeWire's socket)
// - synthetic/: Synthetic.cpp (the test camera and registered devices, their controls),
//   SyntheticDevice.h (what a synthetic device is made of, and the list of them), SyntheticSource
//   (their source element), SyntheticFrames (their pattern frames, drawn once and shared)
// - formats/: Formats (caps to media types, SetFormat's choice), FormatText (the formats for
//   people, in the refusals' texts), FormatSizes.h (the sizes), MediaTypes.cpp
// - frames/: FrameFormats (the table of accepted raw formats: GStreamer name, V4L2 code, route,
//   matrix), FramePath (raw frame to bottom-up BGR), BgrRows (its row kernels)
// - filters/: Enumerator (the system device enumerator, monikers, property bags), SourceFilter,
//   SampleGrabber (the frames to BufferCB), NullRenderer, Filter (what the three filters share),
//   PropertyFrame.cpp (the property pages)
// - graph/: FilterGraph (the filter graph and its faces: filters, media control, events,
//   diagnostics; the start and end of a run), CaptureGraphBuilder, PipelineRun (a run's shared
//   state, its bus, its arrivals and the pipeline's thread), DeviceWatch (the watch over a
//   running device: loss, stall, taking up again, through a narrow face of the graph)
// - plumbing/: ComObject.h (reference counts, QueryInterface tables), GstPtr.h (GStreamer and
//   GLib owners), Utf16 (names between UTF-8 and UTF-16), Log (the debug category
//   "orvelle-capture": failed starts, losses, take-ups; the same reasons for people go through
//   ICaptureDiagnostics), OwnedThreads (the threads that may outlive their starter, joined),
//   LayerState (whether the system's devices are listed, live pipelines, the device monitors
//   dropped: read by the product code, set by tests)
// - testing/: CallResults (the calls whose result a test can choose, with their counts, included
//   only by the sources whose calls a test can fail or count), HookTypes.h (the same registry as
//   tests set and read it), TestDevices.h (the test interface, all of the above for tests; its
//   own target, included by no product source)
#pragma once

#include "platform/com/Com.h"
#include "platform/dshow/CaptureClocks.h"
#include "platform/win/Window.h"

// Identifiers. The four of the sample grabber's definitions keep their published values;
// media subtypes follow the FOURCC pattern {fourcc-0000-0010-8000-00AA00389B71}.
extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_VideoInputDeviceCategory;
extern const CLSID CLSID_AudioInputDeviceCategory;
extern const CLSID CLSID_FilterGraph;
extern const CLSID CLSID_CaptureGraphBuilder2;
extern const CLSID CLSID_SampleGrabber;
extern const CLSID CLSID_NullRenderer;
extern const IID IID_ICreateDevEnum;
extern const IID IID_IEnumMoniker;
extern const IID IID_IMoniker;
extern const IID IID_IPropertyBag;
extern const IID IID_IFilterGraph;
extern const IID IID_IGraphBuilder;
extern const IID IID_ICaptureGraphBuilder2;
extern const IID IID_IMediaControl;
extern const IID IID_IMediaEventEx;
extern const IID IID_IBaseFilter;
extern const IID IID_IAMStreamConfig;
extern const IID IID_ISpecifyPropertyPages;
extern const IID IID_ISampleGrabber;
extern const IID IID_ISampleGrabberCB;
extern const GUID PIN_CATEGORY_CAPTURE;
extern const GUID PIN_CATEGORY_PREVIEW;
extern const GUID MEDIATYPE_Video;
extern const GUID MEDIATYPE_Audio;
extern const GUID MEDIASUBTYPE_RGB24;
extern const GUID MEDIASUBTYPE_RGB32;
extern const GUID MEDIASUBTYPE_YUY2;
extern const GUID MEDIASUBTYPE_UYVY;
extern const GUID MEDIASUBTYPE_NV12;
extern const GUID MEDIASUBTYPE_I420;
extern const GUID MEDIASUBTYPE_YV12;
extern const GUID MEDIASUBTYPE_MJPG;
extern const GUID FORMAT_VideoInfo;
extern const GUID FORMAT_VideoInfo2;
extern const CLSID CLSID_DeviceControlsPage; // the one property page of every source
extern const IID IID_ICaptureDiagnostics;
extern const IID IID_ICaptureClocks;

// Result codes of the media framework.
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHresult(0x80040200u);
constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHresult(0x80040209u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHresult(0x80040217u);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHresult(0x8004025Fu);
constexpr HRESULT VFW_E_NO_CAPTURE_HARDWARE = MakeHresult(0x80040218u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHresult(0x80040204u);
constexpr HRESULT VFW_E_WRONG_STATE = MakeHresult(0x80040227u);
// A run given up because the device neither delivered a frame nor failed in time.
constexpr HRESULT VFW_E_TIMEOUT = MakeHresult(0x8004022Eu);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight; // positive: rows bottom-up
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression; // 0 (BI_RGB) or a FOURCC
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
constexpr DWORD BI_RGB = 0;

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};

// A media type; the format block and the structure are task memory (CoTaskMemAlloc).
struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

struct IBindCtx;
struct IErrorLog;
struct IMediaSample;
struct IFilterGraph;

struct IPropertyBag : IUnknown {
    // VT_EMPTY in value asks for the property's own type; "FriendlyName" is a VT_BSTR.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
    virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IMoniker : IUnknown {
    virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID riid, void** object) = 0;
    virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID riid,
                                  void** object) = 0;
};

struct IEnumMoniker : IUnknown {
    // S_OK when count monikers were returned, S_FALSE when fewer (the end).
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
};

struct ICreateDevEnum : IUnknown {
    // S_FALSE and a null enumerator when the category has no device.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator,
                                          DWORD flags) = 0;
};

struct FILTER_INFO {
    WCHAR achName[128];
    IFilterGraph* pGraph; // one reference for the caller, or null
};

struct IBaseFilter : IUnknown {
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
    virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
};

struct IFilterGraph : IUnknown {
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
};

struct IGraphBuilder : IFilterGraph {};

struct ICaptureGraphBuilder2 : IUnknown {
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter,
                                  REFIID riid, void** object) = 0;
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                 IBaseFilter* intermediate, IBaseFilter* sink) = 0;
};

using OAFilterState = LONG;
constexpr OAFilterState State_Stopped = 0;
constexpr OAFilterState State_Paused = 1;
constexpr OAFilterState State_Running = 2;

struct IMediaControl : IUnknown {
    // S_FALSE: the graph is still on its way to running; its events tell how that ends.
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    // Returns after the last sample callback has returned; a device that is slow to let go is
    // left to its pipeline's own thread.
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG timeoutMs, OAFilterState* state) = 0;
};

// Graph event: the capture device went away (second parameter 0) or is back and delivering
// again (1). The first parameter is the source filter, without a reference. A device that is
// still lost but now for another reason is told of again (0).
constexpr LONG EC_DEVICE_LOST = 0x1F;
// Graph events of a run that was still starting when Run returned (S_FALSE): its device
// delivered its first frame (EC_STATE_CHANGE, first parameter State_Running), or the start
// failed (EC_ERRORABORT, first parameter the HRESULT) and the run is over.
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_STATE_CHANGE = 0x32;
using LONG_PTR = intptr_t;

struct IMediaEventEx : IUnknown {
    // The next queued event; E_ABORT when none came within timeoutMs (0: do not wait).
    virtual HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) = 0;
    virtual HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
    // Where a window would be posted a message, the graph calls notify(context) on one of its
    // own threads whenever it queues an event; null stops it. Once this returns with null, no
    // call of the old one is running or will start.
    virtual HRESULT SetNotifyCallback(void (*notify)(void*), void* context) = 0;
};

struct IAMStreamConfig : IUnknown {
    // Refuses a size the device does not offer, or a frame interval it cannot reach.
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
    // The current format; the caller frees it (format block, then the structure).
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
    // One media type per (format, size) the device offers, at its fastest rate; caps is
    // not filled and may be null.
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;
};

// What the graph and its source filter can say about the device, for people: why a start failed
// or was refused, why the device counts as lost, why it was not taken up again.
struct ICaptureDiagnostics : IUnknown {
    // The latest such reason as a new string for the caller to free, or S_FALSE and null when
    // all went well.
    virtual HRESULT GetReason(BSTR* reason) = 0;
};

// The graph's clocks, handed in by whoever made it, before it runs (until then it has the
// product's). A run, and the watch over its device, keeps those it started with.
struct ICaptureClocks : IUnknown {
    virtual HRESULT SetClocks(const platform::dshow::CaptureClocks& clocks) = 0;
};

struct ISampleGrabberCB : IUnknown {
    virtual HRESULT SampleCB(double sampleTime, IMediaSample* sample) = 0;
    virtual HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) = 0;
};

struct ISampleGrabber : IUnknown {
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL buffer) = 0;
    virtual HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) = 0;
    virtual HRESULT GetCurrentSample(IMediaSample** sample) = 0;
    // which: 1 selects BufferCB (the only one carried), 0 SampleCB.
    virtual HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) = 0;
};

struct CAUUID {
    ULONG cElems;
    GUID* pElems; // task memory
};

struct ISpecifyPropertyPages : IUnknown {
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// Shows the objects' property pages in a modal dialog owned by owner; returns once it is closed.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, LPCLSID pages, LCID locale,
                               DWORD reserved, void* reserved2);

// Where a window would register for device arrival messages: notify(context) is called on one
// of the layer's threads whenever the system's device list may have changed (a device came or
// went, a device service came back). It should only hand the news on. Null stops it; once this
// returns with null, no call of the old one is running or will start.
namespace platform::dshow {
void SetDeviceChangeNotify(void (*notify)(void*), void* context);
}

// Frees a media type's format block and interface, leaving the structure itself.
void FreeMediaType(AM_MEDIA_TYPE& type);
// Frees a media type and its block, as handed out by GetFormat.
void DeleteMediaType(AM_MEDIA_TYPE* type);
