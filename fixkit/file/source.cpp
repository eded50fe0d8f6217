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
#include <deque>
#include <memory>

#include "chunk_reader.h"
#include "wire/packed.h"
#include "md5.h"
#include "wire/refs.h"
#include "file/common.h"
#include "file/shift.h"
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
// The match of data that moved starts at the second chunk in a row that differs: a chunk
// damaged alone costs no weak sums.
constexpr int SHIFT_AFTER = 2;
// Chunks of TARGET before that one whose weak sums are asked for: data inserted up to 64 MiB.
constexpr std::int64_t SHIFT_BEHIND = 2048;
// A chunk is sent once TARGET's sums have come this far past it: data removed up to 32 MiB.
constexpr std::int64_t SHIFT_AHEAD = 1024;
// The byte-by-byte search may take this long, and this share of the time the comparing has
// taken: where the link is slow it has the time at no cost, where it is fast it cannot cost much.
constexpr double SEARCH_BASE_S = 0.02;
constexpr double SEARCH_SHARE = 0.05;

// TARGET's digest of a chunk compared before the match started, which it may still find.
struct recent_chunk {
    std::int64_t index = -1;
    std::array<unsigned char, DIGEST_SIZE> digest{};
    std::int64_t rewritten = -1;
};

// A chunk of SOURCE compared, waiting its turn to be sent while the match runs.
struct pending_chunk {
    std::int64_t index = 0;
    std::int32_t bytes = 0;
    bool differs = false;
    std::array<unsigned char, DIGEST_SIZE> digest{}, theirs{};
};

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
    // Data that moved: where the other side sends weak sums and takes shifted chunks. Once two
    // chunks in a row differ, the match runs: TARGET's sums are asked for from a little before
    // them on, and each chunk waits in pending until they have come for SHIFT_AHEAD past it.
    bool shifts = false;
    bool shifting = false;
    std::unique_ptr<shift_match> match; // made when it starts
    std::vector<recent_chunk> recent;   // until then, the last SHIFT_BEHIND digests
    std::deque<pending_chunk> pending;
    std::int64_t target_total = -1; // TARGET's digests, once all have come
    std::int64_t sums_asked = 0, sums_in = 0;
    int differing_in_a_row = 0;
    std::int64_t rewritten = 0; // in place: chunks of TARGET whose old bytes the other side kept
    bool keeping = true;        // as the other side tells it (SHIFT_RING_CHUNKS)
    std::int64_t target_size = 0;
    std::int64_t compare_started_ms = 0;
    found_frame found;
    // Chunks that are TARGET's bytes one after the other, sent together.
    shifted_run_frame run;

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

// In place: chunk index of TARGET is rewritten now; where the other side keeps its old bytes,
// the rewrites counted as it counts them. -2: rewritten, its old bytes gone.
void note_rewritten(source_state& s, std::int64_t index, std::int32_t bytes)
{
    if (!s.options->in_place || bytes == 0 || index * CHUNK_SIZE >= s.target_size)
        return;
    // Chunks sent before the match started went before its first ask for sums: none kept.
    const std::int64_t rank = s.shifting && s.keeping ? s.rewritten++ : -2;
    if (s.match) {
        if (shift_table::slot* e = table_slot(s.match->table, index))
            e->rewritten = rank;
    } else if (!s.recent.empty()) {
        recent_chunk& e = s.recent[static_cast<std::size_t>(index) % s.recent.size()];
        if (e.index == index)
            e.rewritten = rank;
    }
}

// Whether the other side keeps the old bytes of the chunk sent now: not after one whose last
// piece of TARGET lay past its place; f: its frame, none for a chunk that goes whole.
void note_pieces(source_state& s, const chunk_frame* f)
{
    s.keeping = true;
    if (!f)
        return;
    std::int64_t at = f->index * CHUNK_SIZE;
    for (std::size_t i = 0; i < f->segment_count; at += f->segments[i++].length)
        if (f->segments[i].from >= 0)
            s.keeping = f->segments[i].from <= at;
}

// The chunks gathered in the run, queued.
void queue_run(source_state& s)
{
    if (s.run.count == 0)
        return;
    encode_shifted_run(s.out, s.run);
    s.run.count = 0;
    s.run.digests.clear();
}

// Queues chunk index of SOURCE, of bytes at data with digest, which TARGET lacks: as a
// reference where TARGET or the repair already holds its bytes, packed where that pays, or as
// it is. theirs: TARGET's digest of that chunk (none past its end).
void queue_chunk(source_state& s, std::int64_t index, const unsigned char* data, std::int32_t bytes,
                 const unsigned char* digest, const unsigned char* theirs)
{
    queue_run(s);
    note_pieces(s, nullptr);
    note_rewritten(s, index, bytes);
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
    if (from < 0)
        s.found.carried_bytes += bytes;
}

// In place: whether TARGET's chunk may be copied into chunk covering of SOURCE. Chunks are
// rewritten in order, so one at or after it is still TARGET's; one before it only where it
// was not rewritten, or among the last the other side keeps.
bool may_copy(const source_state& s, std::int64_t chunk, std::int64_t covering)
{
    if (!s.options->in_place || chunk >= covering)
        return true;
    const shift_table::slot* e = table_slot(s.match->table, chunk);
    return e && (e->rewritten == -1 || (e->rewritten >= 0 && s.rewritten - e->rewritten <= SHIFT_RING_CHUNKS));
}

