#include "file/target.h"

// Reads fd back whole with the reading workers, as TARGET was read: its size, its chunks and
// their summary must be SOURCE's.
bool reads_back_as_source(target_state& t, int fd, mode_t mode, const source_end_frame& end)
{
    main_input back;
    back.fd = fd;
    back.mode = mode;
    measure_main_input(back);
    std::array<unsigned char, DIGEST_SIZE> summary{};
    std::int64_t read_attempts = 0, chunks = 0;
    std::int32_t at_end = 0;
    bool read = back.file_size == end.size;
    while (!at_end && read) {
        std::int32_t bytes = 0;
        std::array<unsigned char, DIGEST_SIZE> digest{};
        read = next_chunk(back, bytes, digest.data(), read_attempts, at_end) == chunk_state::read;
        fold_summary(summary, chunks, digest.data());
        ++chunks;
        t.progress->target_compared = chunks;
    }
    end_reading(back);
    return read && chunks == end.chunks && summary == end.summary;
}

// In place: the whole of TARGET up to SOURCE's size, read back from the disk, must fold to
// SOURCE's summary. A chunk left out, spoilt on its way to the disk or changed by another
// program since shows here, whatever was written; only a change after this read does not.
bool check_whole(target_state& t, const source_end_frame& end)
{
    if (fdatasync(t.input.fd) != 0) {
        t.error = system_error("cannot write to", t.name, errno);
        return false;
    }
    // A file cut to SOURCE's size is read as TARGET was, by the workers; a device larger than
    // SOURCE chunk by chunk up to SOURCE's end.
    if (S_ISREG(t.input.mode)) {
        if (reads_back_as_source(t, t.input.fd, t.input.mode, end))
            return true;
        t.error = quoted(t.name) + " does not read back equal to SOURCE";
        return false;
    }
    posix_fadvise(t.input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    static std::array<unsigned char, static_cast<std::size_t>(MD5_LANES_MAX) * CHUNK_SIZE> group;
    std::array<unsigned char, DIGEST_SIZE> summary{};
    const std::int64_t chunks = t.source.size / CHUNK_SIZE + 1;
    for (std::int64_t first = 0; first < chunks; first += MD5_LANES_MAX) {
        if (interrupted_by != 0) {
            t.error = interrupted_text();
            return false;
        }
        const int count = static_cast<int>(std::min<std::int64_t>(MD5_LANES_MAX, chunks - first));
        const unsigned char* data[MD5_LANES_MAX] = {};
        std::int32_t lengths[MD5_LANES_MAX] = {};
        for (int i = 0; i < count; ++i) {
            const std::int64_t offset = (first + i) * CHUNK_SIZE;
            lengths[i] = static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, t.source.size - offset));
            unsigned char* slot = group.data() + static_cast<std::size_t>(i) * CHUNK_SIZE;
            data[i] = slot;
            for (std::int32_t done = 0; done < lengths[i];) {
                const ssize_t n = pread(t.input.fd, slot + done, static_cast<std::size_t>(lengths[i] - done), offset + done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    t.error = n == 0 ? quoted(t.name) + " does not read back SOURCE's size"
                                     : system_error("cannot read", t.name, errno);
                    return false;
                }
                done += static_cast<std::int32_t>(n);
            }
        }
        unsigned char made[MD5_LANES_MAX][DIGEST_SIZE];
        digest_chunks(data, lengths, count, made);
        for (int i = 0; i < count; ++i)
            fold_summary(summary, first + i, made[i]);
        t.progress->target_compared = first + count;
    }
    if (summary != end.summary) {
        t.error = quoted(t.name) + " does not read back equal to SOURCE";
        return false;
    }
    return true;
}

// In place: TARGET is as our last write left it.
bool unchanged_since_own(target_state& t)
{
    if (same_identity(t.input.fd, t.last_own, false))
        return true;
    t.error = changed_text(t.name);
    return false;
}

// The copy, read back from the disk, must hold SOURCE's size and, chunk for chunk, its digests.
bool check_copy(target_state& t, const source_end_frame& end)
{
    stop_flusher(t);
    if (!output_flush((*t.fixed))) {
        t.error = system_error("cannot write to", t.fixed_name, errno) + space_hint(t, errno);
        return false;
    }
    if (!reads_back_as_source(t, (*t.fixed).fd, S_IFREG | 0600, end)) {
        t.error = quoted(t.fixed_name) + " does not read back equal to SOURCE" +
                  (t.unchecked > 0 ? ": chunks " + (t.c->peer.empty() ? std::string("SOURCE") : t.c->peer) +
                                         " gave as TARGET's bytes at other offsets may not be SOURCE's"
                                   : "");
        return false;
    }
    return true;
}

