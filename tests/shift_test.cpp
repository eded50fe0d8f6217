// The rolling match of the source side, on files made here: every chunk it makes of pieces
// of TARGET must be SOURCE's chunk exactly, and for data that moved once, all but a chunk or
// two must be pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "file/shift.h"
#include "md5.h"
#include "wire/weak.h"

namespace {

using bytes = std::vector<unsigned char>;
constexpr std::int64_t C = CHUNK_SIZE;

bytes random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes slice(const bytes& b, std::size_t from, std::size_t to) { return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)); }

std::array<unsigned char, DIGEST_SIZE> md5_of(const unsigned char* p, std::size_t n)
{
    std::array<unsigned char, DIGEST_SIZE> d{};
    md5_context context;
    md5_init(context);
    md5_update(context, p, static_cast<std::int32_t>(n));
    md5_final(context, d.data());
    return d;
}

struct outcome {
    std::int64_t literal = 0; // bytes of SOURCE sent as bytes
    std::int64_t copied = 0;
    bool exact = true;
    bool copies_ahead_only = true; // every copy from a chunk of TARGET at or after the one made
};

// SOURCE's chunks in order, as the source side takes them: equal ones passed, the others
// covered; each covered chunk put together from TARGET and its own bytes and compared.
outcome run(const bytes& target, const bytes& source, double budget_s = 60,
            std::function<bool(std::int64_t, std::int64_t)> available = nullptr)
{
    const int fd = memfd_create("source", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    shift_match m;
    match_start(m, fd, static_cast<std::int64_t>(source.size()), static_cast<std::int64_t>(target.size()));
    m.available = available;
    m.search_allowed_s = budget_s;
    for (std::size_t at = 0; at < target.size(); at += C) {
        const std::size_t n = std::min<std::size_t>(C, target.size() - at);
        table_digest(m.table, static_cast<std::int64_t>(at / C), md5_of(target.data() + at, n).data());
        if (n == C)
            table_sum(m.table, static_cast<std::int64_t>(at / C), weak_sum(target.data() + at, n));
    }
    outcome o;
    for (std::size_t at = 0; at < source.size(); at += C) {
        const auto index = static_cast<std::int64_t>(at / C);
        const std::size_t n = std::min<std::size_t>(C, source.size() - at);
        if (at + n <= target.size() && std::memcmp(source.data() + at, target.data() + at, n) == 0) {
            match_pass(m, index, static_cast<std::int64_t>(n));
            continue;
        }
        chunk_frame f;
        const unsigned char* data = nullptr;
        const covered c = match_cover(m, index, static_cast<std::uint32_t>(n), f, &data);
        EXPECT_NE(c, covered::failed) << std::strerror(m.error);
        bytes made;
        if (c == covered::bytes) {
            made.assign(data, data + n);
            o.literal += static_cast<std::int64_t>(n);
        } else {
            for (std::size_t i = 0; i < f.segment_count; ++i) {
                const chunk_frame::segment& s = f.segments[i];
                if (s.from < 0) {
                    made.insert(made.end(), s.data, s.data + s.length);
                    o.literal += s.length;
                } else {
                    EXPECT_LE(s.from + s.length, static_cast<std::int64_t>(target.size()));
                    made.insert(made.end(), target.begin() + s.from, target.begin() + s.from + s.length);
                    o.copied += s.length;
                    o.copies_ahead_only = o.copies_ahead_only && s.from / C >= index;
                }
            }
        }
        if (made.size() != n || std::memcmp(made.data(), source.data() + at, n) != 0)
            o.exact = false;
    }
    close(fd);
    return o;
}

} // namespace

