// SPDX-License-Identifier: MIT
// CJpeg::Compress checked through the real decoder and against a plain encode by the library.
#include "encode/Jpeg.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "AllocLog.h"
#include "JpegCheck.h"

namespace {

struct Options {
    int quality = 75;
    int smoothing = 0;
    int gray = 0;
};

std::vector<uint8_t> Encode(const RawFrame& frame, const Options& options) {
    CJpeg jpeg;
    jpeg.m_quality = options.quality;
    jpeg.m_smoothing = options.smoothing;
    jpeg.m_gray = options.gray;
    jpeg.Compress(frame.bgr.data(), frame.width, frame.height);
    return std::vector<uint8_t>(jpeg.m_data, jpeg.m_data + jpeg.m_size);
}

Decoded EncodeAndDecode(const RawFrame& frame, const Options& options) {
    const std::vector<uint8_t> bytes = Encode(frame, options);
    return Decode(bytes.data(), bytes.size());
}

// --- The same file as the library makes from the same picture -----------------------------------

struct MatchCase {
    const char* name;
    uint32_t width, height;
    Options options;
    EncodeOptions reference; // what the library is asked for on the plain path
};

class MatchesLibrary : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchesLibrary, SameBytesAsPlainEncodeOfTheUprightRgbPicture) {
    const MatchCase& c = GetParam();
    const RawFrame frame = NoiseFrame(c.width, c.height);
    EXPECT_EQ(Encode(frame, c.options), ReferenceEncode(frame, c.reference));
}

const MatchCase kMatchCases[] = {
    {"Vga", 640, 480, {}, {}},
    {"OddSizePartialBlocks", 33, 17, {50, 0, 0}, {50, 0, false}},
    // Colour rows go by sixteen pixels with the rest one by one: a frame narrower than sixteen,
    // one with fifteen left over, and one of whole bands and blocks.
    {"NarrowerThanSixteen", 15, 9, {}, {}},
    {"FifteenLeftOver", 47, 31, {}, {}},
    {"Hd", 1280, 720, {}, {}},
    {"HeightOne", 37, 1, {}, {}},
    {"OnePixel", 1, 1, {}, {}},
    {"QualityZeroActsAsOne", 64, 48, {0, 0, 0}, {1, 0, false}},
    {"QualityNegativeActsAsOne", 64, 48, {-20, 0, 0}, {1, 0, false}},
    {"QualityAboveHundredActsAsHundred", 64, 48, {150, 0, 0}, {100, 0, false}},
    {"SmoothingOneIsFactorOne", 64, 48, {75, 1, 0}, {75, 1, false}},
    {"SmoothingPassedUnchanged", 64, 48, {75, 40, 0}, {75, 40, false}},
    {"GrayOne", 64, 48, {75, 0, 1}, {75, 0, true}},
    {"GrayTwoIsColour", 64, 48, {75, 0, 2}, {75, 0, false}},
    {"GrayMinusOneIsColour", 64, 48, {75, 0, -1}, {75, 0, false}},
    {"GraySmoothedBest", 80, 60, {100, 1, 1}, {100, 1, true}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MatchesLibrary, testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CJpegDefaults, UntouchedObjectEncodesAsQuality75ColourWithoutSmoothing) {
    const RawFrame frame = PatternFrame(64, 48);
    CJpeg jpeg;
    EXPECT_EQ(jpeg.m_quality, 75);
    EXPECT_EQ(jpeg.m_smoothing, 0);
    EXPECT_EQ(jpeg.m_gray, 0);
    EXPECT_EQ(jpeg.m_data, nullptr);
    EXPECT_EQ(jpeg.m_size, 0u);
    jpeg.Compress(frame.bgr.data(), frame.width, frame.height);
    const std::vector<uint8_t> bytes(jpeg.m_data, jpeg.m_data + jpeg.m_size);
    EXPECT_EQ(bytes, Encode(frame, {75, 0, 0}));
    EXPECT_EQ(bytes, ReferenceEncode(frame, {75, 0, false}));
}

TEST(CJpegOptions, SmoothingOneChangesTheFile) {
    // Factor 1 moves a sample by at most a level or two: it shows on pixel-sized detail.
    const RawFrame frame = NoiseFrame(64, 48);
    EXPECT_NE(Encode(frame, {75, 1, 0}), Encode(frame, {75, 0, 0}));
    // The weakest strength, not a stronger one.
    EXPECT_NE(Encode(frame, {75, 1, 0}), ReferenceEncode(frame, {75, 100, false}));
}

// --- What a viewer sees --------------------------------------------------------------------------

struct ColourCase {
    const char* name;
    uint8_t stored[3]; // bytes 0, 1, 2 of every pixel
    uint8_t shown[3];  // red, green, blue as decoded
    uint8_t luminance; // the gray value of a grayscale file
};

class ShowsTrueColours : public testing::TestWithParam<ColourCase> {};

TEST_P(ShowsTrueColours, ByteTwoIsRedByteZeroBlue) {
    const ColourCase& c = GetParam();
    const RawFrame frame = UniformFrame(16, 16, c.stored[0], c.stored[1], c.stored[2]);

    const Decoded colour = EncodeAndDecode(frame, {});
    ASSERT_TRUE(colour.ok) << colour.error;
    ASSERT_EQ(colour.components, 3);
    const uint8_t* p = colour.Pixel(8, 8);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(p[i], c.shown[i], 8) << "channel " << i;
    }

    const Decoded gray = EncodeAndDecode(frame, {75, 0, 1});
    ASSERT_TRUE(gray.ok) << gray.error;
    ASSERT_EQ(gray.components, 1);
    EXPECT_NEAR(*gray.Pixel(8, 8), c.luminance, 4);
}

