#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The temporary names of the outputs in progress, for the exit and signal handlers to remove.
// Lock-free pointers are safe to read in a signal handler; several threads may each have one.
constexpr int MAX_PENDING = 64;
std::atomic<const char*> pending_temps[MAX_PENDING];

// The slot that holds output's temporary name, or -1.
void clear_pending(const output_file& output)
{
    for (auto& slot : pending_temps) {
        const char* expected = output.temp_name.c_str();
        if (slot.compare_exchange_strong(expected, nullptr))
            return;
    }
}

// Every signal whose default action ends the process; the real-time ones are added at start.
constexpr int TERMINATING_SIGNALS[] = {
    SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void remove_pending_temp_now()
{
    for (auto& slot : pending_temps)
        if (const char* temp = slot.exchange(nullptr))
            unlink(temp);
}

// At exit: a signal between taking the record and removing the name would leave it.
void remove_pending_temp()
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    remove_pending_temp_now();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void on_terminating_signal(int signal_number)
{
    remove_pending_temp_now(); // every signal is held while this runs
    // Die of the signal itself, so the caller sees the usual status (130 for Ctrl-C).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number);
}

void handle_terminating_signal(int signal_number)
{
    struct sigaction old_action {};
    if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN)
        return; // ignored by whoever started us (nohup, a test): stays ignored
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void install_handlers_once()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(remove_pending_temp);
    for (int signal_number : TERMINATING_SIGNALS)
        handle_terminating_signal(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        handle_terminating_signal(signal_number);
}

// Holds signals off while a temporary and its record change together.
struct signals_held {
    sigset_t old_mask;
    signals_held()
    {
        sigset_t mask;
        sigfillset(&mask);
        sigprocmask(SIG_BLOCK, &mask, &old_mask);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old_mask, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

std::string directory_of(const std::string& name)
{
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return name.substr(0, slash);
}

bool write_all(int fd, const unsigned char* data, std::size_t bytes)
{
    while (bytes > 0) {
        ssize_t written = write(fd, data, bytes);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        bytes -= static_cast<std::size_t>(written);
    }
    return true;
}

bool flush_buffer(output_file& output)
{
    if (!output.failed && output.buffered > 0 && !write_all(output.fd, output.buffer.data(), output.buffered))
        output.failed = true;
    output.buffered = 0;
    return !output.failed;
}

void forget(output_file& output)
{
    output.fd = -1;
    output.temp_name.clear();
    output.way = commit_way::link_unnamed;
    output.buffered = 0;
    output.failed = false;
}

// Links the unnamed temporary under its final name. Without the capability that the direct
// form needs, the link goes through the descriptor's entry in /proc.
int link_unnamed(int fd, const std::string& name)
{
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno == EEXIST)
        return -1;
    std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

// For copies the kernel will not make.
std::array<unsigned char, 1 << 20> copy_buffer;

copy_failure copy_by_reading(output_file& output, int in_fd, std::int64_t offset, std::int64_t length,
                             std::int64_t& copied)
{
    while (copied < length) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - copied, copy_buffer.size()));
        ssize_t got = pread(in_fd, copy_buffer.data(), want, offset + copied);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return copy_failure::read;
        if (!write_all(output.fd, copy_buffer.data(), static_cast<std::size_t>(got))) {
            output.failed = true;
            return copy_failure::write;
        }
        copied += got;
    }
    return copy_failure::none;
}

// The offset of the first byte of data at or after at, or end where only a hole lies before
// end. at where the file system tells nothing of holes, or where the file ends before end:
// reading then finds the early end.
std::int64_t next_data(int fd, std::int64_t at, std::int64_t end)
{
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data >= 0)
        return std::min<std::int64_t>(data, end);
    struct stat status;
    if (errno == ENXIO && fstat(fd, &status) == 0 && status.st_size >= end)
        return end;
    return at;
}

// Appends the bytes of one stretch of data.
copy_failure copy_data(output_file& output, int in_fd, std::int64_t offset, std::int64_t length,
                       std::int64_t& copied, bool in_kernel)
{
    copied = 0;
    while (in_kernel && copied < length) {
        loff_t from = offset + copied;
        ssize_t got = copy_file_range(in_fd, &from, output.fd, nullptr,
                                      static_cast<std::size_t>(length - copied), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) {
            output.failed = true;
            return copy_failure::write;
        }
        // Refused (another file system, a special file, an old kernel), an error that may be
        // the input's or the output's, or an early end: reads and writes go on from here and
        // tell which it was.
        if (got <= 0)
            break;
        copied += got;
    }
    return copy_by_reading(output, in_fd, offset, length, copied);
}

