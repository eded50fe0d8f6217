// The rolling match of the source side: where chunks of SOURCE are no longer at the offsets
// TARGET has them (bytes inserted or removed before them), each is looked for at every byte
// offset of SOURCE among TARGET's chunks, by their weak sums first and their digests last,
// and told as pieces of TARGET. A shift once found is tried first for the chunks after it, 16
// at a time in one digest call, so that a file shifted once costs one compare more a chunk,
// and the byte-by-byte search runs only where that fails, within a budget of time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "chunk.h"
#include "wire/frames.h"

// TARGET's chunks near the place compared: their digests as they come, their weak sums once
// asked for, found by weak sum. A window of TARGET's chunks, the older ones giving way.
struct shift_table {
    static constexpr std::int64_t WINDOW = std::int64_t{1} << 16; // chunks: 2 GiB of TARGET
    static constexpr int BUCKET_BITS = 16;
    static constexpr int FILTER_BITS = 21;
    struct slot {
        std::int64_t index = -1;
        std::array<unsigned char, DIGEST_SIZE> digest{};
        std::uint32_t weak = 0;
        bool summed = false;
        std::int32_t next = -1;    // in its bucket's chain
        std::int64_t rewritten = -1; // in place: the rank of its rewrite among all, or -1 while it is TARGET's
    };
    std::vector<slot> slots;
    std::vector<std::int32_t> heads;
    std::vector<std::uint64_t> filter;
    std::int64_t full_chunks = 0; // TARGET's whole chunks: the only ones looked for
    std::int64_t stale = 0;        // sums in the filter that left the window
};

void table_start(shift_table& t, std::int64_t target_size);
void table_digest(shift_table& t, std::int64_t index, const unsigned char* digest);
void table_sum(shift_table& t, std::int64_t index, std::uint32_t weak);
// The slot of TARGET's chunk index, where the window holds its digest; else nullptr.
shift_table::slot* table_slot(shift_table& t, std::int64_t index);

// One stretch of SOURCE: [at, at + length) is TARGET's bytes from offset from, or where from
// is -1, SOURCE's own.
struct shift_piece {
    std::int64_t at = 0;
    std::int64_t length = 0;
    std::int64_t from = -1;
};

struct shift_match {
    int fd = -1; // SOURCE, read by offset
    std::int64_t source_size = 0;
    shift_table table;
    // In place: whether TARGET's chunk may still be copied while chunk `covering` of SOURCE is
    // made (not rewritten yet, or its old bytes kept).
    std::function<bool(std::int64_t chunk, std::int64_t covering)> available;
    // SOURCE's bytes at hand: from buffer_at, buffer_length of them.
    std::vector<unsigned char> buffer;
    std::int64_t buffer_at = 0;
    std::size_t buffer_length = 0;
    std::int64_t decided = 0;         // SOURCE's bytes before here are in pieces, or were sent
    std::vector<shift_piece> pieces;  // from the chunk being made on
    std::int64_t shift = 0;           // TARGET's offset less SOURCE's at the last match
    bool shift_known = false;
    // The predicted matches of one digest call: SOURCE at predicted_at + k chunks against
    // TARGET's chunk predicted_chunk + k.
    std::int64_t predicted_at = -1, predicted_chunk = -1;
    int predicted_count = 0;
    std::array<bool, 16> predicted_ok{};
    // The search's budget: seconds it may take, and has taken.
    double search_allowed_s = 0, search_spent_s = 0;
    std::int64_t rolled = 0, confirmed = 0; // bytes rolled over, weak hits digested
    std::int64_t fruitless = 0;             // chunks since the last find
    int error = 0; // the errno of a read of SOURCE that failed
};

void match_start(shift_match& m, int fd, std::int64_t source_size, std::int64_t target_size);

// Chunk index of SOURCE, length bytes, is sent whole or is TARGET's at its own place: the
// match goes on after it.
void match_pass(shift_match& m, std::int64_t index, std::int64_t length);

enum class covered { bytes, pieces, failed };

// Decides chunk index of SOURCE, length bytes, from where the chunks before it left off:
// pieces, with out's segments set (the bytes of SOURCE's own pointing into m's buffer until
// the next call); bytes, where no piece of TARGET was found in it (its bytes at *data until
// the next call); failed, where SOURCE could not be read (m.error says why, an errno).
covered match_cover(shift_match& m, std::int64_t index, std::uint32_t length, chunk_frame& out,
                    const unsigned char** data);
