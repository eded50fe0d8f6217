// The target side of a tree: each entry from the other side checked before use, a direct
// child of the directory open last and new in it, and every open and create made from that
// directory's descriptor without following a symlink, so that nothing lands outside TARGET.
// Files go into the lanes the other side names, several at once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "beneath.h"
#include "lanes.h"
#include "tree_quick.h"
#include "side_common.h"
#include "tree.h"

namespace {

// The names of SOURCE kept for the directories open at once: a peer that lists without end
// is stopped before it takes all memory.
constexpr std::size_t MAX_SEEN_BYTES = std::size_t{256} << 20;

// A directory of the tree, held by the walk while its entries come and by each of its files
// in a lane; what TARGET has there and SOURCE has not is told once both are done with it.
struct open_dir {
    int fd = -1; // -1: not there (a dry run that would make it) or not made
    bool failed = false;
    std::string path;
    std::set<std::string> seen; // the names SOURCE has here
    int files_in_hand = 0;      // in lanes; under the tree's lock
    bool ended = false;         // its dir_end came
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
    timespec mtime{}; // SOURCE's
};

struct target_lane {
    std::deque<target_job> jobs;
    std::condition_variable wake; // a job came, or the end
    std::thread worker;
    lane_alive alive;
};

struct target_tree {
    connection* c = nullptr;
    const tree_options* options = nullptr;
    tree_view* view = nullptr;
    lane_set lanes;
    std::vector<std::unique_ptr<target_lane>> work; // lane n at n - 1
    std::vector<std::shared_ptr<open_dir>> stack;
    std::atomic<std::size_t> seen_bytes{0}; // of the names kept in all directories held
    std::mutex lock;
    std::condition_variable changed;
    std::mutex report_lock; // reports are counted and sent from every thread
    bool stop = false;
    std::string error; // a lane broke, or a report could not be sent
    bool in_file = false;
    tree_result r;
};

void break_off(target_tree& t, const std::string& why, bool in_file = false)
{
    std::lock_guard held(t.lock);
    if (t.error.empty())
        t.error = why;
    t.in_file = t.in_file || in_file;
    t.c->abandoned = true; // the reader, waiting for the next frame, stops
    t.changed.notify_all();
}

// Counts a report and sends it.
void send_report(target_tree& t, const report_frame& one)
{
    std::vector<unsigned char> out;
    encode_report(out, one);
    std::lock_guard held(t.report_lock);
    tree_take(*t.view, one);
    if (!send_bytes(*t.c, out))
        break_off(t, send_failed_text(*t.c));
}

void report(target_tree& t, report_outcome outcome, const std::string& path, const std::string& text = "",
            std::int64_t chunks = 0)
{
    send_report(t, {outcome, chunks, path, text.substr(0, MAX_TEXT_BYTES)});
}

// The other side broke the rules of the tree: it is told, and nothing more is done.
bool refuse(target_tree& t, const std::string& why)
{
    t.r.error = protocol_error_text(*t.c) + ": " + why;
    send_error(*t.c, t.r.error);
    return false;
}

// A message about a file reached through its directory's descriptor names it from the root.
std::string shown(const std::string& text, int dir_fd, const std::string& dir_path)
{
    const std::string pinned = pinned_path(dir_fd, "");
    const std::string instead = dir_path.empty() ? "" : dir_path + "/";
    std::string out = text;
    for (std::size_t at = 0; (at = out.find(pinned, at)) != std::string::npos; at += instead.size())
        out.replace(at, pinned.size(), instead);
    return out;
}

// The file's exchange is declined with why: the other side is told and both end the file.
bool decline_file(lane& l, const std::string& why, std::string& error)
{
    send_error(l.inner, why);
    return end_file(l.inner, error);
}

// A file's exchange, in lane l: what became of it goes to out. False where the lane can carry
// no more files, with why in error.
bool take_file(target_tree& t, lane& l, lane_alive& alive, const target_job& job, report_frame& out,
               std::string& error)
{
    const tree_options& o = *t.options;
    const open_dir& dir = *job.dir;
    const std::string& name = job.name;
    const std::string& path = job.path;
    const bool dry = o.file.dry_run;
    const auto told = [&](report_outcome outcome, const std::string& text = "", std::int64_t chunks = 0) {
        out = {outcome, chunks, path, text.substr(0, MAX_TEXT_BYTES)};
    };
    if (dir.fd < 0) {
        if (dir.failed) {
            told(report_outcome::failed, "its directory is not there in TARGET");
            return decline_file(l, "its directory is not there in TARGET", error);
        }
        told(report_outcome::created);
        return decline_file(l, "not there in TARGET", error);
    }
    struct stat status;
    bool absent = fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (absent && errno != ENOENT) {
        const std::string why = system_error("cannot open", path, errno);
        told(report_outcome::failed, why);
        return decline_file(l, why, error);
    }
    if (!absent && S_ISDIR(status.st_mode)) {
        const std::string why = quoted(path) + " is a directory in TARGET and a file in SOURCE";
        told(report_outcome::failed, why);
        return decline_file(l, why, error);
    }
    // A symlink where SOURCE has a file gives way to the file, which is made whole.
    if (!absent && S_ISLNK(status.st_mode)) {
        if (dry) {
            told(report_outcome::created);
            return decline_file(l, "a symlink in TARGET", error);
        }
        if (unlinkat(dir.fd, name.c_str(), 0) != 0) {
            const std::string why = system_error("cannot remove the symlink", path, errno);
            told(report_outcome::failed, why);
            return decline_file(l, why, error);
        }
        absent = true;
    }
    repair_options file = o.file;
    file.no_follow = true;
    file.from_home = false;
    file.peer_path.clear();
    file.decides_same = false; // a peer could send back our own file; an equal one shows equal anyway
    file.times = file.times || absent; // a file made whole takes SOURCE's time, as a copy would
    side_progress progress;
    set_lane_file(alive, &progress);
    const side_result got = run_target_side(l.inner, pinned_path(dir.fd, name), file, progress);
    set_lane_file(alive, nullptr);
    trim_now_and_then();
    if (!end_file(l.inner, error))
        return false;
    const std::string clause = got.notes.substr(0, got.notes.find('\n'));
    switch (got.outcome) {
    case side_outcome::nothing_to_do:
        told(report_outcome::equal);
        break;
    case side_outcome::repaired:
    case side_outcome::compared:
        if (absent)
            told(report_outcome::created);
        else if (got.differing == 0 && clause.empty())
            told(report_outcome::equal);
        else
            told(report_outcome::repaired, "", got.differing);
        break;
    case side_outcome::failed:
        told(got.target_written ? report_outcome::failed_partly : report_outcome::failed,
             shown(got.error, dir.fd, dir.path));
        break;
    }
    return true;
}

void take_symlink(target_tree& t, const open_dir& dir, const std::string& name, const std::string& path,
                  const std::string& link)
{
    if (dir.fd < 0) {
        if (dir.failed)
            report(t, report_outcome::failed, path, "its directory is not there in TARGET");
        else
            report(t, report_outcome::created, path, "symlink");
        return;
    }
    struct stat status;
    if (fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
        } else if (t.options->file.dry_run || symlinkat(link.c_str(), dir.fd, name.c_str()) == 0) {
            report(t, report_outcome::created, path, "symlink");
        } else {
            report(t, report_outcome::failed, path, system_error("cannot create", path, errno));
        }
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        report(t, report_outcome::failed, path, quoted(path) + " is a directory in TARGET and a symlink in SOURCE");
        return;
    }
    if (S_ISLNK(status.st_mode)) {
        std::vector<char> text(MAX_PATH_BYTES + 1);
        const ssize_t n = readlinkat(dir.fd, name.c_str(), text.data(), text.size());
        if (n >= 0 && std::string(text.data(), static_cast<std::size_t>(n)) == link) {
            report(t, report_outcome::equal, path);
            return;
        }
    }
    // Another symlink or a file: the new symlink is made beside and renamed over it, so that
    // the name always holds one or the other.
    if (t.options->file.dry_run) {
        report(t, report_outcome::repaired, path, "symlink");
        return;
    }
    const std::string beside = ".fixkit-link-" + std::to_string(getpid());
    unlinkat(dir.fd, beside.c_str(), 0);
    if (symlinkat(link.c_str(), dir.fd, beside.c_str()) != 0 ||
        renameat(dir.fd, beside.c_str(), dir.fd, name.c_str()) != 0) {
        report(t, report_outcome::failed, path, system_error("cannot replace", path, errno));
        unlinkat(dir.fd, beside.c_str(), 0);
        return;
    }
    report(t, report_outcome::repaired, path, "symlink");
}