TEST(shift_match, data_moved_once_is_made_of_pieces_of_target_but_a_chunk_or_two)
{
    const bytes t = random_bytes(40 * C + 1234, 1);
    const bytes ins = random_bytes(300, 2);
    struct row {
        const char* name;
        bytes source;
        std::int64_t added; // bytes of SOURCE that TARGET has nowhere
    };
    const std::vector<row> rows = {
        {"a byte put in at the first byte", cat({{0x55}, t}), 1},
        {"a byte put in before the last byte", cat({slice(t, 0, t.size() - 1), {0x55}, slice(t, t.size() - 1, t.size())}), 1},
        {"300 bytes put in at a chunk boundary", cat({slice(t, 0, 5 * C), ins, slice(t, 5 * C, t.size())}), 300},
        {"300 bytes put in inside a chunk", cat({slice(t, 0, 7 * C + 999), ins, slice(t, 7 * C + 999, t.size())}), 300},
        {"the first byte taken out", slice(t, 1, t.size()), 0},
        {"100 bytes taken out in the middle", cat({slice(t, 0, 20 * C + 5), slice(t, 20 * C + 105, t.size())}), 0},
        {"a chunk and a byte taken out at a boundary", cat({slice(t, 0, 10 * C), slice(t, 11 * C + 1, t.size())}), 0},
        {"the last 10 bytes taken out", slice(t, 0, t.size() - 10), 0},
        {"a region repeated", cat({slice(t, 0, 10 * C), slice(t, 3 * C + 17, 6 * C + 17), slice(t, 10 * C, t.size())}), 0},
        {"two moves", cat({slice(t, 0, 3 * C + 7), ins, slice(t, 3 * C + 7, 12 * C), slice(t, 12 * C + 70, t.size())}), 300},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const outcome o = run(t, r.source);
        EXPECT_TRUE(o.exact);
        // Around each move a chunk of TARGET is cut, and its pieces are no whole chunk to find.
        const int moves = std::string(r.name) == "two moves" ? 2 : 1;
        EXPECT_LE(o.literal, moves * 2 * C + r.added + static_cast<std::int64_t>(t.size()) % C);
    }
}

TEST(shift_match, what_target_has_nowhere_goes_as_bytes)
{
    const bytes t = random_bytes(12 * C, 3);
    const bytes s = random_bytes(12 * C + 77, 4);
    const outcome o = run(t, s);
    EXPECT_TRUE(o.exact);
    EXPECT_EQ(o.copied, 0);
    EXPECT_EQ(o.literal, static_cast<std::int64_t>(s.size()));
}

TEST(shift_match, without_time_to_search_a_move_is_carried)
{
    const bytes t = random_bytes(12 * C, 5);
    const bytes s = cat({slice(t, 0, 2 * C + 3), {1, 2, 3}, slice(t, 2 * C + 3, t.size())});
    const outcome o = run(t, s, 0);
    EXPECT_TRUE(o.exact);
    EXPECT_EQ(o.copied, 0);
    EXPECT_EQ(o.literal, static_cast<std::int64_t>(s.size()) - 2 * C);
}

TEST(shift_match, in_place_copies_only_what_is_still_target_s)
{
    // Bytes put in: each chunk of SOURCE is found a little before its place, in a chunk the
    // repair has rewritten; with none of them kept, those go as bytes.
    const bytes t = random_bytes(16 * C, 6);
    const bytes s = cat({slice(t, 0, 4 * C + 10), random_bytes(500, 7), slice(t, 4 * C + 10, t.size())});
    const outcome kept = run(t, s, 60, [](std::int64_t, std::int64_t) { return true; });
    EXPECT_TRUE(kept.exact);
    EXPECT_GT(kept.copied, 10 * C);
    const outcome none = run(t, s, 60, [](std::int64_t chunk, std::int64_t covering) { return chunk >= covering; });
    EXPECT_TRUE(none.exact);
    EXPECT_TRUE(none.copies_ahead_only);
    EXPECT_LT(none.copied, kept.copied);
    // Bytes taken out: every piece lies ahead, and all is found either way.
    const bytes cut = cat({slice(t, 0, 4 * C + 10), slice(t, 4 * C + 510, t.size())});
    const outcome ahead = run(t, cut, 60, [](std::int64_t chunk, std::int64_t covering) { return chunk >= covering; });
    EXPECT_TRUE(ahead.exact);
    EXPECT_TRUE(ahead.copies_ahead_only);
    EXPECT_LE(ahead.literal, 2 * C);
}
