// --bwlimit: a token bucket that holds the bytes of one way of a link, or a web server's
// transfers, to a rate. Several threads may use one: a tree's lanes send from threads of
// their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The least and the most a limit may be, in bytes a second.
inline constexpr std::int64_t PACE_LEAST = 1024, PACE_MOST = std::int64_t{1} << 40;

struct pace {
    std::mutex lock;
    std::int64_t rate = 0; // bytes a second; 0: no limit. Set before any thread uses it.
    double tokens = 0;     // bytes that may go now; below 0 where more went than was allowed
    double most = 0;       // what may go at once after a pause
    std::chrono::steady_clock::time_point at;
};

// From now on p holds to rate (0: no limit).
void pace_start(pace& p, std::int64_t rate);

// How many of wanted bytes may go now: all of them without a limit, 0 where none may yet, and
// then wait_ms tells how long until some may.
std::size_t pace_allow(pace& p, std::size_t wanted, int& wait_ms);

// Bytes that went: those allowed, or more (a web range goes whole once it may start).
void pace_spent(pace& p, std::size_t bytes);

// What bytes take at p's rate, in ms; 0 without a limit.
std::int64_t pace_ms(const pace& p, std::int64_t bytes);