std::shared_ptr<open_dir> take_dir(target_tree& t, const open_dir& parent, const std::string& name,
                                   const std::string& path, std::uint32_t mode)
{
    auto made = std::make_shared<open_dir>();
    open_dir& d = *made;
    d.path = path;
    if (parent.fd < 0) {
        d.failed = parent.failed;
        if (!parent.failed)
            report(t, report_outcome::created, path, "directory");
        return made;
    }
    struct stat status;
    if (fstatat(parent.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
            d.failed = true;
            return made;
        }
        if (t.options->file.dry_run) {
            report(t, report_outcome::created, path, "directory");
            return made;
        }
        // The owner may always enter and write what it makes: SOURCE's other bits, less the umask.
        if (mkdirat(parent.fd, name.c_str(), static_cast<mode_t>((mode & 07777) | 0700)) != 0) {
            report(t, report_outcome::failed, path, system_error("cannot create", path, errno));
            d.failed = true;
            return made;
        }
        report(t, report_outcome::created, path, "directory");
    } else if (!S_ISDIR(status.st_mode)) {
        report(t, report_outcome::failed, path,
               quoted(path) + (S_ISLNK(status.st_mode) ? " is a symlink" : " is not a directory") +
                   " in TARGET and a directory in SOURCE");
        d.failed = true;
        return made;
    }
    d.fd = open_dir_beneath(parent.fd, name);
    if (d.fd < 0) {
        report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
        d.failed = true;
    }
    return made;
}