// A hole skipped at the end of the output still counts in its size.
bool extend_to_position(const output_file& output, off_t& size)
{
    off_t end = lseek(output.fd, 0, SEEK_CUR);
    struct stat status;
    if (end < 0 || fstat(output.fd, &status) != 0)
        return false;
    size = std::max<off_t>(status.st_size, end);
    return status.st_size >= end || ftruncate(output.fd, end) == 0;
}

bool extend_to_position(const output_file& output)
{
    off_t size = 0;
    return extend_to_position(output, size);
}

} // namespace

void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number is fd itself.
            if (open("/dev/null", O_RDWR) < 0)
                std::_Exit(EXIT_FAILURE);
        }
}

bool name_exists(const std::string& name)
{
    struct stat status;
    return fstatat(AT_FDCWD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

void start_output(output_file& output, const std::string& name)
{
    install_handlers_once();
    output.name = name;
    forget(output);
}

// Whether name could ever be made: it is not there, its directory is, and the file system
// does not find it too long (in its own measure: exFAT counts UTF-16 units, not bytes).
// Told at the start, not after a long walk. A name there is told by EEXIST, as the exclusive
// create and the link would tell it: the caller may have looked before another process made it.
bool name_can_be_made(const std::string& name)
{
    struct stat status;
    if (fstatat(AT_FDCWD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    const std::string directory = directory_of(name);
    if (stat(directory.c_str(), &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// The record of a name to remove if the run ends first; signals are held by the caller.
void set_pending(output_file& output, const std::string& temp)
{
    clear_pending(output);
    output.temp_name = temp;
    if (output.temp_name.empty())
        return;
    for (auto& slot : pending_temps) {
        const char* expected = nullptr;
        if (slot.compare_exchange_strong(expected, output.temp_name.c_str()))
            return;
    }
}

bool create_hidden(output_file& output, mode_t mode)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string prefix = directory_of(output.name) + "/.fixkit-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            for (auto& r : random)
                r = static_cast<unsigned char>(std::rand());
        std::string temp = prefix;
        for (unsigned char r : random)
            temp += letters[r % (sizeof letters - 1)];
        signals_held held;
        int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            output.fd = fd;
            set_pending(output, temp);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EAGAIN; // taken temporaries, not the final name
    return false;
}

bool create_direct(output_file& output, mode_t mode)
{
    signals_held held;
    output.fd = open(output.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (output.fd < 0)
        return false;
    set_pending(output, output.name);
    output.way = commit_way::direct;
    return true;
}

// How the file system of the hidden temporary can give it a name without replacing one:
// FAT refuses links, and FAT and exFAT through FUSE may refuse renames that never replace.
commit_way find_way(output_file& output)
{
    const std::string probe = output.temp_name + "+";
    signals_held held; // the probe's name is in no record: nothing may end the run meanwhile
    if (link(output.temp_name.c_str(), probe.c_str()) == 0) {
        unlink(probe.c_str());
        return commit_way::link_named;
    }
    if (errno == EEXIST) // a probe left by a killed run: links work there
        return commit_way::link_named;
    if (renameat2(AT_FDCWD, output.temp_name.c_str(), AT_FDCWD, probe.c_str(), RENAME_NOREPLACE) == 0) {
        set_pending(output, probe);
        return commit_way::rename_named;
    }
    return commit_way::direct;
}

// The way found for the directory of the last named output; fixcut makes many in one place.
std::string way_directory;
commit_way directory_way = commit_way::link_named;
std::mutex way_lock;

} // namespace

bool output_create(output_file& output, const std::string& name, mode_t mode)
{
    // An unnamed temporary needs no clean-up at all; it can only be named later through /proc
    // (or by a privileged process), so it is used only where /proc is there.
    if (access("/proc/self/fd", X_OK) == 0) {
        start_output(output, name);
        if (!name_can_be_made(name))
            return false;
        output.fd = open(directory_of(name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (output.fd >= 0)
            return true;
    }
    return output_create_named(output, name, mode);
}

bool output_create_named(output_file& output, const std::string& name, mode_t mode)
{
    const std::string directory = directory_of(name);
    std::lock_guard held(way_lock);
    if (directory == way_directory)
        return output_create_way(output, name, mode, directory_way);
    if (!output_create_way(output, name, mode, commit_way::link_named))
        return false;
    output.way = find_way(output);
    if (output.way == commit_way::direct) {
        output_abandon(output);
        if (!output_create_way(output, name, mode, commit_way::direct))
            return false;
    }
    way_directory = directory;
    directory_way = output.way;
    return true;
}

bool output_create_way(output_file& output, const std::string& name, mode_t mode, commit_way way)
{
    start_output(output, name);
    if (!name_can_be_made(name))
        return false;
    output.way = way;
    return way == commit_way::direct ? create_direct(output, mode) : create_hidden(output, mode);
}

bool output_write(output_file& output, const void* data, std::size_t bytes)
{
    if (output.failed)
        return false;
    const auto* from = static_cast<const unsigned char*>(data);
    if (output.buffered + bytes > output.buffer.size() && !flush_buffer(output))
        return false;
    if (bytes >= output.buffer.size()) {
        if (!write_all(output.fd, from, bytes))
            output.failed = true;
        return !output.failed;
    }
    std::memcpy(output.buffer.data() + output.buffered, from, bytes);
    output.buffered += bytes;
    return true;
}

copy_failure output_copy(output_file& output, int in_fd, std::int64_t offset, std::int64_t length,
                         std::int64_t& copied, bool in_kernel)
{
    copied = 0;
    if (!flush_buffer(output))
        return copy_failure::write;
    const std::int64_t end = offset + length;
    while (copied < length) {
        const std::int64_t at = offset + copied;
        const std::int64_t data = next_data(in_fd, at, end);
        if (data > at) { // a hole: the output skips it too
            if (lseek(output.fd, data - at, SEEK_CUR) < 0) {
                output.failed = true;
                return copy_failure::write;
            }
            copied += data - at;
            continue;
        }
        std::int64_t data_end = lseek(in_fd, at, SEEK_HOLE);
        if (data_end <= at || data_end > end)
            data_end = end;
        std::int64_t stretch = 0;
        copy_failure failure = copy_data(output, in_fd, at, data_end - at, stretch, in_kernel);
        copied += stretch;
        if (failure != copy_failure::none)
            return failure;
    }
    return copy_failure::none;
}

bool output_write_at(output_file& output, const void* data, std::size_t bytes, std::int64_t offset)
{
    if (!flush_buffer(output))
        return false;
    const auto* from = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        ssize_t written = pwrite(output.fd, from, bytes, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            output.failed = true;
            return false;
        }
        from += written;
        offset += written;
        bytes -= static_cast<std::size_t>(written);
    }
    return true;
}

bool output_read_at(output_file& output, void* data, std::size_t bytes, std::int64_t offset)
{
    if (!flush_buffer(output))
        return false;
    auto* to = static_cast<unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t got = pread(output.fd, to, bytes, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) {
            // A hole copied at the end is made only once the output is extended to its position.
            const off_t position = lseek(output.fd, 0, SEEK_CUR);
            if (position < 0 || offset + static_cast<std::int64_t>(bytes) > position) {
                errno = position < 0 ? errno : EIO;
                return false;
            }
            std::memset(to, 0, bytes);
            return true;
        }
        to += got;
        offset += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

bool output_truncate(output_file& output, std::int64_t size)
{
    if (!flush_buffer(output) || ftruncate(output.fd, size) != 0 || lseek(output.fd, size, SEEK_SET) != size) {
        output.failed = true;
        return false;
    }
    return true;
}

bool output_flush(output_file& output)
{
    // An empty file has no bytes a crash could lose; a tree of many would wait on each sync.
    off_t size = 0;
    if (!flush_buffer(output) || !extend_to_position(output, size) || (size > 0 && fdatasync(output.fd) != 0)) {
        output.failed = true;
        return false;
    }
    return true;
}

void output_install_handlers() { install_handlers_once(); }

commit_result output_commit(output_file& output)
{
    bool written = flush_buffer(output) && extend_to_position(output);
    commit_result result = commit_result::failed;
    if (output.way == commit_way::link_unnamed) {
        if (written && link_unnamed(output.fd, output.name) == 0)
            result = commit_result::done;
        else if (written && errno == EEXIST)
            result = commit_result::exists;
        if (close(output.fd) != 0 && result == commit_result::done) {
            unlink(output.name.c_str());
            result = commit_result::failed;
        }
    } else {
        signals_held held;
        written = close(output.fd) == 0 && written;
        bool named = false;
        if (written && output.way == commit_way::direct)
            named = true;
        else if (written && output.way == commit_way::link_named)
            named = link(output.temp_name.c_str(), output.name.c_str()) == 0;
        else if (written)
            named = renameat2(AT_FDCWD, output.temp_name.c_str(), AT_FDCWD, output.name.c_str(), RENAME_NOREPLACE) == 0;
        if (named)
            result = commit_result::done;
        else if (written && errno == EEXIST)
            result = commit_result::exists;
        clear_pending(output);
        if (output.way == commit_way::link_named || !named)
            unlink(output.temp_name.c_str());
    }
    forget(output);
    return result;
}

void output_abandon(output_file& output)
{
    if (output.fd < 0)
        return;
    close(output.fd);
    if (!output.temp_name.empty()) {
        signals_held held;
        clear_pending(output);
        unlink(output.temp_name.c_str());
    }
    forget(output);
}
