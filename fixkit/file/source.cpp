// The source side: reads SOURCE with the worker pool while TARGET's digests arrive, and sends
// back each chunk whose digest differs, and every chunk past TARGET's end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "chunk_reader.h"
#include "wire/packed.h"
#include "md5.h"
#include "wire/refs.h"
#include "file/common.h"
#include "file/sides.h"

namespace {

// Frames are gathered up to this before they are written, and always before a read.
constexpr std::size_t SEND_BATCH = 256 * 1024;
constexpr std::int64_t PROGRESS_EVERY = 256; // chunks
// And at least this often while chunks are compared: a peer over ssh takes only frames of work
// as progress, and a slow disk may take longer than --timeout for PROGRESS_EVERY chunks.
constexpr std::int64_t PROGRESS_MS = 1000;
// An honest target side, once it has every chunk, copies, flushes and reads back at no less
// than this (bytes a second): its alive frames carry the wait for its outcome so long.
constexpr std::int64_t SLOWEST_FINISH = 1 << 20;

struct source_state {
    connection* c = nullptr;
    const repair_options* options = nullptr;
    side_progress* progress = nullptr;
    std::string name;
    std::string shown; // the name messages give it
    main_input input;
    std::int64_t read_attempts = 0;
    std::int32_t at_end = 0;
    std::int64_t index = 0; // the chunk of SOURCE compared next
    std::array<unsigned char, DIGEST_SIZE> summary{};
    std::int64_t differing = 0, differing_bytes = 0;
    std::int64_t progress_sent_ms = steady_ms();
    bool last_differed = false;
    differing_runs runs;
    std::vector<unsigned char> out;
    std::string error;
    // Chunks compressed where the other side takes them and the choice says so.
    compress_choice choice{COMPRESS_OFF};
    std::unique_ptr<chunk_compressor> packer;
    std::vector<unsigned char> packed;
    chunk_history history; // what packed chunks may refer to, where there is a packer
    // Where TARGET holds a chunk's bytes already, as its digests came: such a chunk goes as a
    // reference to them.
    target_index held;
    // The chunks carried so far, which the repaired copy holds from then on: one that comes
    // again (a region repeated past TARGET's end) goes as a reference to the first. Only to a
    // side that takes such references.
    target_index earlier{0};
    bool copies_earlier = false;