// At a directory's end: what TARGET has there and SOURCE has not.
void take_dir_end(target_tree& t, const open_dir& dir)
{
    if (dir.fd < 0)
        return;
    const int copy = dup(dir.fd);
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0)
            close(copy);
        report(t, report_outcome::failed, dir.path, system_error("cannot read", dir.path.empty() ? "." : dir.path, errno));
        return;
    }
    std::vector<std::string> extra;
    while (const dirent* e = readdir(listing))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && !dir.seen.contains(e->d_name))
            extra.emplace_back(e->d_name);
    closedir(listing);
    std::sort(extra.begin(), extra.end());
    for (const std::string& name : extra) {
        const std::string path = tree_join(dir.path, name);
        if (!t.options->remove) {
            report(t, report_outcome::only_in_target, path);
        } else if (t.options->file.dry_run || remove_beneath(dir.fd, name, static_cast<int>(MAX_TREE_DEPTH))) {
            report(t, report_outcome::deleted, path);
        } else {
            report(t, report_outcome::failed, path, system_error("cannot delete", path, errno));
        }
    }
}

// Once a directory's end came and no file of it is in a lane: what only TARGET has there is
// told (or removed), and its names are no longer kept.
void finish_dir(target_tree& t, open_dir& dir)
{
    take_dir_end(t, dir);
    for (const std::string& gone : dir.seen)
        t.seen_bytes -= gone.size() + 64;
    dir.seen.clear();
}

// A file of dir is done: where it was the last and the directory ended, the directory is.
void file_left(target_tree& t, const std::shared_ptr<open_dir>& dir)
{
    bool last = false;
    {
        std::lock_guard held(t.lock);
        last = --dir->files_in_hand == 0 && dir->ended;
    }
    if (last)
        finish_dir(t, *dir);
}

enum class quick { done, exchange, broken };

// A file's lane starts with the source side's file_start: where it brings a small file's
// digests and TARGET's copy is equal, the file is done here (what became of it in out);
// otherwise the exchange of one file follows, unless the lane broke (why tells).
quick quick_check(target_tree& t, lane& l, const target_job& job, report_frame& out, std::string& why)
{
    // TARGET's copy is read while the source side reads its own.
    quick_copy copy;
    if (job.dir->fd >= 0)
        quick_read(job.dir->fd, job.name, copy);
    frame f;
    file_start_frame start;
    if (!next_frame(l.inner, f, why))
        return quick::broken;
    if (!decode_file_start(f, start)) {
        why = protocol_error_text(l.inner) + ": a file's lane that does not begin with its start";
        send_error(l.inner, why);
        return quick::broken;
    }
    if (!start.quick)
        return quick::exchange;
    const bool set_times = t.options->file.times && !t.options->file.dry_run;
    const bool equal = quick_equal(copy, start, set_times ? &job.mtime : nullptr);
    std::vector<unsigned char> sent;
    encode_verdict(sent, equal ? verdict::equal : verdict::exchange);
    if (!send_bytes(l.inner, sent)) {
        why = send_failed_text(l.inner);
        return quick::broken;
    }
    if (!equal)
        return quick::exchange;
    out = {report_outcome::equal, 0, job.path, ""};
    return quick::done;
}

