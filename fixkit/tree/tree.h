// A whole tree repaired over one connection (-r). The source side walks SOURCE's tree depth
// first and sends an entry for each, a dir_end after each directory's entries, without
// waiting; the target side makes directories and symlinks as they come and answers with
// reports. Each regular file is the exchange of one file, as without -r, in a lane: files run
// in several lanes at once, one after another in each, each ended by a file_done from both
// sides, so that one file's failure leaves its lane where both sides agree and the next file
// follows. The root's dir_end comes once every file is reported, and a done report ends all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "link/connection.h"
#include "wire/frames.h"
#include "file/sides.h"
#include "tree/select.h"

struct early_target;

inline const tree_selection WHOLE_TREE{};

struct tree_options {
    repair_options file;  // as for each file
    bool remove = false;  // --delete: entries only in TARGET are removed
    const tree_selection* select = &WHOLE_TREE; // the entries this run takes
    // Taken by each file in turn, so that the alive frames carry the work done.
    side_progress* progress = nullptr;
    // The target side's: what was found of TARGET while the connection was made.
    early_target* early = nullptr;
};

// What became of the tree so far.
struct tree_totals {
    std::int64_t compared = 0, equal = 0, repaired = 0, created = 0, deleted = 0, failed = 0, partly = 0;
    std::int64_t only_in_target = 0, skipped = 0;
    std::int64_t refused = 0; // a dry run's: entries the run itself would fail
    std::int64_t equal_dirs = 0; // not in the human summary, which counts files
};

// The side that the user started prints; the other only counts.
struct tree_view {
    bool print = false;
    bool quiet = false;
    bool dry_run = false;
    bool json = false; // --json: an object a report on standard output, and nothing else there
    tree_totals totals;
    // On a terminal: one progress line for the whole tree on standard error, redrawn now and
    // then and cleared before each line told.
    bool live = false;
    const connection* c = nullptr;
    std::chrono::steady_clock::time_point started{}, drawn{};
};

// Clears the progress line, where one is drawn.
void tree_clear_progress(tree_view& view);

struct tree_result {
    bool ended = false;   // the whole tree was gone through
    bool in_file = false; // it broke off during a file's exchange
    std::string error;    // why it broke off
};

tree_result run_tree_source(connection& c, const std::string& root, const tree_options& options, tree_view& view);
tree_result run_tree_target(connection& c, const std::string& root, const tree_options& options, tree_view& view);

// Lanes the source side opens at most: enough to keep every processor busy with small files,
// whose exchanges spend most of their time waiting for the other side.
int tree_lanes();

// Alive frames in a lane while a file's exchange runs in it, so that the other side can tell
// a long step of it (a read-back, a large copy) from a lane that died. None between files:
// what comes in a lane with no file is refused.
struct lane_alive {
    std::mutex lock;
    std::condition_variable wake;
    const side_progress* progress = nullptr; // of the file in the lane; none between files
    bool stop = false;
    std::thread thread;
};
void start_lane_alive(lane_alive& a, connection& inner);
// Before the file's exchange starts, and (nullptr) before its file_done is sent.
void set_lane_file(lane_alive& a, const side_progress* progress);
void stop_lane_alive(lane_alive& a);

// Ends this side's part of a file's exchange: sends file_done and drops what the other side
// sent up to its own. False where the connection can carry no more files.
bool end_file(connection& c, std::string& error);

// After a file: each file's threads leave what they freed in malloc arenas of their own,
// given back every few files so that memory stays bounded by the files in hand, not by all
// the files done.
void trim_now_and_then();

// Makes progress as a file's exchange finds it: the sides keep their place in it there.
void progress_for_next_file(side_progress& progress);

// Counts a report and, where this side prints, tells it in its fixed form.
void tree_take(tree_view& view, const report_frame& report);

// "a/b" from parent "a" and name "b".
std::string tree_join(const std::string& parent, const std::string& name);

// The summary line, for the side that prints.
std::string tree_summary(const tree_view& view, std::int64_t carried);

// The totals as --json's summary counts them.
json_counts tree_json_counts(const tree_totals& t);
