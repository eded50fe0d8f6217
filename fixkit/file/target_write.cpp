#include "file/target.h"

#include <memory>

// Checks the digests of count chunks, the full ones together. The index of the first that
// does not match, or -1.
int first_mismatch(const unsigned char* const data[], const std::int32_t lengths[],
                   const std::array<unsigned char, DIGEST_SIZE>* const digests[], int count)
{
    unsigned char made[MD5_LANES_MAX][DIGEST_SIZE];
    digest_chunks(data, lengths, count, made);
    for (int i = 0; i < count; ++i)
        if (std::memcmp(made[i], digests[i]->data(), DIGEST_SIZE) != 0)
            return i;
    return -1;
}

void flush_behind(target_state& t)
{
    std::int64_t sent = 0;
    std::unique_lock held(t.flush_lock);
    for (;;) {
        t.flush_wake.wait(held, [&] { return t.flush_stop || t.flush_upto - sent >= WRITE_BEHIND; });
        if (t.flush_stop)
            return;
        const std::int64_t upto = t.flush_upto;
        held.unlock();
        sync_file_range(t.flush_fd, sent, upto - sent, SYNC_FILE_RANGE_WRITE);
        sent = upto;
        held.lock();
    }
}

// Tells the flushing thread how far fd is written.
void write_behind(target_state& t, int fd)
{
    {
        std::lock_guard held(t.flush_lock);
        // Started at the first slice: a file smaller than one is sent to the disk whole by the
        // check's sync, and a tree of many pays no thread for each.
        if (!t.flusher.joinable() && t.written_upto - t.flush_told < WRITE_BEHIND)
            return;
        if (!t.flusher.joinable()) {
            t.flush_fd = fd;
            t.flusher = thread_without_signals(flush_behind, std::ref(t));
        }
        t.flush_upto = t.written_upto;
        // Woken only when there is a slice to send: woken for each chunk, it would cost a
        // switch of threads for every 32 KiB.
        if (t.flush_upto - t.flush_told < WRITE_BEHIND)
            return;
        t.flush_told = t.flush_upto;
    }
    t.flush_wake.notify_one();
}

void stop_flusher(target_state& t)
{
    if (!t.flusher.joinable())
        return;
    {
        std::lock_guard held(t.flush_lock);
        t.flush_stop = true;
    }
    t.flush_wake.notify_one();
    t.flusher.join();
}

// Beside: copies TARGET's bytes up to end into the copy, a slice at a time, each sent on
// to the disk as it is made. The reason it failed goes to error.
bool copy_run(target_state& t, std::int64_t end, std::string& error)
{
    if (t.copy_broken && t.written_upto < end) {
        error = t.copier_error;
        return false;
    }
    if (t.written_upto < end && end > t.input.file_size) { // every chunk past TARGET's end comes from SOURCE
        error = protocol_error_text(*t.c) + ": chunks past TARGET's end left out";
        return false;
    }
    while (t.written_upto < end) {
        const std::int64_t slice = std::min(end - t.written_upto, WRITE_BEHIND);
        std::int64_t copied = 0;
        copy_failure failure = output_copy((*t.fixed), t.input.fd, t.written_upto, slice, copied);
        if (failure == copy_failure::read) {
            error = read_failure_text(t.input, t.name, errno ? errno : EIO);
            return false;
        }
        if (failure == copy_failure::write) {
            error = system_error("cannot write to", t.fixed_name, errno) + space_hint(t, errno);
            return false;
        }
        t.written_upto += slice;
        t.progress->written += slice;
        write_behind(t, (*t.fixed).fd);
    }
    return true;
}

