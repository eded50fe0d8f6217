// Reading a main input a batch of chunks at a time, so that the full chunks of a batch can be
// digested together in the lanes of one multi-lane kernel call.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "chunk.h"
#include "md5.h"
#include "md5_lanes.h"

inline constexpr std::int32_t BATCH_CHUNKS = MD5_LANES_MAX;
// Chunks exactly 32 KiB apart would share their L1 cache sets; a line more between them
// spreads the lanes over the sets.
inline constexpr std::size_t BATCH_SLOT = CHUNK_SIZE + 64;

struct chunk_batch {
    alignas(64) std::array<unsigned char, BATCH_CHUNKS * BATCH_SLOT> buffer;
    unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE]; // of the full chunks
    std::int32_t full_chunks;                         // leading full chunks in the batch
    std::int32_t chunks;                              // these, and the short last chunk of the input if it was met
    std::int32_t last_bytes;                          // bytes of that short chunk, 0 to 32767
    std::int32_t next;                                // the chunk handed out next
    bool failed;                                      // the short chunk was cut by a read error, not by end of file
    md5_context digest_context;                       // for the short chunk
};

// Hands out the next chunk of stream: chunk points at its bytes in the batch, and
// chunk_digest gets its MD5, from the multi-lane kernel for a full chunk and from the md5
// module for the short last one. The counters move as read_chunk moves them.
// False on a read error.
bool next_chunk(chunk_batch& batch, std::FILE* stream, const unsigned char*& chunk, std::int32_t& chunk_bytes,
                unsigned char* chunk_digest, std::int64_t& read_attempts, std::int32_t& at_end);
