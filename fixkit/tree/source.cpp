// The source side of a tree: SOURCE's tree walked depth first, never through a symlink, each
// directory's names in byte order so that runs list alike; each entry sent as it is found,
// each regular file's exchange run in a lane, and the target side's reports taken as they
// come by a thread of their own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "tree/select.h"

namespace {

// A directory's descriptor, held while files of it wait or run in a lane.
struct dir_handle {
    int fd = -1;
    ~dir_handle()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct open_dir {
    std::shared_ptr<dir_handle> dir;
    std::string path; // from the root
    name_list names;
    std::size_t next = 0;
    // All beneath it is taken; else it lies above paths of a list, and only the names that
    // lead to them are gone through.
    bool whole = true;
};

struct source_job {
    std::shared_ptr<dir_handle> dir;
    std::string name;
    std::string path; // from the root, as messages name it
    std::int64_t size = 0; // as the walk found it
    bool differs = false;  // a small file its batch found different: straight to the exchange
};

// Small files of a directory, named to the target side together; open until each file that
// the target side sent to the exchange is in a lane.
struct source_batch {
    std::uint32_t number = 0;
    std::shared_ptr<dir_handle> dir;
    std::string dir_path;
    std::vector<small_file> files;
    std::vector<small_want> want;
    std::size_t bytes = 0; // of its small_files frame, at most
    bool answered = false;
    std::size_t to_lanes = 0; // files sent to the exchange and not yet in a lane
};

// A lane as this side uses it: the files sent to it that the target side has not yet
// reported (the first of them in its exchange), and the thread that runs their exchanges.
struct source_lane {
    std::deque<source_job> jobs;         // not yet started here
    std::deque<std::int64_t> sizes;      // of the files not yet reported
    std::int64_t bytes_in_hand = 0;
    std::condition_variable wake; // a job came, or the end
    std::thread worker;
    lane_alive alive;
};

struct source_tree {
    connection* c = nullptr;
    const tree_options* options = nullptr;
    tree_view* view = nullptr;
    repair_options file_options;
    lane_set lanes;
    std::vector<std::unique_ptr<source_lane>> work; // lane n at n - 1
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;     // the lanes' workers end
    bool finished = false; // the target side's done report came
    bool root_ended = false; // the root's dir_end is on its way: only then may done come
    std::string error;     // why the tree broke off, where it did
    bool in_file = false;  // a file's exchange was running when it did
    bool no_more_lanes = false; // the system refused a thread
    int most_lanes = tree_lanes();
    std::thread receiver;
    std::size_t names_held = 0; // by the directories open in the walk
    // Small files go in batches where the target side takes them.
    bool batching = false;
    small_pool pool;
    std::shared_ptr<source_batch> forming; // the walk's alone
    std::uint32_t batches_named = 0;
    std::map<std::uint32_t, std::shared_ptr<source_batch>> batches; // open ones, under the lock
    std::deque<std::pair<std::shared_ptr<source_batch>, std::size_t>> to_lanes; // under the lock
};

void break_off(source_tree& t, const std::string& why)
{
    std::lock_guard held(t.lock);
    if (t.error.empty())
        t.error = why;
    t.changed.notify_all();
}

bool send_batch(source_tree& t);

// Sends a frame of the walk, after the batch of small files before it.
bool send_frame(source_tree& t, const std::vector<unsigned char>& out)
{
    if (!send_batch(t))
        return false;
    if (send_bytes(*t.c, out))
        return true;
    break_off(t, send_failed_text(*t.c));
    return false;
}

// Runs the exchanges of the files sent to lane l, in order.
void run_lane(source_tree& t, lane& l, source_lane& w)
{
    for (;;) {
        source_job job;
        {
            std::unique_lock held(t.lock);
            w.wake.wait(held, [&] { return t.stop || !w.jobs.empty(); });
            if (t.stop)
                return;
            job = std::move(w.jobs.front());
            w.jobs.pop_front();
        }
        std::string why;
        const auto lane_broke = [&] {
            std::lock_guard held(t.lock);
            t.in_file = true;
            if (t.error.empty())
                t.error = why;
            t.changed.notify_all();
        };
        // A small file goes with its digests; where the target side finds its copy equal,
        // that is all.
        file_start_frame start;
        if (job.size <= QUICK_MAX_BYTES && !job.differs)
            quick_start(job.dir->fd, job.name, start);
        std::vector<unsigned char> out;
        encode_file_start(out, start);
        if (!send_bytes(l.inner, out)) {
            why = send_failed_text(l.inner);
            return lane_broke();
        }
        if (start.quick) {
            frame f;
            verdict said = verdict::exchange;
            if (!next_frame(l.inner, f, why) || !decode_verdict(f, said)) {
                if (why.empty())
                    why = protocol_error_text(l.inner) + ": a small file's lane with no verdict";
                return lane_broke();
            }
            if (said == verdict::equal)
                continue;
        }
        side_progress progress;
        set_lane_file(w.alive, &progress);
        repair_options file = t.file_options;
        file.shown_name = job.path;
        const side_result got = run_source_side(l.inner, pinned_path(job.dir->fd, job.name), file, progress);
        set_lane_file(w.alive, nullptr);
        job.dir.reset();
        trim_now_and_then();
        // A side that broke the protocol is not waited for to end the file as one that keeps it.
        if (got.error.starts_with(protocol_error_text(l.inner))) {
            why = got.error;
            return lane_broke();
        }
        if (!end_file(l.inner, why))
            return lane_broke();
    }
}

// The target side's word on a batch: each equal file counted and told as a report of it would
// be, each one sent to the exchange left for the walk to give a lane. False where it is no
// answer to a batch that awaits one.
bool take_verdicts(source_tree& t, const small_verdicts_frame& v, std::string& why)
{
    std::lock_guard held(t.lock);
    const auto found = t.batches.find(v.batch);
    if (found == t.batches.end() || found->second->answered || v.verdicts.size() != found->second->files.size()) {
        why = "verdicts on small files that were not named so";
        return false;
    }
    const std::shared_ptr<source_batch> b = found->second;
    b->answered = true;
    for (std::size_t i = 0; i < v.verdicts.size(); ++i) {
        if (v.verdicts[i] == SMALL_TO_EXCHANGE) {
            t.to_lanes.emplace_back(b, i);
            ++b->to_lanes;
        } else if (v.verdicts[i] != SMALL_REPORTED) {
            tree_take(*t.view, {report_outcome::equal, 0, tree_join(b->dir_path, b->files[i].name), "", 0, v.verdicts[i]});
        }
    }
    if (b->to_lanes == 0)
        t.batches.erase(found);
    t.changed.notify_all();
    return true;
}

// The target side's reports, as they come; and the frames of the lanes.
void receive(source_tree& t)
{
    std::string why;
    frame f; // its payload's room kept from frame to frame
    for (;;) {
        if (!next_frame(*t.c, f, why))
            break;
        bool taken = false;
        if (!take_lane_frame(t.lanes, f, taken, why)) {
            why = protocol_error_text(*t.c) + ": " + why;
            send_error(*t.c, why);
            break;
        }
        if (t.options->progress)
            t.options->progress->written = t.c->bytes_sent + t.c->bytes_received;
        if (taken)
            continue;
        if (small_verdicts_frame verdicts; decode_small_verdicts(f, verdicts)) {
            if (!take_verdicts(t, verdicts, why)) {
                why = protocol_error_text(*t.c) + ": " + why;
                send_error(*t.c, why);
                break;
            }
            continue;
        }
        report_frame report;
        if (!decode_report(f, report)) {
            why = protocol_error_text(*t.c);
            send_error(*t.c, why);
            break;
        }
        std::lock_guard held(t.lock);
        // Before the root's end the walk would wait for ever for reports no one reads.
        if (report.outcome == report_outcome::done && !t.root_ended) {
            why = protocol_error_text(*t.c) + ": the end of the tree before the end of its root";
            send_error(*t.c, why);
            break;
        }
        if (report.outcome == report_outcome::done) {
            t.finished = true;
            t.changed.notify_all();
            return;
        }
        if (report.lane != 0) {
            lane* l = lane_of(t.lanes, report.lane);
            if (!l || l->files == 0) {
                why = protocol_error_text(*t.c) + ": a report for a lane with no file in it";
                send_error(*t.c, why);
                break;
            }
            source_lane& w = *t.work[report.lane - 1];
            w.bytes_in_hand -= w.sizes.front();
            w.sizes.pop_front();
            --l->files;
            t.changed.notify_all();
        }
        tree_take(*t.view, report);
    }
    break_off(t, why);
}

// A lane for the next file, of size bytes: an idle one, else a new one, else the one with
// the least in hand that has room. 0 where the tree broke off meanwhile.
std::uint8_t choose_lane(source_tree& t, std::int64_t size)
{
    std::unique_lock held(t.lock);
    for (;;) {
        if (!t.error.empty())
            return 0;
        source_lane* best = nullptr;
        std::uint8_t chosen = 0;
        for (std::size_t i = 0; i < t.work.size(); ++i) {
            source_lane& w = *t.work[i];
            if (w.sizes.empty()) {
                best = &w;
                chosen = static_cast<std::uint8_t>(i + 1);
                break;
            }
            if (w.sizes.size() < FILES_PER_LANE && (!best || w.bytes_in_hand < best->bytes_in_hand)) {
                best = &w;
                chosen = static_cast<std::uint8_t>(i + 1);
            }
        }
        if ((!best || !best->sizes.empty()) && t.work.size() < static_cast<std::size_t>(t.most_lanes) &&
            !t.no_more_lanes) {
            const auto number = static_cast<std::uint8_t>(t.work.size() + 1);
            open_lane(t.lanes, number);
            auto w = std::make_unique<source_lane>();
            lane& l = *lane_of(t.lanes, number);
            // A thread the system refuses is one lane fewer; with none at all the tree cannot go on.
            try {
                w->worker = thread_without_signals(run_lane, std::ref(t), std::ref(l), std::ref(*w));
                start_lane_alive(w->alive, l.inner);
                t.work.push_back(std::move(w));
                continue;
            } catch (const std::system_error&) {
                t.no_more_lanes = true;
                if (w->worker.joinable()) {
                    t.work.push_back(std::move(w));
                    continue;
                }
                if (t.work.empty()) {
                    t.error = "cannot start a thread for a lane";
                    return 0;
                }
            }
        }
        if (best) {
            best->sizes.push_back(size);
            best->bytes_in_hand += size;
            ++lane_of(t.lanes, chosen)->files;
            return chosen;
        }
        t.changed.wait(held);
    }
}

// Gives each small file that the target side sent to the exchange a lane, as the walk would
// have. False where the tree broke off.
bool put_differing_in_lanes(source_tree& t)
{
    for (;;) {
        std::pair<std::shared_ptr<source_batch>, std::size_t> next;
        {
            std::lock_guard held(t.lock);
            if (t.to_lanes.empty())
                return t.error.empty();
            next = std::move(t.to_lanes.front());
            t.to_lanes.pop_front();
        }
        source_batch& b = *next.first;
        const small_file& file = b.files[next.second];
        const std::uint8_t lane = choose_lane(t, file.size);
        if (lane == 0)
            return false;
        std::vector<unsigned char> out;
        encode_small_lane(out, {b.number, static_cast<std::uint32_t>(next.second), lane});
        if (!send_bytes(*t.c, out)) {
            break_off(t, send_failed_text(*t.c));
            return false;
        }
        std::lock_guard held(t.lock);
        t.work[lane - 1]->jobs.push_back({b.dir, file.name, tree_join(b.dir_path, file.name), file.size, true});
        t.work[lane - 1]->wake.notify_one();
        if (--b.to_lanes == 0)
            t.batches.erase(b.number);
        t.changed.notify_all();
    }
}

// Waits, giving lanes to small files as their verdicts come, until done says so.
template <typename Done> bool wait_for(source_tree& t, Done done)
{
    for (;;) {
        if (!put_differing_in_lanes(t))
            return false;
        std::unique_lock held(t.lock);
        t.changed.wait(held, [&] { return !t.error.empty() || !t.to_lanes.empty() || done(); });
        if (!t.error.empty())
            return false;
        if (t.to_lanes.empty())
            return true;
    }
}

// Reads and digests a batch's files on the pool and sends their digests.
void digest_batch(source_tree& t, const std::shared_ptr<source_batch>& b)
{
    std::vector<small_read> read;
    read_small_files(b->dir->fd, b->want, read);
    small_digests_frame d;
    d.batch = b->number;
    d.known.resize(read.size());
    d.digests.resize(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        // Changed since the walk looked at it: the exchange reads it again.
        d.known[i] = read[i].read && read[i].status.st_size == b->files[i].size;
        d.digests[i] = d.known[i] ? read[i].digest : std::array<unsigned char, DIGEST_SIZE>{};
    }
    std::vector<unsigned char> out;
    encode_small_digests(out, d);
    if (!send_bytes(*t.c, out))
        break_off(t, send_failed_text(*t.c));
}

// Names the batch being formed to the target side, and has its files read, once fewer than
// MAX_OPEN_BATCHES are open. False where the tree broke off.
bool send_batch(source_tree& t)
{
    if (!t.forming)
        return true;
    const std::shared_ptr<source_batch> b = std::move(t.forming);
    t.forming.reset();
    if (!wait_for(t, [&] { return t.batches.size() < MAX_OPEN_BATCHES; }))
        return false;
    b->number = ++t.batches_named;
    {
        std::lock_guard held(t.lock);
        t.batches.emplace(b->number, b);
    }
    std::vector<unsigned char> out;
    encode_small_files(out, {b->number, b->files});
    if (!send_bytes(*t.c, out)) {
        break_off(t, send_failed_text(*t.c));
        return false;
    }
    if (!pool_post(t.pool, [&t, b] { digest_batch(t, b); })) {
        break_off(t, "cannot start a thread to read small files");
        return false;
    }
    return true;
}

// A small file of the directory on top of the stack, into the batch being formed.
bool add_to_batch(source_tree& t, const open_dir& top, const std::string& name, const struct stat& status)
{
    small_file file{name, static_cast<std::uint32_t>(status.st_mode & 07777), status.st_mtim.tv_sec,
                    static_cast<std::uint32_t>(status.st_mtim.tv_nsec), status.st_size};
    const std::size_t bytes = small_file_bytes(file);
    if (t.forming && (t.forming->dir != top.dir || t.forming->files.size() == MAX_BATCH_FILES ||
                      t.forming->bytes + bytes > MAX_PAYLOAD - 64) &&
        !send_batch(t))
        return false;
    if (!t.forming) {
        t.forming = std::make_shared<source_batch>();
        t.forming->dir = top.dir;
        t.forming->dir_path = top.path;
        t.forming->bytes = 16;
    }
    t.forming->files.push_back(std::move(file));
    t.forming->want.push_back({name, true, status});
    t.forming->bytes += bytes;
    return true;
}

// Every file reported: what the lanes hold is done on both sides, and every batch answered.
bool wait_all_reported(source_tree& t)
{
    return wait_for(t, [&] {
        for (const auto& w : t.work)
            if (!w->sizes.empty())
                return false;
        return t.batches.empty();
    });
}

bool wait_finished(source_tree& t)
{
    std::unique_lock held(t.lock);
    t.changed.wait(held, [&] { return t.finished || !t.error.empty(); });
    return t.finished;
}

// Ends the lanes and the threads, on every way out.
void end_tree(source_tree& t)
{
    {
        std::lock_guard held(t.lock);
        t.stop = true;
        for (const auto& w : t.work) {
            t.in_file = t.in_file || !w->sizes.empty();
            w->wake.notify_all();
        }
        t.changed.notify_all();
    }
    if (!t.finished)
        stop_lanes(t.lanes);
    for (auto& w : t.work) {
        if (w->worker.joinable())
            w->worker.join();
        stop_lane_alive(w->alive);
    }
    pool_stop(t.pool);
    t.c->abandoned = true;
    if (t.receiver.joinable())
        t.receiver.join();
    t.c->abandoned = false;
    t.work.clear();
}

// Lists the directory fd for the walk, within what the directories open already leave of the
// bound; why it cannot be, for the failure of the directory shown so ("" where it can).
std::string list_for_walk(source_tree& t, int fd, const std::string& shown, open_dir& into)
{
    if (!into.whole) {
        into.names = names_of(listed_names_in(*t.options->select, into.path));
        t.names_held += into.names.held();
        return "";
    }
    switch (list_directory(fd, into.names, MAX_NAMES_HELD - std::min(t.names_held, MAX_NAMES_HELD))) {
    case listing::done:
        t.names_held += into.names.held();
        return "";
    case listing::failed:
        return system_error("cannot read", shown, errno);
    case listing::too_many:
        break;
    }
    return quoted(shown) + " holds more names than a tree's directories open at once may hold, " + names_bound_text();
}

// An entry of dir that cannot be named in a frame: too deep or too long a path.
std::string too_far_text(const std::string& dir, const std::string& name)
{
    std::size_t depth = dir.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(dir.begin(), dir.end(), '/'));
    return quoted(name) + " in it " +
           (depth + 1 > MAX_TREE_DEPTH ? "lies more than " + std::to_string(MAX_TREE_DEPTH) + " directories deep"
                                       : "makes a path longer than " + std::to_string(MAX_PATH_BYTES) + " bytes") +
           ", more than a tree carries";
}

// The root's identity and place, first of all, so that the target side can check both trees
// before it makes anything.
tree_root_frame root_of(int fd)
{
    tree_root_frame root;
    struct stat status;
    if (fstat(fd, &status) == 0) {
        root.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
        root.mtime_s = status.st_mtim.tv_sec;
        root.mtime_ns = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    }
    root.machine = machine_id();
    root.chain = directory_chain(fd, MAX_ROOT_CHAIN, root.chain_whole);
    return root;
}

// Opens and lists SOURCE's root, tells the target side where it lies, and takes its answer,
// its own root: a refusal there comes before any file is under way. The reason it cannot, or
// "" with the root on the stack.
std::string open_root(source_tree& t, const std::string& root, std::vector<open_dir>& stack)
{
    connection& c = *t.c;
    open_dir top;
    struct stat status;
    top.dir = std::make_shared<dir_handle>();
    top.dir->fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top.dir->fd < 0) {
        const int why = errno;
        const std::string error = stat(root.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)
                                      ? quoted(root) + " is not a directory: without -r one file is repaired"
                                      : system_error("cannot open", root, why);
        send_error(c, error);
        return error;
    }
    std::vector<unsigned char> out;
    encode_tree_root(out, root_of(top.dir->fd));
    if (!send_bytes(c, out))
        return send_failed_text(c);
    top.whole = !t.options->select->listed;
    if (std::string why = list_for_walk(t, top.dir->fd, root, top); !why.empty()) {
        send_error(c, why);
        return why;
    }
    frame f;
    tree_root_frame theirs;
    std::string error;
    if (!next_frame(c, f, error))
        return error;
    if (!decode_tree_root(f, theirs)) {
        error = protocol_error_text(c) + ": a tree that does not begin with its root";
        send_error(c, error);
        return error;
    }
    stack.push_back(std::move(top));
    return "";
}

