// SPDX-License-Identifier: MIT
// The one-pass YUV to BGR rows: AVX2 for 32 pixels at a time, libyuv's C rows for the rest.
#include "platform/dshow/frames/BgrRows.h"

#include <libyuv.h>
#include <libyuv/row.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVELLE_BGR_ROWS_AVX2 1
#endif

namespace platform::dshow {

namespace {

// The last pixels of a row, fewer than a block: libyuv's portable rows, the same arithmetic.
void PackedTail(const uint8_t* packed, bool uyvy, uint8_t* out, const libyuv::YuvConstants* matrix,
                int width) {
    uint8_t argb[64 * 4];
    for (int x = 0; x < width; x += 64) {
        const int count = width - x < 64 ? width - x : 64;
        (uyvy ? libyuv::UYVYToARGBRow_C : libyuv::YUY2ToARGBRow_C)(packed + x * 2, argb, matrix,
                                                                   count);
        libyuv::ARGBToRGB24Row_C(argb, out + x * 3, count);
    }
}

#if defined(ORVELLE_BGR_ROWS_AVX2)

constexpr int Block = 32; // pixels per step

// libyuv's x86 matrix record, loaded once per row.
struct Matrix {
    __m256i toB, toG, toR, y, bias;
};

__attribute__((target("avx2"))) Matrix Load(const libyuv::YuvConstants* m) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m->kUVToB)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m->kUVToG)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m->kUVToR)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m->kYToRgb)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m->kYBiasToRgb))};
}

// Eight pixels per lane: luma doubled into words, chroma pairs as signed bytes, one pair for
// two pixels. Each channel as libyuv computes it, in words scaled by 64.
struct Channels {
    __m256i b, g, r;
};

[[gnu::always_inline]] inline __attribute__((target("avx2"))) Channels
Compute(const Matrix& m, __m256i yWords, __m256i uv) {
    const __m256i luma = _mm256_add_epi16(_mm256_mulhi_epu16(yWords, m.y), m.bias);
    const __m256i chroma = _mm256_sub_epi8(uv, _mm256_set1_epi8(char(0x80)));
    return {_mm256_srai_epi16(_mm256_adds_epi16(luma, _mm256_maddubs_epi16(m.toB, chroma)), 6),
            _mm256_srai_epi16(_mm256_subs_epi16(luma, _mm256_maddubs_epi16(m.toG, chroma)), 6),
            _mm256_srai_epi16(_mm256_adds_epi16(luma, _mm256_maddubs_epi16(m.toR, chroma)), 6)};
}

// Where each output byte of a lane's 48 comes from: blue and green of pixels 0-7 (bytes 0-7
// blue, 8-15 green), of pixels 8-15 likewise, and red of pixels 0-15; 0x80 for none.
// [output register][source][byte of both lanes].
struct ShuffleBytes {
    alignas(32) uint8_t at[3][3][32];
};

constexpr ShuffleBytes MakeShuffleBytes() {
    ShuffleBytes bytes{};
    for (int out = 0; out < 3; ++out) {
        for (int n = 0; n < 32; ++n) {
            const int k = out * 16 + n % 16;
            const int pixel = k / 3;
            const int channel = k % 3;
            const int source = channel == 2 ? 2 : pixel / 8;
            const int at = channel == 2 ? pixel : channel * 8 + pixel % 8;
            for (int s = 0; s < 3; ++s) {
                bytes.at[out][s][n] = s == source ? uint8_t(at) : uint8_t(0x80);
            }
        }
    }
    return bytes;
}

constexpr ShuffleBytes ShuffleTable = MakeShuffleBytes();

[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i Mask(int out, int source) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(ShuffleTable.at[out][source]));
}

[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i Load32(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// 32 pixels to 96 BGR bytes, from their luma doubled into words and their chroma pair doubled
// for each pixel: first for pixels 0-7 and 16-23 (low lane, high lane), second for 8-15 and
// 24-31, so that each lane ends with 16 pixels of its own.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void
Store(const Matrix& m, __m256i yFirst, __m256i uvFirst, __m256i ySecond, __m256i uvSecond,
      uint8_t* out) {
    const Channels first = Compute(m, yFirst, uvFirst);
    const Channels second = Compute(m, ySecond, uvSecond);
    const __m256i bgFirst = _mm256_packus_epi16(first.b, first.g);
    const __m256i bgSecond = _mm256_packus_epi16(second.b, second.g);
    const __m256i r = _mm256_packus_epi16(first.r, second.r);
    const __m256i part0 = _mm256_or_si256(_mm256_shuffle_epi8(bgFirst, Mask(0, 0)),
                                          _mm256_shuffle_epi8(r, Mask(0, 2)));
    const __m256i part1 =
        _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(bgFirst, Mask(1, 0)),
                                        _mm256_shuffle_epi8(bgSecond, Mask(1, 1))),
                        _mm256_shuffle_epi8(r, Mask(1, 2)));
    const __m256i part2 = _mm256_or_si256(_mm256_shuffle_epi8(bgSecond, Mask(2, 1)),
                                          _mm256_shuffle_epi8(r, Mask(2, 2)));
    // Each lane holds 48 bytes of its own 16 pixels: put them back in order.
    auto* to = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(to, _mm256_permute2x128_si256(part0, part1, 0x20));
    _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(part2, part0, 0x30));
    _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(part1, part2, 0x31));
}

