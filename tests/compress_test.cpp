// The chunk compressor and its bounded decompressor, and the automatic choice of when to compress.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/packed.h"
#include "support.h"

namespace {

using byte_vector = std::vector<unsigned char>;

byte_vector text_bytes(std::size_t n)
{
    byte_vector out;
    for (int line = 0; out.size() < n; ++line) {
        const std::string s = "line " + std::to_string(line) + " of a log that repeats itself\n";
        out.insert(out.end(), s.begin(), s.end());
    }
    out.resize(n);
    return out;
}

byte_vector random_of(std::size_t n, unsigned seed)
{
    const std::string r = random_bytes(n, seed);
    return byte_vector(r.begin(), r.end());
}

byte_vector packed_of(const byte_vector& data, int level = COMPRESS_DEFAULT_LEVEL)
{
    chunk_compressor packer(level);
    byte_vector out(compressed_bound());
    out.resize(packer.compress(data.data(), data.size(), out.data()));
    return out;
}

// A zstd frame made by its format alone, of n bytes 'x': blocks of one byte repeated, at most
// 128 KiB each, in a frame of a 128 KiB window that does not say its size.
byte_vector rle_frame(std::size_t n)
{
    byte_vector out = {0x28, 0xb5, 0x2f, 0xfd, 0x00, (17 - 10) << 3};
    for (;;) {
        const std::size_t size = std::min<std::size_t>(n, 1 << 17);
        n -= size;
        const std::uint32_t header = (n == 0 ? 1u : 0u) | 1u << 1 | static_cast<std::uint32_t>(size) << 3;
        out.insert(out.end(), {static_cast<unsigned char>(header), static_cast<unsigned char>(header >> 8),
                               static_cast<unsigned char>(header >> 16), 'x'});
        if (n == 0)
            return out;
    }
}

} // namespace

TEST(compress, a_chunk_goes_packed_only_where_that_is_smaller_and_unpacks_to_itself)
{
    if (!compression_built())
        GTEST_SKIP() << "built without libzstd";
    struct round_case {
        const char* name;
        byte_vector data;
        bool smaller;
    };
    const round_case cases[] = {
        {"zeros, a whole chunk", byte_vector(CHUNK_SIZE, 0), true},
        {"text, a whole chunk", text_bytes(CHUNK_SIZE), true},
        {"text, a short last chunk", text_bytes(1000), true},
        {"random, a whole chunk", random_of(CHUNK_SIZE, 3), false},
        {"one byte", byte_vector(1, 7), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int level : {1, COMPRESS_DEFAULT_LEVEL, COMPRESS_MAX_LEVEL}) {
            const byte_vector packed = packed_of(c.data, level);
            ASSERT_EQ(!packed.empty(), c.smaller) << "level " << level;
            if (packed.empty())
                continue;
            EXPECT_LT(packed.size(), c.data.size());
            byte_vector back(c.data.size());
            chunk_decompressor unpacker;
            ASSERT_TRUE(unpacker.decompress(packed.data(), packed.size(), back.data(), back.size()));
            EXPECT_EQ(back, c.data);
        }
    }
}

