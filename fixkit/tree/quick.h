// The quick check of a small file of a tree: each side digests its copy from one read, and
// the target side compares, so that a file already equal costs one frame each way and no
// exchange. Anything out of the plain way (not a regular file, larger than the bound, a read
// that fails, a file that changes while it is read) is left to the exchange of one file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "wire/frames.h"

// start for the regular file name in dir_fd (never through a symlink), quick and with its
// size and digests; false where the exchange is to decide.
bool quick_start(int dir_fd, const std::string& name, file_start_frame& start);

// TARGET's copy of a small file, digested while the source side digests its own.
struct quick_copy {
    bool read = false; // a regular file of at most QUICK_MAX_BYTES, read whole and unchanged
    int fd = -1;
    struct stat status {}; // as it was read
    file_start_frame digests;
    quick_copy() = default;
    quick_copy(const quick_copy&) = delete;
    quick_copy& operator=(const quick_copy&) = delete;
    ~quick_copy();
};

// Reads and digests the file name in dir_fd where it is a small regular file.
void quick_read(int dir_fd, const std::string& name, quick_copy& copy);

// True when copy holds what start tells, size and digests.
bool quick_equal(const quick_copy& copy, const file_start_frame& start);