// From luma and chroma pairs in order.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void
StoreInOrder(const Matrix& m, __m256i y, __m256i uv, uint8_t* out) {
    Store(m, _mm256_unpacklo_epi8(y, y), _mm256_unpacklo_epi16(uv, uv), _mm256_unpackhi_epi8(y, y),
          _mm256_unpackhi_epi16(uv, uv), out);
}

// Packed 4:2:2 doubled in place within 8 pixels (16 bytes): luma, then chroma pairs.
constexpr uint8_t Yuy2Shuffles[2][16] = {{0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14},
                                         {1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15}};
constexpr uint8_t UyvyShuffles[2][16] = {{1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15},
                                         {0, 2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14}};

__attribute__((target("avx2"))) __m256i Both(const uint8_t* lane) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lane)));
}

// Two 16-byte runs, low lane and high lane.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i Lanes(const uint8_t* low,
                                                                            const uint8_t* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

__attribute__((target("avx2"))) int PackedBlocks(const uint8_t* packed, bool uyvy, uint8_t* out,
                                                 const libyuv::YuvConstants* matrix, int width) {
    const Matrix m = Load(matrix);
    const auto& shuffles = uyvy ? UyvyShuffles : Yuy2Shuffles;
    const __m256i luma = Both(shuffles[0]);
    const __m256i chroma = Both(shuffles[1]);
    int x = 0;
    for (; x + Block <= width; x += Block) {
        const uint8_t* at = packed + x * 2; // 16 bytes per 8 pixels
        const __m256i first = Lanes(at, at + 32);
        const __m256i second = Lanes(at + 16, at + 48);
        Store(m, _mm256_shuffle_epi8(first, luma), _mm256_shuffle_epi8(first, chroma),
              _mm256_shuffle_epi8(second, luma), _mm256_shuffle_epi8(second, chroma), out + x * 3);
    }
    return x;
}

__attribute__((target("avx2"))) int PlanarBlocks(const uint8_t* y, const uint8_t* u,
                                                 const uint8_t* v, uint8_t* out,
                                                 const libyuv::YuvConstants* matrix, int width) {
    const Matrix m = Load(matrix);
    int x = 0;
    for (; x + Block <= width; x += Block) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
        const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi8(us, vs), _mm_unpacklo_epi8(us, vs));
        StoreInOrder(m, Load32(y + x), uv, out + x * 3);
    }
    return x;
}

__attribute__((target("avx2"))) int SemiPlanarBlocks(const uint8_t* y, const uint8_t* uv,
                                                     uint8_t* out,
                                                     const libyuv::YuvConstants* matrix,
                                                     int width) {
    const Matrix m = Load(matrix);
    int x = 0;
    for (; x + Block <= width; x += Block) {
        StoreInOrder(m, Load32(y + x), Load32(uv + x), out + x * 3);
    }
    return x;
}

#else

int PackedBlocks(const uint8_t*, bool, uint8_t*, const libyuv::YuvConstants*, int) {
    return 0;
}
int PlanarBlocks(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*,
                 const libyuv::YuvConstants*, int) {
    return 0;
}
int SemiPlanarBlocks(const uint8_t*, const uint8_t*, uint8_t*, const libyuv::YuvConstants*, int) {
    return 0;
}

#endif

} // namespace

bool HasBgrRows() {
#if defined(ORVELLE_BGR_ROWS_AVX2)
    static const bool has = libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) != 0;
    return has;
#else
    return false;
#endif
}

void PackedToBgrRow(const uint8_t* packed, bool uyvy, uint8_t* out,
                    const libyuv::YuvConstants* matrix, int width) {
    const int done = HasBgrRows() ? PackedBlocks(packed, uyvy, out, matrix, width) : 0;
    if (done < width) {
        PackedTail(packed + done * 2, uyvy, out + done * 3, matrix, width - done);
    }
}

void PlanarToBgrRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out,
                    const libyuv::YuvConstants* matrix, int width) {
    const int done = HasBgrRows() ? PlanarBlocks(y, u, v, out, matrix, width) : 0;
    if (done < width) {
        libyuv::I422ToRGB24Row_C(y + done, u + done / 2, v + done / 2, out + done * 3, matrix,
                                 width - done);
    }
}

void SemiPlanarToBgrRow(const uint8_t* y, const uint8_t* uv, uint8_t* out,
                        const libyuv::YuvConstants* matrix, int width) {
    const int done = HasBgrRows() ? SemiPlanarBlocks(y, uv, out, matrix, width) : 0;
    if (done < width) {
        libyuv::NV12ToRGB24Row_C(y + done, uv + done, out + done * 3, matrix, width - done);
    }
}

} // namespace platform::dshow
