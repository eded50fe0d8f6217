// The target side: reads TARGET with the worker pool and sends its digests as they are made;
// writes each chunk that comes back, checked against its digest, into TARGET_fixed beside it
// or, in place, into TARGET itself; then reads back what it wrote from the disk.
#include "file/target.h"

namespace {

// TARGET is opened and read from now on, and beside copied as far as it is read, while the
// connection is still being made. False, with the reason in r, where it cannot be.
bool start_target(target_state& t, side_result& r, connection& c, const std::function<std::string()>& connect)
{
    const bool opened = open_target(t);
    r.target_absent = t.creating;
    if (!opened) {
        r.error = t.error;
        output_abandon((*t.fixed));
        close_target(t);
        if (!connect)
            send_error(c, t.error);
        return false;
    }
    // A TARGET that is not there is made as a copy is, in place too: there is no file to write into.
    if (t.creating) {
        t.making = *t.options;
        t.making.in_place = false;
        t.options = &t.making;
    }
    t.progress->target_size = t.input.file_size;
    t.target_chunks = t.input.file_size / CHUNK_SIZE + 1;
    if (t.options->helper) {
        t.sender_on_helper = true;
        helper_run(*t.options->helper, [&t] { send_digests(t); });
    } else {
        t.sender = thread_without_signals(send_digests, std::ref(t));
    }
    // A small TARGET is copied as the chunks come: an early copy would save nothing there.
    if (t.writing && !t.options->in_place && connect && t.refused_unless_same.empty() && t.input.file_size > QUICK_MAX_BYTES)
        t.copier = thread_without_signals(copy_early, std::ref(t));
    return true;
}

// The connection made, the two sides' files are known to each other: where they are one file
// there is nothing to do, and the sizes are checked before anything is written. False, with r
// as the exchange ends, where it ends here.
bool meet_source(target_state& t, side_result& r, const std::function<std::string()>& connect)
{
    connection& c = *t.c;
    const repair_options& options = *t.options;
    if ((connect && !(t.error = connect()).empty()) ||
        !exchange_info(c, info_of(t.input.file_size, t.start, t.input.mode, t.name), t.source, t.error)) {
        r = fail(t, r, false);
        return false;
    }
    t.progress->source_size = t.source.size;
    r.size = t.source.size;
    t.source_chunks = t.source.size / CHUNK_SIZE + 1;
    t.came = target_index(t.source_chunks);
    // Where data may have moved, SOURCE's last chunks may lie further on in TARGET: bytes
    // removed near the end.
    t.shifts = (c.peer_hello.capabilities & CAPABILITY_SHIFTED) && (capabilities_offered() & CAPABILITY_SHIFTED);
    t.read_limit = t.source_chunks + (t.shifts ? SHIFT_READ_PAST : 0);
    t.runs.start(t.source.size, t.input.file_size);
    if (!t.creating && options.decides_same && same_file(t.source, t.start, options.peer_path)) {
        stop_copier(t);
        stop_sender(t);
        output_abandon((*t.fixed));
        close_target(t);
        r.outcome = side_outcome::nothing_to_do;
        return false;
    }
    if ((!t.refused_unless_same.empty() && !refuse(t, t.refused_unless_same)) || !check_sizes(t)) {
        r = fail(t, r, true);
        return false;
    }
    t.clause = size_clause(t);
    if (!t.creating)
        take_lease(t.input.fd, t.options->in_place && t.writing && t.refused_unless_equal.empty());
    {
        std::lock_guard held(t.ready_lock);
        t.ready = true;
    }
    t.ready_wake.notify_all();
    // The early copier hands the copy over here: once it is joined, the copy is this thread's.
    stop_copier(t);
    t.copy_broken = !t.copier_error.empty();
    t.keep_history = options.compress != COMPRESS_OFF && compression_built();
    t.progress->phase = phase_comparing;
    return true;
}

// What became of a frame taken: the exchange goes on, SOURCE ended, it failed here (to be
// told), or the connection failed (told already, in r).
enum class taken { going, ended, failed, lost };

// A chunk of SOURCE that came, f its frame: checked against where the exchange stands, its
// bytes found (unpacked, or copied from TARGET or from the repair), and held to be checked
// with the ones that come soon after.
bool take_chunk(target_state& t, frame& f, side_result& r)
{
    chunk_frame chunk;
    const bool packed = f.type == static_cast<std::uint8_t>(frame_type::packed_chunk);
    const bool copied = f.type == static_cast<std::uint8_t>(frame_type::copy_chunk);
    const bool again = f.type == static_cast<std::uint8_t>(frame_type::copy_earlier);
    const bool shifted = f.type == static_cast<std::uint8_t>(frame_type::shifted_chunk);
    if (!(packed    ? decode_packed_chunk(f, chunk)
          : copied  ? decode_copy_chunk(f, chunk)
          : again   ? decode_copy_earlier(f, chunk)
          : shifted ? t.shifts && decode_shifted_chunk(f, chunk)
                    : decode_chunk(f, chunk)))
        return false;
    const std::int64_t offset = chunk.index * CHUNK_SIZE;
    const auto expected = static_cast<std::uint32_t>(std::clamp<std::int64_t>(t.source.size - offset, 0, CHUNK_SIZE));
    // In order, within SOURCE, of the length its place has; past TARGET's end, none left out.
    if (chunk.index < t.next_index || chunk.index >= t.source_chunks || chunk.length != expected ||
        t.options->dry_run || (offset > t.accepted_upto && offset > t.input.file_size) ||
        (packed && !compression_built())) { // packed ones only where our hello offered them
        t.error = protocol_error_text(*t.c);
        return false;
    }
    // Beside, a shifted chunk goes into the copy at once, its pieces of TARGET copied inside the
    // kernel: the read-back of the whole copy checks it. In place it is put together and checked
    // before it is written, as any chunk.
    const bool straight = shifted && !t.options->in_place;
    if ((packed && !unpack(t, chunk)) || (copied && !copy_from_target(t, chunk)) || (again && !copy_from_earlier(t, chunk)) ||
        (shifted && !straight && !assemble_shifted(t, chunk)) || (straight && !write_shifted(t, chunk)))
        return false;
    t.keeping = true;
    for (std::size_t i = 0, at = 0; i < chunk.segment_count; at += chunk.segments[i++].length)
        if (chunk.segments[i].from >= 0)
            t.keeping = chunk.segments[i].from <= offset + static_cast<std::int64_t>(at);
    chunk.keep = t.matching && t.keeping;
    if (t.keep_history && !copied && !again && !shifted)
        t.history.add(chunk.data, chunk.length);
    if (!copied && !again && !shifted && chunk.length > 0)
        t.came.add(chunk.digest.data(), chunk.index);
    if (chunk.length > 0)
        t.runs.differ(chunk.index, 1);
    t.cut_pending = t.cut_pending && chunk.index == t.source_chunks - 1;
    // Held with its frame, whose buffer the next frame gets in exchange.
    if (!straight) {
        std::swap(f, t.held_frames[static_cast<std::size_t>(t.held_count)]);
        t.held[static_cast<std::size_t>(t.held_count++)] = chunk;
    }
    if (t.held_count == HELD_CHUNKS && !write_held(t))
        return false;
    t.next_index = chunk.index + 1;
    t.accepted_upto = offset + chunk.length;
    ++r.differing;
    t.progress->differing = r.differing;
    return true;
}

// A run of chunks that are TARGET's bytes one after the other: beside, copied into the copy
// at once, unchecked until the read-back; in place, each put together and held as a shifted
// chunk of one piece. Their digests are not folded into the summary: the read-back checks all.
bool take_run(target_state& t, const frame& f, side_result& r)
{
    shifted_run_frame run;
    if (!t.shifts || !decode_shifted_run(f, run))
        return false;
    const std::int64_t offset = run.first * CHUNK_SIZE;
    const std::int64_t last = run.first + run.count - 1;
    const std::int64_t end = std::min(t.source.size, (last + 1) * CHUNK_SIZE);
    if (run.first < t.next_index || last >= t.source_chunks || end <= (last) * CHUNK_SIZE ||
        (offset > t.accepted_upto && offset > t.input.file_size) ||
        run.digests.empty() != !t.options->in_place) {
        t.error = protocol_error_text(*t.c);
        return false;
    }
    if (run.from + (end - offset) > t.input.file_size) {
        t.error = protocol_error_text(*t.c) + ": chunks " + std::to_string(run.first) + " to " + std::to_string(last) +
                  " are given as a copy of bytes " + std::to_string(run.from) + " to " +
                  std::to_string(run.from + (end - offset) - 1) + " of TARGET, which has " +
                  std::to_string(t.input.file_size);
        return false;
    }
    t.unfolded = true;
    t.keeping = run.from <= offset;
    // Beside, the whole run goes in one copy inside the kernel; chunk by chunk where the early
    // copy passed it or failed.
    const bool in_place = t.options->in_place;
    const bool one_copy = !in_place && offset >= t.written_upto && !t.copy_broken;
    for (std::int64_t index = run.first; index <= last; ++index) {
        chunk_frame chunk;
        chunk.index = index;
        chunk.length = static_cast<std::uint32_t>(std::min(t.source.size - index * CHUNK_SIZE, std::int64_t{CHUNK_SIZE}));
        chunk.segment_count = 1;
        chunk.segments[0] = {chunk.length, run.from + (index - run.first) * CHUNK_SIZE, nullptr};
        chunk.unfolded = true;
        chunk.keep = t.matching && t.keeping;
        if (in_place) {
            chunk.digest = run.digests[static_cast<std::size_t>(index - run.first)];
            if (!assemble_shifted(t, chunk))
                return false;
            t.held[static_cast<std::size_t>(t.held_count++)] = chunk;
            if (t.held_count == HELD_CHUNKS && !write_held(t))
                return false;
        } else if (!one_copy && !write_shifted(t, chunk)) {
            return false;
        }
        t.runs.differ(index, 1);
        ++r.differing;
    }
    if (one_copy) {
        chunk_frame whole;
        whole.index = run.first;
        whole.length = static_cast<std::uint32_t>(end - offset); // may pass a chunk: write_shifted takes it so
        whole.segment_count = 1;
        whole.segments[0] = {whole.length, run.from, nullptr};
        whole.unfolded = true;
        if (!write_shifted(t, whole))
            return false;
        t.unchecked += run.count - 1;
    }
    t.cut_pending = t.cut_pending && last == t.source_chunks - 1;
    t.next_index = last + 1;
    t.accepted_upto = end;
    t.progress->differing = r.differing;
    return true;
}

// The next frame from the source side: a chunk, a count of chunks compared, or SOURCE's end.
taken take_frame(target_state& t, frame& f, source_end_frame& end, side_result& r)
{
    connection& c = *t.c;
    side_progress& progress = *t.progress;
    const bool dry = t.options->dry_run;
    // Chunks wait to be checked together while more are at hand or come at once: over ssh
    // they come a few at a time, and checked one by one they would keep this thread from
    // taking the link's full rate.
    if (t.held_count > 0 && !t.cut_pending && !frame_soon(c, HOLD_MS) && !write_held(t))
        return taken::failed;
    if (!next_frame(c, f, t.error)) {
        // A reading thread that failed has told the other side, which stopped.
        const bool peer_there = t.error != lost_text(c);
        if (t.sender_done && !t.sender_error.empty())
            t.error = t.sender_error;
        r = fail(t, r, peer_there);
        return taken::lost;
    }
    // Beside, another program that opens TARGET to write it fails the repair at once, and does
    // not wait for our lease meanwhile; in place it is noted at the end.
    if (!t.options->in_place && !t.creating && lease_broken(t.input.fd)) {
        t.error = changed_text(t.name);
        return taken::failed;
    }
    const auto type = static_cast<frame_type>(f.type);
    if (type == frame_type::chunk || type == frame_type::packed_chunk || type == frame_type::copy_chunk ||
        type == frame_type::copy_earlier || type == frame_type::shifted_chunk) {
        if (take_chunk(t, f, r))
            return taken::going;
        if (t.error.empty())
            t.error = protocol_error_text(c);
        return taken::failed;
    }
    if (type == frame_type::shifted_run) {
        if (take_run(t, f, r))
            return taken::going;
        if (t.error.empty())
            t.error = protocol_error_text(c);
        return taken::failed;
    }
    want_sums_frame want;
    if (t.shifts && decode_want_sums(f, want))
        return answer_sums(t, want) ? taken::going : taken::failed;
    if (t.shifts && !t.found_told && decode_found(f, t.found) && t.found.chunks <= t.source_chunks) {
        t.found_told = true;
        return taken::going;
    }
    progress_frame compared;
    if (decode_progress(f, compared) &&
        (c.believe_alive ||
         compared.compared <= (dry ? t.source_chunks : std::max(t.digests_sent.load(), t.next_index)))) {
        // From a peer over ssh, whose counts alone keep the wait going: within TARGET the source
        // side compares only chunks whose digests it has; past it every chunk comes (but in a
        // dry run). The web source here tells of chunks it still fetches.
        progress.source_compared = compared.compared;
        if (compared.differing > progress.differing) // a dry run carries none to count
            progress.differing = compared.differing;
        if (dry)
            note_stretch(t, compared.compared, compared.differing);
        return taken::going;
    }
    if (decode_source_end(f, end) && end.size == t.source.size) {
        if (dry)
            note_stretch(t, end.chunks, end.differing);
        return check_cut(t, end) && write_held(t) ? taken::ended : taken::failed;
    }
    t.error = protocol_error_text(c);
    return taken::failed;
}

// Every chunk has come, and SOURCE's end: TARGET's digests all went, and what TARGET holds
// with the chunks that came in adds up to SOURCE, a chunk left out or not SOURCE's shows
// here whatever was written.
bool check_made_up(target_state& t, const source_end_frame& end)
{
    stop_summer(t);
    stop_sender(t);
    if (!t.sender_error.empty() || !t.digests_all_sent) {
        t.error = !t.sender_error.empty() ? t.sender_error : protocol_error_text(*t.c) + ": it ended before TARGET's digests";
        return false;
    }
    std::array<unsigned char, DIGEST_SIZE> made = t.own_summary;
    for (std::size_t i = 0; i < made.size(); ++i)
        made[i] ^= t.change_summary[i];
    // Chunks that came in runs have no digest here to fold: the read-back alone checks them.
    if (!t.options->dry_run && ((!t.unfolded && made != end.summary) || end.chunks != t.source_chunks)) {
        t.error = protocol_error_text(*t.c) + ": the chunks sent do not make up SOURCE";
        return false;
    }
    return true;
}

side_result ended_as(target_state& t, side_result& r, side_outcome outcome)
{
    r.notes = notes_text(t);
    r.found = t.found;
    send_result(t, outcome == side_outcome::compared ? result_status::compared : result_status::repaired, r.notes);
    r.outcome = outcome;
    return r;
}

// In place: TARGET cut or grown to SOURCE's size, flushed, and read back whole.
bool finish_in_place(target_state& t, const source_end_frame& end)
{
    if (!target_unchanged(t) || !unchanged_since_own(t))
        return false;
    if (S_ISREG(t.input.mode) && t.input.file_size != t.source.size && ftruncate(t.input.fd, t.source.size) != 0) {
        t.error = system_error("cannot write to", t.name, errno);
        return false;
    }
    take_identity(t.input.fd, t.last_own);
    t.target_written = t.target_written || t.input.file_size != t.source.size;
    stop_flusher(t);
    // Another program's write since ours shows in TARGET's size or times.
    if (!check_whole(t, end) || !unchanged_since_own(t))
        return false;
    if (lease_broken(t.input.fd))
        t.notes.push_back("another program opened " + quoted(t.name) +
                          " while it was repaired: TARGET read back equal to SOURCE, but a write after that "
                          "would not show");
    if (S_ISREG(t.input.mode) && lseek(t.input.fd, 0, SEEK_END) != t.source.size) {
        t.error = quoted(t.name) + " does not read back SOURCE's size";
        return false;
    }
    if (S_ISREG(t.input.mode))
        take_times(t, t.input.fd);
    close_target(t);
    return true;
}

// Beside: the copy finished, read back, given TARGET's metadata and its name, and renamed over
// TARGET. False where it failed; where only the rename did, r is as the exchange ends.
bool finish_beside(target_state& t, const source_end_frame& end, side_result& r)
{
    // The early copy may have gone past SOURCE's end.
    if (!copy_run(t, t.source.size, t.error) ||
        (t.written_upto > t.source.size && !output_truncate((*t.fixed), t.source.size))) {
        if (t.error.empty())
            t.error = system_error("cannot write to", t.fixed_name, errno);
        return false;
    }
    if (!check_copy(t, end))
        return false;
    keep_metadata(t);
    take_times(t, (*t.fixed).fd);
    if (!target_unchanged(t))
        return false;
    t.progress->phase = phase_replacing;
    switch (output_commit((*t.fixed))) {
    case commit_result::done:
        break;
    case commit_result::exists:
        t.error = fixed_exists_text(t.fixed_name);
        return false;
    case commit_result::failed:
        t.error = system_error("cannot write to", t.fixed_name, errno);
        return false;
    }
    if (!t.options->keep && !t.creating && rename(t.fixed_name.c_str(), t.real.c_str()) != 0) {
        t.error = system_error("cannot rename the verified repair over", t.name, errno) + "; it stays as " +
                  quoted(t.fixed_name);
        close_target(t);
        send_result(t, result_status::failed, t.error);
        r.error = t.error;
        t.renamed_failed = true;
        return false;
    }
    close_target(t);
    return true;
}

// SOURCE's end has come and adds up: a dry run is told, an equal file stays as it is, and the
// rest is finished in place or beside.
side_result finish(target_state& t, const source_end_frame& end, side_result& r)
{
    if (t.options->dry_run) {
        if (!target_unchanged(t))
            return fail(t, r, true);
        close_target(t);
        return ended_as(t, r, side_outcome::compared);
    }
    // A file found equal stays as it is: nothing copied, renamed or read back (with --keep the
    // copy asked for is made).
    if (!t.options->keep && !t.creating && !t.target_written && end.differing == 0 &&
        t.source.size == t.input.file_size) {
        if (!target_unchanged(t) || (t.options->in_place && !unchanged_since_own(t)))
            return fail(t, r, true);
        stop_flusher(t);
        output_abandon((*t.fixed));
        if (S_ISREG(t.input.mode))
            take_times(t, t.input.fd);
        close_target(t);
        return ended_as(t, r, side_outcome::repaired);
    }
    if (!t.refused_unless_equal.empty()) {
        t.error = t.refused_unless_equal;
        return fail(t, r, true);
    }
    t.progress->phase = phase_checking;
    if (t.options->in_place ? !finish_in_place(t, end) : !finish_beside(t, end, r))
        return t.renamed_failed ? r : fail(t, r, true);
    ended_as(t, r, side_outcome::repaired);
    t.progress->phase = phase_done;
    return r;
}

} // namespace

side_result run_target_side(connection& c, const std::string& given_path, const repair_options& options,
                            side_progress& progress, const std::function<std::string()>& connect)
{
    side_result r;
    target_state t;
    t.c = &c;
    t.options = &options;
    t.progress = &progress;
    t.name = side_path(given_path, options.from_home);
    t.writing = !options.dry_run;
    if (!start_target(t, r, c, connect) || !meet_source(t, r, connect))
        return r;
    frame f;
    source_end_frame end;
    for (taken got = taken::going; got != taken::ended;) {
        got = take_frame(t, f, end, r);
        if (got == taken::failed)
            return fail(t, r, true);
        if (got == taken::lost)
            return r;
    }
    if (!check_made_up(t, end))
        return fail(t, r, true);
    progress.source_compared = end.chunks;
    progress.differing = end.differing;
    r.chunks = end.chunks;
    r.differing = end.differing;
    r.differing_bytes = end.differing_bytes;
    r.runs = t.runs;
    return finish(t, end, r);
}
