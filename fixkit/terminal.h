// What the user sees: on a terminal one progress line on standard error, rewritten a few
// times a second; off a terminal one line a phase; with --quiet nothing but errors and the
// verdict, which goes to standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "file/sides.h"
#include "link/connection.h"

// What the progress line showed at a moment: seconds since the start, bytes of SOURCE
// compared and bytes carried.
struct progress_sample {
    double at = 0;
    std::int64_t compared = 0, carried = 0;
};

struct terminal {
    bool quiet = false;
    bool json = false;       // --json: no progress, and each error or note an object on standard output
    bool live = false;       // standard error is a terminal
    std::string peer;        // the other side's host, or "" where it is local
    bool target_here = true; // phases past comparing are this side's own to tell only here
    bool dry_run = false;
    bool source_web = false; // SOURCE is a URL: its host is peer
    const side_progress* progress = nullptr;
    const connection* c = nullptr;
    std::chrono::steady_clock::time_point started;
    std::thread ticker;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    int phase_shown = -1;
    bool line_open = false; // a progress line is on the screen, not ended
    std::deque<progress_sample> recent; // the last few seconds' samples
};

// Starts showing progress (nothing with quiet); the clock runs from started where it is set.
void terminal_start(terminal& t);

// Stops it; the progress line, if any, is ended.
void terminal_stop(terminal& t);

// The progress line at now; each call is a sample of the rate it estimates from.
std::string progress_text(terminal& t, std::chrono::steady_clock::time_point now);

// The seconds the run will still take to compare SOURCE's total bytes and carry what differs
// (differing_bytes so far, as many again in each part still to compare), at the rates of the
// recent samples; -1 where they are no basis yet.
std::int64_t seconds_left(const std::deque<progress_sample>& recent, std::int64_t total, std::int64_t differing_bytes);

// An error or note, on standard error; with json, a message object on standard output.
void terminal_say(terminal& t, const std::string& text);

// "1.2 s"
std::string seconds_since(const terminal& t);
