// TARGET first: while the connection is being made (an ssh login takes a third of a second),
// the side that holds TARGET walks it in the order SOURCE's entries will come and digests its
// small files, keeping what it found within a bound. A batch then takes a file's digest from
// here where the file is still as it was found (the same file, size and times), and reads it
// only where it is not.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tree/batch.h"

// What the early walk may hold: about 90,000 files' digests.
inline constexpr std::size_t EARLY_BYTES = std::size_t{16} << 20;

struct early_digest {
    struct stat status {};
    std::array<unsigned char, DIGEST_SIZE> digest{};
};

struct early_target {
    std::mutex lock;
    std::unordered_map<std::string, early_digest> found; // by path from the root
    std::size_t bytes = 0;
    std::atomic<bool> stop{false};
    std::thread walker;
    small_pool pool;
};

// Starts the walk of the tree at root; nothing is written, nothing followed through a symlink.
void early_start(early_target& e, const std::string& root);

// Ends the walk (the connection is made): what was found is kept.
void early_stop(early_target& e);

// The digest of the file at path from the root, where the walk found it and it is as status
// says now; what was kept of it is dropped either way.
bool early_take(early_target& e, const std::string& path, const struct stat& status,
                std::array<unsigned char, DIGEST_SIZE>& digest);
