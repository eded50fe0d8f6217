/*
 * Serves the work around one file's repair: noticing that the file changed, telling the two sides
 * about each other, and running small jobs on a helper thread. A change shows either by comparing
 * a file_identity taken earlier with one taken now, or by a lease, whose SIGIO handler shares
 * three arrays of atomics with take_lease, lease_broken and release_lease. exchange_info swaps
 * what info_of made, and same_file judges what came. A helper_thread goes through helper_start,
 * then helper_run and helper_wait in turn, then helper_stop.
 */
#include "file/common.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "md5.h"
#include "file/sides.h"

bool take_identity(int fd, file_identity& id)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    id = identity_of(status);
    // fstat gives no usable size for a block device; seeking to its end does, and leaves the
    // descriptor's offset there.
    if (S_ISBLK(status.st_mode))
        id.size = lseek(fd, 0, SEEK_END);
    return true;
}

file_identity identity_of(const struct stat& status)
{
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool same_identity(const file_identity& now, const file_identity& was, bool content_only)
{
    auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    // With content_only it is enough that device, inode and size agree; otherwise both times must
    // too, to the nanosecond.
    return now.device == was.device && now.inode == was.inode && now.size == was.size &&
           (content_only || (same_time(now.mtime, was.mtime) && same_time(now.ctime, was.ctime)));
}

bool same_identity(int fd, const file_identity& id, bool content_only)
{
    file_identity now;
    return take_identity(fd, now) && same_identity(now, id, content_only);
}

info_frame info_of(std::int64_t size, const file_identity& id, mode_t mode, const std::string& path)
{
    info_frame info{size,
                    static_cast<std::uint64_t>(id.device),
                    static_cast<std::uint64_t>(id.inode),
                    machine_id(),
                    static_cast<std::uint32_t>(mode & 07777),
                    path,
                    static_cast<std::int64_t>(id.mtime.tv_sec),
                    static_cast<std::uint32_t>(id.mtime.tv_nsec)};
    // The path is only put behind the working directory, not tidied: ../a in /x/y becomes
    // /x/y/../a. If getcwd fails it stays relative.
    if (!path.starts_with("/")) {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here))
            info.path = std::string(here) + "/" + path;
    }
    // Left out rather than cut, since a cut path could name another file. same_file then says no
    // wherever it was given a peer_path.
    if (info.path.size() > MAX_PATH_BYTES)
        info.path.clear();
    return info;
}

bool exchange_info(connection& c, const info_frame& mine, info_frame& other, std::string& error)
{
    std::vector<unsigned char> out;
    encode_info(out, mine);
    auto send_mine = [&] {
        if (send_bytes(c, out))
            return true;
        error = send_failed_text(c);
        return false;
    };
    // The side that was started speaks first and the starter answers once it has decoded that; if
    // both read first, neither would ever send.
    if (!c.started_other && !send_mine())
        return false;
    frame f;
    if (!next_frame(c, f, error))
        return false;
    if (!decode_info(f, other)) {
        error = protocol_error_text(c);
        send_error(c, error);
        return false;
    }
    return !c.started_other || send_mine();
}

bool same_file(const info_frame& other, const file_identity& id, const std::string& peer_path)
{
    // An inode number means something only within its device, and a device number only within its
    // machine, so all three have to agree.
    if (other.machine != machine_id() || other.device != static_cast<std::uint64_t>(id.device) ||
        other.inode != static_cast<std::uint64_t>(id.inode))
        return false;
    if (peer_path.empty())
        return true;
    // A path from the remote home is the other side's own to resolve: it must end with it.
    const std::string typed = peer_path.starts_with("~/") ? peer_path.substr(2) : peer_path;
    // The slash put before typed keeps the match to whole names: ~/d/f fits /home/u/d/f but not
    // /home/u/xd/f.
    if (typed.starts_with("/") ? other.path != typed : !other.path.ends_with("/" + typed))
        return false;
    // Equal numbers are not enough here: the other side's path, looked up on this side, has to
    // lead to the same device and inode.
    struct stat here;
    return stat(other.path.c_str(), &here) == 0 && here.st_dev == id.device && here.st_ino == id.inode;
}

void fold_summary(std::array<unsigned char, DIGEST_SIZE>& summary, std::int64_t index, const unsigned char* digest)
{
    // The index is hashed along with the digest: otherwise two chunks that changed places would
    // give the same summary, and two equal chunks would cancel out in the XOR. It goes in lowest
    // byte first, so that machines of either byte order agree.
    unsigned char keyed[8 + DIGEST_SIZE];
    for (int i = 0; i < 8; ++i)
        keyed[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(index) >> (8 * i));
    std::memcpy(keyed + 8, digest, DIGEST_SIZE);
    md5_context context;
    md5_init(context);
    md5_update(context, keyed, sizeof keyed);
    unsigned char folded[DIGEST_SIZE];
    md5_final(context, folded);
    for (int i = 0; i < DIGEST_SIZE; ++i)
        summary[static_cast<std::size_t>(i)] ^= folded[i];
}

