// SPDX-License-Identifier: MIT
// BGR to YCbCr 4:2:0 rows: AVX2 for 16 pixels at a time where the processor has it, plain C for
// the rest and the padded edge.
#include "encode/YccRows.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVELLE_YCC_ROWS_AVX2 1
#endif

namespace encode {

namespace {

// The library's fixed point: 16 fraction bits, FIX(x) = x * 65536 rounded.
constexpr int32_t YR = 19595, YG = 38470, YB = 7471; // 0.299, 0.587, 0.114
constexpr int32_t CbR = 11059, CbG = 21709;          // 0.16874, 0.33126
constexpr int32_t CrG = 27439, CrB = 5329;           // 0.41869, 0.08131
constexpr int32_t Half = 1 << 15;
// Chroma is offset by the centre sample and rounded with one half less a little, so that it
// never rounds past 255.
constexpr int32_t ChromaOffset = (128 << 16) + Half - 1;

int Luma(const uint8_t* p) {
    return (YR * p[2] + YG * p[1] + YB * p[0] + Half) >> 16;
}
int Cb(const uint8_t* p) {
    return (-CbR * p[2] - CbG * p[1] + (p[0] << 15) + ChromaOffset) >> 16;
}
int Cr(const uint8_t* p) {
    return ((p[2] << 15) - CrG * p[1] - CrB * p[0] + ChromaOffset) >> 16;
}

// From luma column x and chroma column j on, in plain C.
void Rest(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* yTop, uint8_t* yBottom,
          int lumaWidth, uint8_t* cb, uint8_t* cr, int chromaWidth, int x, int j) {
    auto pixel = [width](const uint8_t* row, int column) {
        return row + size_t(std::min(column, width - 1)) * 3;
    };
    for (; x < lumaWidth; ++x) {
        yTop[x] = uint8_t(Luma(pixel(top, x)));
        yBottom[x] = uint8_t(Luma(pixel(bottom, x)));
    }
    for (; j < chromaWidth; ++j) {
        const uint8_t* p[4] = {pixel(top, 2 * j), pixel(top, 2 * j + 1), pixel(bottom, 2 * j),
                               pixel(bottom, 2 * j + 1)};
        // The library's bias alternates 1, 2 from column to column, so no side is favoured.
        const int bias = j % 2 == 0 ? 1 : 2;
        cb[j] = uint8_t((Cb(p[0]) + Cb(p[1]) + Cb(p[2]) + Cb(p[3]) + bias) >> 2);
        cr[j] = uint8_t((Cr(p[0]) + Cr(p[1]) + Cr(p[2]) + Cr(p[3]) + bias) >> 2);
    }
}

#if defined(ORVELLE_YCC_ROWS_AVX2)

// Pixels 0-3 in the low lane from byte 0, 4-7 in the high lane from byte 4 of a load at byte 8:
// each pixel's dword as two words, red and green, or blue and green.
constexpr int8_t Z = -128;
alignas(32) constexpr int8_t RedGreen[32] = {2, Z, 1, Z, 5, Z, 4, Z, 8,  Z, 7,  Z, 11, Z, 10, Z,
                                             6, Z, 5, Z, 9, Z, 8, Z, 12, Z, 11, Z, 15, Z, 14, Z};
alignas(32) constexpr int8_t BlueGreen[32] = {0, Z, 1, Z, 3, Z, 4, Z, 6,  Z, 7,  Z, 9,  Z, 10, Z,
                                              4, Z, 5, Z, 7, Z, 8, Z, 10, Z, 11, Z, 13, Z, 14, Z};

struct Constants {
    __m256i redGreen, blueGreen;
    __m256i yRedGreen, yBlueGreen, half; // 0.587 as 0.337 + 0.25, each within a signed word
    __m256i cbRedGreen, crBlueGreen, offset, low, bias;
};

// Two signed words in one dword, low first, for a multiply-add.
constexpr int32_t Pair(int32_t low, int32_t high) {
    return int32_t(uint32_t(uint16_t(int16_t(low))) | (uint32_t(uint16_t(int16_t(high))) << 16));
}

__attribute__((target("avx2"))) Constants Load() {
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(RedGreen)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(BlueGreen)),
            _mm256_set1_epi32(Pair(YR, YG - 16384)),
            _mm256_set1_epi32(Pair(YB, 16384)),
            _mm256_set1_epi32(Half),
            _mm256_set1_epi32(Pair(-CbR, -CbG)),
            _mm256_set1_epi32(Pair(-CrB, -CrG)),
            _mm256_set1_epi32(ChromaOffset),
            _mm256_set1_epi32(0xffff),
            _mm256_setr_epi32(1, 2, 1, 2, 1, 2, 1, 2)};
}

