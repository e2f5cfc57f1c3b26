// SPDX-License-Identifier: MIT
// CJpeg and the memory destination that gathers the library's output in one growing block.
// Colour frames reach the library as YCbCr planes made here in one pass, the same file byte for
// byte as when the library converts them.
#include "encode/Jpeg.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include <jerror.h>

#include <vector>

#include "encode/YccRows.h"

namespace {

// Not 65536: every chunk, and so every step of the block, is 0xFFFF bytes.
constexpr uint32_t ChunkSize = 65535;

// Lives in the compressor's permanent pool, so jpeg_destroy_compress releases it.
struct MemoryDestination {
    jpeg_destination_mgr pub; // must come first: the library sees only this part
    unsigned char** data;
    uint32_t* size;
};

MemoryDestination* Destination(j_compress_ptr cinfo) {
    return reinterpret_cast<MemoryDestination*>(cinfo->dest);
}

// Out of memory ends as the library's own out-of-memory error, as when its work areas cannot be
// had: the process stops with the message. The pair is left empty first, so that nothing points
// at a freed or failed block.
[[noreturn]] void OutOfMemory(j_compress_ptr cinfo, MemoryDestination* dest, int where) {
    *dest->data = nullptr;
    *dest->size = 0;
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, where);
    std::abort(); // error_exit does not return
}

void InitDestination(j_compress_ptr cinfo) {
    MemoryDestination* dest = Destination(cinfo);
    auto* block = static_cast<unsigned char*>(std::malloc(ChunkSize));
    if (block == nullptr) {
        OutOfMemory(cinfo, dest, 1);
    }
    *dest->data = block;
    *dest->size = 0;
    dest->pub.next_output_byte = block;
    dest->pub.free_in_buffer = ChunkSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    MemoryDestination* dest = Destination(cinfo);
    // The count is 32 bits wide; a block it could not describe is refused rather than wrapped.
    if (*dest->size > UINT32_MAX - 2 * ChunkSize) {
        std::free(*dest->data);
        OutOfMemory(cinfo, dest, 2);
    }
    const uint32_t count = *dest->size + ChunkSize;
    auto* block = static_cast<unsigned char*>(std::realloc(*dest->data, size_t{count} + ChunkSize));
    if (block == nullptr) {
        std::free(*dest->data); // still valid: a failed realloc leaves the old block alone
        OutOfMemory(cinfo, dest, 3);
    }
    *dest->data = block;
    *dest->size = count;
    dest->pub.next_output_byte = block + count;
    dest->pub.free_in_buffer = ChunkSize;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    MemoryDestination* dest = Destination(cinfo);
    *dest->size += ChunkSize - static_cast<uint32_t>(dest->pub.free_in_buffer);
}

} // namespace

void SetMemoryDestination(j_compress_ptr cinfo, unsigned char*& data, uint32_t& size) {
    if (cinfo->dest == nullptr) {
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemoryDestination)));
    }
    MemoryDestination* dest = Destination(cinfo);
    dest->pub.init_destination = InitDestination;
    dest->pub.empty_output_buffer = EmptyOutputBuffer;
    dest->pub.term_destination = TermDestination;
    dest->data = &data;
    dest->size = &size;
}

CJpeg::~CJpeg() {
    if (m_data != nullptr) {
        std::free(m_data);
    }
}