const ColourCase kColourCases[] = {
    {"Red", {0, 0, 255}, {255, 0, 0}, 76},
    {"Blue", {255, 0, 0}, {0, 0, 255}, 29},
    {"Green", {0, 255, 0}, {0, 255, 0}, 150},
    {"White", {255, 255, 255}, {255, 255, 255}, 255},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShowsTrueColours, testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Upright : public testing::TestWithParam<int> {};

TEST_P(Upright, FirstRowInMemoryIsTheBottomOfThePicture) {
    RawFrame frame = UniformFrame(32, 24, 0, 0, 0);
    std::fill(frame.bgr.begin(), frame.bgr.begin() + 32 * 3, uint8_t{255});
    const Decoded d = EncodeAndDecode(frame, {75, 0, GetParam()});
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, 32u);
    ASSERT_EQ(d.height, 24u);
    for (uint32_t x = 0; x < d.width; x += 7) {
        EXPECT_GT(d.Pixel(x, d.height - 1)[0], 200) << "bottom row, x " << x;
        EXPECT_LT(d.Pixel(x, 0)[0], 40) << "top row, x " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(ColourAndGray, Upright, testing::Values(0, 1));

struct ComponentCase {
    int gray;
    int components;
};

class Components : public testing::TestWithParam<ComponentCase> {};

TEST_P(Components, OnlyGrayOneGivesOneComponent) {
    const Decoded d = EncodeAndDecode(PatternFrame(48, 32), {75, 0, GetParam().gray});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.components, GetParam().components);
}

INSTANTIATE_TEST_SUITE_P(Cases, Components,
                         testing::Values(ComponentCase{0, 3}, ComponentCase{1, 1},
                                         ComponentCase{2, 3}, ComponentCase{-1, 3}));

TEST(CJpegFrames, HeightOneDecodesToOneRow) {
    const RawFrame frame = UniformFrame(21, 1, 0, 0, 255);
    const Decoded d = EncodeAndDecode(frame, {});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 21u);
    EXPECT_EQ(d.height, 1u);
    EXPECT_NEAR(d.Pixel(10, 0)[0], 255, 8);
}

TEST(CJpegFrames, HdFrameDecodesAtItsSize) {
    const RawFrame frame = NoiseFrame(1280, 720);
    const std::vector<uint8_t> bytes = Encode(frame, {});
    EXPECT_GT(bytes.size(), 65535u * 2); // several chunks
    const Decoded d = Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 1280u);
    EXPECT_EQ(d.height, 720u);
}

// --- The stream's structure ----------------------------------------------------------------------

const Segment* Find(const Markers& m, uint8_t marker, size_t nth = 0) {
    for (const Segment& s : m.segments) {
        if (s.marker == marker && nth-- == 0) {
            return &s;
        }
    }
    return nullptr;
}

size_t Count(const Markers& m, uint8_t marker) {
    return std::count_if(m.segments.begin(), m.segments.end(),
                         [&](const Segment& s) { return s.marker == marker; });
}

class Structure : public testing::TestWithParam<int> {};