// The early copy: TARGET's chunks that have been read (so their pages are at hand), in
// slices, until the other side's file is known.
void copy_early(target_state& t)
{
    while (!t.stop_copying) {
        const std::int64_t read_upto = std::min(t.progress->target_compared.load() * CHUNK_SIZE, t.input.file_size);
        const std::int64_t end = std::min(read_upto, t.written_upto + WRITE_BEHIND) / CHUNK_SIZE * CHUNK_SIZE;
        if (end <= t.written_upto) {
            if (read_upto >= t.input.file_size / CHUNK_SIZE * CHUNK_SIZE)
                return; // all of TARGET's full chunks are in
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (!copy_run(t, end, t.copier_error))
            return;
    }
}

void stop_copier(target_state& t)
{
    if (!t.copier.joinable())
        return;
    t.stop_copying = true;
    t.copier.join();
}

bool write_chunk(target_state& t, const chunk_frame& chunk)
{
    const std::int64_t offset = chunk.index * CHUNK_SIZE;
    if (t.options->in_place && !t.refused_unless_equal.empty()) { // before a byte of it changes
        t.error = t.refused_unless_equal;
        return false;
    }
    if (t.options->in_place) {
        if (!unchanged_since_own(t))
            return false;
        // A hole's blocks are taken before a byte goes in, so that a full disk leaves the
        // chunk as it was instead of half written.
        if (t.sparse && chunk.length > 0 && fallocate(t.input.fd, FALLOC_FL_KEEP_SIZE, offset, chunk.length) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            t.error = system_error("cannot write to", t.name, errno);
            return false;
        }
        if (chunk.keep)
            keep_old_bytes(t, chunk.index, chunk.length);
        std::uint32_t done = 0;
        while (done < chunk.length) {
            ssize_t n = pwrite(t.input.fd, chunk.data + done, chunk.length - done, offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                t.error = system_error("cannot write to", t.name, n < 0 ? errno : ENOSPC);
                return false;
            }
            t.target_written = true;
            done += static_cast<std::uint32_t>(n);
        }
        take_identity(t.input.fd, t.last_own);
        t.written_upto = offset + chunk.length;
        t.progress->written += chunk.length;
        write_behind(t, t.input.fd);
        return true;
    }
    // Beside: a chunk the early copy passed is written over; else the run of TARGET before it,
    // copied inside the kernel, then the chunk.
    if (t.copy_broken) {
        t.error = t.copier_error;
        return false;
    }
    if (offset < t.written_upto) {
        if (!output_write_at((*t.fixed), chunk.data, chunk.length, offset)) {
            t.error = system_error("cannot write to", t.fixed_name, errno) + space_hint(t, errno);
            return false;
        }
        return true;
    }
    if (!copy_run(t, offset, t.error))
        return false;
    if (!output_write((*t.fixed), chunk.data, chunk.length)) {
        t.error = system_error("cannot write to", t.fixed_name, errno) + space_hint(t, errno);
        return false;
    }
    t.written_upto = offset + chunk.length;
    return true;
}

// Where the next chunk held keeps its bytes when its frame does not hold them: a packed
// chunk's, unpacked, and a copy's.
unsigned char* held_slot(target_state& t)
{
    // Kept by the thread from file to file: a tree's lane would otherwise map, fault in and
    // unmap half a MiB for each small file.
    thread_local std::unique_ptr<unsigned char[]> slots;
    if (!t.unpacked) {
        if (!slots)
            slots = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(HELD_CHUNKS) * CHUNK_SIZE);
        t.unpacked = slots.get();
    }
    return t.unpacked + static_cast<std::size_t>(t.held_count) * CHUNK_SIZE;
}

// A packed chunk, about to be held: its bytes decompressed into its slot, never more than its
// length; checked against its digest with the others, as any chunk.
bool unpack(target_state& t, chunk_frame& chunk)
{
    if (!t.unpacker)
        t.unpacker = std::make_unique<chunk_decompressor>();
    unsigned char* slot = held_slot(t);
    if (!t.keep_history || chunk.prefix > t.history.held()) {
        t.error = protocol_error_text(*t.c) + ": chunk " + std::to_string(chunk.index) +
                  (t.keep_history ? " is packed after " + std::to_string(chunk.prefix) + " chunks carried before it, of " +
                                        std::to_string(t.history.held())
                                  : " came packed, where compression is off");
        return false;
    }
    std::size_t prefix_bytes = 0;
    const unsigned char* prefix = t.history.last(chunk.prefix, prefix_bytes);
    if (!t.unpacker->decompress(chunk.data, chunk.packed_length, slot, chunk.length, prefix, prefix_bytes)) {
        t.error = "chunk " + std::to_string(chunk.index) + " from " +
                  (t.c->peer.empty() ? std::string("SOURCE") : t.c->peer) + " does not decompress to its " +
                  std::to_string(chunk.length) + " bytes";
        return false;
    }
    chunk.data = slot;
    return true;
}