TEST(compress, a_frame_that_does_not_make_exactly_the_chunk_is_refused_and_nothing_is_written_past_it)
{
    if (!compression_built())
        GTEST_SKIP() << "built without libzstd";
    const byte_vector chunk = text_bytes(CHUNK_SIZE);
    const byte_vector packed = packed_of(chunk);
    const byte_vector short_packed = packed_of(text_bytes(1000));
    byte_vector two = packed;
    two.insert(two.end(), packed.begin(), packed.end());
    byte_vector trailing = packed;
    trailing.push_back(0);
    byte_vector garbage = {0x28, 0xb5, 0x2f, 0xfd};
    garbage.resize(60, 0xab);
    // A skippable frame: a magic of its own, a length, and bytes that make nothing.
    const byte_vector skippable = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    const byte_vector huge = rle_frame(1 << 20); // far more than a chunk, in few bytes
    struct refusal_case {
        const char* name;
        byte_vector packed;
        std::size_t length; // what the frame is to make
    };
    // The frame of the right size is taken: the others fail for what they are, not their form.
    {
        byte_vector out(CHUNK_SIZE);
        const byte_vector right = rle_frame(CHUNK_SIZE);
        ASSERT_TRUE(chunk_decompressor().decompress(right.data(), right.size(), out.data(), out.size()));
        EXPECT_EQ(out, byte_vector(CHUNK_SIZE, 'x'));
    }
    const std::vector<refusal_case> cases = {
        {"one byte less asked than it makes", packed, CHUNK_SIZE - 1},
        {"more asked than a chunk", packed, CHUNK_SIZE + 1},
        {"one byte more asked than it makes", short_packed, 1001},
        {"cut by a byte", byte_vector(packed.begin(), packed.end() - 1), CHUNK_SIZE},
        {"cut to its magic", byte_vector(packed.begin(), packed.begin() + 4), CHUNK_SIZE},
        {"a byte after it", trailing, CHUNK_SIZE},
        {"two frames of it", two, CHUNK_SIZE},
        {"garbage after the magic", garbage, CHUNK_SIZE},
        {"a skippable frame", skippable, CHUNK_SIZE},
        {"1 MiB from 30 bytes", huge, CHUNK_SIZE},
        {"a byte more than the chunk", rle_frame(CHUNK_SIZE + 1), CHUNK_SIZE},
        {"no bytes", {}, CHUNK_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly as long as asked, so that under ASan a write past it fails the test.
        std::vector<unsigned char> out(std::min<std::size_t>(c.length, CHUNK_SIZE));
        chunk_decompressor unpacker;
        EXPECT_FALSE(unpacker.decompress(c.packed.data(), c.packed.size(), out.data(), c.length));
    }
    // The same decompressor goes on to take a good one after each refusal.
    chunk_decompressor unpacker;
    byte_vector out(CHUNK_SIZE);
    for (const auto& c : cases) {
        std::vector<unsigned char> sink(std::min<std::size_t>(c.length, CHUNK_SIZE));
        unpacker.decompress(c.packed.data(), c.packed.size(), sink.data(), c.length);
        ASSERT_TRUE(unpacker.decompress(packed.data(), packed.size(), out.data(), out.size())) << c.name;
        EXPECT_EQ(out, chunk);
    }
}

TEST(compress, the_automatic_choice_compresses_only_where_the_link_holds_the_repair_back)
{
    struct choice_case {
        const char* name;
        int setting;
        double link_rate;       // bytes per second taken while sends waited; 0: nothing sent yet
        double after_rate;      // then bytes per second in windows where sends hardly waited; 0: none
        double compressor_rate; // bytes in per second
        double ratio;           // compressed share
        int compressed_of_32;   // chunks of the next 32 compressed
        int level;
    };
    constexpr double MB = 1e6;
    const choice_case cases[] = {
        {"off", COMPRESS_OFF, 1 * MB, 0, 500 * MB, 0.1, 0, 0},
        {"a level given: every chunk, a fast link too", 7, 2000 * MB, 0, 100 * MB, 0.9, 32, 7},
        {"auto, the link not known yet: probes alone", COMPRESS_AUTO, 0, 0, 500 * MB, 0.1, 2, COMPRESS_AUTO_LEVEL},
        {"auto, a fast link: probes alone", COMPRESS_AUTO, 2000 * MB, 0, 500 * MB, 0.3, 2, COMPRESS_AUTO_LEVEL},
        {"auto, a link as fast as compressing gains: probes alone", COMPRESS_AUTO, 400 * MB, 0, 500 * MB, 0.3, 2,
         COMPRESS_AUTO_LEVEL},
        {"auto, 20 MB/s, compressible", COMPRESS_AUTO, 20 * MB, 0, 500 * MB, 0.3, 32, COMPRESS_DEFAULT_LEVEL},
        {"auto, 100 MB/s, compressible", COMPRESS_AUTO, 100 * MB, 0, 500 * MB, 0.3, 32, COMPRESS_AUTO_LEVEL},
        // Trying costs a twenty-fifth of a chunk's time on the link: every chunk is tried.
        {"auto, 20 MB/s, random data", COMPRESS_AUTO, 20 * MB, 0, 500 * MB, 1.0, 32, COMPRESS_DEFAULT_LEVEL},
        {"auto, 100 MB/s, random data", COMPRESS_AUTO, 100 * MB, 0, 500 * MB, 1.0, 2, COMPRESS_AUTO_LEVEL},
        // Compressing, the link keeps up with what is sent: it is no faster for that.
        {"auto, 20 MB/s, then sends that do not wait", COMPRESS_AUTO, 20 * MB, 8 * MB, 500 * MB, 0.3, 32,
         COMPRESS_DEFAULT_LEVEL},
        // Sent raw and not waited for: the link takes more than this side makes.
        {"auto, nothing waited, 600 MB/s sent", COMPRESS_AUTO, 0, 600 * MB, 500 * MB, 0.3, 2, COMPRESS_AUTO_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        compress_choice choice(c.setting);
        for (int i = 0; i < 200; ++i)
            choice.compressed(CHUNK_SIZE, static_cast<std::size_t>(c.ratio * CHUNK_SIZE), CHUNK_SIZE / c.compressor_rate);
        const auto window = static_cast<double>(compress_choice::LINK_WINDOW);
        double at = 100;
        for (int i = 0; c.link_rate > 0 && i < 8; ++i)
            choice.sent(compress_choice::LINK_WINDOW, window / c.link_rate, at += window / c.link_rate);
        for (int i = 0; c.after_rate > 0 && i < 8; ++i)
            choice.sent(compress_choice::LINK_WINDOW, window / c.after_rate / 10, at += window / c.after_rate);
        int compressed = 0;
        for (int i = 0; i < 32; ++i)
            compressed += choice.wanted() ? 1 : 0;
        EXPECT_EQ(compressed, c.compressed_of_32);
        if (c.setting != COMPRESS_OFF) {
            EXPECT_EQ(choice.level(), c.level);
        }
    }
}

TEST(compress, the_automatic_choice_takes_compression_up_again_soon_after_a_run_of_random_bytes)
{
    compress_choice choice(COMPRESS_AUTO);
    const auto window = static_cast<double>(compress_choice::LINK_WINDOW);
    for (int i = 0; i < 8; ++i)
        choice.sent(compress_choice::LINK_WINDOW, window / 100e6, 100 + i * window / 100e6);
    for (int i = 0; i < 64; ++i)
        choice.compressed(CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE / 500e6);
    int probes = 0;
    while (!choice.wanted())
        ++probes;
    EXPECT_LT(probes, compress_choice::PROBE_EVERY); // the next probe
    choice.compressed(CHUNK_SIZE, CHUNK_SIZE / 4, CHUNK_SIZE / 500e6);
    EXPECT_TRUE(choice.wanted()); // the chunk after a probe that compressed
}

TEST(compress, a_link_that_was_never_full_has_no_rate_to_compress_for)
{
    // The sender was busy elsewhere while its first MiB went: 2 ms of sends in a second.
    compress_choice choice(COMPRESS_AUTO);
    choice.sent(compress_choice::LINK_WINDOW / 2, 0.001, 100);
    choice.sent(compress_choice::LINK_WINDOW / 2, 0.001, 101);
    for (int i = 0; i < 64; ++i)
        choice.compressed(CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE / 500e6);
    EXPECT_EQ(choice.link_rate(), 0);
    int compressed = 0;
    for (int i = 0; i < 32; ++i)
        compressed += choice.wanted() ? 1 : 0;
    EXPECT_EQ(compressed, 32 / compress_choice::PROBE_EVERY);
}

TEST(compress, the_automatic_choice_is_off_between_two_local_processes)
{
    EXPECT_EQ(compression_for_link(COMPRESS_AUTO, false), COMPRESS_OFF);
    EXPECT_EQ(compression_for_link(COMPRESS_AUTO, true), compression_built() ? COMPRESS_AUTO : COMPRESS_OFF);
    EXPECT_EQ(compression_for_link(5, false), compression_built() ? 5 : COMPRESS_OFF);
    for (int setting : {COMPRESS_AUTO, COMPRESS_OFF, 1, COMPRESS_MAX_LEVEL})
        EXPECT_EQ(compression_of_wire(compression_on_wire(setting)), setting);
}

TEST(compress, a_chunk_packed_after_a_prefix_unpacks_to_itself_after_that_prefix_alone)
{
    if (!compression_built())
        GTEST_SKIP() << "built without libzstd";
    // Random bytes repeated: alone they do not compress, after the same bytes they do.
    const byte_vector before = random_of(CHUNK_SIZE, 21);
    byte_vector chunk = before;
    chunk[100] ^= 1;
    EXPECT_TRUE(packed_of(chunk).empty());
    chunk_compressor packer(1);
    byte_vector packed(compressed_bound());
    packed.resize(packer.compress(chunk.data(), chunk.size(), packed.data(), before.data(), before.size()));
    ASSERT_FALSE(packed.empty());
    EXPECT_LT(packed.size(), std::size_t{1000});
    chunk_decompressor unpacker;
    byte_vector out(CHUNK_SIZE);
    EXPECT_FALSE(unpacker.decompress(packed.data(), packed.size(), out.data(), out.size()));
    ASSERT_TRUE(unpacker.decompress(packed.data(), packed.size(), out.data(), out.size(), before.data(), before.size()));
    EXPECT_EQ(out, chunk);
    // The prefix held for that frame only: the next one without it is refused again.
    EXPECT_FALSE(unpacker.decompress(packed.data(), packed.size(), out.data(), out.size()));
}

// zstd decodes a frame whose prefix ends where the last frame's did in another way, and the
// two ways differ on bytes that are not a frame of ours; a decompressor that goes on taking the
// same prefix gives the answer of a fresh one each time.
TEST(compress, the_same_bytes_after_the_same_prefix_get_the_same_answer_each_time)
{
    if (!compression_built())
        GTEST_SKIP() << "built without libzstd";
    // Found by fuzzing: 33 bytes asked after a prefix of 64512, from a frame of a 60 MB window
    // that does not say its size.
    const byte_vector odd = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x7f, 0x4d, 0x00, 0x00,
                             0x08, 0x00, 0x01, 0x00, 0xfc, 0xff, 0x33, 0x0e, 0x84};
    const byte_vector prefix = text_bytes(64512);
    byte_vector out(33);
    const bool fresh = chunk_decompressor().decompress(odd.data(), odd.size(), out.data(), out.size(),
                                                       prefix.data(), prefix.size());
    chunk_decompressor unpacker;
    for (int time = 1; time <= 3; ++time)
        EXPECT_EQ(unpacker.decompress(odd.data(), odd.size(), out.data(), out.size(), prefix.data(), prefix.size()),
                  fresh)
            << "time " << time;
    // A frame of ours after that prefix still unpacks, the same way each time.
    const byte_vector chunk = text_bytes(CHUNK_SIZE);
    chunk_compressor packer(1);
    byte_vector packed(compressed_bound());
    packed.resize(packer.compress(chunk.data(), chunk.size(), packed.data(), prefix.data(), prefix.size()));
    ASSERT_FALSE(packed.empty());
    byte_vector back(CHUNK_SIZE);
    for (int time = 1; time <= 2; ++time) {
        ASSERT_TRUE(unpacker.decompress(packed.data(), packed.size(), back.data(), back.size(), prefix.data(),
                                        prefix.size()));
        EXPECT_EQ(back, chunk);
    }
}

namespace {

// compress_fuzz's text, of which its inputs take a prefix.
const byte_vector& fuzz_text()
{
    static const byte_vector made = [] {
        byte_vector t;
        for (unsigned i = 0; t.size() < 256 * 255; ++i)
            for (char ch : "row of a table, number " + std::to_string(i * 7919 % 1000) + "\n")
                t.push_back(static_cast<unsigned char>(ch));
        return t;
    }();
    return made;
}

std::string from_base64(const std::string& text)
{
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int held = 0;
    for (char ch : text) {
        const std::size_t value = digits.find(ch);
        if (value == std::string::npos)
            continue; // '=' and line ends
        bits = bits << 6 | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>(bits >> held & 0xff);
        }
    }
    return out;
}

// An input of compress_fuzz given to unpacker: its two bytes of length, its byte of prefix, its
// packed bytes.
bool fuzz_answer(chunk_decompressor& unpacker, const std::string& base64)
{
    const std::string bytes = from_base64(base64);
    const std::size_t length = (std::size_t{static_cast<unsigned char>(bytes[0])} << 8 | static_cast<unsigned char>(bytes[1])) %
                               (CHUNK_SIZE + 2);
    const std::size_t prefix_bytes = std::size_t{static_cast<unsigned char>(bytes[2])} * 256;
    const byte_vector packed(bytes.begin() + 3, bytes.end());
    byte_vector out(std::min<std::size_t>(length, CHUNK_SIZE));
    return unpacker.decompress(packed.data(), packed.size(), out.data(), length, fuzz_text().data(), prefix_bytes);
}

} // namespace

