// The target side: reads TARGET with the worker pool and sends its digests as they are made;
// writes each chunk that comes back, checked against its digest, into TARGET_fixed beside it
// or, in place, into TARGET itself; then reads back what it wrote from the disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "chunk_reader.h"
#include "chunk_batch.h"
#include "wire/packed.h"
#include "md5.h"
#include "md5_lanes.h"
#include "output.h"
#include "wire/refs.h"
#include "file/common.h"
#include "file/sides.h"
#include "base/text.h"

namespace {
// Chunks that come are checked together, in the lanes of one digest kernel call.
constexpr int HELD_CHUNKS = MD5_LANES_MAX;
// How long the chunks held wait for the next, at most.
constexpr int HOLD_MS = 2;
// Frames of digests (1024 chunks each) made while the connection is still being set up.
constexpr std::size_t EARLY_FRAMES = 256;
// Once it is, the digests made go at least this often: a peer over ssh takes only frames of
// work as progress, and a slow disk may take longer than --timeout for a whole frame.
constexpr std::int64_t DIGESTS_MS = 1000;
// Written data is sent on to the disk every this many bytes, so that the flush before the
// check finds little left to do.
constexpr std::int64_t WRITE_BEHIND = 32 << 20;
// In a lane, what the other side sends while the reading thread stops is kept up to this.
constexpr std::size_t LANE_KEPT_BYTES = 4 << 20;

struct target_state {
    connection* c = nullptr;
    const repair_options* options = nullptr;
    side_progress* progress = nullptr;
    std::string name;       // TARGET as given
    std::string real;       // the file itself, symlinks followed
    std::string fixed_name; // beside it: the repair while it is made
    main_input input;
    std::unique_ptr<output_file> fixed = std::make_unique_for_overwrite<output_file>(); // the copy beside; large
    bool creating = false; // TARGET is not there: it is made whole from SOURCE, under its own name
    bool sparse = false;   // in place: TARGET has holes, which a chunk written there must fill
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
    // The chunks that came as bytes, each digest at the first index it came for, as the source
    // side keeps them: a copy of one of them that does not match was read back from our own
    // disk other than it was written.
    target_index came{0};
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
    std::int64_t flush_told = 0; // flush_upto when the flusher was last woken
    bool flush_stop = false;
    std::array<frame, HELD_CHUNKS> held_frames; // chunks that came, not yet checked
    std::array<chunk_frame, HELD_CHUNKS> held;
    int held_count = 0;
    // Packed chunks, decompressed each into the slot of its place among the held ones, and
    // copies of TARGET's own chunks, read there.
    std::unique_ptr<chunk_decompressor> unpacker;
    std::vector<unsigned char> unpacked;
    // Where chunks may come packed: the last ones carried as bytes, which a packed one's
    // prefix names.
    bool keep_history = false;
    chunk_history history;
    bool target_written = false;
    // Refused once SOURCE is known not to be TARGET itself, where one file by two names is
    // nothing to do: TARGET's hard links.
    std::string refused_unless_same;
    // The early copy failed: a chunk to write beside fails with its reason, and a TARGET found
    // equal stays as it is.
    bool copy_broken = false;
    // A cut of TARGET where SOURCE may be all it holds up to there: told at SOURCE's end, and
    // meanwhile, in place, the last chunk of SOURCE waits there unwritten while it is the only
    // one that came.
    bool cut_guard = false, cut_pending = false;
    differing_runs runs;
    std::int64_t runs_compared = 0, runs_differing = 0; // a dry run: the last progress frame's counts
    std::string refused_unless_equal; // a file of a tree that may stay as it is, but not be replaced
    // What the user is told beside the verdict: how TARGET's size changes, and notes.
    std::string clause;
    std::vector<std::string> notes;
    // The reading thread, which sends TARGET's digests.
    std::thread sender;
    std::atomic<bool> stop_sending{false}, abort_sending{false}, sender_done{false};
    // Chunks of TARGET worth reading, once SOURCE's size tells; -1 until then.
    std::atomic<std::int64_t> read_limit{-1};
    // TARGET's digests sent, or being sent: the source side compares no more within TARGET.
    std::atomic<std::int64_t> digests_sent{0};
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
        release_lease(input.fd);
        if (input.fd >= 0)
            close(input.fd);
    }
};

