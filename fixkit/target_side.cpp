// The target side: reads TARGET with the worker pool and sends its digests as they are made;
// writes each chunk that comes back, checked against its digest, into TARGET_fixed beside it
// or, in place, into TARGET itself; then reads back what it wrote from the disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "chunk_reader.h"
#include "chunk_batch.h"
#include "md5_lanes.h"
#include "output.h"
#include "side_common.h"
#include "sides.h"

namespace {

// In place, rewritten chunks are read back in groups of this many (2 GiB), so the memory the
// check needs stays fixed whatever the damage.
constexpr std::size_t CHECK_GROUP = 65536;
// Chunks that come are checked together, in the lanes of one digest kernel call.
constexpr int HELD_CHUNKS = MD5_LANES_MAX;
// Frames of digests (1024 chunks each) made while the connection is still being set up.
constexpr std::size_t EARLY_FRAMES = 256;
// Written data is sent on to the disk every this many bytes, so that the flush before the
// check finds little left to do.
constexpr std::int64_t WRITE_BEHIND = 32 << 20;

output_file fixed_copy; // large: one for the process

struct target_state {
    connection* c = nullptr;
    const repair_options* options = nullptr;
    side_progress* progress = nullptr;
    std::string name;       // TARGET as given
    std::string real;       // the file itself, symlinks followed
    std::string fixed_name; // beside it: the repair while it is made
    main_input input;
    file_identity start;
    // In place: TARGET as our last write left it. Any other change between our writes is
    // another program's, whose bytes a chunk read before would not show.
    file_identity last_own;
    bool writing = false; // neither a dry run nor refused
    info_frame source;
    std::int64_t source_chunks = 0;
    std::int64_t target_chunks = 0;
    // The summary of what TARGET will hold: the reading thread folds in TARGET's digests, the
    // main thread swaps each chunk that comes for the one it replaces; together at the end.
    std::array<unsigned char, DIGEST_SIZE> own_summary{}, change_summary{};
    std::int64_t next_index = 0;    // chunks come in increasing order
    std::int64_t accepted_upto = 0; // the end of the last chunk that came
    std::int64_t written_upto = 0;  // the end of the last chunk written, or of the copy made
    // Sends written data on to the disk in a thread of its own, since starting the disk can
    // wait for it: the flush before the check then finds little left, and the main thread
    // goes on receiving meanwhile.
    std::thread flusher;
    std::mutex flush_lock;
    std::condition_variable flush_wake;
    int flush_fd = -1;
    std::int64_t flush_upto = 0; // written, to be sent on
    bool flush_stop = false;
    std::array<frame, HELD_CHUNKS> held_frames; // chunks that came, not yet checked
    std::array<chunk_frame, HELD_CHUNKS> held;
    int held_count = 0;
    std::vector<std::pair<std::int64_t, std::array<unsigned char, DIGEST_SIZE>>> unchecked; // in place
    bool target_written = false;
    // The reading thread, which sends TARGET's digests.
    std::thread sender;
    std::atomic<bool> stop_sending{false}, abort_sending{false}, sender_done{false};
    bool digests_all_sent = false;
    std::string sender_error;
    // Until the other side's file is known, frames of digests wait here.
    std::mutex ready_lock;
    std::condition_variable ready_wake;
    bool ready = false;
    std::deque<digests_frame> early;
    // Beside: while the connection is made, TARGET is copied as far as it has been read, as
    // if no chunk differed; a differing chunk that lies in that part is written over later.
    std::thread copier;
    std::atomic<bool> stop_copying{false};
    std::string copier_error;
    std::string error;