TEST_P(Structure, BaselineJfifWithAllTables) {
    const bool gray = GetParam() == 1;
    const size_t components = gray ? 1 : 3;
    const std::vector<uint8_t> bytes = Encode(PatternFrame(100, 60), {75, 0, GetParam()});
    const Markers m = ReadMarkers(bytes.data(), bytes.size());
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_TRUE(m.endsWithEoi);
    EXPECT_FALSE(m.restartInScan);
    EXPECT_EQ(Count(m, 0xDD), 0u) << "restart interval";

    ASSERT_GE(m.segments.size(), 2u);
    const Segment& app0 = m.segments[1]; // right after SOI
    ASSERT_EQ(app0.marker, 0xE0);
    ASSERT_GE(app0.body.size(), 12u);
    EXPECT_EQ(std::string(app0.body.begin(), app0.body.begin() + 5), std::string("JFIF\0", 5));
    EXPECT_EQ(app0.body[5], 1); // version 1.01
    EXPECT_EQ(app0.body[6], 1);
    EXPECT_EQ(app0.body[7], 0); // no density unit
    EXPECT_EQ(app0.body[8] << 8 | app0.body[9], 1);
    EXPECT_EQ(app0.body[10] << 8 | app0.body[11], 1);

    // Baseline, 8-bit samples, one frame header of the baseline kind only.
    EXPECT_EQ(Count(m, 0xC0), 1u);
    for (uint8_t sof : {0xC1, 0xC2, 0xC3, 0xC9, 0xCA}) {
        EXPECT_EQ(Count(m, sof), 0u) << "SOF " << int{sof};
    }
    const Segment* sof = Find(m, 0xC0);
    ASSERT_NE(sof, nullptr);
    ASSERT_EQ(sof->body.size(), 6 + 3 * components);
    EXPECT_EQ(sof->body[0], 8);
    EXPECT_EQ(sof->body[1] << 8 | sof->body[2], 60);
    EXPECT_EQ(sof->body[3] << 8 | sof->body[4], 100);
    EXPECT_EQ(sof->body[5], components);
    const uint8_t sampling[3] = {gray ? uint8_t{0x11} : uint8_t{0x22}, 0x11, 0x11};
    const uint8_t quantTable[3] = {0, 1, 1};
    for (size_t c = 0; c < components; ++c) {
        EXPECT_EQ(sof->body[6 + 3 * c + 1], sampling[c]) << "component " << c;
        EXPECT_EQ(sof->body[6 + 3 * c + 2], quantTable[c]) << "component " << c;
    }

    // Every quantisation and Huffman table the scan uses is in the file.
    size_t quantTables = 0;
    for (size_t i = 0; const Segment* dqt = Find(m, 0xDB, i); ++i) {
        quantTables += dqt->body.size() / 65;
        EXPECT_EQ(dqt->body.size() % 65, 0u) << "8-bit tables only";
    }
    EXPECT_EQ(quantTables, gray ? 1u : 2u);
    size_t huffTables = 0;
    for (size_t i = 0; const Segment* dht = Find(m, 0xC4, i); ++i) {
        for (size_t pos = 0; pos + 17 <= dht->body.size(); ++huffTables) {
            size_t codes = 0;
            for (size_t k = 1; k <= 16; ++k) {
                codes += dht->body[pos + k];
            }
            pos += 17 + codes;
        }
    }
    EXPECT_EQ(huffTables, gray ? 2u : 4u);
    const Segment* sos = Find(m, 0xDA);
    ASSERT_NE(sos, nullptr);
    ASSERT_EQ(sos->body[0], components);
    const uint8_t huffSelect[3] = {0x00, 0x11, 0x11};
    for (size_t c = 0; c < components; ++c) {
        EXPECT_EQ(sos->body[1 + 2 * c + 1], huffSelect[c]) << "component " << c;
    }

    const Decoded d = Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_FALSE(d.progressive);
    EXPECT_TRUE(d.sawJfif);
}

INSTANTIATE_TEST_SUITE_P(ColourAndGray, Structure, testing::Values(0, 1));

TEST(Structure, StandardHuffmanTablesNotOptimised) {
    // The DC luminance code counts of the standard's example tables.
    const uint8_t dcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> bytes = Encode(NoiseFrame(64, 64), {});
    const Markers m = ReadMarkers(bytes.data(), bytes.size());
    ASSERT_TRUE(m.ok) << m.error;
    const Segment* dht = Find(m, 0xC4);
    ASSERT_NE(dht, nullptr);
    ASSERT_GE(dht->body.size(), 17u);
    EXPECT_EQ(dht->body[0], 0x00); // DC table 0
    EXPECT_TRUE(std::equal(dcLumaBits, dcLumaBits + 16, dht->body.begin() + 1));
}

struct QuantCase {
    int quality;
    int scale; // the library's percentage for that quality
};

class Quantisation : public testing::TestWithParam<QuantCase> {};

