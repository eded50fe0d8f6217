// The two sides of a repair. The target side reads TARGET and sends its digests as they are
// made; the source side reads SOURCE at the same time, compares, and sends back every chunk
// that differs; the target side checks each against its digest, writes it, and at the end
// reads back what it wrote. Either side runs here or as a fixkit serve across a connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "link/connection.h"

// A thread kept from file to file (a tree's lane keeps one), that runs one task at a time
// beside an exchange: a tree of many files starts no thread for each.
struct helper_thread {
    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> task;
    bool busy = false, stop = false;
    std::thread thread;
};
// False where no thread could be started: the caller starts its own.
bool helper_start(helper_thread& h);
void helper_run(helper_thread& h, std::function<void()> task);
void helper_wait(helper_thread& h);
void helper_stop(helper_thread& h);

struct repair_options {
    bool in_place = false;
    bool keep = false;
    bool dry_run = false;
    bool from_home = false; // a relative path is taken from the home directory (a remote side)
    bool allow_shrink = false; // TARGET may be cut to what SOURCE is (to less than half, in a tree)
    // SOURCE and TARGET may have been given the wrong way round: not where SOURCE is a URL.
    bool swappable = true;
    bool times = false;        // the repaired file takes SOURCE's modification time
    // A file of a tree: a symlink in its last component is not followed but refused, on
    // either side (the tree code opens every directory before it without following any).
    bool no_follow = false;
    // The other side's path where it is remote: its word that both are one file must hold here
    // too, or anyone at the other end could stop a repair with status 0.
    std::string peer_path;
    bool decides_same = false; // this side is the user's: it tells the same file from two
    // Where set, the name messages give the file by (a file of a tree: its path from the
    // root), in place of the path it is opened by.
    std::string shown_name;
    // The source side's: COMPRESS_OFF, a zstd level or COMPRESS_AUTO (compress.h), as the link allows.
    int compress = 0;
    // Where set, the target side reads and sends TARGET's digests on it.
    helper_thread* helper = nullptr;
};

// What the side here has done, for the progress line; written by that side alone.
struct side_progress {
    std::atomic<std::int64_t> source_size{-1}, target_size{-1};
    std::atomic<std::int64_t> target_compared{0}; // chunks of TARGET digested
    std::atomic<std::int64_t> source_compared{0}; // chunks of SOURCE compared
    std::atomic<std::int64_t> differing{0};
    std::atomic<std::int64_t> written{0}; // bytes this side wrote
    std::atomic<std::int64_t> summed{0};  // chunks of TARGET whose weak sums were made
    std::atomic<int> phase{0}; // a side_phase, from phase_connecting on
    // From a web server, written by the web side: the bytes that came and those due so far
    // (-1: SOURCE is no URL); known once every chunk to fetch is.
    std::atomic<std::int64_t> fetched{-1}, fetch_due{-1};
    std::atomic<bool> fetch_due_known{false};
};

// Every second, until stop is set, an alive frame where this side has sent nothing for a
// while, with the work it has done (chunks read, compared, bytes written) as its count.
void keep_alive(connection& c, const side_progress& progress, const std::atomic<bool>& stop);

// Sends alive frames from a thread of its own while a side works, until it goes.
struct alive_sender {
    std::atomic<bool> stop{false};
    std::thread thread;
    void start(connection& c, const side_progress& progress)
    {
        thread = thread_without_signals(keep_alive, std::ref(c), std::cref(progress), std::cref(stop));
    }
    ~alive_sender()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

enum side_phase { phase_connecting, phase_comparing, phase_checking, phase_replacing, phase_done };

enum class side_outcome {
    repaired,      // SOURCE's content is TARGET's now (or, --keep, TARGET_fixed's)
    nothing_to_do, // SOURCE and TARGET are the same file
    compared,      // a dry run: nothing written
    failed,
};

// Where the chunks differ, told in order, within the chunks that both files hold (SOURCE's up
// to TARGET's end, TARGET's short last chunk among them): how many, and where an unbroken run
// of them up to the last of those begins, which is what data inserted or removed looks like.
struct differing_runs {
    std::int64_t common = 0;    // chunks both hold
    std::int64_t within = 0;    // of them, those that differ
    std::int64_t run_from = -1; // where the run of differing chunks up to the last one told began
    std::int64_t last = -1;     // the last differing chunk told; -2 where a place is not known
    // Both files' sizes.
    void start(std::int64_t source_size, std::int64_t target_size)
    {
        const auto whole = [](std::int64_t bytes) { return (std::max<std::int64_t>(bytes, 0) + CHUNK_SIZE - 1) / CHUNK_SIZE; };
        common = std::min(whole(source_size), whole(target_size));
    }
    // Chunks first to first + count - 1 differ.
    void differ(std::int64_t first, std::int64_t count)
    {
        count = std::min(first + count, common) - first;
        if (count <= 0)
            return;
        if (last < 0 || first > last + 1)
            run_from = first;
        last = first + count - 1;
        within += count;
    }
    // Of chunks from first on, differing chunks differ, the places not known.
    void some_differ(std::int64_t first, std::int64_t differing)
    {
        if (first < common && differing > 0) {
            within += std::min(differing, common - first);
            last = -2;
            run_from = -1;
        }
    }
    // Where every chunk from there to the last that both hold differs; -1 where that one does not.
    std::int64_t shifted_from() const { return last == common - 1 ? run_from : -1; }
};

struct side_result {
    side_outcome outcome = side_outcome::failed;
    std::string error;           // why it failed, in the system's words
    bool target_written = false; // in place: some chunk of TARGET was rewritten
    bool target_unknown = false; // the connection died where TARGET may have been replaced
    std::int64_t size = 0;      // SOURCE's size
    std::int64_t chunks = 0;    // SOURCE's chunks
    std::int64_t differing = 0; // chunks that differ, or are past TARGET's end
    std::int64_t differing_bytes = 0;
    differing_runs runs;         // where they differ, as far as this side knows
    bool target_absent = false;  // TARGET was not there, and was to be made
    found_frame found;           // what the match of data that moved found
    // From the target side, where it succeeded: its first line a clause for the verdict (how
    // TARGET's size changed, or "" where it did not), each further line a note for the user.
    std::string notes;
};

// connect, where given, makes the connection once TARGET is open and being read, and gives
// the reason it could not ("" once it is made).
side_result run_target_side(connection& c, const std::string& path, const repair_options& options,
                            side_progress& progress, const std::function<std::string()>& connect = nullptr);
side_result run_source_side(connection& c, const std::string& path, const repair_options& options,
                            side_progress& progress);


// The request's flags for options, and back; from_home where the other side is remote.
std::uint8_t request_flags(const repair_options& options, bool from_home);
repair_options options_of_request(std::uint8_t flags);

// The path a side opens: "~/x" and, from_home, a relative path, from the home directory.
std::string side_path(const std::string& path, bool from_home);

// The running system's identity: two sides that give the same one are on one machine.
std::string machine_id();