// A failure of an entry, told to the target side, which counts it and keeps TARGET's.
bool send_failure(source_tree& t, const std::string& path, const std::string& why)
{
    std::vector<unsigned char> out;
    encode_report(out, {report_outcome::failed, 0, path, why.substr(0, MAX_TEXT_BYTES)});
    return send_frame(t, out);
}

// The end of the directory on top of the stack: the root's comes last, once every file is
// reported. False where the tree broke off.
bool end_dir(source_tree& t, std::vector<open_dir>& stack)
{
    open_dir& top = stack.back();
    if (!send_batch(t))
        return false;
    if (stack.size() == 1) {
        if (!wait_all_reported(t))
            return false;
        std::lock_guard held(t.lock);
        t.root_ended = true;
    }
    std::vector<unsigned char> out;
    encode_dir_end(out, {top.path});
    if (!send_frame(t, out))
        return false;
    t.names_held -= top.names.held();
    stack.pop_back();
    return true;
}

// The entry name of the directory on top of the stack, as the walk finds it: sent as an entry
// (a file into a lane, a directory onto the stack), or as a failure where it cannot be read or
// carried. False where the tree broke off.
bool walk_entry(source_tree& t, std::vector<open_dir>& stack, const std::string& name)
{
    open_dir& top = stack.back();
    const int dir_fd = top.dir->fd;
    entry_frame e;
    open_dir inner;
    e.path = tree_join(top.path, name);
    // Too long or too deep for the protocol: a failure of its directory, which then keeps
    // what TARGET has there.
    if (!tree_path_ok(e.path, false))
        return send_failure(t, top.path, too_far_text(top.path, name));
    const tree_selection& select = *t.options->select;
    struct stat status;
    if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A path of the list that SOURCE lacks fails, in its own shard.
        if (errno == ENOENT && !top.whole && in_shard(select, e.path))
            return send_failure(t, e.path, quoted(e.path) + " is not in SOURCE" +
                                               (place_in_list(select, e.path) == list_place::above
                                                    ? ", nor the paths the list names beneath it" : ""));
        if (errno == ENOENT)
            return true; // gone since it was listed: as if it never was
        // Not gone, only not to be looked at (a directory that can be listed but not
        // searched, a FUSE or NFS refusal): TARGET's entry stays.
        return send_failure(t, e.path, system_error("cannot read", e.path, errno));
    }
    const bool directory = S_ISDIR(status.st_mode);
    inner.whole = top.whole || place_in_list(select, e.path) == list_place::listed;
    if (!inner.whole && !directory && in_shard(select, e.path))
        return send_failure(t, e.path, quoted(e.path) + " is not a directory in SOURCE, and the list names paths beneath it");
    // Left out, it is neither sent nor, on the target side, removed.
    if (!source_entry_taken(select, top.whole, e.path, directory))
        return true;
    e.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    e.mtime_s = status.st_mtim.tv_sec;
    e.mtime_ns = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    std::string unreadable;
    if (S_ISDIR(status.st_mode)) {
        e.kind = entry_kind::directory;
        inner.dir = std::make_shared<dir_handle>();
        inner.dir->fd = open_dir_beneath(dir_fd, name);
        inner.path = e.path;
        unreadable = inner.dir->fd < 0 ? system_error("cannot read", e.path, errno) : list_for_walk(t, inner.dir->fd, e.path, inner);
    } else if (S_ISREG(status.st_mode)) {
        e.kind = entry_kind::file;
    } else if (S_ISLNK(status.st_mode)) {
        e.kind = entry_kind::symlink;
        std::vector<char> text(MAX_PATH_BYTES + 1);
        const ssize_t n = readlinkat(dir_fd, name.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) > MAX_PATH_BYTES)
            unreadable = system_error("cannot read the symlink", e.path, n < 0 ? errno : ENAMETOOLONG);
        else
            e.link.assign(text.data(), static_cast<std::size_t>(n));
    } else {
        e.kind = entry_kind::other;
    }
    // A directory or symlink of SOURCE that cannot be read: TARGET's is left alone, the entry
    // counted failed there (and so kept from --delete).
    if (!unreadable.empty())
        return send_failure(t, e.path, unreadable);
    if (e.kind == entry_kind::file && t.batching && status.st_size <= QUICK_MAX_BYTES)
        return add_to_batch(t, top, name, status);
    if (e.kind == entry_kind::file && (e.lane = choose_lane(t, status.st_size)) == 0)
        return false;
    std::vector<unsigned char> out;
    encode_entry(out, e);
    if (!send_frame(t, out))
        return false;
    if (e.kind == entry_kind::file) {
        std::lock_guard held(t.lock);
        t.work[e.lane - 1]->jobs.push_back({top.dir, name, e.path, status.st_size});
        t.work[e.lane - 1]->wake.notify_one();
    }
    if (e.kind == entry_kind::directory)
        stack.push_back(std::move(inner));
    return true;
}

} // namespace