// The match starts: TARGET's sums asked for from a little before chunk index on.
void start_shifting(source_state& s, std::int64_t index)
{
    s.match = std::make_unique<shift_match>();
    match_start(*s.match, s.input.fd, s.input.file_size, s.target_size);
    if (s.options->in_place)
        s.match->available = [&s](std::int64_t chunk, std::int64_t covering) { return may_copy(s, chunk, covering); };
    for (const recent_chunk& e : s.recent)
        if (e.index >= 0) {
            table_digest(s.match->table, e.index, e.digest.data());
            table_slot(s.match->table, e.index)->rewritten = e.rewritten;
        }
    s.recent = {};
    s.shifting = true;
    s.sums_asked = s.sums_in = std::max<std::int64_t>(0, index - SHIFT_BEHIND);
}

// Asks for the sums of every chunk of TARGET whose digest has come.
void ask_sums(source_state& s)
{
    const std::int64_t have = s.progress->target_compared;
    while (s.shifting && s.sums_asked < have) {
        const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(SUMS_PER_FRAME, have - s.sums_asked));
        encode_want_sums(s.out, {s.sums_asked, count});
        s.sums_asked += count;
    }
}

// Sends a chunk that waited: as TARGET's own where it is, else as pieces of TARGET where the
// match finds them, else as any chunk.
bool send_pending(source_state& s, const pending_chunk& p)
{
    shift_match& m = *s.match;
    if (!p.differs) {
        match_pass(m, p.index, p.bytes);
        return true;
    }
    const bool dry = s.options->dry_run;
    if (p.bytes == 0) { // marks SOURCE's end
        if (!dry)
            queue_chunk(s, p.index, m.buffer.data(), 0, p.digest.data(), p.theirs.data());
        return true;
    }
    // In place this chunk of TARGET is rewritten: its old bytes are no copy of the same place.
    if (!dry && s.options->in_place && p.index * CHUNK_SIZE < s.target_size)
        s.held.forget(p.theirs.data(), p.index);
    m.search_allowed_s = SEARCH_BASE_S + SEARCH_SHARE * static_cast<double>(steady_ms() - s.compare_started_ms) / 1000;
    chunk_frame f;
    const unsigned char* data = nullptr;
    switch (match_cover(m, p.index, static_cast<std::uint32_t>(p.bytes), f, &data)) {
    case covered::failed:
        s.error = read_failure_text(s.input, s.shown, m.error);
        return false;
    case covered::bytes:
        if (dry)
            s.found.carried_bytes += p.bytes;
        else
            queue_chunk(s, p.index, data, p.bytes, p.digest.data(), p.theirs.data());
        break;
    case covered::pieces:
        ++s.found.chunks;
        for (std::size_t i = 0; i < f.segment_count; ++i)
            (f.segments[i].from >= 0 ? s.found.copied_bytes : s.found.carried_bytes) += f.segments[i].length;
        if (!dry) {
            f.index = p.index;
            f.digest = p.digest;
            f.target_digest = p.theirs;
            note_pieces(s, &f);
            note_rewritten(s, p.index, p.bytes);
            // A chunk that is TARGET's bytes alone joins the run of those before it where it
            // follows them in TARGET too.
            shifted_run_frame& run = s.run;
            const bool whole = f.segment_count == 1 && f.segments[0].from >= 0;
            if (whole && run.count > 0 && run.count < MAX_RUN_CHUNKS && p.index == run.first + run.count &&
                f.segments[0].from == run.from + std::int64_t{run.count} * CHUNK_SIZE) {
                ++run.count;
            } else if (whole) {
                queue_run(s);
                run.first = p.index;
                run.count = 1;
                run.from = f.segments[0].from;
            } else {
                queue_run(s);
                encode_shifted_chunk(s.out, f);
            }
            if (whole && s.options->in_place)
                run.digests.push_back(p.digest);
            if (s.copies_earlier)
                s.earlier.add(p.digest.data(), p.index);
        }
        break;
    }
    return true;
}

// Sends the chunks that waited as far as TARGET's sums have come.
bool send_ready(source_state& s)
{
    while (!s.pending.empty()) {
        const pending_chunk& p = s.pending.front();
        const std::int64_t need =
            s.target_total >= 0 ? std::min(p.index + 1 + SHIFT_AHEAD, s.target_total) : p.index + 1 + SHIFT_AHEAD;
        if (s.sums_in < need)
            return true;
        if (!send_pending(s, p))
            return false;
        s.pending.pop_front();
        if (s.out.size() >= SEND_BATCH && !flush(s))
            return false;
    }
    return true;
}

