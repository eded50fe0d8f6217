/*
 * Reads an input up to BATCH_CHUNKS chunks at a time, digests what came together and hands the
 * chunks out singly. fill_batch takes what one vectored read delivers, completes the rest chunk by
 * chunk, and puts each digest back under its chunk's slot. hand_out_chunk then walks the batch by
 * batch.next. The caller sets first_index before filling and takes no more than batch.chunks
 * chunks before filling again.
 */
#include "chunk_batch.h"

#include <sys/uio.h>

#include <algorithm>

namespace {

// Reads the chunks of a positional input in one call; gives the bytes that came, or 0 after
// an error, for the chunk-by-chunk reading to take over where they stop.
std::int64_t read_vector(const chunk_batch& batch, batch_buffer& buffer, main_input& input)
{
    if (!input.positional)
        return 0;
    iovec slots[BATCH_CHUNKS];
    for (std::int32_t k = 0; k < BATCH_CHUNKS; ++k)
        slots[k] = {buffer.slot(k), CHUNK_SIZE};
    // Slots lie BATCH_SLOT apart, not CHUNK_SIZE, so one read needs an iovec for each. With
    // first_index 32 it starts at byte 1048576.
    ssize_t got = preadv(input.fd, slots, BATCH_CHUNKS, batch.first_index * CHUNK_SIZE);
    return std::max<std::int64_t>(got, 0);
}

} // namespace

void digest_chunks(const unsigned char* const data[], const std::int32_t lengths[], int count,
                   unsigned char digests[][DIGEST_SIZE])
{
    if (count <= 0)
        return;
    // One chunk alone is done faster by the MD5 module than in one lane of a kernel.
    if (count == 1)
        return md5_ragged_scalar(data, lengths, 1, digests);
    // The equal-length kernel needs a multiple of 64 bytes, which a full chunk is (512 blocks).
    if (std::all_of(lengths, lengths + count, [](std::int32_t n) { return n == CHUNK_SIZE; }))
        return md5_lanes_best()(data, count, CHUNK_SIZE, digests);
    // Longest first, so that a kernel of fewer lanes than count gets lengths alike in each call.
    int order[BATCH_CHUNKS];
    for (int i = 0; i < count; ++i)
        order[i] = i;
    // Lengths {100, 32768, 5000} give order {1, 2, 0}; the digest of lane 0 then goes back to
    // digests[1].
    std::stable_sort(order, order + count, [&](int a, int b) { return lengths[a] > lengths[b]; });
    const unsigned char* lanes[BATCH_CHUNKS];
    std::int32_t lane_lengths[BATCH_CHUNKS];
    for (int i = 0; i < count; ++i) {
        lanes[i] = data[order[i]];
        lane_lengths[i] = lengths[order[i]];
    }
    unsigned char lane_digests[BATCH_CHUNKS][DIGEST_SIZE];
    md5_ragged_best()(lanes, lane_lengths, count, lane_digests);
    for (int i = 0; i < count; ++i)
        std::copy_n(lane_digests[i], DIGEST_SIZE, digests[order[i]]);
}

void fill_batch(chunk_batch& batch, batch_buffer& buffer, main_input& input)
{
    batch.chunks = BATCH_CHUNKS;
    batch.next = 0;
    std::int64_t vector_bytes = read_vector(batch, buffer, input);
    // The chunks read, to be digested together once the batch is in.
    const unsigned char* read_data[BATCH_CHUNKS];
    std::int32_t read_bytes[BATCH_CHUNKS];
    std::int32_t read_chunk[BATCH_CHUNKS];
    int read = 0;
    for (std::int32_t k = 0; k < BATCH_CHUNKS; ++k) {
        const std::int64_t index = batch.first_index + k;
        // If the vectored read gave 70000 bytes, chunks 0 and 1 have 32768 each, chunk 2 has 4464
        // and later ones 0; read_chunk_at fetches what is lacking.
        auto have = static_cast<std::int32_t>(std::clamp<std::int64_t>(vector_bytes, 0, CHUNK_SIZE));
        vector_bytes = have == CHUNK_SIZE ? vector_bytes - CHUNK_SIZE : 0;
        std::int32_t bytes = have;
        batch.state[k] = chunk_state::read;
        if (have < CHUNK_SIZE && !read_chunk_at(input, index, buffer.slot(k), bytes, have)) {
            bool within_size = input.file_size > index * CHUNK_SIZE;
            if (input.unreadable_is_broken && input.positional && within_size) {
                batch.state[k] = chunk_state::unreadable;
                // The expected length lets the loop go on past a full unreadable chunk and end at
                // a short last one. Such a chunk gets no digest.
                bytes = expected_chunk_bytes(input, index);
            } else {
                batch.state[k] = chunk_state::failed;
                batch.bytes[k] = 0;
                batch.chunks = k + 1;
                break;
            }
        }
        batch.bytes[k] = bytes;
        if (batch.state[k] == chunk_state::read) {
            read_data[read] = buffer.slot(k);
            read_bytes[read] = bytes;
            read_chunk[read++] = k;
        }
        // An input of exactly 65536 bytes ends with a third chunk of 0 bytes, since only a short
        // chunk marks the end.
        if (bytes < CHUNK_SIZE) {
            batch.chunks = k + 1;
            break;
        }
    }
    if (read == 0)
        return;
    unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE];
    digest_chunks(read_data, read_bytes, read, digests);
    for (int i = 0; i < read; ++i)
        std::copy_n(digests[i], DIGEST_SIZE, batch.digests[read_chunk[i]]);
}

// Needs a filled batch, where chunks is at least 1.
bool batch_ends_input(const chunk_batch& batch)
{
    std::int32_t last = batch.chunks - 1;
    return batch.state[last] == chunk_state::failed || batch.bytes[last] < CHUNK_SIZE;
}

// The caller checks that next is below chunks. chunk_digest is written only for a chunk in state
// read.
chunk_state hand_out_chunk(chunk_batch& batch, std::int32_t& chunk_bytes, unsigned char* chunk_digest,
                           std::int64_t& read_attempts, std::int32_t& at_end)
{
    std::int32_t k = batch.next++;
    chunk_bytes = batch.bytes[k];
    if (batch.state[k] == chunk_state::failed)
        return chunk_state::failed;
    if (batch.state[k] == chunk_state::read)
        std::copy_n(batch.digests[k], DIGEST_SIZE, chunk_digest);
    count_chunk(chunk_bytes, read_attempts, at_end);
    return batch.state[k];
}
