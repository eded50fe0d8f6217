// Where TARGET holds a chunk's bytes: the source side's index of TARGET's digests, so that a
// chunk TARGET already has at another index (zeros, a block repeated) goes as a reference to
// it and not as its bytes; the same table holds the chunks carried so far, for a chunk that
// comes again. Bounded: a table of at most MAX_ENTRIES digests, each at the first index it
// came for, sized to the chunks it may get; further digests are left out once it is full.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chunk.h"

class target_index {
public:
    static constexpr std::size_t SLOTS = std::size_t{1} << 18;      // at most; 24 bytes each: 6 MiB
    static constexpr std::size_t MAX_ENTRIES = SLOTS / 4 * 3;       // open addressing, at most 3/4 full

    // Room for TARGET's chunks, up to the bound: a small file, of a tree say, takes little.
    explicit target_index(std::int64_t target_chunks = static_cast<std::int64_t>(SLOTS));

    // TARGET has digest at index: kept unless an earlier index has it, or the table is full.
    void add(const unsigned char* digest, std::int64_t index);
    // An index where TARGET has digest, or -1.
    std::int64_t find(const unsigned char* digest) const;
    // In place: TARGET's chunk at index is to be rewritten, and no longer holds digest.
    void forget(const unsigned char* digest, std::int64_t index);
    std::size_t size() const { return entries_; }

private:
    struct slot {
        std::array<unsigned char, DIGEST_SIZE> digest{};
        std::int64_t index = -1; // -1: empty; -2: forgotten, which a search passes over
    };
    std::size_t at(const unsigned char* digest) const;
    std::vector<slot> slots_;
    std::size_t slot_count_ = 16, most_ = 12; // a power of two, and 3/4 of it
    std::size_t entries_ = 0;
};
