// The source side's table of where TARGET holds each digest: the first index of each, the
// bound it keeps, and what in place drops from it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "wire/refs.h"

namespace {

std::array<unsigned char, DIGEST_SIZE> digest_of(std::uint64_t n)
{
    std::array<unsigned char, DIGEST_SIZE> d{};
    // Spread over the table as MD5 digests are, and ending in n, so that each is its own.
    const std::uint64_t spread = n * 0x9e3779b97f4a7c15u;
    std::memcpy(d.data(), &spread, sizeof spread);
    std::memcpy(d.data() + 8, &n, sizeof n);
    return d;
}

} // namespace

TEST(target_index, each_digest_is_found_at_the_first_index_target_has_it_at)
{
    target_index held;
    EXPECT_EQ(held.find(digest_of(1).data()), -1);
    held.add(digest_of(1).data(), 10);
    held.add(digest_of(2).data(), 11);
    held.add(digest_of(1).data(), 12);
    EXPECT_EQ(held.find(digest_of(1).data()), 10);
    EXPECT_EQ(held.find(digest_of(2).data()), 11);
    EXPECT_EQ(held.find(digest_of(3).data()), -1);
    // Two digests that land on one slot are told apart by the whole digest.
    auto same_slot = digest_of(2);
    same_slot[15] ^= 1;
    EXPECT_EQ(held.find(same_slot.data()), -1);
    held.add(same_slot.data(), 13);
    EXPECT_EQ(held.find(same_slot.data()), 13);
    EXPECT_EQ(held.find(digest_of(2).data()), 11);
}

TEST(target_index, a_digest_forgotten_at_its_index_is_no_longer_found_and_others_still_are)
{
    target_index held;
    auto a = digest_of(5), b = a;
    b[15] ^= 1; // after a in the same run of slots
    held.add(a.data(), 1);
    held.add(b.data(), 2);
    held.forget(a.data(), 7); // not where a is: nothing changes
    EXPECT_EQ(held.find(a.data()), 1);
    held.forget(a.data(), 1);
    EXPECT_EQ(held.find(a.data()), -1);
    EXPECT_EQ(held.find(b.data()), 2); // found past the slot a left
    held.add(a.data(), 3); // a later chunk of TARGET with a's bytes, not rewritten
    EXPECT_EQ(held.find(a.data()), 3);
}

TEST(target_index, it_holds_no_more_than_its_bound_and_every_search_ends)
{
    target_index held(std::int64_t{1} << 40); // a TARGET of far more chunks than the bound
    const auto past = static_cast<std::uint64_t>(target_index::MAX_ENTRIES) + 1000;
    for (std::uint64_t n = 0; n < past; ++n)
        held.add(digest_of(n).data(), static_cast<std::int64_t>(n));
    EXPECT_EQ(held.size(), target_index::MAX_ENTRIES);
    EXPECT_EQ(held.find(digest_of(0).data()), 0);
    EXPECT_EQ(held.find(digest_of(target_index::MAX_ENTRIES - 1).data()),
              static_cast<std::int64_t>(target_index::MAX_ENTRIES - 1));
    EXPECT_EQ(held.find(digest_of(past - 1).data()), -1);
    for (std::uint64_t n = 0; n < past; n += 3)
        held.forget(digest_of(n).data(), static_cast<std::int64_t>(n));
    EXPECT_EQ(held.find(digest_of(3).data()), -1);
    EXPECT_EQ(held.find(digest_of(4).data()), 4);
}

TEST(target_index, a_small_target_takes_a_small_table_and_every_search_there_ends)
{
    target_index held(3);
    for (std::uint64_t n = 0; n < 100; ++n)
        held.add(digest_of(n).data(), static_cast<std::int64_t>(n));
    EXPECT_GE(held.size(), 3u);
    EXPECT_LE(held.size(), 16u);
    EXPECT_EQ(held.find(digest_of(2).data()), 2);
    EXPECT_EQ(held.find(digest_of(99).data()), -1);
}