// The copy takes TARGET's owner, group, extended attributes (ACLs among them) and mode;
// set-user and set-group-ID bits only where the owner and group could be kept.
void keep_metadata(target_state& t)
{
    if (t.creating) { // as cp makes a file: SOURCE's permission bits less the umask
        const mode_t mask = umask(0);
        umask(mask);
        fchmod((*t.fixed).fd, static_cast<mode_t>(t.source.mode & 0777 & ~mask));
        return;
    }
    struct stat status;
    if (fstat(t.input.fd, &status) != 0)
        return;
    mode_t mode = status.st_mode & 07777;
    if (fchown((*t.fixed).fd, status.st_uid, status.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID);
        if (fchown((*t.fixed).fd, static_cast<uid_t>(-1), status.st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_ISGID);
    }
    std::vector<char> names(65536), value(65536);
    ssize_t listed = flistxattr(t.input.fd, names.data(), names.size());
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        const char* attribute = names.data() + at;
        ssize_t size = fgetxattr(t.input.fd, attribute, value.data(), value.size());
        if (size >= 0)
            fsetxattr((*t.fixed).fd, attribute, value.data(), static_cast<std::size_t>(size), 0);
    }
    fchmod((*t.fixed).fd, mode);
}

// With --times the repaired file takes SOURCE's modification time (its access time is now).
void take_times(target_state& t, int fd)
{
    if (!t.options->times)
        return;
    const timespec times[2] = {{0, UTIME_NOW},
                               {static_cast<time_t>(t.source.mtime_s), static_cast<long>(t.source.mtime_ns)}};
    if (futimens(fd, times) != 0)
        t.notes.push_back(system_error("cannot set SOURCE's modification time on", t.name, errno));
}

// TARGET is still the file that was read, under its name, and beside, unchanged. In place
// its size and times are ours to change.
bool target_unchanged(target_state& t)
{
    if (t.creating) // the name is taken only if it is still free
        return true;
    // Beside, the lease is a read lease: another program opened TARGET to write it.
    if (!t.options->in_place && lease_broken(t.input.fd)) {
        t.error = changed_text(t.name);
        return false;
    }
    struct stat now, open_now;
    bool same = stat(t.real.c_str(), &now) == 0 && fstat(t.input.fd, &open_now) == 0 &&
                now.st_dev == t.start.device && now.st_ino == t.start.inode && open_now.st_dev == t.start.device &&
                open_now.st_ino == t.start.inode && (t.options->in_place || same_identity(t.input.fd, t.start, false));
    if (!same)
        t.error = changed_text(t.name);
    return same;
}

result_status failed_status(const target_state& t)
{
    return t.target_written ? result_status::failed_partly : result_status::failed;
}

bool send_result(target_state& t, result_status status, const std::string& text)
{
    std::vector<unsigned char> out;
    encode_result(out, {status, text});
    return send_bytes(*t.c, out);
}

side_result fail(target_state& t, side_result& r, bool tell_peer)
{
    stop_copier(t);
    t.sums_abort = true;
    stop_summer(t);
    stop_sender(t);
    stop_flusher(t);
    output_abandon((*t.fixed));
    close_target(t);
    r.error = t.error;
    r.target_written = t.target_written;
    if (tell_peer)
        send_result(t, failed_status(t), t.error);
    return r;
}

// What the user is told beside the verdict, one line each: how TARGET's size changes, then notes.
std::string notes_text(const target_state& t)
{
    std::string text = t.clause;
    for (const std::string& note : t.notes)
        text += "\n" + note;
    if (t.found.chunks > 0) {
        const bool dry = t.options->dry_run;
        text += "\ndata moved within the file: " + std::to_string(t.found.chunks) +
                (t.found.chunks == 1 ? " chunk" : " chunks") + " of SOURCE " + (dry ? "would be" : "were") +
                " made from TARGET's bytes at other offsets: " + size_text(t.found.copied_bytes) + " copied there, " +
                size_text(t.found.carried_bytes) + " carried";
    }
    return text;
}

// At SOURCE's end: a cut where SOURCE is what TARGET begins with is refused. TARGET's chunk
// where SOURCE ends holds more than SOURCE there, so it differs; every other chunk equal is
// exactly what a cut-off copy given first looks like. Nothing was written in place meanwhile:
// the one chunk that came waits.
bool check_cut(target_state& t, const source_end_frame& end)
{
    const std::int64_t from = t.input.file_size, to = t.source.size;
    if (!t.cut_guard || end.differing != (to % CHUNK_SIZE != 0 ? 1 : 0))
        return true;
    return refuse(t, quoted(t.name) +
                         (to % CHUNK_SIZE == 0 ? " begins with all of SOURCE" : " begins with all of SOURCE's chunks but the last") +
                         ": the repair would only cut it, from " +
                         size_text(from) + " to " + size_text(to) +
                         ". TARGET gets SOURCE's content: is SOURCE the intact copy? Give the intact copy first, or "
                         "--allow-shrink to cut TARGET all the same");
}

// A dry run: what a progress frame tells of the chunks compared since the last one. The
// source side sends one wherever chunks begin or stop differing, so that each stretch between
// two is all of one kind.
void note_stretch(target_state& t, std::int64_t compared, std::int64_t differing)
{
    compared = std::min(compared, (t.source.size + CHUNK_SIZE - 1) / CHUNK_SIZE); // the empty last chunk is none
    const std::int64_t chunks = compared - t.runs_compared, differ = differing - t.runs_differing;
    if (chunks <= 0)
        return;
    if (differ == chunks)
        t.runs.differ(t.runs_compared, chunks);
    else
        t.runs.some_differ(t.runs_compared, differ);
    t.runs_compared = compared;
    t.runs_differing = differing;
}