    // Every way out ends the threads first; these are the last resort, for a way that forgot.
    ~target_state()
    {
        stop_copying = true;
        stop_sending = abort_sending = true;
        {
            std::lock_guard locked(ready_lock);
            ready_wake.notify_all();
        }
        {
            std::lock_guard locked(flush_lock);
            flush_stop = true;
        }
        flush_wake.notify_all();
        for (std::thread* thread : {&copier, &sender, &flusher})
            if (thread->joinable())
                thread->join();
    }
};

bool open_target(target_state& t)
{
    const bool in_place = t.options->in_place;
    struct stat status;
    if (lstat(t.name.c_str(), &status) != 0) {
        t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    // A symlink: the file it points to is repaired, and the link stays.
    t.real = t.name;
    if (S_ISLNK(status.st_mode)) {
        char resolved[PATH_MAX];
        if (!realpath(t.name.c_str(), resolved) || stat(resolved, &status) != 0) {
            t.error = system_error("cannot open", t.name, errno);
            return false;
        }
        t.real = resolved;
    }
    const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISFIFO(status.st_mode) ? "a FIFO"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : nullptr;
    if (kind) {
        t.error = quoted(t.name) + " is " + kind + ": only a regular file or a block device can be repaired";
        return false;
    }
    if (S_ISBLK(status.st_mode) && !in_place && t.writing) {
        t.error = quoted(t.name) + " is a block device: it is repaired only in place (--in-place)";
        return false;
    }
    if (S_ISREG(status.st_mode) && status.st_nlink > 1 && !in_place && t.writing) {
        t.error = quoted(t.name) + " has " + std::to_string(status.st_nlink) +
                  " hard links, which a repaired copy put in its place would leave damaged: --in-place "
                  "repairs the file itself";
        return false;
    }
    if (t.writing && access(t.real.c_str(), W_OK) != 0) {
        t.error = system_error("cannot write to", t.name, errno);
        return false;
    }
    if (!open_main_input(t.input, t.real, true, in_place && t.writing)) {
        t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    measure_main_input(t.input);
    t.input.unreadable_is_broken = true; // as sumscan: a chunk the disk cannot give back comes from SOURCE
    if (t.input.file_size < 0 || t.input.file_size > MAX_FILE_SIZE || !take_identity(t.input.fd, t.start)) {
        t.error = system_error("cannot read", t.name, errno ? errno : EIO);
        return false;
    }
    t.last_own = t.start;
    if (t.writing && !in_place) {
        t.fixed_name = t.real + "_fixed";
        if (name_exists(t.fixed_name)) {
            t.error = quoted(t.fixed_name) + " already exists";
            return false;
        }
        if (!output_create(fixed_copy, t.fixed_name, 0600)) {
            t.error = system_error("cannot create", t.fixed_name, errno);
            return false;
        }
    }
    return true;
}

// Waits until the other side's file is known (or the repair ends). False when it ended.
bool wait_ready(target_state& t)
{
    std::unique_lock held(t.ready_lock);
    t.ready_wake.wait(held, [&] { return t.ready || t.stop_sending; });
    return t.ready && !t.stop_sending;
}

// Sends a frame of digests, folding them into the summary first.
bool send_frame_of_digests(target_state& t, const digests_frame& frame, std::vector<unsigned char>& out)
{
    for (std::size_t i = 0; i < frame.digests.size(); ++i)
        if (frame.first_index + static_cast<std::int64_t>(i) < t.source_chunks)
            fold_summary(t.own_summary, frame.first_index + static_cast<std::int64_t>(i), frame.digests[i].data());
    out.clear();
    encode_digests(out, frame);
    return send_bytes(*t.c, out, &t.abort_sending);
}

// Sends the frames that waited for the connection; only this thread touches them once ready.
bool send_early(target_state& t, std::vector<unsigned char>& out)
{
    for (; !t.early.empty(); t.early.pop_front())
        if (!send_frame_of_digests(t, t.early.front(), out))
            return false;
    return true;
}

// Sends a frame of digests. Before the connection is up (the user's side starts reading while
// ssh connects), frames wait, a bounded number.
bool deliver(target_state& t, digests_frame& d, std::vector<unsigned char>& out)
{
    {
        std::unique_lock held(t.ready_lock);
        if (!t.ready) {
            t.early.push_back(std::move(d));
            t.ready_wake.wait(held, [&] { return t.ready || t.stop_sending || t.early.size() < EARLY_FRAMES; });
            if (t.stop_sending)
                return false;
            if (!t.ready)
                return true;
            d = std::move(t.early.back()); // the frame to send last
            t.early.pop_back();
        }
    }
    return send_early(t, out) && send_frame_of_digests(t, d, out);
}

// The reading thread: TARGET's digests, in order, as the workers make them.
void send_digests(target_state& t)
{
    digests_frame d;
    std::vector<unsigned char> out;
    std::int64_t read_attempts = 0, index = 0;
    std::int32_t at_end = 0;
    while (!at_end && !t.stop_sending) {
        std::int32_t bytes = 0;
        std::array<unsigned char, DIGEST_SIZE> digest{};
        chunk_state state = next_chunk(t.input, bytes, digest.data(), read_attempts, at_end);
        if (state == chunk_state::failed) {
            t.sender_error = read_failure_text(t.input, t.name);
            break;
        }
        d.states.push_back(static_cast<std::uint8_t>(state == chunk_state::read ? digest_state::read
                                                                                : digest_state::broken));
        d.digests.push_back(digest);
        ++index;
        t.progress->target_compared = index;
        if (d.digests.size() == DIGESTS_PER_FRAME || at_end) {
            if (!deliver(t, d, out))
                break;
            d = digests_frame{};
            d.first_index = index;
        }
    }
    const bool all_read = at_end && t.sender_error.empty();
    if ((all_read || !t.sender_error.empty()) && wait_ready(t) && (!all_read || send_early(t, out))) {
        out.clear();
        if (all_read)
            encode_digests_end(out, {index});
        else
            encode_error(out, {t.sender_error}); // answered with an error, which ends the wait for frames
        t.digests_all_sent = send_bytes(*t.c, out, &t.abort_sending) && all_read;
    }
    t.sender_done = true;
}

// Stops the reading thread after the frame it is sending. The other side may be waiting to
// send to us meanwhile, so what comes is read and dropped; a signal, or a side that takes
// nothing for a few seconds, cuts the frame short.
void stop_sender(target_state& t)
{
    if (!t.sender.joinable())
        return;
    {
        std::lock_guard held(t.ready_lock);
        t.stop_sending = true;
    }
    t.ready_wake.notify_all();
    for (int waited_ms = 0; !t.sender_done; waited_ms += 100) {
        if (interrupted_by != 0 || waited_ms > 5000)
            t.abort_sending = true;
        pollfd p{t.c->in_fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            unsigned char drop[65536];
            if (read(t.c->in_fd, drop, sizeof drop) == 0)
                t.abort_sending = true; // gone: nothing more can be sent
        }
    }
    t.sender.join();
    end_reading(t.input);
}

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

// Reads back the rewritten chunks from the disk: each must give the digest SOURCE sent.
bool check_rewritten(target_state& t)
{
    if (t.unchecked.empty())
        return true;
    if (fdatasync(t.input.fd) != 0) {
        t.error = system_error("cannot write to", t.name, errno);
        return false;
    }
    static std::array<unsigned char, static_cast<std::size_t>(MD5_LANES_MAX) * CHUNK_SIZE> group;
    for (std::size_t first = 0; first < t.unchecked.size(); first += MD5_LANES_MAX) {
        const int count = static_cast<int>(std::min<std::size_t>(MD5_LANES_MAX, t.unchecked.size() - first));
        const unsigned char* data[MD5_LANES_MAX] = {};
        std::int32_t lengths[MD5_LANES_MAX] = {};
        const std::array<unsigned char, DIGEST_SIZE>* digests[MD5_LANES_MAX] = {};
        bool read = true;
        for (int i = 0; i < count && read; ++i) {
            const auto& [index, digest] = t.unchecked[first + static_cast<std::size_t>(i)];
            const std::int64_t offset = index * CHUNK_SIZE;
            lengths[i] = static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, t.source.size - offset));
            unsigned char* slot = group.data() + static_cast<std::size_t>(i) * CHUNK_SIZE;
            data[i] = slot;
            digests[i] = &digest;
            read = pread(t.input.fd, slot, static_cast<std::size_t>(lengths[i]), offset) ==
                   static_cast<ssize_t>(lengths[i]);
        }
        const int bad = read ? first_mismatch(data, lengths, digests, count) : 0;
        if (bad >= 0) {
            t.error = quoted(t.name) + " does not read back what was written to it (chunk " +
                      std::to_string(t.unchecked[first + static_cast<std::size_t>(bad)].first) + ")";
            return false;
        }
    }
    t.unchecked.clear();
    return true;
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
        if (!t.flusher.joinable()) {
            t.flush_fd = fd;
            t.flusher = thread_without_signals(flush_behind, std::ref(t));
        }
        t.flush_upto = t.written_upto;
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
    if (t.written_upto < end && end > t.input.file_size) { // every chunk past TARGET's end comes from SOURCE
        error = protocol_error_text(*t.c) + ": chunks past TARGET's end left out";
        return false;
    }
    while (t.written_upto < end) {
        const std::int64_t slice = std::min(end - t.written_upto, WRITE_BEHIND);
        std::int64_t copied = 0;
        copy_failure failure = output_copy(fixed_copy, t.input.fd, t.written_upto, slice, copied);
        if (failure == copy_failure::read) {
            error = read_failure_text(t.input, t.name, errno ? errno : EIO);
            return false;
        }
        if (failure == copy_failure::write) {
            error = system_error("cannot write to", t.fixed_name, errno);
            return false;
        }
        t.written_upto += slice;
        write_behind(t, fixed_copy.fd);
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
    if (t.options->in_place) {
        if (!unchanged_since_own(t))
            return false;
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
        write_behind(t, t.input.fd);
        t.unchecked.emplace_back(chunk.index, chunk.digest);
        return t.unchecked.size() < CHECK_GROUP || check_rewritten(t);
    }
    // Beside: a chunk the early copy passed is written over; else the run of TARGET before it,
    // copied inside the kernel, then the chunk.
    if (offset < t.written_upto) {
        if (!output_write_at(fixed_copy, chunk.data, chunk.length, offset)) {
            t.error = system_error("cannot write to", t.fixed_name, errno);
            return false;
        }
        return true;
    }
    if (!copy_run(t, offset, t.error))
        return false;
    if (!output_write(fixed_copy, chunk.data, chunk.length)) {
        t.error = system_error("cannot write to", t.fixed_name, errno);
        return false;
    }
    t.written_upto = offset + chunk.length;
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
        t.error = "chunk " + std::to_string(t.held[static_cast<std::size_t>(bad)].index) + " from " +
                  (t.c->peer.empty() ? std::string("SOURCE") : t.c->peer) + " does not match its digest";
        return false;
    }
    for (int i = 0; i < t.held_count; ++i) {
        const chunk_frame& chunk = t.held[static_cast<std::size_t>(i)];
        if (!write_chunk(t, chunk))
            return false;
        if (chunk.index < t.target_chunks)
            fold_summary(t.change_summary, chunk.index, chunk.target_digest.data());
        fold_summary(t.change_summary, chunk.index, chunk.digest.data());
    }
    t.held_count = 0;
    return true;
}

// The copy, read back from the disk, must hold SOURCE's size and, chunk for chunk, its digests.
bool check_copy(target_state& t, const source_end_frame& end)
{
    stop_flusher(t);
    if (!output_flush(fixed_copy)) {
        t.error = system_error("cannot write to", t.fixed_name, errno);
        return false;
    }
    main_input copy;
    copy.fd = fixed_copy.fd;
    copy.mode = S_IFREG | 0600;
    measure_main_input(copy);
    std::array<unsigned char, DIGEST_SIZE> summary{};
    std::int64_t read_attempts = 0, chunks = 0;
    std::int32_t at_end = 0;
    bool read = true;
    while (!at_end && read) {
        std::int32_t bytes = 0;
        std::array<unsigned char, DIGEST_SIZE> digest{};
        read = next_chunk(copy, bytes, digest.data(), read_attempts, at_end) == chunk_state::read;
        fold_summary(summary, chunks, digest.data());
        ++chunks;
        t.progress->target_compared = chunks;
    }
    end_reading(copy);
    if (!read || copy.file_size != end.size || chunks != end.chunks || summary != end.summary) {
        t.error = quoted(t.fixed_name) + " does not read back equal to SOURCE";
        return false;
    }
    return true;
}

// The copy takes TARGET's owner, group, extended attributes (ACLs among them) and mode;
// set-user and set-group-ID bits only where the owner and group could be kept.
void keep_metadata(target_state& t)
{
    struct stat status;
    if (fstat(t.input.fd, &status) != 0)
        return;
    mode_t mode = status.st_mode & 07777;
    if (fchown(fixed_copy.fd, status.st_uid, status.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID);
        if (fchown(fixed_copy.fd, static_cast<uid_t>(-1), status.st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_ISGID);
    }
    std::vector<char> names(65536), value(65536);
    ssize_t listed = flistxattr(t.input.fd, names.data(), names.size());
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        const char* attribute = names.data() + at;
        ssize_t size = fgetxattr(t.input.fd, attribute, value.data(), value.size());
        if (size >= 0)
            fsetxattr(fixed_copy.fd, attribute, value.data(), static_cast<std::size_t>(size), 0);
    }
    fchmod(fixed_copy.fd, mode);
}

// TARGET is still the file that was read, under its name, and beside, unchanged. In place
// its size and times are ours to change.
bool target_unchanged(target_state& t)
{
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

bool send_result(target_state& t, result_status status, const std::string& text = "")
{
    std::vector<unsigned char> out;
    encode_result(out, {status, text});
    return send_bytes(*t.c, out);
}

side_result fail(target_state& t, side_result& r, bool tell_peer)
{
    stop_copier(t);
    stop_sender(t);
    stop_flusher(t);
    output_abandon(fixed_copy);
    r.error = t.error;
    r.target_written = t.target_written;
    if (tell_peer)
        send_result(t, failed_status(t), t.error);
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

    if (!open_target(t)) {
        r.error = t.error;
        output_abandon(fixed_copy);
        if (!connect)
            send_error(c, t.error);
        return r;
    }
    progress.target_size = t.input.file_size;
    t.target_chunks = t.input.file_size / CHUNK_SIZE + 1;
    // TARGET is read from now on, while the connection is still being made.
    t.sender = thread_without_signals(send_digests, std::ref(t));
    if (t.writing && !options.in_place && connect)
        t.copier = thread_without_signals(copy_early, std::ref(t));
    if (connect && !(t.error = connect()).empty())
        return fail(t, r, false);
    frame f;
    if (!exchange_info(c, t.input.file_size, t.start, t.source, t.error))
        return fail(t, r, false);
    progress.source_size = t.source.size;
    r.size = t.source.size;
    t.source_chunks = t.source.size / CHUNK_SIZE + 1;
    if (same_file(t.source, t.start, options.peer_path)) {
        stop_copier(t);
        stop_sender(t);
        output_abandon(fixed_copy);
        r.outcome = side_outcome::nothing_to_do;
        return r;
    }
    if (S_ISBLK(t.input.mode) && t.writing && t.source.size != t.input.file_size) {
        t.error = quoted(t.name) + ", a block device of " + std::to_string(t.input.file_size) +
                  " bytes, cannot take SOURCE's " + std::to_string(t.source.size);
        return fail(t, r, true);
    }
    {
        std::lock_guard held(t.ready_lock);
        t.ready = true;
    }
    t.ready_wake.notify_all();
    stop_copier(t);
    if (!t.copier_error.empty()) {
        t.error = t.copier_error;
        return fail(t, r, true);
    }
    progress.phase = phase_comparing;
    source_end_frame end;
    for (bool ended = false; !ended;) {
        // Chunks wait to be checked together only while more are at hand.
        if (t.held_count > 0 && !decoder_ready(c.decoder) && !write_held(t))
            return fail(t, r, true);
        if (!next_frame(c, f, t.error)) {
            // A reading thread that failed has told the other side, which stopped.
            const bool peer_there = t.error != lost_text(c);
            if (t.sender_done && !t.sender_error.empty())
                t.error = t.sender_error;
            return fail(t, r, peer_there);
        }
        chunk_frame chunk;
        progress_frame compared;
        if (decode_chunk(f, chunk)) {
            const std::int64_t offset = chunk.index * CHUNK_SIZE;
            const auto expected = static_cast<std::uint32_t>(std::clamp<std::int64_t>(t.source.size - offset, 0, CHUNK_SIZE));
            // In order, within SOURCE, of the length its place has; past TARGET's end, none left out.
            if (chunk.index < t.next_index || chunk.index >= t.source_chunks || chunk.length != expected ||
                options.dry_run || (offset > t.accepted_upto && offset > t.input.file_size)) {
                t.error = protocol_error_text(c);
                return fail(t, r, true);
            }
            // Held with its frame, whose buffer the next frame gets in exchange.
            std::swap(f, t.held_frames[static_cast<std::size_t>(t.held_count)]);
            t.held[static_cast<std::size_t>(t.held_count++)] = chunk;
            if (t.held_count == HELD_CHUNKS && !write_held(t))
                return fail(t, r, true);
            t.next_index = chunk.index + 1;
            t.accepted_upto = offset + chunk.length;
            ++r.differing;
            progress.differing = r.differing;
        } else if (decode_progress(f, compared)) {
            progress.source_compared = compared.compared;
        } else if (decode_source_end(f, end) && end.size == t.source.size) {
            if (!write_held(t))
                return fail(t, r, true);
            ended = true;
        } else {
            t.error = protocol_error_text(c);
            return fail(t, r, true);
        }
    }
    // The source side ends only after all of TARGET's digests.
    stop_sender(t);
    if (!t.sender_error.empty() || !t.digests_all_sent) {
        t.error = !t.sender_error.empty() ? t.sender_error : protocol_error_text(c) + ": it ended before TARGET's digests";
        return fail(t, r, true);
    }
    // What TARGET holds once the chunks that came are in must add up to SOURCE: a chunk left
    // out or not SOURCE's shows here, whatever was written.
    std::array<unsigned char, DIGEST_SIZE> made = t.own_summary;
    for (std::size_t i = 0; i < made.size(); ++i)
        made[i] ^= t.change_summary[i];
    if (!options.dry_run && (made != end.summary || end.chunks != t.source_chunks)) {
        t.error = protocol_error_text(c) + ": the chunks sent do not make up SOURCE";
        return fail(t, r, true);
    }
    progress.source_compared = end.chunks;
    r.chunks = end.chunks;
    r.differing = end.differing;
    r.differing_bytes = end.differing_bytes;
    if (options.dry_run) {
        if (!target_unchanged(t))
            return fail(t, r, true);
        close(t.input.fd);
        send_result(t, result_status::compared);
        r.outcome = side_outcome::compared;
        return r;
    }

    progress.phase = phase_checking;
    if (options.in_place) {
        if (!target_unchanged(t) || !unchanged_since_own(t))
            return fail(t, r, true);
        if (S_ISREG(t.input.mode) && t.input.file_size != t.source.size && ftruncate(t.input.fd, t.source.size) != 0) {
            t.error = system_error("cannot write to", t.name, errno);
            return fail(t, r, true);
        }
        take_identity(t.input.fd, t.last_own);
        t.target_written = t.target_written || t.input.file_size != t.source.size;
        stop_flusher(t);
        if (!check_rewritten(t))
            return fail(t, r, true);
        if (lseek(t.input.fd, 0, SEEK_END) != t.source.size) {
            t.error = quoted(t.name) + " does not read back SOURCE's size";
            return fail(t, r, true);
        }
        close(t.input.fd);
    } else {
        // The early copy may have gone past SOURCE's end.
        if (!copy_run(t, t.source.size, t.error) ||
            (t.written_upto > t.source.size && !output_truncate(fixed_copy, t.source.size))) {
            if (t.error.empty())
                t.error = system_error("cannot write to", t.fixed_name, errno);
            return fail(t, r, true);
        }
        if (!check_copy(t, end))
            return fail(t, r, true);
        keep_metadata(t);
        if (!target_unchanged(t))
            return fail(t, r, true);
        progress.phase = phase_replacing;
        switch (output_commit(fixed_copy)) {
        case commit_result::done:
            break;
        case commit_result::exists:
            t.error = quoted(t.fixed_name) + " already exists";
            return fail(t, r, true);
        case commit_result::failed:
            t.error = system_error("cannot write to", t.fixed_name, errno);
            return fail(t, r, true);
        }
        if (!options.keep && rename(t.fixed_name.c_str(), t.real.c_str()) != 0) {
            t.error = system_error("cannot rename the verified repair over", t.name, errno) + "; it stays as " +
                      quoted(t.fixed_name);
            close(t.input.fd);
            send_result(t, result_status::failed, t.error);
            r.error = t.error;
            return r;
        }
        close(t.input.fd);
    }
    send_result(t, result_status::repaired);
    r.outcome = side_outcome::repaired;
    progress.phase = phase_done;
    return r;
}