// Runs the exchanges of the files listed in lane l, in order; each one's report is sent once
// all it sent in the lane has gone, so that the source side may send the next.
void run_lane(target_tree& t, lane& l, target_lane& w)
{
    for (;;) {
        target_job job;
        {
            std::unique_lock held(t.lock);
            w.wake.wait(held, [&] { return t.stop || !w.jobs.empty(); });
            if (t.stop)
                return;
            job = w.jobs.front();
        }
        report_frame done;
        std::string why;
        const quick checked = quick_check(t, l, job, done, why);
        if (checked == quick::broken || (checked == quick::exchange && !take_file(t, l, w.alive, job, done, why))) {
            break_off(t, why, true);
            return;
        }
        file_left(t, job.dir);
        job.dir.reset();
        done.lane = l.link.number;
        {
            // Before the report: once it is sent, the next file for the lane may come.
            std::lock_guard held(t.lock);
            w.jobs.pop_front();
            --l.files;
            t.changed.notify_all();
        }
        send_report(t, done);
    }
}

// Where a path from the other side goes: its directory must be the one open last.
bool split_path(const target_tree& t, const std::string& path, std::string& name)
{
    const std::string& parent = t.stack.back()->path;
    const std::size_t slash = path.find_last_of('/');
    const std::string before = slash == std::string::npos ? "" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return before == parent;
}

// Takes a file of the directory open last into its lane.
bool take_into_lane(target_tree& t, const entry_frame& e, const std::string& name)
{
    {
        std::lock_guard held(t.lock);
        if (!t.error.empty())
            return false;
    }
    const auto opened = t.lanes.lanes.size();
    open_lane(t.lanes, e.lane);
    for (auto n = opened; n < t.lanes.lanes.size(); ++n) {
        auto w = std::make_unique<target_lane>();
        lane& l = *t.lanes.lanes[n];
        try {
            std::lock_guard held(t.lock);
            w->worker = thread_without_signals(run_lane, std::ref(t), std::ref(l), std::ref(*w));
            start_lane_alive(w->alive, l.inner);
            t.work.push_back(std::move(w));
        } catch (const std::system_error&) {
            if (w->worker.joinable())
                t.work.push_back(std::move(w));
            t.r.error = "cannot start a thread for a lane";
            send_error(*t.c, t.r.error);
            return false;
        }
    }
    lane& l = *lane_of(t.lanes, e.lane);
    if (l.files >= FILES_PER_LANE)
        return refuse(t, "more files in a lane than it holds");
    const std::shared_ptr<open_dir>& dir = t.stack.back();
    std::lock_guard held(t.lock);
    ++dir->files_in_hand;
    ++l.files;
    t.work[e.lane - 1]->jobs.push_back({dir, name, e.path, {e.mtime_s, static_cast<long>(e.mtime_ns)}});
    t.work[e.lane - 1]->wake.notify_one();
    return true;
}

// Ends the lanes and their threads, on every way out.
void end_tree(target_tree& t)
{
    {
        std::lock_guard held(t.lock);
        t.stop = true;
        for (const auto& l : t.lanes.lanes)
            t.in_file = t.in_file || l->files > 0;
        for (const auto& w : t.work)
            w->wake.notify_all();
        t.changed.notify_all();
    }
    stop_lanes(t.lanes);
    for (auto& w : t.work) {
        if (w->worker.joinable())
            w->worker.join();
        stop_lane_alive(w->alive);
    }
    t.work.clear();
    t.c->abandoned = false;
}

// Every file listed is done and reported.
bool wait_lanes_idle(target_tree& t)
{
    std::unique_lock held(t.lock);
    t.changed.wait(held, [&] {
        if (!t.error.empty())
            return true;
        for (const auto& l : t.lanes.lanes)
            if (l->files > 0)
                return false;
        return true;
    });
    return t.error.empty();
}

} // namespace

