#include "chunk_batch.h"

#include <algorithm>

namespace {

void fill_batch(chunk_batch& batch, std::FILE* stream)
{
    batch.full_chunks = 0;
    batch.chunks = BATCH_CHUNKS;
    batch.next = 0;
    batch.failed = false;
    const unsigned char* lanes[BATCH_CHUNKS];
    for (std::int32_t k = 0; k < BATCH_CHUNKS; ++k) {
        unsigned char* slot = batch.buffer.data() + static_cast<std::size_t>(k) * BATCH_SLOT;
        std::int32_t bytes = 0;
        batch.failed = !read_block(stream, slot, bytes);
        if (bytes < CHUNK_SIZE) {
            batch.last_bytes = bytes;
            batch.chunks = k + 1;
            break;
        }
        lanes[k] = slot;
        ++batch.full_chunks;
    }
    if (batch.full_chunks > 0)
        md5_lanes_best()(lanes, batch.full_chunks, CHUNK_SIZE, batch.digests);
}

} // namespace

bool next_chunk(chunk_batch& batch, std::FILE* stream, const unsigned char*& chunk, std::int32_t& chunk_bytes,
                unsigned char* chunk_digest, std::int64_t& read_attempts, std::int32_t& at_end)
{
    if (batch.next == batch.chunks)
        fill_batch(batch, stream);
    std::int32_t k = batch.next++;
    chunk = batch.buffer.data() + static_cast<std::size_t>(k) * BATCH_SLOT;
    if (k < batch.full_chunks) {
        chunk_bytes = CHUNK_SIZE;
        std::copy_n(batch.digests[k], DIGEST_SIZE, chunk_digest);
    } else {
        if (batch.failed)
            return false;
        chunk_bytes = batch.last_bytes;
        md5_init(batch.digest_context);
        md5_update(batch.digest_context, chunk, chunk_bytes);
        md5_final(batch.digest_context, chunk_digest);
    }
    count_chunk(chunk_bytes, read_attempts, at_end);
    return true;
}