TEST_P(Quantisation, ExampleTablesScaledByQuality) {
    const std::vector<uint8_t> bytes = Encode(PatternFrame(32, 32), {GetParam().quality, 0, 0});
    const Markers m = ReadMarkers(bytes.data(), bytes.size());
    ASSERT_TRUE(m.ok) << m.error;
    std::vector<uint8_t> tables; // id byte and 64 values per table
    for (size_t i = 0; const Segment* dqt = Find(m, 0xDB, i); ++i) {
        tables.insert(tables.end(), dqt->body.begin(), dqt->body.end());
    }
    ASSERT_EQ(tables.size(), 130u);
    // Entries 0, 1 and 63 in zigzag order of the luminance and chrominance example tables.
    const int base[2][3] = {{16, 11, 99}, {17, 18, 99}};
    const int zigzag[3] = {0, 1, 63};
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(tables[t * 65], t);
        for (int k = 0; k < 3; ++k) {
            const int expected = std::clamp((base[t][k] * GetParam().scale + 50) / 100, 1, 255);
            EXPECT_EQ(tables[t * 65 + 1 + zigzag[k]], expected) << "table " << t << " entry " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Qualities, Quantisation,
                         testing::Values(QuantCase{0, 5000}, QuantCase{1, 5000}, QuantCase{25, 200},
                                         QuantCase{50, 100}, QuantCase{75, 50}, QuantCase{100, 0},
                                         QuantCase{101, 0}));

// --- Ownership of the output block ---------------------------------------------------------------

size_t CountCalls(const std::vector<AllocCall>& calls, AllocKind kind) {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const AllocCall& c) { return c.kind == kind && (c.in || c.out); });
}

TEST(Ownership, UnusedObjectFreesNothing) {
    AllocWatch watch;
    delete new CJpeg;
    const std::vector<AllocCall> calls = watch.Stop();
    EXPECT_EQ(CountCalls(calls, AllocKind::Malloc), 0u);
    EXPECT_EQ(CountCalls(calls, AllocKind::Free), 0u);
}

TEST(Ownership, OneMallocThenOneReallocPerChunkAndTheDestructorFreesTheBlock) {
    const RawFrame frame = NoiseFrame(640, 480);
    AllocWatch watch;
    auto* jpeg = new CJpeg;
    jpeg->Compress(frame.bgr.data(), frame.width, frame.height);
    const uint32_t size = jpeg->m_size;
    void* block = jpeg->m_data;
    delete jpeg;
    const std::vector<AllocCall> calls = watch.Stop();

    ASSERT_GT(size, 65535u * 2);
    std::vector<AllocCall> own; // the heap calls of the encoder itself
    for (const AllocCall& c : calls) {
        if (c.kind != AllocKind::Free || c.in != nullptr) {
            own.push_back(c);
        }
    }
    const size_t chunks = size / 65535 + 1;
    ASSERT_EQ(own.size(), chunks + 1) << "one malloc, a realloc per further chunk, one free";
    EXPECT_EQ(own[0].kind, AllocKind::Malloc);
    EXPECT_EQ(own[0].size, 65535u);
    for (size_t k = 1; k < chunks; ++k) {
        EXPECT_EQ(own[k].kind, AllocKind::Realloc);
        EXPECT_EQ(own[k].size, 65535u * (k + 1));
    }
    EXPECT_EQ(own.back().kind, AllocKind::Free);
    EXPECT_EQ(own.back().in, block);
}

TEST(Ownership, SecondCompressReleasesTheFirstBlock) {
    const RawFrame frame = PatternFrame(64, 48);
    CJpeg jpeg;
    jpeg.Compress(frame.bgr.data(), frame.width, frame.height);
    void* first = jpeg.m_data;
    AllocWatch watch;
    jpeg.Compress(frame.bgr.data(), frame.width, frame.height);
    const std::vector<AllocCall> calls = watch.Stop();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const AllocCall& c) {
        return c.kind == AllocKind::Free && c.in == first;
    }));
    EXPECT_EQ(std::vector<uint8_t>(jpeg.m_data, jpeg.m_data + jpeg.m_size),
              ReferenceEncode(frame, {}));
}

// --- Fatal errors end the process with the library's message -------------------------------------

struct FatalCase {
    const char* name;
    uint32_t width, height;
    bool failMalloc, failRealloc;
    const char* message;
};

class Fatal : public testing::TestWithParam<FatalCase> {};

TEST_P(Fatal, ExitsWithStatusOneAndTheLibraryMessage) {
    const FatalCase& c = GetParam();
    const RawFrame frame = NoiseFrame(std::max(c.width, 1u), std::max(c.height, 1u));
    EXPECT_EXIT(
        {
            AllocWatch watch;
            if (c.failMalloc) {
                watch.FailNextMalloc();
            }
            if (c.failRealloc) {
                watch.FailNextRealloc();
            }
            CJpeg jpeg;
            jpeg.Compress(frame.bgr.data(), c.width, c.height);
            std::exit(0);
        },
        testing::ExitedWithCode(1), c.message);
}

const FatalCase kFatalCases[] = {
    {"ZeroWidth", 0, 16, false, false, "Empty JPEG image \\(DNL not supported\\)"},
    {"ZeroHeight", 16, 0, false, false, "Empty JPEG image \\(DNL not supported\\)"},
    {"NoFirstChunk", 64, 64, true, false, "Insufficient memory"},
    {"NoFurtherChunk", 512, 512, false, true, "Insufficient memory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Fatal, testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
