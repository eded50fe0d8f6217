/*
 * Maps digests to chunk indexes by open addressing with linear probing. The first add allocates
 * the slots, so until then find and forget return at once. All three walk the same path from at()
 * and stop at an empty slot, which exists because add refuses entries beyond most_.
 */
#include "wire/refs.h"

#include <cstring>

target_index::target_index(std::int64_t target_chunks)
{
    // For 100 chunks, 128 slots would take only 96, so it settles on 256, which take 192.
    while (slot_count_ < SLOTS && static_cast<std::int64_t>(most_) < target_chunks) {
        slot_count_ *= 2;
        most_ = slot_count_ / 4 * 3;
    }
}

std::size_t target_index::at(const unsigned char* digest) const
{
    // An MD5 digest is as good a hash as any: its first bytes, masked to the table.
    std::uint64_t h = 0;
    std::memcpy(&h, digest, sizeof h);
    return static_cast<std::size_t>(h) & (slot_count_ - 1);
}

void target_index::add(const unsigned char* digest, std::int64_t index)
{
    if (entries_ >= most_)
        return;
    if (slots_.empty())
        slots_.resize(slot_count_);
    for (std::size_t i = at(digest);; i = (i + 1) & (slot_count_ - 1)) {
        slot& s = slots_[i];
        if (s.index == -1) {
            std::memcpy(s.digest.data(), digest, DIGEST_SIZE);
            s.index = index;
            ++entries_;
            return;
        }
        // A forgotten slot is not reused: its digest, added again, goes into the empty slot
        // further on.
        if (s.index >= 0 && std::memcmp(s.digest.data(), digest, DIGEST_SIZE) == 0)
            return; // the first index is kept
    }
}

std::int64_t target_index::find(const unsigned char* digest) const
{
    if (slots_.empty())
        return -1;
    for (std::size_t i = at(digest);; i = (i + 1) & (slot_count_ - 1)) {
        const slot& s = slots_[i];
        if (s.index == -1)
            return -1;
        if (s.index >= 0 && std::memcmp(s.digest.data(), digest, DIGEST_SIZE) == 0)
            return s.index;
    }
}

void target_index::forget(const unsigned char* digest, std::int64_t index)
{
    if (slots_.empty())
        return;
    for (std::size_t i = at(digest);; i = (i + 1) & (slot_count_ - 1)) {
        slot& s = slots_[i];
        if (s.index == -1)
            return;
        // With a digest added at 3 and then 7, forgetting it at 7 leaves 3 findable.
        if (s.index == index && std::memcmp(s.digest.data(), digest, DIGEST_SIZE) == 0) {
            // Emptying the slot instead would cut off digests that collided and lie beyond it.
            s.index = -2; // still counted: the table never fills past its bound
            return;
        }
    }
}