namespace {

// Colour without smoothing: the rows converted and downsampled here, a row pair at a time in one
// pass, and handed to the library as its own YCbCr planes, one band of 16 rows per call. The
// library's padding is kept: past the right edge the last pixel stands in; past the bottom, the
// last row for luma and the last pair's chroma.
void WriteRawBands(jpeg_compress_struct& cinfo, const unsigned char* pixels, uint32_t width,
                   uint32_t height) {
    const int lumaWidth = int(cinfo.comp_info[0].width_in_blocks) * DCTSIZE;
    const int chromaWidth = int(cinfo.comp_info[1].width_in_blocks) * DCTSIZE;
    // Kept for the thread's next frame: no allocation per frame once the size is seen.
    thread_local std::vector<JSAMPLE> scratch;
    scratch.resize(size_t(lumaWidth) * 16 + size_t(chromaWidth) * 16);
    JSAMPROW luma[16];
    JSAMPROW blue[8];
    JSAMPROW red[8];
    for (int i = 0; i < 16; ++i) {
        luma[i] = scratch.data() + size_t(i) * size_t(lumaWidth);
    }
    for (int i = 0; i < 8; ++i) {
        blue[i] = scratch.data() + size_t(lumaWidth) * 16 + size_t(i) * size_t(chromaWidth);
        red[i] = blue[i] + size_t(chromaWidth) * 8;
    }
    JSAMPARRAY planes[3] = {luma, blue, red};
    const size_t stride = size_t{width} * 3;
    // Picture row r is the buffer's row height-1-r.
    auto row = [&](uint32_t r) { return pixels + (size_t{height} - 1 - r) * stride; };
    const uint32_t lastPair = (height + 1) / 2 - 1;
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint32_t firstPair = cinfo.next_scanline / 2;
        for (uint32_t p = 0; p < 8; ++p) {
            const uint32_t pair = firstPair + p;
            if (pair > lastPair) {
                // Below the picture, in the last band only, after its last real pair.
                const uint32_t last = lastPair - firstPair;
                std::copy_n(luma[2 * last + 1], lumaWidth, luma[2 * p]);
                std::copy_n(luma[2 * last + 1], lumaWidth, luma[2 * p + 1]);
                std::copy_n(blue[last], chromaWidth, blue[p]);
                std::copy_n(red[last], chromaWidth, red[p]);
                continue;
            }
            encode::BgrPairToYcc(row(2 * pair), row(std::min(2 * pair + 1, height - 1)), int(width),
                                 luma[2 * p], luma[2 * p + 1], lumaWidth, blue[p], red[p],
                                 chromaWidth);
        }
        jpeg_write_raw_data(&cinfo, planes, 16);
    }
}

} // namespace

void CJpeg::Compress(const unsigned char* pixels, uint32_t width, uint32_t height) {
    jpeg_error_mgr jerr;
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);

    // A second call on one object would otherwise lose the first block.
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    SetMemoryDestination(&cinfo, m_data, m_size);

    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    // The frame's bytes are blue, green, red: the library reads them as they lie.
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, m_quality, TRUE);
    cinfo.smoothing_factor = m_smoothing;
    if (m_gray == 1) {
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    }
    // The library's defaults for colour: YCbCr, luma 2 x 2, chroma 1 x 1.
    const jpeg_component_info* c = cinfo.comp_info;
    const bool raw = m_gray != 1 && m_smoothing == 0 && cinfo.num_components == 3 &&
                     c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 &&
                     c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 &&
                     c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
    cinfo.raw_data_in = raw ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    if (raw) {
        WriteRawBands(cinfo, pixels, width, height);
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        return;
    }

    // Grayscale or smoothed: the library converts. Rows are stored bottom-up: the top of the
    // picture is the last row in memory. They go to the library sixteen at a time, the rows it
    // codes in one step, rather than one call per row.
    const size_t stride = size_t{cinfo.image_width} * 3;
    constexpr JDIMENSION Group = 16;
    JSAMPROW rows[Group];
    while (cinfo.next_scanline < cinfo.image_height) {
        const JDIMENSION count = std::min(Group, cinfo.image_height - cinfo.next_scanline);
        for (JDIMENSION i = 0; i < count; ++i) {
            const size_t row = size_t{height} - 1 - (cinfo.next_scanline + i);
            // The library only reads the rows it is given.
            rows[i] = const_cast<JSAMPLE*>(pixels + row * stride);
        }
        jpeg_write_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
}
