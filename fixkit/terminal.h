// What the user sees: on a terminal one progress line on standard error, rewritten a few
// times a second; off a terminal one line a phase; with --quiet nothing but errors and the
// verdict, which goes to standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "connection.h"
#include "sides.h"

struct terminal {
    bool quiet = false;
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
};

// Starts showing progress (nothing with quiet); the clock runs from started where it is set.
void terminal_start(terminal& t);

// Stops it; the progress line, if any, is ended.
void terminal_stop(terminal& t);

// An error or note, on standard error.
void terminal_say(terminal& t, const std::string& text);

// text with every control character (C0, DEL, C1 as UTF-8) shown as '?': a name or a message
// from the other side cannot move the cursor, retitle the terminal or forge a line.
std::string printable(const std::string& text);

// "1.2 s"
std::string seconds_since(const terminal& t);

// "1.5 MiB"
std::string human_bytes(std::int64_t bytes);

// "1.0 GiB (1073741824 bytes)", bytes alone under 1 KiB: a size in a verdict or a message.
std::string size_text(std::int64_t bytes);