// Where the copy beside TARGET ran out of room. A TARGET that is made needs as much room in
// place: there is nothing to write into.
std::string space_hint(const target_state& t, int error_number)
{
    return !t.creating && (error_number == ENOSPC || error_number == EDQUOT) ? ": use --in-place, which needs no free space"
                                                                             : "";
}

// A copy of TARGET's name exists where the repair makes its own.
std::string fixed_exists_text(const std::string& fixed_name)
{
    return quoted(fixed_name) + " already exists: the repair makes its copy under that name, so move it away or remove it, "
                                "and run again";
}

// A refusal of the real run. In a dry run it is a note instead, and the comparison goes on.
bool refuse(target_state& t, const std::string& text)
{
    if (t.writing) {
        t.error = text;
        return false;
    }
    t.notes.push_back("the repair itself would be refused: " + text);
    return true;
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Beside, TARGET is replaced by a rename in its directory, which must be allowed there.
bool can_replace(target_state& t, const struct stat& status)
{
    const std::string dir = directory_of(t.real);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return refuse(t, system_error("cannot write to the directory of", t.name, errno) +
                             (S_ISREG(status.st_mode) && access(t.real.c_str(), W_OK) == 0
                                  ? ": --in-place writes into TARGET itself"
                                  : ""));
    struct stat dir_status;
    const uid_t me = geteuid();
    if (me != 0 && stat(dir.c_str(), &dir_status) == 0 && (dir_status.st_mode & S_ISVTX) && status.st_uid != me &&
        dir_status.st_uid != me)
        return refuse(t, quoted(t.name) + " cannot be replaced: another user owns it in a sticky directory");
    int flags = 0;
    if (!t.options->keep && ioctl(t.input.fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
        return refuse(t, quoted(t.name) + " cannot be replaced: it is " +
                             ((flags & FS_IMMUTABLE_FL) ? "immutable" : "append-only") + " (chattr)");
    return true;
}

// TARGET is not there: it is made whole, from SOURCE's chunks alone, as an empty TARGET would
// be repaired. An empty file in memory stands for it while it is read.
bool open_missing(target_state& t)
{
    t.creating = true;
    t.real = t.name;
    const std::string dir = directory_of(t.name);
    if (access(dir.c_str(), W_OK | X_OK) != 0 && !refuse(t, system_error("cannot create", t.name, errno)))
        return false;
    const int empty = memfd_create("fixkit-absent-target", MFD_CLOEXEC);
    if (empty < 0 || !open_main_input(t.input, "/proc/self/fd/" + std::to_string(empty), true)) {
        t.error = system_error("cannot create", t.name, errno);
        if (empty >= 0)
            close(empty);
        return false;
    }
    close(empty);
    measure_main_input(t.input);
    take_identity(t.input.fd, t.start);
    t.last_own = t.start;
    if (!t.writing) {
        if (t.options->keep && name_exists(t.real + "_fixed"))
            refuse(t, fixed_exists_text(t.real + "_fixed"));
        return true;
    }
    t.fixed_name = t.options->keep ? t.real + "_fixed" : t.real;
    if (name_exists(t.fixed_name)) {
        t.error = fixed_exists_text(t.fixed_name);
        return false;
    }
    if (!output_create((*t.fixed), t.fixed_name, 0600)) {
        t.error = system_error("cannot create", t.fixed_name, errno);
        return false;
    }
    return true;
}

bool open_target(target_state& t)
{
    const bool in_place = t.options->in_place;
    struct stat status;
    if (lstat(t.name.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return open_missing(t);
        t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    // A symlink: the file it points to is repaired, and the link stays.
    t.real = t.name;
    if (S_ISLNK(status.st_mode) && t.options->no_follow) {
        t.error = quoted(t.name) + " is a symlink in TARGET, which a file of a tree is not repaired through";
        return false;
    }
    if (S_ISLNK(status.st_mode)) {
        char resolved[PATH_MAX];
        if (!realpath(t.name.c_str(), resolved) || stat(resolved, &status) != 0) {
            char text[PATH_MAX] = {};
            if (errno == ENOENT && readlink(t.name.c_str(), text, sizeof text - 1) > 0)
                t.error = quoted(t.name) + " is a symlink to " + quoted(text) +
                          ", which is not there: a link is followed, never replaced";
            else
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
        t.error = quoted(t.name) + " is " + kind + ": only a regular file or a block device can be repaired" +
                  (S_ISDIR(status.st_mode) ? " (-r repairs a whole tree)" : "");
        return false;
    }
    if (S_ISBLK(status.st_mode) && !in_place &&
        !refuse(t, quoted(t.name) + " is a block device: it is repaired only in place (--in-place)"))
        return false;
    // A file of a tree is never written through another name, in place or beside: its other
    // names may be SOURCE's own (a tree copied with cp -al) or other files of TARGET's.
    if (t.options->no_follow && !S_ISREG(status.st_mode)) {
        t.error = quoted(t.name) + " is not a regular file, which a file of a tree is repaired only into";
        return false;
    }
    const std::string linked =
        t.options->no_follow
            ? quoted(t.name) + " has " + std::to_string(status.st_nlink) +
                  " hard links, and its other names may be SOURCE's or TARGET's own: in a tree only a file with one "
                  "is changed"
            : quoted(t.name) + " has " + std::to_string(status.st_nlink) +
                  " hard links, which a repaired copy put in its place would leave damaged: --in-place repairs the "
                  "file itself";
    // A file of a tree is refused only where it is not equal: most hard-linked files of a tree
    // are. One alone is refused only where it is not the other side's file itself.
    if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
        if (t.options->no_follow && t.writing)
            t.refused_unless_equal = linked;
        else if (t.options->no_follow)
            refuse(t, linked); // a dry run's note
        else if (!in_place)
            t.refused_unless_same = linked;
    }
    // In place writes into TARGET; beside only reads it, and needs its directory.
    if (in_place && access(t.real.c_str(), W_OK) != 0 &&
        !refuse(t, system_error("cannot write to", t.name, errno) +
                       (S_ISREG(status.st_mode) ? ": without --in-place the repair is made beside it, which needs "
                                                  "only to read it"
                                                : "")))
        return false;
    // One that may only stay as it is is only read.
    if (!open_main_input(t.input, t.real, true, in_place && t.writing && t.refused_unless_equal.empty(),
                         t.options->no_follow)) {
        t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    // What was opened is what was looked at: a node put in its place meanwhile is not written.
    struct stat opened;
    if (t.options->no_follow && (fstat(t.input.fd, &opened) != 0 || opened.st_dev != status.st_dev ||
                                 opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode))) {
        t.error = changed_text(t.name);
        return false;
    }
    // Two repairs of one TARGET at once would each take the other's writes for a fault.
    if (t.writing && flock(t.input.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        t.error = quoted(t.name) + " is locked by another program, another repair of it perhaps";
        return false;
    }
    measure_main_input(t.input);
    t.input.unreadable_is_broken = true; // as sumscan: a chunk the disk cannot give back comes from SOURCE
    if (t.input.file_size < 0 || t.input.file_size > MAX_FILE_SIZE || !take_identity(t.input.fd, t.start)) {
        t.error = system_error("cannot read", t.name, errno ? errno : EIO);
        return false;
    }
    t.last_own = t.start;
    t.sparse = in_place && S_ISREG(status.st_mode) && status.st_blocks * 512 < status.st_size;
    if (!in_place && S_ISREG(status.st_mode) && !can_replace(t, status))
        return false;
    if (!t.writing && !in_place && S_ISREG(status.st_mode) && name_exists(t.real + "_fixed"))
        refuse(t, fixed_exists_text(t.real + "_fixed"));
    if (t.writing && !in_place) {
        t.fixed_name = t.real + "_fixed";
        if (name_exists(t.fixed_name)) {
            t.error = fixed_exists_text(t.fixed_name);
            return false;
        }
        if (!output_create((*t.fixed), t.fixed_name, 0600)) {
            t.error = system_error("cannot create", t.fixed_name, errno) + space_hint(t, errno);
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

// On a device larger than SOURCE, the chunk where SOURCE ends is compared over as many bytes
// as SOURCE has there: the device's bytes after them are not the repair's, and a whole chunk's
// digest would differ for ever. Frames go only once SOURCE's size is known.
void digest_to_source_end(target_state& t, digests_frame& frame)
{
    const std::int64_t last = t.source.size / CHUNK_SIZE;
    const std::int64_t i = last - frame.first_index;
    if (!S_ISBLK(t.input.mode) || t.source.size >= t.input.file_size || i < 0 ||
        i >= static_cast<std::int64_t>(frame.digests.size()))
        return;
    const auto length = static_cast<std::size_t>(t.source.size - last * CHUNK_SIZE);
    static std::array<unsigned char, CHUNK_SIZE> bytes;
    std::size_t got = 0;
    for (ssize_t n = 1; got < length && n > 0; got += n > 0 ? static_cast<std::size_t>(n) : 0)
        n = pread(t.input.fd, bytes.data() + got, length - got, last * CHUNK_SIZE + static_cast<std::int64_t>(got));
    const auto at = static_cast<std::size_t>(i);
    if (got < length) { // as a chunk the disk cannot give back: SOURCE's comes
        frame.states[at] = static_cast<std::uint8_t>(digest_state::broken);
        return;
    }
    md5_context context;
    md5_init(context);
    md5_update(context, bytes.data(), static_cast<std::int32_t>(length));
    md5_final(context, frame.digests[at].data());
}

// Sends a frame of digests, folding them into the summary first.
bool send_frame_of_digests(target_state& t, digests_frame& frame, std::vector<unsigned char>& out)
{
    digest_to_source_end(t, frame);
    for (std::size_t i = 0; i < frame.digests.size(); ++i)
        if (frame.first_index + static_cast<std::int64_t>(i) < t.source_chunks)
            fold_summary(t.own_summary, frame.first_index + static_cast<std::int64_t>(i), frame.digests[i].data());
    out.clear();
    encode_digests(out, frame);
    t.digests_sent = frame.first_index + static_cast<std::int64_t>(frame.digests.size());
    return send_bytes(*t.c, out, &t.abort_sending);
}

bool is_ready(target_state& t)
{
    std::lock_guard held(t.ready_lock);
    return t.ready;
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
    bool past_need = false; // TARGET's chunks past SOURCE's end are not read
    std::int64_t sent_ms = steady_ms();
    while (!at_end && !t.stop_sending) {
        if (const std::int64_t limit = t.read_limit; limit >= 0 && index >= limit) {
            past_need = d.digests.empty() || deliver(t, d, out);
            break;
        }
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
        if (d.digests.size() == DIGESTS_PER_FRAME || at_end ||
            (!t.c->tree && steady_ms() - sent_ms >= DIGESTS_MS && is_ready(t))) {
            if (!deliver(t, d, out))
                break;
            d = digests_frame{};
            d.first_index = index;
            sent_ms = steady_ms();
        }
    }
    const bool all_read = (at_end || past_need) && t.sender_error.empty();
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
    const std::int64_t since = steady_ms();
    while (!t.sender_done) {
        if (interrupted_by != 0 || steady_ms() - since > 5000) {
            t.abort_sending = true;
            t.c->broken = true; // a frame of ours may be cut short
        }
        // What comes meanwhile is taken in: in a lane, kept for the next file's turn up to a bound
        // and credited back, so that the other side can take what we send; else dropped.
        if (!drain_frames(*t.c, LANE_KEPT_BYTES))
            t.abort_sending = true; // gone: nothing more can be sent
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
    if (t.unpacked.empty())
        t.unpacked.resize(static_cast<std::size_t>(HELD_CHUNKS) * CHUNK_SIZE);
    return t.unpacked.data() + static_cast<std::size_t>(t.held_count) * CHUNK_SIZE;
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

bool write_held(target_state& t);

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
                                   : "") +
                  " does not match its digest";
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
    if (!output_flush((*t.fixed))) {
        t.error = system_error("cannot write to", t.fixed_name, errno) + space_hint(t, errno);
        return false;
    }
    if (!reads_back_as_source(t, (*t.fixed).fd, S_IFREG | 0600, end)) {
        t.error = quoted(t.fixed_name) + " does not read back equal to SOURCE";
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

bool send_result(target_state& t, result_status status, const std::string& text = "")
{
    std::vector<unsigned char> out;
    encode_result(out, {status, text});
    return send_bytes(*t.c, out);
}

// A tree goes on to other files: nothing of this one may stay open.
void close_target(target_state& t)
{
    release_lease(t.input.fd);
    if (t.input.fd >= 0)
        close(t.input.fd);
    t.input.fd = -1;
}

side_result fail(target_state& t, side_result& r, bool tell_peer)
{
    stop_copier(t);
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
    return text;
}

// How TARGET's size changes, for the verdict; "" where it does not.
std::string size_clause(const target_state& t)
{
    const std::int64_t from = t.input.file_size, to = t.source.size;
    const bool dry = t.options->dry_run;
    if (t.options->keep) // the repair is TARGET_fixed: TARGET itself stays as it is
        return t.creating ? "is still not there" : "";
    if (t.creating)
        return dry ? "is not there, and would be made whole" : "was not there, and was made whole";
    if (S_ISBLK(t.input.mode)) // one smaller than SOURCE is refused, and the refusal tells
        return from <= to ? "" : std::string("is a device of ") + size_text(from) + ": its last " + size_text(from - to) +
                                     (dry ? ", past SOURCE's size, would be left as they are"
                                          : ", past SOURCE's size, were left as they were");
    if (to < from)
        return std::string(dry ? "would be cut" : "was cut") + " by " + size_text(from - to) + ", from " +
               size_text(from) + " to " + size_text(to);
    if (to > from)
        return std::string(dry ? "would grow" : "grew") + " by " + size_text(to - from) + ", from " + size_text(from) +
               " to " + size_text(to);
    return "";
}

// The checks a repair makes once both sizes are known, before anything is written.
bool check_sizes(target_state& t)
{
    const std::int64_t from = t.input.file_size, to = t.source.size;
    if (S_ISBLK(t.input.mode) && to > from)
        return refuse(t, quoted(t.name) + ", a block device of " + size_text(from) + ", cannot take SOURCE's " +
                             size_text(to));
    // A cut-off copy given as SOURCE by mistake would cost the intact file: told at SOURCE's
    // end, once it is known whether SOURCE is what TARGET holds up to there (check_cut). A
    // file of a tree, which may well have grown since, is refused only a cut to less than half.
    if (S_ISREG(t.input.mode) && !t.options->allow_shrink && t.options->no_follow && to < from - from / 2 &&
        !refuse(t, "the repair would cut " + quoted(t.name) + " from " + size_text(from) + " to " + size_text(to) +
                       ", more than half of it. TARGET gets SOURCE's content: is SOURCE the intact copy? "
                       "Give the intact copy first, or --allow-shrink to cut TARGET all the same"))
        return false;
    t.cut_guard = t.cut_pending = S_ISREG(t.input.mode) && !t.options->allow_shrink && !t.options->no_follow &&
                                  t.options->swappable && to < from && !t.creating;
    if (!t.writing && !t.options->in_place && !t.creating && S_ISREG(t.input.mode)) {
        struct statvfs room;
        if (statvfs(directory_of(t.real).c_str(), &room) == 0 &&
            static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize) < to)
            t.notes.push_back("the copy beside " + quoted(t.name) + " needs up to " + size_text(to) + ", and only " +
                              size_text(static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize)) +
                              " is free there: --in-place needs no free space");
    }
    // A file that may not be changed and is not SOURCE's size is refused before its room is.
    if (!t.refused_unless_equal.empty() && to != from) {
        t.error = t.refused_unless_equal;
        return false;
    }
    if (!t.writing && t.options->in_place && S_ISREG(t.input.mode) && to > from) {
        struct statvfs room;
        const std::int64_t free = statvfs(directory_of(t.real).c_str(), &room) == 0
                                      ? static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize)
                                      : to;
        if (free < to - from)
            refuse(t, quoted(t.name) + " needs " + size_text(to - from) + " more to grow to SOURCE's size, and only " +
                          size_text(free) + " is free there");
    }
    // In place, the room a growing TARGET needs is taken before any write, so that a full
    // disk stops the repair before a chunk is half written past the old end.
    if (t.writing && t.options->in_place && S_ISREG(t.input.mode) && to > from &&
        fallocate(t.input.fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        t.error = system_error("cannot write to", t.name, errno) + ": it needs " + size_text(to - from) +
                  " more to grow to SOURCE's size";
        // What was taken of the room goes back, and TARGET keeps its times.
        const int saved = errno;
        if (ftruncate(t.input.fd, from) == 0) {
            const timespec times[2] = {{0, UTIME_OMIT}, t.start.mtime};
            futimens(t.input.fd, times);
        }
        errno = saved;
        return false;
    }
    take_identity(t.input.fd, t.last_own);
    return true;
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

    const bool opened = open_target(t);
    r.target_absent = t.creating;
    if (!opened) {
        r.error = t.error;
        output_abandon((*t.fixed));
        close_target(t);
        if (!connect)
            send_error(c, t.error);
        return r;
    }
    // A TARGET that is not there is made as a copy is, in place too: there is no file to write into.
    repair_options making = options;
    making.in_place = false;
    if (t.creating)
        t.options = &making;
    progress.target_size = t.input.file_size;
    t.target_chunks = t.input.file_size / CHUNK_SIZE + 1;
    // TARGET is read from now on, while the connection is still being made.
    t.sender = thread_without_signals(send_digests, std::ref(t));
    if (t.writing && !t.options->in_place && connect && t.refused_unless_same.empty())
        t.copier = thread_without_signals(copy_early, std::ref(t));
    if (connect && !(t.error = connect()).empty())
        return fail(t, r, false);
    frame f;
    if (!exchange_info(c, info_of(t.input.file_size, t.start, t.input.mode, t.name), t.source, t.error))
        return fail(t, r, false);
    progress.source_size = t.source.size;
    r.size = t.source.size;
    t.source_chunks = t.source.size / CHUNK_SIZE + 1;
    t.came = target_index(t.source_chunks);
    t.read_limit = t.source_chunks;
    t.runs.start(t.source.size, t.input.file_size);
    if (!t.creating && options.decides_same && same_file(t.source, t.start, options.peer_path)) {
        stop_copier(t);
        stop_sender(t);
        output_abandon((*t.fixed));
        close_target(t);
        r.outcome = side_outcome::nothing_to_do;
        return r;
    }
    if ((!t.refused_unless_same.empty() && !refuse(t, t.refused_unless_same)) || !check_sizes(t))
        return fail(t, r, true);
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
    progress.phase = phase_comparing;
    source_end_frame end;
    for (bool ended = false; !ended;) {
        // Chunks wait to be checked together while more are at hand or come at once: over
        // ssh they come a few at a time, and checked one by one they would keep this thread
        // from taking the link's full rate.
        if (t.held_count > 0 && !t.cut_pending && !frame_soon(c, HOLD_MS) && !write_held(t))
            return fail(t, r, true);
        if (!next_frame(c, f, t.error)) {
            // A reading thread that failed has told the other side, which stopped.
            const bool peer_there = t.error != lost_text(c);
            if (t.sender_done && !t.sender_error.empty())
                t.error = t.sender_error;
            return fail(t, r, peer_there);
        }
        // Beside, another program that opens TARGET to write it fails the repair at once, and
        // does not wait for our lease meanwhile; in place it is noted at the end.
        if (!options.in_place && !t.creating && lease_broken(t.input.fd)) {
            t.error = changed_text(t.name);
            return fail(t, r, true);
        }
        chunk_frame chunk;
        progress_frame compared;
        const bool packed = f.type == static_cast<std::uint8_t>(frame_type::packed_chunk);
        const bool copied = f.type == static_cast<std::uint8_t>(frame_type::copy_chunk);
        const bool again = f.type == static_cast<std::uint8_t>(frame_type::copy_earlier);
        if (packed  ? decode_packed_chunk(f, chunk)
            : copied ? decode_copy_chunk(f, chunk)
            : again  ? decode_copy_earlier(f, chunk)
                     : decode_chunk(f, chunk)) {
            const std::int64_t offset = chunk.index * CHUNK_SIZE;
            const auto expected = static_cast<std::uint32_t>(std::clamp<std::int64_t>(t.source.size - offset, 0, CHUNK_SIZE));
            // In order, within SOURCE, of the length its place has; past TARGET's end, none left out.
            if (chunk.index < t.next_index || chunk.index >= t.source_chunks || chunk.length != expected ||
                options.dry_run || (offset > t.accepted_upto && offset > t.input.file_size) ||
                (packed && !compression_built())) { // packed ones only where our hello offered them
                t.error = protocol_error_text(c);
                return fail(t, r, true);
            }
            if ((packed && !unpack(t, chunk)) || (copied && !copy_from_target(t, chunk)) ||
                (again && !copy_from_earlier(t, chunk)))
                return fail(t, r, true);
            if (t.keep_history && !copied && !again)
                t.history.add(chunk.data, chunk.length);
            if (!copied && !again && chunk.length > 0)
                t.came.add(chunk.digest.data(), chunk.index);
            if (chunk.length > 0)
                t.runs.differ(chunk.index, 1);
            t.cut_pending = t.cut_pending && chunk.index == t.source_chunks - 1;
            // Held with its frame, whose buffer the next frame gets in exchange.
            std::swap(f, t.held_frames[static_cast<std::size_t>(t.held_count)]);
            t.held[static_cast<std::size_t>(t.held_count++)] = chunk;
            if (t.held_count == HELD_CHUNKS && !write_held(t))
                return fail(t, r, true);
            t.next_index = chunk.index + 1;
            t.accepted_upto = offset + chunk.length;
            ++r.differing;
            progress.differing = r.differing;
        } else if (decode_progress(f, compared) &&
                   (c.believe_alive ||
                    compared.compared <= (options.dry_run ? t.source_chunks : std::max(t.digests_sent.load(), t.next_index)))) {
            // From a peer over ssh, whose counts alone keep the wait going: within TARGET the
            // source side compares only chunks whose digests it has; past it every chunk comes
            // (but in a dry run). The web source here tells of chunks it still fetches.
            progress.source_compared = compared.compared;
            if (compared.differing > progress.differing) // a dry run carries none to count
                progress.differing = compared.differing;
            if (options.dry_run)
                note_stretch(t, compared.compared, compared.differing);
        } else if (decode_source_end(f, end) && end.size == t.source.size) {
            if (options.dry_run)
                note_stretch(t, end.chunks, end.differing);
            if (!check_cut(t, end) || !write_held(t))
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
    progress.differing = end.differing;
    r.chunks = end.chunks;
    r.differing = end.differing;
    r.differing_bytes = end.differing_bytes;
    r.runs = t.runs;
    if (options.dry_run) {
        if (!target_unchanged(t))
            return fail(t, r, true);
        close_target(t);
        r.notes = notes_text(t);
        send_result(t, result_status::compared, r.notes);
        r.outcome = side_outcome::compared;
        return r;
    }

    // A file found equal stays as it is: nothing copied, renamed or read back (with --keep
    // the copy asked for is made).
    if (!t.options->keep && !t.creating && !t.target_written && end.differing == 0 &&
        t.source.size == t.input.file_size) {
        if (!target_unchanged(t) || (t.options->in_place && !unchanged_since_own(t)))
            return fail(t, r, true);
        stop_flusher(t);
        output_abandon((*t.fixed));
        if (S_ISREG(t.input.mode))
            take_times(t, t.input.fd);
        close_target(t);
        r.notes = notes_text(t);
        send_result(t, result_status::repaired, r.notes);
        r.outcome = side_outcome::repaired;
        return r;
    }
    if (!t.refused_unless_equal.empty()) {
        t.error = t.refused_unless_equal;
        return fail(t, r, true);
    }
    progress.phase = phase_checking;
    if (t.options->in_place) {
        if (!target_unchanged(t) || !unchanged_since_own(t))
            return fail(t, r, true);
        if (S_ISREG(t.input.mode) && t.input.file_size != t.source.size && ftruncate(t.input.fd, t.source.size) != 0) {
            t.error = system_error("cannot write to", t.name, errno);
            return fail(t, r, true);
        }
        take_identity(t.input.fd, t.last_own);
        t.target_written = t.target_written || t.input.file_size != t.source.size;
        stop_flusher(t);
        if (!check_whole(t, end))
            return fail(t, r, true);
        // Another program's write since ours shows in TARGET's size or times.
        if (!unchanged_since_own(t))
            return fail(t, r, true);
        if (lease_broken(t.input.fd))
            t.notes.push_back("another program opened " + quoted(t.name) +
                              " while it was repaired: TARGET read back equal to SOURCE, but a write after that "
                              "would not show");
        if (S_ISREG(t.input.mode) && lseek(t.input.fd, 0, SEEK_END) != t.source.size) {
            t.error = quoted(t.name) + " does not read back SOURCE's size";
            return fail(t, r, true);
        }
        if (S_ISREG(t.input.mode))
            take_times(t, t.input.fd);
        close_target(t);
    } else {
        // The early copy may have gone past SOURCE's end.
        if (!copy_run(t, t.source.size, t.error) ||
            (t.written_upto > t.source.size && !output_truncate((*t.fixed), t.source.size))) {
            if (t.error.empty())
                t.error = system_error("cannot write to", t.fixed_name, errno);
            return fail(t, r, true);
        }
        if (!check_copy(t, end))
            return fail(t, r, true);
        keep_metadata(t);
        take_times(t, (*t.fixed).fd);
        if (!target_unchanged(t))
            return fail(t, r, true);
        progress.phase = phase_replacing;
        switch (output_commit((*t.fixed))) {
        case commit_result::done:
            break;
        case commit_result::exists:
            t.error = fixed_exists_text(t.fixed_name);
            return fail(t, r, true);
        case commit_result::failed:
            t.error = system_error("cannot write to", t.fixed_name, errno);
            return fail(t, r, true);
        }
        if (!options.keep && !t.creating && rename(t.fixed_name.c_str(), t.real.c_str()) != 0) {
            t.error = system_error("cannot rename the verified repair over", t.name, errno) + "; it stays as " +
                      quoted(t.fixed_name);
            close_target(t);
            send_result(t, result_status::failed, t.error);
            r.error = t.error;
            return r;
        }
        close_target(t);
    }
    r.notes = notes_text(t);
    send_result(t, result_status::repaired, r.notes);
    r.outcome = side_outcome::repaired;
    progress.phase = phase_done;
    return r;
}
