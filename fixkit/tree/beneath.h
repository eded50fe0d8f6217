// Opens below a tree's root that never leave it: one component at a time from a directory
// descriptor, no symlink followed in any component, so that neither a name from the other
// side nor a symlink planted in the tree can lead a write out of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Opens the directory name, one component, in dir_fd: -1 with errno set where it is not a
// directory there (ELOOP or ENOTDIR for a symlink). openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, O_NOFOLLOW otherwise.
int open_dir_beneath(int dir_fd, const std::string& name);

// The path by which path-based code reaches name in dir_fd: through the descriptor's magic
// link, so that the directory stays the one opened whatever is renamed meanwhile.
std::string pinned_path(int dir_fd, const std::string& name);

// Removes name in dir_fd, and where it is a directory all it holds first, never following a
// symlink; depth is how deep that may go. False with errno set at the first failure.
bool remove_beneath(int dir_fd, const std::string& name, int depth);

// The directory fd and every one above it up to /, as device and inode, most of them at
// most; whole is set where / was reached, and an ancestor that cannot be looked at (no
// search permission) ends the chain short. Only opened as paths: nothing above is read.
std::vector<std::pair<std::uint64_t, std::uint64_t>> directory_chain(int fd, std::size_t most, bool& whole);
