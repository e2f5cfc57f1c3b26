// SPDX-License-Identifier: MIT
// The memory destination driven directly, as the library drives it, across the chunk edges.
#include "encode/Jpeg.h"

#include <csetjmp>
#include <cstdlib>

#include <gtest/gtest.h>
#include <jerror.h>

#include "AllocLog.h"

namespace {

constexpr size_t Chunk = 65535;

// A compressor with the memory destination on an output pair of its own. Errors jump back to
// the test instead of ending the program, so the pair can be looked at after a failure.
class Destination : public testing::Test {
protected:
    struct JumpError {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    };

    static void JumpExit(j_common_ptr cinfo) {
        std::longjmp(reinterpret_cast<JumpError*>(cinfo->err)->jump, 1);
    }

    void SetUp() override {
        m_cinfo.err = jpeg_std_error(&m_err.pub);
        m_err.pub.error_exit = JumpExit;
        jpeg_create_compress(&m_cinfo);
        SetMemoryDestination(&m_cinfo, m_data, m_size);
        m_dest = m_cinfo.dest;
    }

    void TearDown() override {
        jpeg_destroy_compress(&m_cinfo);
        std::free(m_data);
    }

    // Writes one byte the way the library's emit_byte does.
    void Put(uint8_t byte) {
        *m_dest->next_output_byte++ = byte;
        if (--m_dest->free_in_buffer == 0) {
            ASSERT_TRUE(m_dest->empty_output_buffer(&m_cinfo));
        }
    }

    // Runs one library call, reporting whether it raised an error.
    template <typename F> bool Raises(F call) {
        if (setjmp(m_err.jump) != 0) {
            return true;
        }
        call();
        return false;
    }

    static uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 31 + i / 251); }

    JumpError m_err;
    jpeg_compress_struct m_cinfo;
    jpeg_destination_mgr* m_dest = nullptr;
    unsigned char* m_data = nullptr;
    uint32_t m_size = 0;
};

TEST_F(Destination, SecondAttachKeepsTheRecordAndRepointsIt) {
    unsigned char* other = nullptr;
    uint32_t otherSize = 7;
    SetMemoryDestination(&m_cinfo, other, otherSize);
    EXPECT_EQ(m_cinfo.dest, m_dest);
    m_dest->init_destination(&m_cinfo);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(otherSize, 0u);
    EXPECT_EQ(m_data, nullptr);
    std::free(other);
}

class ChunkEdges : public Destination, public testing::WithParamInterface<size_t> {};

TEST_P(ChunkEdges, CountIsExactAndTheBlockStaysOneChunkAhead) {
    const size_t length = GetParam();
    AllocWatch watch;
    m_dest->init_destination(&m_cinfo);
    ASSERT_NE(m_data, nullptr);
    EXPECT_EQ(m_size, 0u);
    EXPECT_EQ(m_dest->next_output_byte, m_data);
    EXPECT_EQ(m_dest->free_in_buffer, Chunk);

    for (size_t i = 0; i < length; ++i) {
        Put(Pattern(i));
        // Whole chunks only while writing, with a full chunk free beyond them.
        ASSERT_EQ(m_size, (i + 1) / Chunk * Chunk) << "after byte " << i;
        ASSERT_EQ(m_dest->next_output_byte, m_data + i + 1);
        ASSERT_EQ(m_dest->free_in_buffer, Chunk - (i + 1) % Chunk);
    }
    m_dest->term_destination(&m_cinfo);
    const std::vector<AllocCall> calls = watch.Stop();

    EXPECT_EQ(m_size, length);
    size_t wrong = 0;
    for (size_t i = 0; i < length; ++i) {
        wrong += m_data[i] != Pattern(i);
    }
    EXPECT_EQ(wrong, 0u) << "bytes lost while the block grew";

    // One malloc of a chunk, then one realloc to one chunk more for each chunk filled.
    const size_t filled = length / Chunk;
    ASSERT_EQ(calls.size(), 1 + filled);
    EXPECT_EQ(calls[0].kind, AllocKind::Malloc);
    EXPECT_EQ(calls[0].size, Chunk);
    for (size_t k = 1; k <= filled; ++k) {
        EXPECT_EQ(calls[k].kind, AllocKind::Realloc);
        EXPECT_EQ(calls[k].size, (k + 1) * Chunk);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChunkEdges,
                         testing::Values(0, 1, Chunk - 1, Chunk, Chunk + 1, 2 * Chunk - 1,
                                         2 * Chunk, 2 * Chunk + 1, 3 * Chunk + 1000));

TEST_F(Destination, FailedMallocLeavesAnEmptyPairAndRaisesOutOfMemory) {
    m_data = reinterpret_cast<unsigned char*>(&m_size); // must be replaced, never written
    m_size = 99;
    AllocWatch watch;
    watch.FailNextMalloc();
    EXPECT_TRUE(Raises([&] { m_dest->init_destination(&m_cinfo); }));
    watch.Stop();
    EXPECT_EQ(m_err.pub.msg_code, JERR_OUT_OF_MEMORY);
    EXPECT_EQ(m_data, nullptr);
    EXPECT_EQ(m_size, 0u);
}

TEST_F(Destination, FailedReallocFreesTheBlockAndLeavesAnEmptyPair) {
    m_dest->init_destination(&m_cinfo);
    unsigned char* first = m_data;
    for (size_t i = 0; i + 1 < Chunk; ++i) {
        Put(Pattern(i));
    }
    AllocWatch watch;
    watch.FailNextRealloc();
    *m_dest->next_output_byte++ = 0;
    --m_dest->free_in_buffer;
    EXPECT_TRUE(Raises([&] { m_dest->empty_output_buffer(&m_cinfo); }));
    const std::vector<AllocCall> calls = watch.Stop();
    EXPECT_EQ(m_err.pub.msg_code, JERR_OUT_OF_MEMORY);
    EXPECT_EQ(m_data, nullptr);
    EXPECT_EQ(m_size, 0u);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, AllocKind::Realloc);
    EXPECT_EQ(calls[1].kind, AllocKind::Free);
    EXPECT_EQ(calls[1].in, first);
}

TEST_F(Destination, CountThatWouldPassThirtyTwoBitsIsRefusedNotWrapped) {
    m_dest->init_destination(&m_cinfo);
    // As if nearly 4 GiB had been written already.
    m_size = static_cast<uint32_t>(UINT32_MAX / Chunk * Chunk - Chunk);
    AllocWatch watch;
    EXPECT_TRUE(Raises([&] { m_dest->empty_output_buffer(&m_cinfo); }));
    const std::vector<AllocCall> calls = watch.Stop();
    EXPECT_EQ(m_err.pub.msg_code, JERR_OUT_OF_MEMORY);
    EXPECT_EQ(m_data, nullptr);
    EXPECT_EQ(m_size, 0u);
    ASSERT_EQ(calls.size(), 1u) << "no realloc with a wrapped size";
    EXPECT_EQ(calls[0].kind, AllocKind::Free);
}

} // namespace
