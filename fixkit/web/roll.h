// Looking for SOURCE's chunks at every byte offset of TARGET, where data inserted or removed
// has moved them off their places: TARGET is read once, from its start to its end, with a
// weak sum that rolls a byte at a time. A weak sum is only a candidate: a chunk is found where
// the MD5 of TARGET's bytes there is the one the hash list gives it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk.h"

struct sought_chunk {
    std::int64_t index = 0;
    std::uint32_t weak = 0;
    std::uint32_t next = 0; // the search's own: at the first of a weak sum's run, its first not found
    std::array<unsigned char, DIGEST_SIZE> digest{};
    std::int64_t from = -1; // TARGET's offset where it was found; -1: not found
};

struct roll_request {
    int fd = -1;
    std::int64_t size = 0; // TARGET's bytes to search, from its start
    // In place, where chunks are written in order, a chunk found before its own place is read
    // from TARGET when the repair's writes reach there, and held until it is sent: it is taken
    // only where it is at most this many chunks before its place. -1: from anywhere.
    std::int64_t most_ahead = -1;
    std::atomic<std::int64_t>* read = nullptr; // bytes of TARGET read so far, as they are
};

struct roll_outcome {
    std::int64_t found = 0, found_bytes = 0;
    std::int64_t read = 0;
    // Why the search ended before TARGET's end; what was found before stands.
    std::string stopped;
};

// Finds the chunks of full (each CHUNK_SIZE bytes), and last where given (SOURCE's short last
// chunk, of last_length bytes: looked for at TARGET's end and after the chunk before it), in
// TARGET, and sets their from. full is left in another order.
roll_outcome find_moved(const roll_request& request, std::vector<sought_chunk>& full, sought_chunk* last,
                        std::int32_t last_length);