// TARGET's sums as asked for, in order.
bool take_sums(source_state& s, const sums_frame& sums)
{
    const auto count = static_cast<std::int64_t>(sums.sums.size());
    if (!s.shifting || sums.first != s.sums_in || sums.first + count > s.sums_asked)
        return false;
    for (std::int64_t i = 0; i < count; ++i)
        if (sums.known[static_cast<std::size_t>(i)])
            table_sum(s.match->table, sums.first + i, sums.sums[static_cast<std::size_t>(i)]);
    s.sums_in += count;
    return send_ready(s);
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
    if (target_digest && !target_broken && s.match)
        table_digest(s.match->table, s.index, target_digest);
    else if (target_digest && !target_broken && !s.recent.empty()) {
        recent_chunk& e = s.recent[static_cast<std::size_t>(s.index) % s.recent.size()];
        e.index = s.index;
        std::memcpy(e.digest.data(), target_digest, DIGEST_SIZE);
        e.rewritten = -1;
    }
    const bool differs = !target_digest || target_broken || std::memcmp(target_digest, digest.data(), DIGEST_SIZE) != 0;
    s.differing_in_a_row = differs && target_digest && !target_broken && bytes > 0 ? s.differing_in_a_row + 1 : 0;
    if (s.shifts && !s.shifting && s.differing_in_a_row >= SHIFT_AFTER)
        start_shifting(s, s.index);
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
        if (s.options->dry_run && !s.shifting)
            s.found.carried_bytes += bytes;
        if (!s.options->dry_run && !s.shifting) {
            const unsigned char* data = chunk_data(s.input);
            if (!data) {
                s.error = read_failure_text(s.input, s.shown);
                return false;
            }
            // In place this chunk of TARGET is rewritten: its old bytes are no one's copy.
            if (target_digest && s.options->in_place)
                s.held.forget(target_digest, s.index - 1);
            queue_chunk(s, s.index - 1, data, bytes, digest.data(), target_digest ? target_digest : none.data());
        }
    }
    if (s.shifting) {
        pending_chunk p{s.index - 1, bytes, differs, digest, none};
        if (target_digest)
            std::memcpy(p.theirs.data(), target_digest, DIGEST_SIZE);
        s.pending.push_back(p);
        if (!send_ready(s))
            return false;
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
    s.target_size = target.size;
    s.held = target_index(target.size / CHUNK_SIZE + 1);
    // Only a TARGET with whole chunks has any to find elsewhere.
    s.shifts = (hello.capabilities & CAPABILITY_SHIFTED) && (capabilities_offered() & CAPABILITY_SHIFTED) &&
               target.size >= CHUNK_SIZE && s.input.file_size >= CHUNK_SIZE;
    if (s.shifts) {
        s.compare_started_ms = steady_ms();
        s.recent.resize(static_cast<std::size_t>(std::min<std::int64_t>(SHIFT_BEHIND, target.size / CHUNK_SIZE + 1)));
    }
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
    // Each frame of TARGET's digests is compared as it comes, its weak sums asked for first
    // where the match runs. While the match runs, the sums asked for are taken in after
    // TARGET's digests end too.
    for (bool digests_done = false; !digests_done || s.sums_in < s.sums_asked;) {
        // Before a wait, what is queued goes: the other side may have nothing else to do.
        queue_run(s);
        if (!flush(s))
            return compared_all::failed;
        const auto since = std::chrono::steady_clock::now();
        const bool came = next_frame(c, f, s.error);
        // All that waited went: the link had nothing of ours meanwhile, which its rate must not count.
        s.choice.idle(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
        if (!came) {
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
        sums_frame sums;
        if (!digests_done && decode_digests(f, d) && d.first_index == progress.target_compared) {
            progress.target_compared = d.first_index + static_cast<std::int64_t>(d.digests.size());
            ask_sums(s);
            std::size_t i = 0;
            for (; i < d.digests.size() && !s.at_end; ++i)
                if (!compare_next(s, d.digests[i].data(), d.states[i] != static_cast<std::uint8_t>(digest_state::read)))
                    return compared_all::failed;
            // Past SOURCE's end TARGET's chunks are compared with nothing, but may be found.
            for (; s.match && i < d.digests.size(); ++i)
                if (d.states[i] == static_cast<std::uint8_t>(digest_state::read))
                    table_digest(s.match->table, d.first_index + static_cast<std::int64_t>(i), d.digests[i].data());
            ask_sums(s); // where the match started within this frame
        } else if (!digests_done && decode_digests_end(f, end) && end.chunks == progress.target_compared) {
            digests_done = true;
            s.target_total = end.chunks;
            if (!send_ready(s))
                return compared_all::failed;
        } else if (decode_sums(f, sums) && take_sums(s, sums)) {
        } else if (!s.error.empty()) {
            return compared_all::failed;
        } else {
            s.error = protocol_error_text(c);
            return compared_all::failed;
        }
    }
    if (!send_ready(s))
        return compared_all::failed;
    while (!s.at_end)
        if (!compare_next(s, nullptr, false))
            return compared_all::failed;
    if (!send_ready(s) || !s.pending.empty()) {
        if (s.error.empty())
            s.error = protocol_error_text(c) + ": TARGET's sums did not all come";
        return compared_all::failed;
    }
    queue_run(s);
    if (s.shifting)
        encode_found(s.out, s.found);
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
    if (s.shifting)
        r.found = s.found;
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
