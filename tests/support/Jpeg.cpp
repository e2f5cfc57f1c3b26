// SPDX-License-Identifier: MIT
// Decoding and reading JPEGs with the real library, for the tests of every layer.
#include "support/Jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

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
    if (cinfo.quant_tbl_ptrs[0] != nullptr) {
        result.firstQuantizer = cinfo.quant_tbl_ptrs[0]->quantval[0];
    }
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

Decoded Decode(const std::string& jpeg) {
    return Decode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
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

std::optional<JpegInfo> InspectJpeg(const std::string& jpeg) {
    const auto* data = reinterpret_cast<const uint8_t*>(jpeg.data());
    const size_t size = jpeg.size();
    if (size < 4 || data[size - 2] != 0xFF || data[size - 1] != 0xD9) {
        return std::nullopt;
    }
    const Markers markers = ReadMarkers(data, size);
    if (!markers.ok) {
        return std::nullopt;
    }
    JpegInfo info;
    for (const Segment& segment : markers.segments) {
        const std::vector<uint8_t>& body = segment.body;
        if (segment.marker == 0xDB && info.firstQuantizer < 0 && body.size() >= 2) {
            info.firstQuantizer = body[1];
        } else if (segment.marker == 0xC0 && body.size() >= 6) {
            info.height = body[1] << 8 | body[2];
            info.width = body[3] << 8 | body[4];
            info.components = body[5];
        }
    }
    return info;
}

int ExpectedFirstQuantizer(int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    return std::clamp((16 * scale + 50) / 100, 1, 255);
}