// Reads bytes of TARGET as they are now, at offset.
bool read_target_at(target_state& t, unsigned char* into, std::uint32_t bytes, std::int64_t offset)
{
    for (std::uint32_t done = 0; done < bytes;) {
        const ssize_t n = pread(t.input.fd, into + done, bytes - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            t.error = system_error("cannot read", t.name, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    return true;
}

// A copy of TARGET's own chunk, about to be held: its bytes read from TARGET as they are, in
// place before any later chunk is written, and checked against the digest as any chunk. A
// chunk the repair rewrote already holds SOURCE's bytes, and fails that check unless they are
// the same.
bool copy_from_target(target_state& t, chunk_frame& chunk)
{
    const std::int64_t offset = chunk.from * CHUNK_SIZE;
    if (chunk.from >= t.target_chunks || offset + chunk.length > t.input.file_size) {
        t.error = protocol_error_text(*t.c) + ": chunk " + std::to_string(chunk.index) + " is given as a copy of chunk " +
                  std::to_string(chunk.from) + " of TARGET, which has no such chunk";
        return false;
    }
    unsigned char* slot = held_slot(t);
    if (!read_target_at(t, slot, chunk.length, offset))
        return false;
    chunk.data = slot;
    return true;
}

// A copy of an earlier chunk of SOURCE, about to be held: its bytes read back from the
// repaired copy, where the repair has put them (the chunks held are written first; beside, the
// run of TARGET before them is copied), and checked against the digest as any chunk.
bool copy_from_earlier(target_state& t, chunk_frame& chunk)
{
    const std::int64_t offset = chunk.from * CHUNK_SIZE;
    const std::int64_t end = offset + chunk.length;
    // Below the chunk, which came in its place: what lies there came or is TARGET's.
    if (end > std::max(t.accepted_upto, t.input.file_size)) {
        t.error = protocol_error_text(*t.c) + ": chunk " + std::to_string(chunk.index) + " is given as a copy of chunk " +
                  std::to_string(chunk.from) + " before it, which did not come";
        return false;
    }
    // A chunk held is copied as it came, and checked with it: the ones held stay together.
    for (int i = 0; i < t.held_count; ++i) {
        const chunk_frame& held = t.held[static_cast<std::size_t>(i)];
        if (held.index == chunk.from && held.length >= chunk.length) {
            unsigned char* slot = held_slot(t);
            std::memcpy(slot, held.data, chunk.length);
            chunk.data = slot;
            return true;
        }
    }
    if (t.held_count > 0 && chunk.from >= t.held[0].index && !write_held(t))
        return false;
    if (!t.options->in_place && end > t.written_upto && !copy_run(t, end, t.error))
        return false;
    unsigned char* slot = held_slot(t); // after the ones held were written, if they were
    if (t.options->in_place) {
        if (!read_target_at(t, slot, chunk.length, offset))
            return false;
    } else if (!output_read_at((*t.fixed), slot, chunk.length, offset)) {
        t.error = system_error("cannot read", t.fixed_name, errno);
        return false;
    }
    chunk.data = slot;
    return true;
}

// Checks the chunks that came and writes them, in order.
bool write_held(target_state& t)
{
    const unsigned char* data[HELD_CHUNKS] = {};
    std::int32_t lengths[HELD_CHUNKS] = {};
    const std::array<unsigned char, DIGEST_SIZE>* digests[HELD_CHUNKS] = {};
    for (int i = 0; i < t.held_count; ++i) {
        data[i] = t.held[static_cast<std::size_t>(i)].data;
        lengths[i] = static_cast<std::int32_t>(t.held[static_cast<std::size_t>(i)].length);
        digests[i] = &t.held[static_cast<std::size_t>(i)].digest;
    }
    const int bad = first_mismatch(data, lengths, digests, t.held_count);
    if (bad >= 0) {
        const chunk_frame& chunk = t.held[static_cast<std::size_t>(bad)];
        // Its bytes were checked against this digest when they came: it is our disk that lies.
        if (chunk.from_earlier && t.came.find(chunk.digest.data()) == chunk.from) {
            t.error = quoted(t.options->in_place ? t.name : t.fixed_name) + " does not read back equal to SOURCE: chunk " +
                      std::to_string(chunk.from) + " is not what was written, where chunk " +
                      std::to_string(chunk.index) + " copies it";
            return false;
        }
        t.error = "chunk " + std::to_string(chunk.index) + " from " +
                  (t.c->peer.empty() ? std::string("SOURCE") : t.c->peer) +
                  (chunk.from >= 0 ? ", a copy of chunk " + std::to_string(chunk.from) +
                                         (chunk.from_earlier ? " before it," : " of TARGET,")
                   : chunk.segment_count > 0 ? ", made of TARGET's bytes at other offsets,"
                                             : "") +
                  " does not match its digest";
        return false;
    }
    for (int i = 0; i < t.held_count; ++i) {
        const chunk_frame& chunk = t.held[static_cast<std::size_t>(i)];
        if (!write_chunk(t, chunk))
            return false;
        if (chunk.unfolded)
            continue;
        if (chunk.index < t.target_chunks)
            fold_summary(t.change_summary, chunk.index, chunk.target_digest.data());
        fold_summary(t.change_summary, chunk.index, chunk.digest.data());
    }
    t.held_count = 0;
    return true;
}
