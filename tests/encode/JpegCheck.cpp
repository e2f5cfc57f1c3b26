// SPDX-License-Identifier: MIT
// Test helpers over the real JPEG library: frames, a reference encode, decoding and markers.
#include "JpegCheck.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

// Turns the library's fatal errors into a failed result instead of ending the test program.
struct JumpError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void JumpExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JumpError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

} // namespace

RawFrame UniformFrame(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
    RawFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for (size_t i = 0; i < frame.bgr.size(); i += 3) {
        frame.bgr[i] = b;
        frame.bgr[i + 1] = g;
        frame.bgr[i + 2] = r;
    }
    return frame;
}

RawFrame NoiseFrame(uint32_t width, uint32_t height, uint32_t seed) {
    RawFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : frame.bgr) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return frame;
}

RawFrame PatternFrame(uint32_t width, uint32_t height) {
    RawFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame.bgr[(size_t{y} * width + x) * 3];
            const bool stripe = ((x + y) / 2) % 2 == 0;
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(stripe ? 200 : 40);
            p[2] = static_cast<uint8_t>(y * 255 / height);
        }
    }
    return frame;
}

std::vector<uint8_t> ReferenceEncode(const RawFrame& frame, const EncodeOptions& options) {
    const size_t stride = size_t{frame.width} * 3;
    std::vector<uint8_t> rgb(frame.bgr.size());
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* from = &frame.bgr[(frame.height - 1 - y) * stride];
        uint8_t* to = &rgb[y * stride];
        for (size_t i = 0; i < stride; i += 3) {
            to[i] = from[i + 2];
            to[i + 1] = from[i + 1];
            to[i + 2] = from[i];
        }
    }

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = frame.width;
    cinfo.image_height = frame.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    cinfo.smoothing_factor = options.smoothing;
    if (options.gray) {
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[cinfo.next_scanline * stride];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

Decoded Decode(const uint8_t* data, size_t size) {
    Decoded result;
    jpeg_decompress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JumpExit;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        Decoded failed;
        failed.error = err.message;
        return failed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    result.progressive = cinfo.progressive_mode;
    result.sawJfif = cinfo.saw_JFIF_marker;
    result.jfifMajor = cinfo.JFIF_major_version;
    result.jfifMinor = cinfo.JFIF_minor_version;
    result.densityUnit = cinfo.density_unit;
    result.xDensity = cinfo.X_density;
    result.yDensity = cinfo.Y_density;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        result.hSamp[c] = cinfo.comp_info[c].h_samp_factor;
        result.vSamp[c] = cinfo.comp_info[c].v_samp_factor;
    }
    jpeg_start_decompress(&cinfo);
    result.width = cinfo.output_width;
    result.height = cinfo.output_height;
    result.components = cinfo.output_components;
    const size_t stride = size_t{result.width} * result.components;
    result.pixels.resize(stride * result.height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &result.pixels[cinfo.output_scanline * stride];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    result.ok = true;
    return result;
}

Markers ReadMarkers(const uint8_t* data, size_t size) {
    Markers result;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        result.error = "no SOI at the start";
        return result;
    }
    result.segments.push_back(Segment{0xD8, {}});
    size_t pos = 2;
    for (;;) {
        if (pos + 4 > size || data[pos] != 0xFF) {
            result.error = "no marker at offset " + std::to_string(pos);
            return result;
        }
        const uint8_t marker = data[pos + 1];
        const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        if (length < 2 || pos + 2 + length > size) {
            result.error = "bad segment length at offset " + std::to_string(pos);
            return result;
        }
        result.segments.push_back(
            Segment{marker, std::vector<uint8_t>(data + pos + 4, data + pos + 2 + length)});
        pos += 2 + length;
        if (marker == 0xDA) {
            break;
        }
    }
    // Entropy-coded data: 0xFF is followed by a stuffed 0x00 or by a marker.
    for (; pos + 1 < size; ++pos) {
        if (data[pos] != 0xFF || data[pos + 1] == 0x00) {
            continue;
        }
        if (data[pos + 1] >= 0xD0 && data[pos + 1] <= 0xD7) {
            result.restartInScan = true;
        } else if (data[pos + 1] == 0xD9) {
            result.endsWithEoi = pos + 2 == size;
            break;
        }
    }
    result.ok = true;
    return result;
}
