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
    read,       // read and digested
    unreadable, // a read error within the measured size of an input where that is allowed
    failed,     // a read error that ends the run
};

// Where a batch's chunks are read to and digested from.
struct batch_buffer {
    alignas(64) std::array<unsigned char, BATCH_CHUNKS * BATCH_SLOT> bytes;
    unsigned char* slot(std::int32_t k) { return bytes.data() + static_cast<std::size_t>(k) * BATCH_SLOT; }
};

// What reading a batch gave: small, so that many can wait for the main thread.
struct chunk_batch {
    unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE]; // of the chunks read
    std::int32_t bytes[BATCH_CHUNKS];                 // of each chunk; for an unreadable one, its expected length
    chunk_state state[BATCH_CHUNKS];
    std::int64_t first_index; // chunk index of the first slot
    std::int32_t chunks;      // slots in use: up to the input's last chunk, or a failed one
    std::int32_t next;        // the chunk handed out next
};

// Digests count chunks (0 to BATCH_CHUNKS), chunk i of lengths[i] bytes at data[i], into
// digests[i], together in the lanes of the fastest kernel, the short ones as well.
void digest_chunks(const unsigned char* const data[], const std::int32_t lengths[], int count,
                   unsigned char digests[][DIGEST_SIZE]);

// Reads the chunks from batch.first_index on into buffer, up to BATCH_CHUNKS or the input's
// last chunk or a failed one, and digests them, the full ones together. Touches nothing but
// batch, buffer and, for a sequential input, its position.
void fill_batch(chunk_batch& batch, batch_buffer& buffer, main_input& input);

// True when batch holds the input's last chunk, or a failed one: nothing after it is read.
bool batch_ends_input(const chunk_batch& batch);

// Hands out chunk batch.next of a filled batch: its length and its digest. The counters
// move as count_chunk moves them, an unreadable chunk counting as if read whole; a failed
// one leaves them alone.
chunk_state hand_out_chunk(chunk_batch& batch, std::int32_t& chunk_bytes, unsigned char* chunk_digest,
                           std::int64_t& read_attempts, std::int32_t& at_end);
