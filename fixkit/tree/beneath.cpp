/*
 * Walks and changes directories through descriptors rather than paths, so that each step starts
 * from a directory already held open. The removal goes down by itself, opening each inner
 * directory through the checked single-component open and working on the descriptor it gets back.
 * Failures come back with errno set, so cleanup between a failure and the return must not disturb
 * it.
 */
#include "tree/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

int open_dir_beneath(int dir_fd, const std::string& name)
{
    // One component only: a slash or dots would be a walk of their own.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) // EPERM: a seccomp filter that knows it not
        return static_cast<int>(fd);
#endif
    // O_NOFOLLOW guards the last component alone, which is enough here because the check above let
    // through a single component.
    return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string pinned_path(int dir_fd, const std::string& name)
{
    // With dir_fd 7 and name "a" this is /proc/self/fd/7/a, good in this process only and while
    // the descriptor stays open.
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

bool remove_beneath(int dir_fd, const std::string& name, int depth)
{
    struct stat status;
    // A name already gone counts as removed, here and at each unlink below.
    if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
    // Only directories use up depth: at 0 a plain file is still removed, while a directory fails
    // with ELOOP.
    if (depth <= 0) {
        errno = ELOOP;
        return false;
    }
    const int fd = open_dir_beneath(dir_fd, name);
    if (fd < 0)
        return false;
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return false;
    }
    // The names first: removing while reading may skip some.
    std::vector<std::string> names;
    while (const dirent* e = readdir(listing))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    bool ok = true;
    for (const std::string& inner : names)
        if (!(ok = remove_beneath(fd, inner, depth - 1)))
            break;
    // closedir may change errno, and it closes fd too, since fdopendir took it over.
    const int saved = errno;
    closedir(listing);
    errno = saved;
    return ok && (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> directory_chain(int fd, std::size_t most, bool& whole)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chain;
    whole = false;
    struct stat status;
    // A duplicate, because the loop closes each descriptor as it climbs and the caller's must stay
    // open.
    int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    while (at >= 0 && chain.size() < most && fstat(at, &status) == 0) {
        chain.emplace_back(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
        const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above;
        if (up < 0 || fstat(up, &above) != 0) {
            if (up >= 0)
                close(up);
            break;
        }
        close(at);
        at = up;
        // / is its own parent.
        if (above.st_dev == status.st_dev && above.st_ino == status.st_ino) {
            whole = true;
            break;
        }
    }
    if (at >= 0)
        close(at);
    return chain;
}
