/*
 * Checks the names given to pieces and fixed files, and the reading of chunks with the counters
 * kept beside it. The reading tests write random bytes to a scratch file, open it and measure it,
 * and only then choose between reads by offset and reads in order through the input's positional
 * flag. What read_chunk_at returns is compared with a plain byte loop or with the bytes written.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "chunk.h"
#include "support.h"

TEST(chunk, piece_names_have_at_least_eight_digits_and_never_lose_one)
{
    // 99999999 is the last index that fits eight digits, and the next one must grow to nine. 1 <<
    // 40 does not fit in 32 bits, so a narrowed index would show here.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00000000.fix"},        {7, "00000007.fix"},          {123, "00000123.fix"},
        {99999999, "99999999.fix"}, {100000000, "100000000.fix"}, {std::int64_t{1} << 40, "1099511627776.fix"},
    };
    for (const auto& [index, name] : cases)
        EXPECT_EQ(piece_file_name(index), name);
}

TEST(chunk, fixed_name_is_the_argument_as_typed_with_a_suffix)
{
    EXPECT_EQ(fixed_file_name("data.bin"), "data.bin_fixed");
    EXPECT_EQ(fixed_file_name("../some dir/data.bin"), "../some dir/data.bin_fixed");
    // Percent signs must come through as they are, which they would not if the name served as a
    // printf format.
    EXPECT_EQ(fixed_file_name("100%s%d"), "100%s%d_fixed");
    EXPECT_EQ(fixed_file_name(std::string(1000, 'x')), std::string(1000, 'x') + "_fixed");
}

// The counters must move exactly as a loop of single-byte reads would move them, whether the
// input is read by offset or in order.
TEST(chunk, reading_chunks_counts_as_byte_by_byte_reading_would)
{
    struct state {
        std::int32_t chunk_bytes;
        std::int64_t read_attempts;
        std::int32_t at_end;
        bool operator==(const state&) const = default;
    };
    for (bool positional : {true, false}) {
        // Sizes on both sides of a chunk's edge, two exact chunks, and 70000, which is two chunks
        // and 4464 bytes.
        for (std::size_t size : {0u, 1u, 32767u, 32768u, 32769u, 65536u, 70000u}) {
            scratch_dir dir;
            const bytes data = random_bytes(size, 5);
            write_file(dir / "data", data);
            std::FILE* by_byte = std::fopen((dir / "data").c_str(), "rb");
            main_input input;
            ASSERT_TRUE(open_main_input(input, (dir / "data").string()));
            measure_main_input(input);
            EXPECT_EQ(input.file_size, static_cast<std::int64_t>(size));
            EXPECT_TRUE(input.positional);
            // Set after measuring, which leaves positional true for this regular file, so that
            // both ways of reading are tried on it.
            input.positional = positional;

            state expected{0, 0, 0}, actual{0, 0, 0};
            std::vector<unsigned char> expected_chunk(CHUNK_SIZE), actual_chunk(CHUNK_SIZE);
            for (std::int64_t index = 0; !expected.at_end; ++index) {
                expected.chunk_bytes = 0;
                while (expected.chunk_bytes < CHUNK_SIZE && !expected.at_end) {
                    int c = std::getc(by_byte);
                    if (c == EOF)
                        expected.at_end = 1;
                    else
                        expected_chunk[static_cast<std::size_t>(expected.chunk_bytes++)] = static_cast<unsigned char>(c);
                    // The attempt that meets the end counts too. A file of 32768 bytes takes 32768
                    // attempts for its first chunk with at_end still 0, then one more for an empty
                    // second chunk, 32769 in all.
                    ++expected.read_attempts;
                }
                ASSERT_TRUE(read_chunk_at(input, index, actual_chunk.data(), actual.chunk_bytes));
                count_chunk(actual.chunk_bytes, actual.read_attempts, actual.at_end);
                ASSERT_EQ(actual, expected) << "size " << size << ", after " << expected.read_attempts;
                EXPECT_TRUE(std::equal(expected_chunk.begin(), expected_chunk.begin() + expected.chunk_bytes,
                                       actual_chunk.begin()));
                EXPECT_EQ(expected_chunk_bytes(input, index), expected.chunk_bytes) << size << " " << index;
            }
            std::fclose(by_byte);
            close(input.fd);
        }
    }
}

TEST(chunk, a_sequential_input_passes_over_the_chunks_it_is_not_asked_for)
{
    scratch_dir dir;
    const bytes data = random_bytes(3 * CHUNK_SIZE + 10, 6);
    write_file(dir / "data", data);
    main_input input;
    ASSERT_TRUE(open_main_input(input, (dir / "data").string()));
    measure_main_input(input);
    input.positional = false;
    std::vector<unsigned char> buffer(CHUNK_SIZE);
    std::int32_t got = 0;
    // Chunk 2 is asked for first, so chunks 0 and 1 have to be read past before its bytes, from
    // 65536 on, can match.
    ASSERT_TRUE(read_chunk_at(input, 2, buffer.data(), got));
    EXPECT_EQ(got, CHUNK_SIZE);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data() + 2 * CHUNK_SIZE, CHUNK_SIZE), 0);
    ASSERT_TRUE(read_chunk_at(input, 3, buffer.data(), got));
    EXPECT_EQ(got, 10);
    close(input.fd);
}
