// Reading a main input a batch of chunks at a time, so that the full chunks of a batch can be
// digested together in the lanes of one multi-lane kernel call.
#pragma once

#include <array>
#include <cstdint>

#include "chunk.h"
#include "md5.h"
#include "md5_lanes.h"

inline constexpr std::int32_t BATCH_CHUNKS = MD5_LANES_MAX;
// Chunks exactly 32 KiB apart would share their L1 cache sets; a line more between them
// spreads the lanes over the sets.
inline constexpr std::size_t BATCH_SLOT = CHUNK_SIZE + 64;

enum class chunk_state {
    read,       // its bytes are in the batch
    unreadable, // a read error within the measured size of an input where that is allowed
    failed,     // a read error that ends the run
};

struct chunk_batch {
    alignas(64) std::array<unsigned char, BATCH_CHUNKS * BATCH_SLOT> buffer;
    unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE]; // of the full chunks read
    std::int32_t bytes[BATCH_CHUNKS];                 // of each chunk; for an unreadable one, its expected length
    chunk_state state[BATCH_CHUNKS];
    std::int64_t first_index; // chunk index of the first slot
    std::int32_t chunks;      // slots in use: up to the input's last chunk, or a failed one
    std::int32_t next;        // the chunk handed out next
    md5_context digest_context; // for the short last chunk
};

// Reads the chunks from batch.first_index on, up to BATCH_CHUNKS or the input's last chunk
// or a failed one, and digests the full ones together. Touches nothing but batch and, for a
// sequential input, its position.
void fill_batch(chunk_batch& batch, main_input& input);

// True when batch holds the input's last chunk, or a failed one: nothing after it is read.
bool batch_ends_input(const chunk_batch& batch);

// Hands out chunk batch.next of a filled batch: chunk points at its bytes, and chunk_digest
// gets its MD5, from the multi-lane kernel for a full chunk and from the md5 module for the
// short last one. The counters move as count_chunk moves them, an unreadable chunk counting
// as if read whole; a failed one leaves them alone.
chunk_state hand_out_chunk(chunk_batch& batch, const unsigned char*& chunk, std::int32_t& chunk_bytes,
                           unsigned char* chunk_digest, std::int64_t& read_attempts, std::int32_t& at_end);
