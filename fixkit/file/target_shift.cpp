#include "file/target.h"
#include "wire/weak.h"

// In place: the old bytes of TARGET's chunk index, where the repair rewrote it and kept them.
static const unsigned char* kept_old(const target_state& t, std::int64_t index)
{
    if (t.ring_count == 0 || t.ring.empty())
        return nullptr;
    // The chunks were rewritten in order: the ring holds increasing indexes from its oldest on.
    const auto slots = static_cast<std::int64_t>(t.ring_index.size());
    const std::int64_t held = std::min(t.ring_count, slots);
    std::int64_t low = 0, high = held; // ranks from the oldest kept
    const auto at = [&](std::int64_t rank) {
        return t.ring_index[static_cast<std::size_t>((t.ring_count - held + rank) % slots)];
    };
    while (low < high) {
        const std::int64_t mid = (low + high) / 2;
        if (at(mid) < index)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == held || at(low) != index)
        return nullptr;
    const std::int64_t slot = (t.ring_count - held + low) % slots;
    return t.ring.data() + static_cast<std::size_t>(slot) * CHUNK_SIZE;
}

void keep_old_bytes(target_state& t, std::int64_t index, std::uint32_t length)
{
    const std::int64_t offset = index * CHUNK_SIZE;
    if (!t.shifts || length == 0 || offset >= t.input.file_size)
        return;
    // A TARGET of fewer chunks than the ring holds has each kept once at most: a smaller ring
    // loses none of them.
    if (t.ring.empty()) {
        const std::int64_t slots = std::min(SHIFT_RING_CHUNKS, (t.input.file_size + CHUNK_SIZE - 1) / CHUNK_SIZE);
        t.ring.resize(static_cast<std::size_t>(slots) * CHUNK_SIZE);
        t.ring_index.assign(static_cast<std::size_t>(slots), -1);
    }
    const std::int64_t slot = t.ring_count % static_cast<std::int64_t>(t.ring_index.size());
    const auto bytes = static_cast<std::uint32_t>(std::min<std::int64_t>(CHUNK_SIZE, t.input.file_size - offset));
    // A chunk whose old bytes cannot be read is no one's copy: the source side counts it kept
    // all the same, and a copy of it fails its check.
    unsigned char* into = t.ring.data() + static_cast<std::size_t>(slot) * CHUNK_SIZE;
    if (!read_target_at(t, into, bytes, offset)) {
        std::memset(into, 0, bytes);
        t.error.clear();
    }
    t.ring_index[static_cast<std::size_t>(slot)] = index;
    ++t.ring_count;
}

// TARGET's old bytes [offset, offset + bytes), within TARGET as it was opened: in place, the
// chunks rewritten since from the ring.
static bool read_old(target_state& t, unsigned char* into, std::int64_t offset, std::uint32_t bytes)
{
    while (bytes > 0) {
        const std::int64_t index = offset / CHUNK_SIZE;
        const std::int64_t within = offset - index * CHUNK_SIZE;
        const auto piece = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, CHUNK_SIZE - within));
        if (const unsigned char* old = t.options->in_place ? kept_old(t, index) : nullptr)
            std::memcpy(into, old + within, piece);
        else if (!read_target_at(t, into, piece, offset))
            return false;
        into += piece;
        offset += piece;
        bytes -= piece;
    }
    return true;
}