namespace {

// The files leased, one slot each: several files of a tree may be read at once. A slot
// holds its descriptor until release_lease, the lease held once granted, and whether the
// lease was broken.
constexpr int MAX_LEASES = 64;
// F_RDLCK is 0 on Linux, so 0 could not stand for no lease.
constexpr int NO_LEASE = -1;
// The descriptor in each slot, -1 where the slot is free. These are atomics because the handler
// may run between any two steps of the code below, where it could not wait for a mutex.
std::atomic<int> leased_fds[MAX_LEASES];
// The kind of lease, set only once the kernel has granted it.
std::atomic<int> leases_held[MAX_LEASES];
std::atomic<bool> lease_breaks[MAX_LEASES];

// Given up at once: the other program's open waits until it is. Where the signal does not
// say which file, every lease is given up and counted broken. SIGIO is queued once however
// many leases break meanwhile, naming one file: a lease whose break has begun reads as the
// lease it is broken to, so each is asked too.
void on_lease_break(int, siginfo_t* info, void*)
{
    for (int i = 0; i < MAX_LEASES; ++i) {
        const int fd = leased_fds[i].load();
        const int held = leases_held[i].load();
        // An si_fd of 0 or less is taken as naming no file. The lease is asked about only where
        // one is recorded, since a file not leased yet would also read as something other than
        // held.
        if (fd >= 0 && (!info || info->si_fd <= 0 || info->si_fd == fd ||
                        (held != NO_LEASE && fcntl(fd, F_GETLEASE) != held))) {
            fcntl(fd, F_SETLEASE, F_UNLCK);
            lease_breaks[i] = true;
        }
    }
}

int lease_slot(int fd)
{
    for (int i = 0; i < MAX_LEASES; ++i)
        if (leased_fds[i].load() == fd)
            return i;
    return -1;
}

} // namespace

void take_lease(int fd, bool write_lease)
{
    static std::once_flag installed;
    // Once only: a second run would wipe slots in use. The handler has to stand before the first
    // lease, as SIGIO by default ends the process.
    std::call_once(installed, [] {
        for (int i = 0; i < MAX_LEASES; ++i) {
            leased_fds[i] = -1;
            leases_held[i] = NO_LEASE;
        }
        struct sigaction action {};
        action.sa_sigaction = on_lease_break;
        sigemptyset(&action.sa_mask);
        // SA_SIGINFO brings si_fd to the handler; SA_RESTART lets system calls that can be
        // restarted go on after it.
        action.sa_flags = SA_RESTART | SA_SIGINFO;
        sigaction(SIGIO, &action, nullptr);
    });
    release_lease(fd); // a break told of the file before is that file's
    for (int i = 0; i < MAX_LEASES; ++i) {
        int expected = -1;
        // The exchange claims a free slot in one step, so that two threads cannot take the same
        // one. With all 64 in use the loop runs out, and the file simply has no lease.
        if (!leased_fds[i].compare_exchange_strong(expected, fd))
            continue;
        // Cleared before the lease is asked for: a break right after the grant would otherwise be
        // wiped out.
        lease_breaks[i] = false;
        fcntl(fd, F_SETSIG, SIGIO); // so that the signal names the file
        const int kind = write_lease ? F_WRLCK : F_RDLCK;
        // Where the kernel refuses, the slot goes back and lease_broken stays false for this file.
        if (fcntl(fd, F_SETLEASE, kind) != 0)
            leased_fds[i] = -1;
        else
            leases_held[i] = kind;
        return;
    }
}

bool lease_broken(int fd)
{
    const int i = lease_slot(fd);
    // Once release_lease has freed the slot the answer is false, so ask before releasing.
    return i >= 0 && lease_breaks[i];
}

void release_lease(int fd)
{
    if (fd < 0)
        return;
    if (const int i = lease_slot(fd); i >= 0) {
        leases_held[i] = NO_LEASE; // before the lease goes, so that no signal takes it as broken
        fcntl(fd, F_SETLEASE, F_UNLCK);
        // Freed last: another thread may claim the slot at once, and its new entries must not be
        // overwritten from here.
        leased_fds[i] = -1;
    }
}



std::string changed_text(const std::string& name) { return quoted(name) + " changed while the repair ran"; }

std::string read_failure_text(const main_input& input, const std::string& name, int error_number)
{
    // A change is named before the system's reason, since the failed read may be no more than its
    // result, as when the file was cut short.
    return input_changed(input) ? changed_text(name) : system_error("cannot read", name, error_number);
}