// Eight pixels' luma and chroma, one dword each, in pixel order.
struct Eight {
    __m256i y, cb, cr;
};

[[gnu::always_inline]] inline __attribute__((target("avx2"))) Eight Convert(const Constants& k,
                                                                            const uint8_t* p) {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    const __m256i rg = _mm256_shuffle_epi8(v, k.redGreen);
    const __m256i bg = _mm256_shuffle_epi8(v, k.blueGreen);
    const __m256i y = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(rg, k.yRedGreen), _mm256_madd_epi16(bg, k.yBlueGreen)),
        k.half);
    const __m256i cb =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, k.cbRedGreen),
                                          _mm256_slli_epi32(_mm256_and_si256(bg, k.low), 15)),
                         k.offset);
    const __m256i cr =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bg, k.crBlueGreen),
                                          _mm256_slli_epi32(_mm256_and_si256(rg, k.low), 15)),
                         k.offset);
    return {_mm256_srli_epi32(y, 16), _mm256_srli_epi32(cb, 16), _mm256_srli_epi32(cr, 16)};
}

// Sixteen pixels of two rows: the 2 x 2 sums of eight chroma columns, biased and divided.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i
Average(const Constants& k, __m256i topA, __m256i bottomA, __m256i topB, __m256i bottomB) {
    const __m256i sums =
        _mm256_hadd_epi32(_mm256_add_epi32(topA, bottomA), _mm256_add_epi32(topB, bottomB));
    // Columns 0, 1, 4, 5 in the low lane, 2, 3, 6, 7 in the high one: put in order.
    return _mm256_permute4x64_epi64(_mm256_srli_epi32(_mm256_add_epi32(sums, k.bias), 2), 0xd8);
}

__attribute__((target("avx2"))) int Blocks(const uint8_t* top, const uint8_t* bottom, int width,
                                           uint8_t* yTop, uint8_t* yBottom, uint8_t* cb,
                                           uint8_t* cr) {
    const Constants k = Load();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const Eight ta = Convert(k, top + x * 3);
        const Eight tb = Convert(k, top + x * 3 + 24);
        const Eight ba = Convert(k, bottom + x * 3);
        const Eight bb = Convert(k, bottom + x * 3 + 24);
        // Each row's sixteen luma words put in order, then both rows' bytes: top, then bottom.
        const __m256i luma = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_permute4x64_epi64(_mm256_packus_epi32(ta.y, tb.y), 0xd8),
                                _mm256_permute4x64_epi64(_mm256_packus_epi32(ba.y, bb.y), 0xd8)),
            0xd8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yTop + x), _mm256_castsi256_si128(luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yBottom + x),
                         _mm256_extracti128_si256(luma, 1));
        const __m256i blue = Average(k, ta.cb, ba.cb, tb.cb, bb.cb);
        const __m256i red = Average(k, ta.cr, ba.cr, tb.cr, bb.cr);
        // Bytes: blue 0-3, red 0-3 in the low lane, blue 4-7, red 4-7 in the high one.
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packus_epi32(blue, red), _mm256_setzero_si256());
        const __m128i both =
            _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2), _mm_unpackhi_epi64(both, both));
    }
    return x;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif

} // namespace

void BgrPairToYcc(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* yTop,
                  uint8_t* yBottom, int lumaWidth, uint8_t* cb, uint8_t* cr, int chromaWidth) {
    int x = 0;
#if defined(ORVELLE_YCC_ROWS_AVX2)
    if (HasAvx2()) {
        // Whole chroma columns only, and none past the padded width.
        const int limit = std::min({width, lumaWidth, chromaWidth * 2});
        x = Blocks(top, bottom, limit, yTop, yBottom, cb, cr);
    }
#endif
    Rest(top, bottom, width, yTop, yBottom, lumaWidth, cb, cr, chromaWidth, x, x / 2);
}

} // namespace encode
