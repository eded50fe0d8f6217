// A file the kernel cannot read in part: on a small ext2 image with 1 KiB blocks, mounted
// read-only from a loop device, its single-indirect block points past the device's end.
// Bytes 12 KiB to 268 KiB of the file then fail with EIO; the first 12 KiB and everything
// from 268 KiB on read as written.
#pragma once

#include "support.h"

inline constexpr std::int64_t UNREADABLE_FROM = 12 * 1024;
inline constexpr std::int64_t UNREADABLE_TO = 268 * 1024;
// With a second region, the second indirect block under the double-indirect one points past
// the end too: bytes 524 KiB to 780 KiB fail as well.
inline constexpr std::int64_t SECOND_UNREADABLE_FROM = 524 * 1024;
inline constexpr std::int64_t SECOND_UNREADABLE_TO = 780 * 1024;

// Whether bytes [from, to) of the file touch an unreadable region.
bool touches_unreadable(std::int64_t from, std::int64_t to, bool second_region);

struct unreadable_fixture {
    // Makes the file with content; on failure skip_reason says why it could not be made here.
    explicit unreadable_fixture(const bytes& content, bool second_region = false);
    ~unreadable_fixture();
    unreadable_fixture(const unreadable_fixture&) = delete;
    unreadable_fixture& operator=(const unreadable_fixture&) = delete;
    scratch_dir dir;
    fs::path file; // on the read-only mount
    std::string skip_reason;
    bool mounted = false;
};
