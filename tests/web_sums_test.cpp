// The sums a web server gives beside the hash list, read before any of them is used, and the
// search of TARGET for SOURCE's chunks wherever they moved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "md5.h"
#include "web/roll.h"
#include "web/sums.h"
#include "wire/weak.h"
// After weak.h, whose parameters would shadow its bytes.
#include "support.h"

namespace {

using digest = std::array<unsigned char, DIGEST_SIZE>;

std::vector<unsigned char> header_of(std::int64_t size)
{
    std::vector<unsigned char> h(SUMS_HEADER);
    const unsigned char list_digest[DIGEST_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    encode_sums_header(h.data(), size, list_digest);
    return h;
}

TEST(web_sums, a_header_is_taken_only_for_the_file_it_was_made_of)
{
    const std::int64_t size = 96 * CHUNK_SIZE + 1000;
    struct row {
        const char* name;
        std::size_t at;        // a byte set to value, unless at is past the header
        unsigned char value;
        std::int64_t size;     // the SOURCE it is read for
        std::size_t length;    // of the header given
        const char* reason;    // words of the refusal, "" where taken
    };
    const row rows[] = {
        {"as written", 99, 0, size, SUMS_HEADER, ""},
        {"short", 99, 0, size, SUMS_HEADER - 1, "fewer than its header's 48"},
        {"empty", 99, 0, size, 0, "it has 0 bytes"},
        {"another magic", 0, 'F', size, SUMS_HEADER, "another kind of file"},
        {"magic's last byte", 7, 's', size, SUMS_HEADER, "another kind of file"},
        {"version 2", 11, 2, size, SUMS_HEADER, "of version 2"},
        {"version 256", 10, 1, size, SUMS_HEADER, "of version 257"},
        {"chunks of 96 KiB", 13, 1, size, SUMS_HEADER, "its chunks are of 98304 bytes, not 32768"},
        {"another size", 23, 0, size, SUMS_HEADER, "another version of the file"},
        {"of a larger file", 99, 0, size - 1, SUMS_HEADER, "it is of a file of 3146728 bytes"},
        {"one chunk more", 47, 99, size, SUMS_HEADER, "it counts 99 chunks, where a file of its size has 97"},
        {"a count past 2^32", 43, 1, size, SUMS_HEADER, "it counts 4294967393 chunks"},
    };
    for (const row& r : rows) {
        std::vector<unsigned char> h = header_of(size);
        if (r.at < h.size())
            h[r.at] = r.value;
        sums_header out;
        const std::string why = read_sums_header(h.data(), r.length, r.size, "'data.bin'", out);
        if (std::string(r.reason).empty()) {
            EXPECT_EQ(why, "") << r.name;
            EXPECT_EQ(out.size, size) << r.name;
            EXPECT_EQ(out.chunks, 97) << r.name;
            EXPECT_EQ(out.list_digest[15], 16) << r.name;
        } else {
            EXPECT_NE(why.find(r.reason), std::string::npos) << r.name << ": " << why;
            EXPECT_EQ(out.chunks, 0) << r.name;
        }
    }
}

TEST(web_sums, the_bound_on_chunks_is_that_of_the_hash_list_count)
{
    // An empty file lists one empty chunk; a file of whole chunks one more than it has.
    struct row {
        std::int64_t size, chunks;
        bool taken;
    };
    const row rows[] = {
        {0, 1, true},
        {1, 1, true},
        {CHUNK_SIZE, 2, true},
        {(MAX_SUMS_CHUNKS - 1) * CHUNK_SIZE, MAX_SUMS_CHUNKS, true},
        {MAX_SUMS_CHUNKS * CHUNK_SIZE - 1, MAX_SUMS_CHUNKS, true},
        {MAX_SUMS_CHUNKS * CHUNK_SIZE, MAX_SUMS_CHUNKS + 1, false},
    };
    for (const row& r : rows) {
        const std::vector<unsigned char> h = header_of(r.size);
        EXPECT_EQ(sums_length(r.size), static_cast<std::int64_t>(SUMS_HEADER) + 4 * r.chunks) << r.size;
        sums_header out;
        const std::string why = read_sums_header(h.data(), h.size(), r.size, "'f'", out);
        EXPECT_EQ(why.empty(), r.taken) << r.size << ": " << why;
        if (r.taken) {
            EXPECT_EQ(out.chunks, r.chunks) << r.size;
        }
    }
}

TEST(web_sums, a_sum_is_big_endian)
{
    unsigned char p[4];
    put_sum(p, 0x01020304u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(sum_at(p), 0x01020304u);
}

digest md5_of(const unsigned char* bytes, std::size_t n)
{
    md5_context context;
    md5_init(context);
    md5_update(context, bytes, static_cast<std::int32_t>(n));
    digest d;
    md5_final(context, d.data());
    return d;
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

using edit = std::vector<unsigned char> (*)(const std::vector<unsigned char>&);

std::vector<unsigned char> joined(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<unsigned char> slice(const std::vector<unsigned char>& v, std::size_t from, std::size_t to)
{
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// A chunk with the weak sum of the one it is made from, and another MD5: +1, -2, +1 on three
// bytes in a row leaves both halves of the sum as they were.
std::vector<unsigned char> same_weak(const std::vector<unsigned char>& v)
{
    std::vector<unsigned char> out(v);
    for (std::size_t at = 100; at + 2 < out.size(); at += CHUNK_SIZE) {
        while (out[at] == 255 || out[at + 1] < 2 || out[at + 2] == 255)
            ++at;
        ++out[at];
        out[at + 1] = static_cast<unsigned char>(out[at + 1] - 2);
        ++out[at + 2];
    }
    return out;
}

struct search_case {
    const char* name;
    // SOURCE from TARGET (random, 20 chunks and 500 bytes)
    std::vector<unsigned char> (*source)(const std::vector<unsigned char>&);
    std::int64_t most_ahead;
    std::int64_t found; // chunks of SOURCE that differ at their place and are found
    bool stopped;
};

TEST(web_roll, finds_the_chunks_that_moved_and_only_where_their_digests_are)
{
    const search_case cases[] = {
        {"inserted at the start", [](const auto& t) { return joined({random_bytes(100, 2), t}); }, -1, 20, false},
        {"a byte inserted in the middle",
         [](const auto& t) { return joined({slice(t, 0, 300000), {7}, slice(t, 300000, t.size())}); }, -1, 11, false},
        {"removed in the middle",
         [](const auto& t) { return joined({slice(t, 0, 300000), slice(t, 300100, t.size())}); }, -1, 11, false},
        {"a chunk inserted at a boundary",
         [](const auto& t) { return joined({slice(t, 0, 5 * CHUNK_SIZE), random_bytes(CHUNK_SIZE, 3), slice(t, 5 * CHUNK_SIZE, t.size())}); },
         -1, 16, false},
        {"a region repeated",
         [](const auto& t) { return joined({slice(t, 0, 10 * CHUNK_SIZE), slice(t, 17, 3 * CHUNK_SIZE + 17), slice(t, 10 * CHUNK_SIZE, t.size())}); },
         -1, 14, false},
        // In place a chunk found before its place is held: not beyond the bound, at it yes.
        {"inserted, none held", [](const auto& t) { return joined({random_bytes(100, 2), t}); }, 0, 0, false},
        {"inserted, one held", [](const auto& t) { return joined({random_bytes(100, 2), t}); }, 1, 20, false},
        {"removed, found after their places", [](const auto& t) { return slice(t, 5000, t.size()); }, 0, 20, false},
        // Weak sums that match where the MD5 does not are no chunk.
        {"the same weak sums, other bytes", [](const auto& t) { return joined({{9}, same_weak(t)}); }, -1, 0, false},
    };
    const std::vector<unsigned char> target = random_bytes(20 * CHUNK_SIZE + 500, 1);
    scratch_dir dir;
    const std::string path = (dir / "target").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(target.data()), static_cast<std::streamsize>(target.size()));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const search_case& c : cases) {
        const std::vector<unsigned char> source = c.source(target);
        std::vector<sought_chunk> full;
        sought_chunk last;
        std::int32_t last_length = 0;
        for (std::size_t at = 0; at < source.size(); at += CHUNK_SIZE) {
            const std::size_t n = std::min<std::size_t>(CHUNK_SIZE, source.size() - at);
            sought_chunk s;
            s.index = static_cast<std::int64_t>(at / CHUNK_SIZE);
            s.weak = weak_sum(source.data() + at, n);
            s.digest = md5_of(source.data() + at, n);
            // Only those that differ at their place are sought.
            if (at + n <= target.size() && s.digest == md5_of(target.data() + at, n))
                continue;
            if (n == CHUNK_SIZE) {
                full.push_back(s);
            } else {
                last = s;
                last_length = static_cast<std::int32_t>(n);
            }
        }
        std::atomic<std::int64_t> read{0};
        const roll_request request{fd, static_cast<std::int64_t>(target.size()), c.most_ahead, &read};
        const roll_outcome out = find_moved(request, full, last_length > 0 ? &last : nullptr, last_length);
        EXPECT_EQ(out.found, c.found) << c.name;
        EXPECT_EQ(out.stopped.empty(), !c.stopped) << c.name << ": " << out.stopped;
        EXPECT_LE(out.read, static_cast<std::int64_t>(target.size()) + CHUNK_SIZE) << c.name;
        std::int64_t found = 0, found_bytes = 0;
        full.push_back(last);
        for (const sought_chunk& s : full) {
            if (s.from < 0)
                continue;
            const std::size_t n = s.index == last.index && last_length > 0 ? static_cast<std::size_t>(last_length) : CHUNK_SIZE;
            ASSERT_LE(s.from + static_cast<std::int64_t>(n), static_cast<std::int64_t>(target.size())) << c.name;
            EXPECT_EQ(std::memcmp(target.data() + s.from, source.data() + s.index * CHUNK_SIZE, n), 0) << c.name << " " << s.index;
            if (c.most_ahead >= 0) {
                EXPECT_LE(s.index - s.from / CHUNK_SIZE, c.most_ahead) << c.name;
            }
            ++found;
            found_bytes += static_cast<std::int64_t>(n);
        }
        EXPECT_EQ(found, out.found) << c.name;
        EXPECT_EQ(found_bytes, out.found_bytes) << c.name;
    }
    close(fd);
}

TEST(web_roll, sums_that_match_everywhere_end_the_search_within_a_bound)
{
    // TARGET of zeros, and chunks sought with the weak sum of zeros and other digests: every
    // byte offset is a candidate, and each one hashed misses.
    const std::vector<unsigned char> zeros(64 * CHUNK_SIZE, 0);
    scratch_dir dir;
    const std::string path = (dir / "zeros").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<sought_chunk> full(3);
    for (std::size_t k = 0; k < full.size(); ++k) {
        full[k].index = static_cast<std::int64_t>(k);
        full[k].weak = weak_sum(zeros.data(), CHUNK_SIZE);
        full[k].digest.fill(static_cast<unsigned char>(k + 1));
    }
    const roll_outcome out = find_moved({fd, static_cast<std::int64_t>(zeros.size()), -1, nullptr}, full, nullptr, 0);
    close(fd);
    EXPECT_EQ(out.found, 0);
    EXPECT_NE(out.stopped.find("matched TARGET in more places than their digests did"), std::string::npos) << out.stopped;
}

} // namespace