tree_result run_tree_target(connection& c, const std::string& given_root, const tree_options& options, tree_view& view)
{
    target_tree t;
    t.c = &c;
    t.options = &options;
    t.view = &view;
    t.lanes.c = &c;
    c.read_while_sending = false; // lanes' threads send while this one reads
    c.combine_sends = true;
    const std::string root = side_path(given_root, options.file.from_home);
    {
        auto top = std::make_shared<open_dir>();
        struct stat status;
        if (stat(root.c_str(), &status) != 0 && errno == ENOENT && !options.file.dry_run)
            mkdir(root.c_str(), 0777);
        top->fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top->fd < 0 && !(errno == ENOENT && options.file.dry_run)) {
            const int why = errno;
            t.r.error = why == ENOTDIR ? quoted(root) + " is not a directory, and SOURCE is"
                                       : system_error("cannot open", root, why);
            send_error(c, t.r.error);
            return t.r;
        }
        t.stack.push_back(std::move(top));
    }
    struct ender {
        target_tree& t;
        ~ender() { end_tree(t); }
    } ended{t};
    const auto broke = [&] {
        end_tree(t);
        if (t.r.error.empty())
            t.r.error = t.error;
        t.r.in_file = t.in_file;
        return t.r;
    };
    frame f; // its payload's room kept from frame to frame
    // broke() ends the tree, which takes the lock: it is never called with the lock held.
    const auto broken = [&] {
        std::lock_guard held(t.lock);
        return !t.error.empty();
    };
    for (;;) {
        if (broken())
            return broke();
        if (!next_frame(c, f, t.r.error)) {
            {
                std::lock_guard held(t.lock);
                if (!t.error.empty()) // given up here: the reason is the lane's, not the connection's
                    t.r.error = t.error;
            }
            return broke();
        }
        bool taken = false;
        std::string why;
        if (!take_lane_frame(t.lanes, f, taken, why)) {
            refuse(t, why);
            return broke();
        }
        if (options.progress)
            options.progress->written = c.bytes_sent + c.bytes_received;
        if (taken)
            continue;
        entry_frame e;
        dir_end_frame end;
        report_frame theirs;
        std::string name;
        if (decode_entry(f, e)) {
            if (!split_path(t, e.path, name))
                return refuse(t, "an entry outside the directory being listed"), broke();
            if (!t.stack.back()->seen.insert(name).second)
                return refuse(t, "an entry listed twice"), broke();
            if ((t.seen_bytes += name.size() + 64) > MAX_SEEN_BYTES)
                return refuse(t, "more entries in the directories open at once than fixkit keeps"), broke();
            const open_dir& dir = *t.stack.back();
            switch (e.kind) {
            case entry_kind::file:
                if (!take_into_lane(t, e, name))
                    return broke();
                break;
            case entry_kind::symlink:
                take_symlink(t, dir, name, e.path, e.link);
                break;
            case entry_kind::other:
                report(t, report_outcome::skipped, e.path, "SOURCE has a FIFO, device or socket there");
                break;
            case entry_kind::directory:
                t.stack.push_back(take_dir(t, dir, name, e.path, e.mode));
                break;
            }
        } else if (decode_dir_end(f, end)) {
            if (end.path != t.stack.back()->path)
                return refuse(t, "the end of a directory not being listed"), broke();
            const std::shared_ptr<open_dir> dir = std::move(t.stack.back());
            t.stack.pop_back();
            // The root ends last, once every file is done.
            if (t.stack.empty() && !wait_lanes_idle(t))
                return broke();
            bool now = false;
            {
                std::lock_guard held(t.lock);
                dir->ended = true;
                now = dir->files_in_hand == 0;
            }
            if (now)
                finish_dir(t, *dir);
            if (t.stack.empty()) {
                send_report(t, {report_outcome::done, 0, "", ""});
                if (broken())
                    return broke();
                t.r.ended = true;
                return t.r;
            }
        } else if (decode_report(f, theirs) && theirs.outcome == report_outcome::failed && theirs.lane == 0) {
            // SOURCE could not read an entry: TARGET's stays as it is, counted failed.
            if (theirs.path != t.stack.back()->path) {
                if (!split_path(t, theirs.path, name) || !t.stack.back()->seen.insert(name).second)
                    return refuse(t, "a failure of an entry outside the directory being listed"), broke();
                t.seen_bytes += name.size() + 64;
            }
            report(t, report_outcome::failed, theirs.path, peer_text(c, theirs.text));
        } else if (f.type == static_cast<std::uint8_t>(frame_type::entry) ||
                   f.type == static_cast<std::uint8_t>(frame_type::dir_end)) {
            return refuse(t, "an entry whose path is not relative, within the limits, with no empty, . or .. component"),
                   broke();
        } else {
            return refuse(t, "a frame out of place in a tree"), broke();
        }
    }
}