// The sums thread: each request in turn, from TARGET as it is on the disk. In place a chunk
// rewritten before its sum was made gives the new bytes' sum, which finds nothing: the source
// side asks for a chunk's sum before it sends that chunk, so only the few chunks sent before
// the match started can be so.
static void make_sums(target_state& t)
{
    std::vector<unsigned char> bytes(CHUNK_SIZE), out;
    for (;;) {
        want_sums_frame want;
        std::uint64_t turn = 0;
        {
            std::unique_lock held(t.sums_lock);
            t.sums_wake.wait(held, [&] { return t.sums_stop || !t.sums_wanted.empty(); });
            if (t.sums_stop)
                return;
            want = t.sums_wanted.front();
            t.sums_wanted.pop_front();
            turn = t.sums_taken++;
        }
        sums_frame sums;
        sums.first = want.first;
        sums.known.assign(want.count, 0);
        sums.sums.assign(want.count, 0);
        for (std::uint32_t i = 0; i < want.count; ++i) {
            const std::int64_t offset = (want.first + i) * CHUNK_SIZE;
            std::int64_t got = 0;
            // Only whole chunks are looked for; one that cannot be read has no sum to give.
            while (offset + CHUNK_SIZE <= t.input.file_size && got < CHUNK_SIZE) {
                const ssize_t n = pread(t.input.fd, bytes.data() + got, static_cast<std::size_t>(CHUNK_SIZE - got), offset + got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += n;
            }
            if (got == CHUNK_SIZE) {
                sums.known[i] = 1;
                sums.sums[i] = weak_sum(bytes.data(), CHUNK_SIZE);
            }
            ++t.progress->summed;
        }
        out.clear();
        encode_sums(out, sums);
        std::unique_lock held(t.sums_lock);
        t.sums_wake.wait(held, [&] { return t.sums_stop || t.sums_sent == turn; });
        if (t.sums_stop)
            return;
        const bool sent = send_bytes(*t.c, out, &t.sums_abort);
        ++t.sums_sent;
        t.sums_wake.notify_all();
        if (!sent) {
            t.sums_stop = true; // the main thread finds the connection gone
            return;
        }
    }
}

bool answer_sums(target_state& t, const want_sums_frame& want)
{
    t.matching = true;
    if (!t.shifts || want.first + want.count > t.digests_sent) {
        t.error = protocol_error_text(*t.c) + ": weak sums asked for chunks of TARGET whose digests did not go";
        return false;
    }
    {
        std::lock_guard held(t.sums_lock);
        // The source side waits for each answer before it asks far past it.
        if (t.sums_wanted.size() >= 4096) {
            t.error = protocol_error_text(*t.c) + ": weak sums asked for faster than they are taken";
            return false;
        }
        t.sums_wanted.push_back(want);
    }
    for (std::thread& thread : t.summers)
        if (!thread.joinable()) {
            thread = thread_without_signals(make_sums, std::ref(t));
            break; // one more a request, up to all of them
        }
    t.sums_wake.notify_all();
    return true;
}

void stop_summer(target_state& t)
{
    {
        std::lock_guard held(t.sums_lock);
        t.sums_stop = true;
    }
    t.sums_wake.notify_all();
    for (std::thread& thread : t.summers)
        if (thread.joinable())
            thread.join();
}

// A piece of TARGET within TARGET as it was opened.
static bool within_target(target_state& t, const chunk_frame& chunk, const chunk_frame::segment& s)
{
    if (s.from + s.length <= t.input.file_size)
        return true;
    t.error = protocol_error_text(*t.c) + ": chunk " + std::to_string(chunk.index) + " is given as a copy of bytes " +
              std::to_string(s.from) + " to " + std::to_string(s.from + s.length - 1) + " of TARGET, which has " +
              std::to_string(t.input.file_size);
    return false;
}

bool assemble_shifted(target_state& t, chunk_frame& chunk)
{
    unsigned char* slot = held_slot(t);
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < chunk.segment_count; ++i) {
        const chunk_frame::segment& s = chunk.segments[i];
        if (s.from < 0) {
            std::memcpy(slot + at, s.data, s.length);
        } else if (!within_target(t, chunk, s) || !read_old(t, slot + at, s.from, s.length)) {
            return false;
        }
        at += s.length;
    }
    chunk.data = slot;
    return true;
}

bool write_shifted(target_state& t, const chunk_frame& chunk)
{
    for (std::size_t i = 0; i < chunk.segment_count; ++i)
        if (chunk.segments[i].from >= 0 && !within_target(t, chunk, chunk.segments[i]))
            return false;
    if (t.held_count > 0 && !write_held(t))
        return false;
    const std::int64_t offset = chunk.index * CHUNK_SIZE;
    // Where the early copy passed it, or the copy failed, the chunk goes as any chunk does.
    if (offset < t.written_upto || t.copy_broken) {
        chunk_frame whole = chunk;
        if (!assemble_shifted(t, whole) || !write_chunk(t, whole))
            return false;
    } else {
        if (!copy_run(t, offset, t.error))
            return false;
        for (std::size_t i = 0; i < chunk.segment_count; ++i) {
            const chunk_frame::segment& s = chunk.segments[i];
            std::int64_t copied = 0;
            const copy_failure failure = s.from >= 0 ? output_copy(*t.fixed, t.input.fd, s.from, s.length, copied)
                                         : output_write(*t.fixed, s.data, s.length) ? copy_failure::none
                                                                                     : copy_failure::write;
            if (failure == copy_failure::read) {
                t.error = read_failure_text(t.input, t.name, errno ? errno : EIO);
                return false;
            }
            if (failure == copy_failure::write) {
                t.error = system_error("cannot write to", t.fixed_name, errno) + space_hint(t, errno);
                return false;
            }
        }
        t.written_upto = offset + chunk.length;
        t.progress->written += chunk.length;
        write_behind(t, (*t.fixed).fd);
    }
    if (!chunk.unfolded) {
        if (chunk.index < t.target_chunks)
            fold_summary(t.change_summary, chunk.index, chunk.target_digest.data());
        fold_summary(t.change_summary, chunk.index, chunk.digest.data());
    }
    ++t.unchecked;
    return true;
}