    // A tree goes on to other files: the workers stop and SOURCE is closed on every way out.
    ~source_state()
    {
        end_reading(input);
        release_lease(input.fd);
        if (input.fd >= 0)
            close(input.fd);
    }
};

bool flush(source_state& s)
{
    if (s.out.empty())
        return true;
    const auto since = std::chrono::steady_clock::now();
    bool sent = send_bytes(*s.c, s.out);
    const auto now = std::chrono::steady_clock::now();
    s.choice.sent(s.out.size(), std::chrono::duration<double>(now - since).count(),
                  std::chrono::duration<double>(now.time_since_epoch()).count());
    s.out.clear();
    if (!sent)
        s.error = send_failed_text(*s.c);
    return sent;
}

// Queues chunk index - 1 of SOURCE, of bytes at data with digest, which TARGET lacks: as a
// reference where TARGET or the repair already holds its bytes, packed where that pays, or as
// it is. theirs: TARGET's digest of that chunk (none past its end).
void queue_chunk(source_state& s, const unsigned char* data, std::int32_t bytes, const unsigned char* digest,
                 const unsigned char* theirs)
{
    const std::int64_t index = s.index - 1;
    std::int64_t from = bytes > 0 ? s.held.find(digest) : -1;
    const std::int64_t earlier = from < 0 && bytes > 0 && s.copies_earlier ? s.earlier.find(digest) : -1;
    if (earlier >= 0)
        from = earlier;
    std::size_t packed = 0;
    std::uint8_t prefix = 0;
    if (from < 0 && s.packer && bytes > 0 && s.choice.wanted()) {
        s.packer->set_level(s.choice.level());
        // The closer levels have the time to look further back.
        prefix = static_cast<std::uint8_t>(
            std::min(s.history.held(), s.packer->level() >= COMPRESS_DEFAULT_LEVEL ? chunk_history::MOST : 1));
        std::size_t prefix_bytes = 0;
        const unsigned char* before = s.history.last(prefix, prefix_bytes);
        const auto since = std::chrono::steady_clock::now();
        packed = s.packer->compress(data, static_cast<std::size_t>(bytes), s.packed.data(), before, prefix_bytes);
        s.choice.compressed(static_cast<std::size_t>(bytes), packed > 0 ? packed : static_cast<std::size_t>(bytes),
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    }
    const auto length = static_cast<std::uint32_t>(bytes);
    if (earlier >= 0)
        encode_copy_earlier(s.out, index, digest, theirs, length, from);
    else if (from >= 0)
        encode_copy_chunk(s.out, index, digest, theirs, length, from);
    else if (packed > 0)
        encode_packed_chunk(s.out, index, digest, theirs, length, prefix, s.packed.data(), static_cast<std::uint32_t>(packed));
    else
        encode_chunk(s.out, index, digest, theirs, data, length);
    if (from < 0 && s.packer)
        s.history.add(data, static_cast<std::size_t>(bytes));
    if (from < 0 && s.copies_earlier && bytes > 0)
        s.earlier.add(digest, index);
}

// Compares the next chunk of SOURCE with TARGET's digest of it (none past TARGET's end) and
// queues it when they differ, or when TARGET could not read its chunk.
bool compare_next(source_state& s, const unsigned char* target_digest, bool target_broken)
{
    static constexpr std::array<unsigned char, DIGEST_SIZE> none{};
    std::int32_t bytes = 0;
    std::array<unsigned char, DIGEST_SIZE> digest{};
    if (next_chunk(s.input, bytes, digest.data(), s.read_attempts, s.at_end) != chunk_state::read) {
        s.error = read_failure_text(s.input, s.shown);
        return false;
    }
    // A SOURCE that grew since it was measured gives a longer last chunk than its size does.
    if (bytes != expected_chunk_bytes(s.input, s.index) || lease_broken(s.input.fd)) {
        s.error = changed_text(s.shown);
        return false;
    }
    fold_summary(s.summary, s.index, digest.data());
    if (target_digest && !target_broken && !s.options->dry_run)
        s.held.add(target_digest, s.index);
    const bool differs = !target_digest || target_broken || std::memcmp(target_digest, digest.data(), DIGEST_SIZE) != 0;
    // A dry run carries no chunk: where chunks begin or stop differing is told by a progress
    // frame, so that the target side knows where they differ too.
    if (s.options->dry_run && s.index > 0 && differs != s.last_differed)
        encode_progress(s.out, {s.index, s.differing});
    s.last_differed = differs;
    ++s.index;
    s.progress->source_compared = s.index;
    if (differs) {
        // An empty last chunk still goes, to mark SOURCE's end, but is no chunk to count.
        if (bytes > 0) {
            s.runs.differ(s.index - 1, 1);
            ++s.differing;
        }
        s.differing_bytes += bytes;
        s.progress->differing = s.differing;
        if (!s.options->dry_run) {
            const unsigned char* data = chunk_data(s.input);
            if (!data) {
                s.error = read_failure_text(s.input, s.shown);
                return false;
            }
            // In place this chunk of TARGET is rewritten: its old bytes are no one's copy.
            if (target_digest && s.options->in_place)
                s.held.forget(target_digest, s.index - 1);
            queue_chunk(s, data, bytes, digest.data(), target_digest ? target_digest : none.data());
        }
    }
    // A tree's lanes take the alive frames as progress: there the count is enough.
    const bool due = !s.c->tree && steady_ms() - s.progress_sent_ms >= PROGRESS_MS;
    if (s.index % PROGRESS_EVERY == 0 || due) {
        encode_progress(s.out, {s.index, s.differing});
        s.progress_sent_ms = steady_ms();
    }
    return (s.out.size() < SEND_BATCH && !due) || flush(s);
}

// Fails the side: the other side is told, and then says how TARGET stands.
side_result fail(source_state& s, side_result& r, bool streaming)
{
    r.error = s.error;
    r.target_written = streaming && s.options->in_place && s.differing > 0; // unless it says otherwise
    send_error(*s.c, s.error);
    // The target side answers with how TARGET stands.
    frame f;
    std::string ignored;
    while (streaming && next_frame(*s.c, f, ignored)) {
        result_frame result;
        if (f.type == static_cast<std::uint8_t>(frame_type::result) && decode_result(f, result)) {
            r.target_written = result.status == result_status::failed_partly;
            // Gone after it failed on its own: its reason is the one to tell.
            if (s.error == lost_text(*s.c) && !result.text.empty())
                r.error = peer_text(*s.c, result.text);
            break;
        }
    }
    return r;
}

} // namespace

namespace {

// SOURCE opened, as only read: anything but a regular file or a block device is refused at
// once, before it could block an open. False with the reason in s.error.
bool open_source(source_state& s, file_identity& start)
{
    struct stat status;
    if ((s.options->no_follow ? lstat(s.name.c_str(), &status) : stat(s.name.c_str(), &status)) != 0)
        s.error = system_error("cannot open", s.shown, errno);
    else if (S_ISDIR(status.st_mode))
        s.error = quoted(s.shown) + " is a directory: -r repairs a whole tree";
    else if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
        s.error = quoted(s.shown) + " is neither a regular file nor a block device";
    else if (!open_main_input(s.input, s.name, true, false, s.options->no_follow))
        s.error = system_error("cannot open", s.shown, errno);
    else {
        measure_main_input(s.input);
        if (s.input.file_size < 0 || s.input.file_size > MAX_FILE_SIZE || !take_identity(s.input.fd, start))
            s.error = system_error("cannot read", s.shown, errno ? errno : EIO);
    }
    return s.error.empty();
}

// The references and the compressor, as the other side takes them.
void prepare_sending(source_state& s, const info_frame& target, std::int64_t chunks)
{
    const repair_options& options = *s.options;
    const hello_frame& hello = s.c->peer_hello;
    take_lease(s.input.fd, false);
    s.held = target_index(target.size / CHUNK_SIZE + 1);
    s.copies_earlier = (hello.capabilities & CAPABILITY_COPY_EARLIER) && !options.dry_run;
    if (s.copies_earlier)
        s.earlier = target_index(chunks);
    // Compressed only for a side that offered to take it.
    if (options.compress != COMPRESS_OFF && compression_built() && (hello.capabilities & CAPABILITY_ZSTD) &&
        !options.dry_run) {
        s.choice = compress_choice(options.compress);
        s.packer = std::make_unique<chunk_compressor>(options.compress == COMPRESS_AUTO ? COMPRESS_AUTO_LEVEL
                                                                                        : options.compress);
        s.packed.resize(compressed_bound());
    }
}

enum class compared_all { yes, failed, ended };

// TARGET's digests, in order, as they come, each compared with SOURCE's chunk; then the chunks
// past TARGET's end. ended: the exchange is over, as r tells; failed: to be told.
compared_all compare_all(source_state& s, side_result& r)
{
    connection& c = *s.c;
    side_progress& progress = *s.progress;
    frame f;
    for (bool digests_done = false; !digests_done;) {
        if (!flush(s))
            return compared_all::failed;
        if (!next_frame(c, f, s.error)) {
            r.error = s.error;
            if (s.error != lost_text(c))
                send_error(c, s.error == interrupted_text() ? s.error : "stopped"); // the target side waits for a frame
            // In place, chunks may have been written already; only the target side knows.
            r.target_written = s.options->in_place && s.differing > 0;
            return compared_all::ended;
        }
        digests_frame d;
        digests_end_frame end;
        result_frame early;
        if (decode_result(f, early) &&
            (early.status == result_status::failed || early.status == result_status::failed_partly)) {
            // The target side failed on its own: its reason, and how TARGET stands.
            r.error = peer_text(c, early.text);
            r.target_written = early.status == result_status::failed_partly;
            return compared_all::ended;
        }
        if (decode_digests(f, d) && d.first_index == progress.target_compared) {
            progress.target_compared = d.first_index + static_cast<std::int64_t>(d.digests.size());
            for (std::size_t i = 0; i < d.digests.size() && !s.at_end; ++i)
                if (!compare_next(s, d.digests[i].data(), d.states[i] != static_cast<std::uint8_t>(digest_state::read)))
                    return compared_all::failed;
        } else if (decode_digests_end(f, end) && end.chunks == progress.target_compared) {
            digests_done = true;
        } else {
            s.error = protocol_error_text(c);
            return compared_all::failed;
        }
    }
    while (!s.at_end)
        if (!compare_next(s, nullptr, false))
            return compared_all::failed;
    return compared_all::yes;
}

// SOURCE read whole and closed: false where it changed meanwhile.
bool close_unchanged(source_state& s, const file_identity& start)
{
    end_reading(s.input);
    const bool changed = !same_identity(s.input.fd, start, false) || lease_broken(s.input.fd);
    release_lease(s.input.fd);
    close(s.input.fd);
    s.input.fd = -1;
    if (changed)
        s.error = changed_text(s.shown);
    return !changed;
}

// The target side's word on the outcome, once SOURCE's end has gone. Lost now, TARGET may have
// been replaced already.
side_result take_result(source_state& s, side_result& r, std::int64_t sent_at_end)
{
    connection& c = *s.c;
    const bool dry = s.options->dry_run;
    frame f;
    result_frame result;
    if (!next_frame(c, f, r.error)) {
        // The target side goes on without us once it has everything: it may have finished,
        // unless what it needs to finish has not left this side.
        const bool end_unsent = unsent_bytes(c) > c.bytes_sent - sent_at_end;
        r.target_unknown = !dry && !end_unsent && (r.error == lost_text(c) || r.error == interrupted_text());
        r.target_written = s.options->in_place && s.differing > 0 && end_unsent;
        return r;
    }
    if (!decode_result(f, result)) {
        r.error = protocol_error_text(c);
        r.target_unknown = !dry;
        return r;
    }
    switch (result.status) {
    case result_status::repaired:
        r.outcome = side_outcome::repaired;
        r.notes = result.text;
        break;
    case result_status::compared:
        r.outcome = side_outcome::compared;
        r.notes = result.text;
        break;
    case result_status::nothing_to_do:
        r.outcome = side_outcome::nothing_to_do;
        break;
    case result_status::failed:
    case result_status::failed_partly:
        r.error = peer_text(c, result.text);
        r.target_written = result.status == result_status::failed_partly;
        break;
    }
    s.progress->phase = phase_done;
    return r;
}

} // namespace

side_result run_source_side(connection& c, const std::string& given_path, const repair_options& options,
                            side_progress& progress)
{
    side_result r;
    source_state s;
    s.c = &c;
    s.options = &options;
    s.progress = &progress;
    s.name = side_path(given_path, options.from_home);
    s.shown = options.shown_name.empty() ? s.name : options.shown_name;
    // This side sends and receives from one thread: a target side that failed while our chunks
    // wait must still be heard.
    c.read_while_sending = true;
    file_identity start;
    if (!open_source(s, start)) {
        r.error = s.error;
        send_error(c, s.error);
        return r;
    }
    progress.source_size = s.input.file_size;
    info_frame target;
    if (!exchange_info(c, info_of(s.input.file_size, start, s.input.mode, s.name), target, r.error))
        return r;
    progress.target_size = target.size;
    s.runs.start(s.input.file_size, target.size);
    r.size = s.input.file_size;
    r.chunks = s.input.file_size / CHUNK_SIZE + 1;
    if (options.decides_same && same_file(target, start, options.peer_path)) {
        r.outcome = side_outcome::nothing_to_do;
        return r;
    }
    prepare_sending(s, target, r.chunks);
    progress.phase = phase_comparing;
    switch (compare_all(s, r)) {
    case compared_all::yes:
        break;
    case compared_all::failed:
        return fail(s, r, true);
    case compared_all::ended:
        return r;
    }
    if (!close_unchanged(s, start))
        return fail(s, r, true);
    source_end_frame end{s.input.file_size, s.index, s.differing, s.differing_bytes, {}};
    end.summary = s.summary;
    encode_source_end(s.out, end);
    r.differing = s.differing;
    r.differing_bytes = s.differing_bytes;
    r.runs = s.runs;
    if (!flush(s))
        return fail(s, r, true);
    const std::int64_t sent_at_end = c.bytes_sent;
    if (!options.dry_run)
        progress.phase = phase_checking;
    // Copying, flushing and reading back send nothing but alive frames until the outcome.
    if (!options.dry_run && c.timeout_s >= 0)
        c.alive_believed_until_ms = steady_ms() + std::int64_t{c.timeout_s} * 1000 +
                                    3 * 1000 * (r.size / SLOWEST_FINISH);
    return take_result(s, r, sent_at_end);
}