// Pairs of compress_fuzz's inputs, found by it: the second, after the first, must get the
// answer it gets from a fresh decompressor, whatever the first did to the one used.
TEST(compress, a_frame_gets_the_same_answer_after_any_frame_before_it)
{
    if (!compression_built())
        GTEST_SKIP() << "built without libzstd";
    struct pair_case {
        const char* what;
        std::string first, second;
    };
    const pair_case cases[] = {
        {"a frame of 0 bytes after a prefix of 1792 bytes, then one of 5001 bytes after none",
         "gAIHKLUv/QBoAwAAhA==",
         "E4kAKLUv/WCJEsUJAGYcNRWgJ8ViYGcU1wn/L5ZEdvdOHqx4KgY+ACcALQDDMAzDMAx3d3d3d2ZmZmZmVVVVVVVERERERDMzMzMzIiIiIiL//6+qqsNZ0cgCDBQIBCAUAgoEBoUoJBgcBCRJkiQ5juM4juM4jqIoiqIoiqK4u7u7u6uqqqqqGoZhGIZhGIbDEO4ex3Ecx3Ecx4ODg4ODg4ODg4PneZ7neZ7naZqmaZqmaZplWZZlWZZlSZIkGXVd13Vd1zVN0zRN0zRNz/M8z/M8z7Msy7Isy7Is//////+7u7t7gQ2oEYD5/TOxR6UDESAEnxA0/BJRUU1JKSkpqaioqKiklJSUVFRswQKkH/WRHuGRHdWRHMFtdWfdW/fWvfVuvVvvrrvr60ZttEbR6IzKSDEKoy/KVYehUBgKw5AXFAnwqw=="},
    };
    for (const pair_case& c : cases) {
        chunk_decompressor fresh, used;
        fuzz_answer(used, c.first);
        EXPECT_EQ(fuzz_answer(used, c.second), fuzz_answer(fresh, c.second)) << c.what;
    }
}

TEST(compress, the_history_gives_the_last_chunks_carried_as_one_run_of_bytes)
{
    chunk_history history;
    std::size_t run_bytes = 1;
    history.last(2, run_bytes);
    EXPECT_EQ(run_bytes, 0u);
    std::vector<byte_vector> chunks;
    for (unsigned i = 0; i < 11; ++i) {
        chunks.push_back(random_of(i == 10 ? 1000 : CHUNK_SIZE, 30 + i));
        history.add(chunks.back().data(), chunks.back().size());
        history.add(nullptr, 0); // an empty chunk is none
        ASSERT_EQ(history.held(), std::min<int>(static_cast<int>(i) + 1, chunk_history::MOST));
        for (int k = 0; k <= history.held(); ++k) {
            byte_vector expected;
            for (std::size_t j = chunks.size() - static_cast<std::size_t>(k); j < chunks.size(); ++j)
                expected.insert(expected.end(), chunks[j].begin(), chunks[j].end());
            const unsigned char* run = history.last(k, run_bytes);
            ASSERT_EQ(run_bytes, expected.size()) << i << " " << k;
            EXPECT_TRUE(run_bytes == 0 || std::equal(run, run + run_bytes, expected.begin())) << i << " " << k;
        }
    }
}