tree_result run_tree_source(connection& c, const std::string& given_root, const tree_options& options, tree_view& view)
{
    tree_result r;
    source_tree t;
    t.c = &c;
    t.options = &options;
    t.view = &view;
    t.lanes.c = &c;
    // The reports are read by a thread of their own while this one walks and sends.
    c.read_while_sending = false;
    c.combine_sends = true;
    std::vector<open_dir> stack;
    if (std::string why = open_root(t, side_path(given_root, options.file.from_home), stack); !why.empty()) {
        r.error = why;
        return r;
    }
    t.file_options = options.file;
    t.file_options.no_follow = true;
    t.file_options.from_home = false;
    t.file_options.peer_path.clear(); // a file of a tree is named by its directory's descriptor here
    t.file_options.decides_same = false; // a peer could send back our own file; an equal one shows equal anyway
    t.batching = c.peer_hello.capabilities & capabilities_offered() & CAPABILITY_SMALL_FILES;
    t.receiver = thread_without_signals(receive, std::ref(t));
    struct ender {
        source_tree& t;
        ~ender() { end_tree(t); }
    } ended{t};
    while (!stack.empty()) {
        open_dir& top = stack.back();
        // Giving lanes to what the target side sent to the exchange tells a tree broken off, too.
        const bool walked = put_differing_in_lanes(t) && (top.next == top.names.size()
                                                   ? end_dir(t, stack)
                                                   : walk_entry(t, stack, std::string(top.names[top.next++])));
        if (!walked) {
            end_tree(t);
            r.error = t.error;
            r.in_file = t.in_file;
            return r;
        }
    }
    if (!wait_finished(t)) {
        end_tree(t);
        r.error = t.error;
        r.in_file = t.in_file;
        return r;
    }
    end_tree(t);
    r.ended = true;
    return r;
}