void keep_alive(connection& c, const side_progress& progress, const std::atomic<bool>& stop)
{
    std::uint64_t done = 0;
    while (!stop) {
        // A second in 20 steps of 50 ms, so that whoever sets stop does not wait the whole second.
        for (int slept = 0; slept < 1000 && !stop; slept += 50)
            usleep(50000);
        const auto work = static_cast<std::uint64_t>(progress.target_compared + progress.source_compared +
                                                     progress.written + progress.summed);
        // Work done here is progress too: the other side may only be waiting for it.
        if (work != done)
            c.last_progress_ms = steady_ms();
        done = work;
        if (!stop)
            send_alive_now_and_then(c, work);
    }
}

std::uint8_t request_flags(const repair_options& options, bool from_home)
{
    return static_cast<std::uint8_t>((options.in_place ? REQUEST_IN_PLACE : 0) | (options.keep ? REQUEST_KEEP : 0) |
                                     (options.dry_run ? REQUEST_DRY_RUN : 0) |
                                     (options.allow_shrink ? REQUEST_ALLOW_SHRINK : 0) |
                                     (options.times ? REQUEST_TIMES : 0) | (from_home ? REQUEST_FROM_HOME : 0));
}

// Undoes request_flags bit by bit. An option added to one has to be added to the other, or it is
// lost on the way.
repair_options options_of_request(std::uint8_t flags)
{
    repair_options options;
    options.in_place = flags & REQUEST_IN_PLACE;
    options.keep = flags & REQUEST_KEEP;
    options.dry_run = flags & REQUEST_DRY_RUN;
    options.from_home = flags & REQUEST_FROM_HOME;
    options.allow_shrink = flags & REQUEST_ALLOW_SHRINK;
    options.times = flags & REQUEST_TIMES;
    return options;
}

std::string side_path(const std::string& path, bool from_home)
{
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    const std::string home_dir = home && *home ? home : "/";
    if (path == "~")
        return home_dir;
    // Dropping just the tilde keeps the slash: ~/a with HOME at /home/u gives /home/u/a. A name
    // such as ~x/a is not expanded.
    if (path.starts_with("~/"))
        return home_dir + path.substr(1);
    if (from_home && !path.starts_with("/"))
        return home_dir + "/" + path;
    return path;
}

std::string machine_id()
{
    // Asked for each file of a tree; the boot does not change while this runs.
    static const std::string known = [] {
        std::ifstream boot("/proc/sys/kernel/random/boot_id");
        std::string id;
        std::getline(boot, id);
        if (id.empty()) { // no /proc: the host name is the best there is
            // Zeroed and filled to one byte less than its size, so that a host name cut short
            // still ends in a zero.
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            id = host;
        }
        return id;
    }();
    return known;
}

namespace {

void helper_loop(helper_thread& h)
{
    std::unique_lock held(h.lock);
    for (;;) {
        h.wake.wait(held, [&] { return h.stop || h.task; });
        // Woken by stop alone. A task handed over is run first, even if stop is set.
        if (!h.task)
            return;
        std::function<void()> task = std::move(h.task);
        held.unlock();
        task();
        held.lock();
        // A function moved from may hold anything, so it is emptied by hand; otherwise the next
        // wait could take it for a new task.
        h.task = nullptr;
        h.busy = false;
        // Loop and waiters share one condition, so waking a single thread might wake the wrong
        // one.
        h.wake.notify_all();
    }
}

} // namespace

bool helper_start(helper_thread& h)
{
    try {
        h.thread = thread_without_signals(helper_loop, std::ref(h));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The task before must be finished, by helper_wait: one handed over while another runs would be
// cleared along with it in helper_loop.
void helper_run(helper_thread& h, std::function<void()> task)
{
    std::lock_guard held(h.lock);
    h.task = std::move(task);
    // Set here and not by the thread, so that a helper_wait right after this cannot pass before
    // the task has been picked up.
    h.busy = true;
    h.wake.notify_all();
}

void helper_wait(helper_thread& h)
{
    std::unique_lock held(h.lock);
    h.wake.wait(held, [&] { return !h.busy; });
}

void helper_stop(helper_thread& h)
{
    // Lets this be called after a failed helper_start, or twice.
    if (!h.thread.joinable())
        return;
    helper_wait(h);
    {
        std::lock_guard held(h.lock);
        // Set under the lock, so that it cannot fall between the loop's test and its sleep and be
        // missed.
        h.stop = true;
        h.wake.notify_all();
    }
    h.thread.join();
}

std::string refusal_in(const std::string& notes)
{
    const std::size_t at = notes.find(WOULD_REFUSE);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + std::strlen(WOULD_REFUSE);
    // The reason ends with its line. Without a line break the count is larger than what is left,
    // and substr takes the rest.
    return notes.substr(from, notes.find('\n', from) - from);
}
