#include "refs.h"

#include <cstring>

std::size_t target_index::at(const unsigned char* digest) const
{
    // An MD5 digest is as good a hash as any: its first bytes, masked to the table.
    std::uint64_t h = 0;
    std::memcpy(&h, digest, sizeof h);
    return static_cast<std::size_t>(h) & (SLOTS - 1);
}

void target_index::add(const unsigned char* digest, std::int64_t index)
{
    if (entries_ >= MAX_ENTRIES)
        return;
    if (slots_.empty())
        slots_.resize(SLOTS);
    for (std::size_t i = at(digest);; i = (i + 1) & (SLOTS - 1)) {
        slot& s = slots_[i];
        if (s.index == -1) {
            std::memcpy(s.digest.data(), digest, DIGEST_SIZE);
            s.index = index;
            ++entries_;
            return;
        }
        if (s.index >= 0 && std::memcmp(s.digest.data(), digest, DIGEST_SIZE) == 0)
            return; // the first index is kept
    }
}

std::int64_t target_index::find(const unsigned char* digest) const
{
    if (slots_.empty())
        return -1;
    for (std::size_t i = at(digest);; i = (i + 1) & (SLOTS - 1)) {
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
    for (std::size_t i = at(digest);; i = (i + 1) & (SLOTS - 1)) {
        slot& s = slots_[i];
        if (s.index == -1)
            return;
        if (s.index == index && std::memcmp(s.digest.data(), digest, DIGEST_SIZE) == 0) {
            s.index = -2; // still counted: the table never fills past its bound
            return;
        }
    }
}
