// Small files of a tree in batches: each side reads a batch's files on a pool of threads, one
// a core, and digests the chunks of many files in the same multi-lane calls, so that a file
// already equal costs a few system calls a side and a few dozen bytes on the wire, with no
// round trip of its own.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/frames.h"

// The pool: started at its first task, ended by pool_stop, which drops what has not begun.
struct small_pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    bool stop = false;
    std::atomic<std::size_t> queued{0}; // tasks, for a worker to look at without the lock
    int sleeping = 0;                   // workers waiting on wake, under the lock
};
// False where no thread could be started for it.
bool pool_post(small_pool& pool, std::function<void()> task);
void pool_stop(small_pool& pool);

// A file of a batch, to be read: where the walk has looked at it already, what it saw, which
// the file must still be once read where recheck is set (the same file, size and times: a file
// of SOURCE that changed while it was read is never taken for what it was); otherwise it is
// looked at first and opened only where it is a regular file.
struct small_want {
    std::string name;
    bool looked = false;
    struct stat seen {};
    bool recheck = true; // where looked: the file is looked at again once read
};

// A file as this side read it: read whole, a regular file of at most QUICK_MAX_BYTES; its
// status as it was opened, and its digest (see small_digests_frame).
struct small_read {
    bool read = false;
    struct stat status {};
    std::array<unsigned char, DIGEST_SIZE> digest{};
};

// Reads and digests the files of want in dir_fd into out, one each.
void read_small_files(int dir_fd, const std::vector<small_want>& want, std::vector<small_read>& out);

// The digest of a file whose chunks have these digests.
std::array<unsigned char, DIGEST_SIZE> small_digest(const std::vector<std::array<unsigned char, DIGEST_SIZE>>& chunks);
