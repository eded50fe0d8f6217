#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The temporary name of the output in progress, for the exit and signal handlers to remove.
// A lock-free pointer is safe to read in a signal handler.
std::atomic<const char*> pending_temp{nullptr};

constexpr int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

void remove_pending_temp()
{
    if (const char* temp = pending_temp.exchange(nullptr))
        unlink(temp);
}

void on_terminating_signal(int signal_number)
{
    remove_pending_temp();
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

void install_handlers_once()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(remove_pending_temp);
    for (int signal_number : TERMINATING_SIGNALS) {
        struct sigaction old_action {};
        sigaction(signal_number, nullptr, &old_action);
        if (old_action.sa_handler == SIG_IGN)
            continue; // ignored by whoever started us (nohup, a test): stays ignored
        struct sigaction action {};
        action.sa_handler = on_terminating_signal;
        sigfillset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

// Holds the terminating signals off while a temporary and its record change together.
struct signals_held {
    sigset_t old_mask;
    signals_held()
    {
        sigset_t mask;
        sigemptyset(&mask);
        for (int signal_number : TERMINATING_SIGNALS)
            sigaddset(&mask, signal_number);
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

bool create_named(output_file& output, mode_t mode)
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
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            output.fd = fd;
            output.temp_name = temp;
            pending_temp.store(output.temp_name.c_str());
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

bool output_create(output_file& output, const std::string& name, mode_t mode)
{
    start_output(output, name);
    // An unnamed temporary needs no clean-up at all; it can only be named later through /proc
    // (or by a privileged process), so it is used only where /proc is there.
    if (access("/proc/self/fd", X_OK) == 0) {
        output.fd = open(directory_of(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (output.fd >= 0)
            return true;
    }
    return create_named(output, mode);
}

bool output_create_named(output_file& output, const std::string& name, mode_t mode)
{
    start_output(output, name);
    return create_named(output, mode);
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

commit_result output_commit(output_file& output)
{
    bool written = flush_buffer(output);
    commit_result result = commit_result::failed;
    if (output.temp_name.empty()) {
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
        if (written && link(output.temp_name.c_str(), output.name.c_str()) == 0)
            result = commit_result::done;
        else if (written && errno == EEXIST)
            result = commit_result::exists;
        pending_temp.store(nullptr);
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
        pending_temp.store(nullptr);
        unlink(output.temp_name.c_str());
    }
    forget(output);
}
