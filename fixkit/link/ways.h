// What the ways a connection is handed (link/striped.cpp, link/lanes.cpp) share with the
// connection itself: the size of a read, the slice of a wait, the timeout, and the count of a
// frame taken. Only link/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/connection.h"

inline constexpr std::size_t READ_SIZE = 256 * 1024;
// How often a wait on the other side looks whether it is to end.
inline constexpr int WAIT_SLICE_MS = 100;

// Where a timeout is set and the other side has begun to answer (or from the start where
// timeout_from_start): true once it has made no progress since since_ms for longer.
bool quiet_too_long(connection& c, std::int64_t since_ms);

// A frame taken: its bytes counted, and as progress unless it is an alive frame whose count of
// work stands still or is not believed, or a progress frame of no more chunks than the last.
void count_frame(connection& c, const frame& f);

// The bytes written to fds that still wait there: in a pipe, what its reader did not take; in
// a socket's queue, what the other end did not.
std::int64_t unsent_in(const std::vector<int>& fds);
