// The target side of a tree's parts, shared by its files alone: the state of the walk, its
// directories and its lanes. target.cpp walks SOURCE's entries as they come, runs the lanes
// and reports; target_entries.cpp makes what each entry of SOURCE becomes in TARGET.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tree/beneath.h"
#include "link/lanes.h"
#include "file/common.h"
#include "tree/tree.h"
#include "tree/names.h"
#include "tree/quick.h"
#include "tree/batch.h"
#include "tree/early.h"


// The permission bits a tree gives an entry: SOURCE's, less the set-user and set-group ID,
// which a file made or chmodded here would carry for whoever owns it here.
constexpr mode_t KEPT_MODE_BITS = 01777;

// SOURCE's word on an entry: what the target side gives it once it is done.
struct source_meta {
    std::uint32_t mode = 0;
    timespec mtime{};
};

// A directory of the tree, held by the walk while its entries come and by each of its files
// in a lane; its own permission bits and time are set once both are done with it.
struct open_dir {
    int fd = -1; // -1: not there (a dry run that would make it) or not made
    bool failed = false;
    bool created = false;
    std::string path;
    source_meta source;
    struct stat was {}; // TARGET's, where it was there
    // TARGET's names here, listed as the directory was entered, and how far SOURCE's entries
    // have come through them; the last of SOURCE's names.
    name_list names;
    std::size_t next = 0;
    std::string last;
    bool listed = false;
    bool opened_up = false; // its bits were widened for the run
    // SOURCE failed to name an entry here (too deep, too long): what TARGET has past it stays.
    bool incomplete = false;
    // All beneath it is the run's; else it lies above paths of a list, and what TARGET alone
    // has here is not the run's concern.
    bool whole = true;
    int files_in_hand = 0; // in lanes; under the tree's lock
    bool ended = false;    // its dir_end came
    open_dir() = default;
    open_dir(const open_dir&) = delete;
    open_dir& operator=(const open_dir&) = delete;
    ~open_dir()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct target_job {
    std::shared_ptr<open_dir> dir;
    std::string name, path;
    source_meta source;
    bool differs = false; // a small file its batch found different: straight to the exchange
};

// A batch of small files of one directory, from its small_files until each file sent to the
// exchange has its lane. TARGET's copies are read while the source side reads its own; whichever
// comes last of the two has the pool decide.
struct target_batch {
    std::uint32_t number = 0;
    std::shared_ptr<open_dir> dir;
    std::vector<small_file> files;
    std::vector<small_read> mine;
    bool read = false;
    small_digests_frame theirs;
    bool digested = false;
    std::vector<std::uint8_t> verdicts; // once decided
    std::vector<bool> laned;
    std::size_t to_lanes = 0;
};

struct target_lane {
    std::deque<target_job> jobs;
    std::condition_variable wake; // a job came, or the end
    std::thread worker;
    lane_alive alive;
    helper_thread helper;
    bool helped = false; // its helper runs
};

struct target_tree {
    connection* c = nullptr;
    const tree_options* options = nullptr;
    tree_view* view = nullptr;
    lane_set lanes;
    std::vector<std::unique_ptr<target_lane>> work; // lane n at n - 1
    std::vector<std::shared_ptr<open_dir>> stack;
    std::string root;           // as this side opens it
    std::size_t names_held = 0; // of TARGET's listings in the stack; the walk's thread alone
    std::mutex lock;
    std::condition_variable changed;
    std::mutex report_lock; // reports are counted and sent from every thread
    bool stop = false;
    std::string error; // a lane broke, or a report could not be sent
    bool in_file = false;
    tree_result r;
    small_pool pool;
    std::map<std::uint32_t, std::shared_ptr<target_batch>> batches; // under the lock
};

// target.cpp

void break_off(target_tree& t, const std::string& why, bool in_file = false);

// Counts a report and sends it.
void send_report(target_tree& t, const report_frame& one);

void report(target_tree& t, report_outcome outcome, const std::string& path, const std::string& text = "",
            std::int64_t chunks = 0, std::uint8_t fixed = 0);

// A directory's report: from its own shard's run alone, which every shard's goes through.
void dir_report(target_tree& t, report_outcome outcome, const std::string& path, std::uint8_t fixed = 0);

// A directory as messages name it: its path from the root, the root as it was given.
std::string dir_shown(const target_tree& t, const std::string& path);

// A refusal of the real run: in a dry run it is told as what the run would meet.
void report_refusal(target_tree& t, const std::string& path, const std::string& why);

// A file of dir is done: where it was the last and the directory ended, the directory is.
void file_left(target_tree& t, const std::shared_ptr<open_dir>& dir);

// Puts job into lane number (its thread started where it is new). counted: the directory counts
// the file already. False where the tree cannot go on.
bool put_in_lane(target_tree& t, std::uint8_t number, target_job job, bool counted);

// The other side broke the rules of the tree: it is told, and nothing more is done. False.
bool refuse(target_tree& t, const std::string& why);

// A name in the directory open last, SOURCE's next, whose path is given: what TARGET has before
// it is TARGET's alone. False where the other side broke the order.
bool next_name(target_tree& t, const std::string& path, std::string& name, const std::string& what);

// Counts a report that the other side learns of otherwise.
void count_report(target_tree& t, const report_frame& one);

// target_batch.cpp: a batch's frames, from the source side. False where the tree cannot go on.
bool take_small_files(target_tree& t, small_files_frame& f);
bool take_small_digests(target_tree& t, small_digests_frame& f);
bool take_small_lane(target_tree& t, const small_lane_frame& f);

// target_entries.cpp

// A file's exchange, in lane l, helper the lane's thread for it where there is one: what became
// of it goes to out. False where the lane can carry
// no more files, with why in error.
bool take_file(target_tree& t, lane& l, lane_alive& alive, helper_thread* helper, const target_job& job, report_frame& out,
               std::string& error);

void take_symlink(target_tree& t, const open_dir& dir, const std::string& name, const std::string& path,
                  const std::string& link, const source_meta& source);

std::shared_ptr<open_dir> take_dir(target_tree& t, const open_dir& parent, const std::string& name,
                                   const std::string& path, const source_meta& source);

// Once a directory's end came and no file of it is in a lane: it takes SOURCE's permission
// bits, and its time with --times, since what was made in it has changed its time.
void finish_dir(target_tree& t, open_dir& dir);

// SOURCE's entries have come up to name (none more where name is null): TARGET's names before
// it are TARGET's alone. True where TARGET has name itself.
bool pass_to(target_tree& t, open_dir& dir, const std::string* name);

// Lists TARGET's directory as it is entered, before anything is made in it; why it cannot
// be, or "".
std::string list_target(target_tree& t, open_dir& d);

// An existing directory is opened to be worked in: where its owner may not write or enter it,
// and this side is its owner, it may until it is done with. True where its bits were changed.
bool open_up(int fd, const struct stat& status);

// A message about a file reached through its directory's descriptor names it from the root.
std::string shown(const std::string& text, int dir_fd, const std::string& dir_path);

// Sets the permission bits and, with --times, the time of the entry name in dir_fd to SOURCE's
// where they differ from status, TARGET's as it is now; the FIXED_* bits of what was (or, in a
// dry run, would be) set, or why it could not be in error.
std::uint8_t set_meta(target_tree& t, int dir_fd, const std::string& name, const struct stat& status,
                      const source_meta& source, bool times_too, std::string& error);
