// The target side of a tree: each entry from the other side checked before use, a direct
// child of the directory open last and after the one before it in byte order, and every open
// and create made from that directory's descriptor without following a symlink, so that
// nothing lands outside TARGET. Nothing is made before SOURCE's root is known, and not at all
// where one tree lies inside the other. Files go into the lanes the other side names, several
// at once. Each directory of TARGET is listed as it is entered and walked beside SOURCE's
// entries, which come in the same order: what TARGET has between them SOURCE has not.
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
#include <thread>
#include <vector>

#include "tree/beneath.h"
#include "link/lanes.h"
#include "file/common.h"
#include "tree/tree.h"
#include "tree/names.h"
#include "tree/quick.h"

namespace {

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
    std::string root;           // as this side opens it
    std::size_t names_held = 0; // of TARGET's listings in the stack; the walk's thread alone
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
            std::int64_t chunks = 0, std::uint8_t fixed = 0)
{
    send_report(t, {outcome, chunks, path, text.substr(0, MAX_TEXT_BYTES), 0, fixed});
}

// A directory as messages name it: its path from the root, the root as it was given.
std::string dir_shown(const target_tree& t, const std::string& path) { return path.empty() ? t.root : path; }

// A refusal of the real run: in a dry run it is told as what the run would meet.
void report_refusal(target_tree& t, const std::string& path, const std::string& why)
{
    report(t, t.options->file.dry_run ? report_outcome::refused : report_outcome::failed, path, why);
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

// What a node that is neither a regular file, a directory nor a symlink is, for messages.
const char* node_kind(mode_t mode)
{
    return S_ISBLK(mode)    ? "a block device"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "of an unknown kind";
}

std::string linked_text(const std::string& path, nlink_t links)
{
    return quoted(path) + " has " + std::to_string(links) +
           " hard links, and its other names may be SOURCE's or TARGET's own: in a tree only a file with one is "
           "changed";
}

bool same_time(const timespec& target, const timespec& source)
{
    // A file system that keeps whole seconds drops what SOURCE has beyond them.
    return target.tv_sec == source.tv_sec && (target.tv_nsec == source.tv_nsec || target.tv_nsec == 0);
}

// Sets the permission bits and, with --times, the time of the entry name in dir_fd to SOURCE's
// where they differ from status, TARGET's as it is now; the FIXED_* bits of what was (or, in a
// dry run, would be) set, or why it could not be in error.
std::uint8_t set_meta(target_tree& t, int dir_fd, const std::string& name, const struct stat& status,
                      const source_meta& source, bool times_too, std::string& error)
{
    const bool dry = t.options->file.dry_run;
    std::uint8_t fixed = 0;
    const auto wanted = static_cast<mode_t>(source.mode & KEPT_MODE_BITS);
    if (!S_ISLNK(status.st_mode) && (status.st_mode & 07777) != wanted)
        fixed |= FIXED_MODE;
    if (times_too && t.options->file.times && !same_time(status.st_mtim, source.mtime))
        fixed |= FIXED_TIME;
    if (fixed == 0 || dry)
        return fixed;
    if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
        error = linked_text(name, status.st_nlink);
        return 0;
    }
    if (fixed & FIXED_MODE) {
        // Through a descriptor of the entry itself: chmod by name would follow a symlink put
        // there meanwhile.
        const int fd = openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        const bool same = fd >= 0 && fstat(fd, &now) == 0 && now.st_ino == status.st_ino && now.st_dev == status.st_dev;
        if (fd >= 0 && !same)
            errno = ENOENT; // another entry there now: this one is gone
        if (!same || chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), wanted) != 0) {
            error = system_error("cannot set the permission bits of", name, errno);
            if (fd >= 0)
                close(fd);
            return 0;
        }
        close(fd);
    }
    if (fixed & FIXED_TIME) {
        const timespec times[2] = {{0, UTIME_OMIT}, source.mtime};
        if (utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            error = system_error("cannot set SOURCE's modification time on", name, errno);
            return 0;
        }
    }
    return fixed;
}

// The file's exchange is declined with why: the other side is told and both end the file.
bool decline_file(lane& l, const std::string& why, std::string& error)
{
    send_error(l.inner, why);
    return end_file(l.inner, error);
}

enum class way { given, kept, failed };

// Removes what TARGET has at name in dir where --delete lets it give way to SOURCE's entry of
// another kind, and tells it: kept without --delete, failed (told) where it could not go.
way give_way(target_tree& t, const open_dir& dir, const std::string& name, const std::string& path)
{
    if (!t.options->remove)
        return way::kept;
    if (!t.options->file.dry_run && !remove_beneath(dir.fd, name, static_cast<int>(MAX_TREE_DEPTH))) {
        report(t, report_outcome::failed, path, system_error("cannot delete", path, errno));
        return way::failed;
    }
    report(t, report_outcome::deleted, path);
    return way::given;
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
    const auto told = [&](report_outcome outcome, const std::string& text = "", std::int64_t chunks = 0,
                          std::uint8_t fixed = 0) {
        out = {outcome, chunks, path, text.substr(0, MAX_TEXT_BYTES), 0, fixed};
    };
    const auto refused = [&](const std::string& why) {
        told(dry ? report_outcome::refused : report_outcome::failed, why);
        return decline_file(l, why, error);
    };
    if (dir.fd < 0) {
        if (dir.failed) {
            told(report_outcome::failed, "its directory failed in TARGET");
            return decline_file(l, "its directory failed in TARGET", error);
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
        const std::string conflict = quoted(path) + " is a directory in TARGET and a file in SOURCE";
        switch (give_way(t, dir, name, path)) {
        case way::given:
            break;
        case way::kept:
            return refused(conflict + " (--delete replaces it)");
        case way::failed:
            told(report_outcome::failed, conflict);
            return decline_file(l, conflict, error);
        }
        if (dry) {
            told(report_outcome::created);
            return decline_file(l, "a directory in TARGET", error);
        }
        absent = true;
    }
    // A node that is no file is never opened here: writing a device's blocks is no repair.
    if (!absent && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        return refused(quoted(path) + " is " + node_kind(status.st_mode) + " in TARGET and a file in SOURCE");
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
    // A side that broke the protocol is not waited for to end the file as one that keeps it.
    if (got.outcome == side_outcome::failed && got.error.starts_with(protocol_error_text(l.inner))) {
        error = got.error;
        return false;
    }
    if (!end_file(l.inner, error))
        return false;
    const std::string clause = got.notes.substr(0, got.notes.find('\n'));
    const bool differs = got.differing > 0 || !clause.empty();
    switch (got.outcome) {
    case side_outcome::nothing_to_do:
        told(report_outcome::equal);
        break;
    case side_outcome::repaired:
    case side_outcome::compared:
        if (absent) {
            told(report_outcome::created);
        } else if (const std::size_t at = got.notes.find("the repair itself would be refused: ");
                   dry && differs && at != std::string::npos) {
            const std::size_t from = at + std::strlen("the repair itself would be refused: ");
            told(report_outcome::refused, shown(got.notes.substr(from, got.notes.find('\n', from) - from), dir.fd, dir.path));
        } else {
            told(differs ? report_outcome::repaired : report_outcome::equal, "", got.differing);
        }
        break;
    case side_outcome::failed:
        told(got.target_written ? report_outcome::failed_partly : report_outcome::failed,
             shown(got.error, dir.fd, dir.path));
        break;
    }
    // The file as the exchange left it takes SOURCE's permission bits; its time too, where it
    // was equal (a repaired one has taken SOURCE's time already with --times).
    struct stat now;
    if ((out.outcome == report_outcome::equal || out.outcome == report_outcome::repaired ||
         out.outcome == report_outcome::created) &&
        (dry ? !absent : fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)) {
        std::string why;
        const std::uint8_t fixed = set_meta(t, dir.fd, name, dry ? status : now, job.source,
                                            out.outcome == report_outcome::equal, why);
        if (!why.empty())
            told(out.outcome == report_outcome::repaired ? report_outcome::failed_partly : report_outcome::failed,
                 shown(why, dir.fd, dir.path));
        else if (out.outcome != report_outcome::created)
            out.fixed = fixed;
    }
    return true;
}

// Makes the symlink name in dir_fd under a name of our own beside it, made exclusively, and
// renames it over name, so that name always holds one or the other. 0, or errno.
int replace_with_symlink(int dir_fd, const std::string& name, const std::string& link)
{
    const std::string first = ".fixkit-link-" + std::to_string(getpid());
    std::string beside;
    for (int attempt = 0;; ++attempt) {
        beside = first;
        if (attempt > 0) {
            beside += '-';
            beside += std::to_string(attempt);
        }
        if (symlinkat(link.c_str(), dir_fd, beside.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt >= 100)
            return errno;
    }
    if (renameat(dir_fd, beside.c_str(), dir_fd, name.c_str()) != 0) {
        const int why = errno;
        unlinkat(dir_fd, beside.c_str(), 0); // ours: made above
        return why;
    }
    return 0;
}

void take_symlink(target_tree& t, const open_dir& dir, const std::string& name, const std::string& path,
                  const std::string& link, const source_meta& source)
{
    const bool dry = t.options->file.dry_run;
    if (dir.fd < 0) {
        if (dir.failed)
            report(t, report_outcome::failed, path, "its directory failed in TARGET");
        else
            report(t, report_outcome::created, path, "symlink");
        return;
    }
    // A symlink made here takes SOURCE's time with --times, as a copy's would.
    const auto take_time = [&] {
        const timespec times[2] = {{0, UTIME_OMIT}, source.mtime};
        if (t.options->file.times && utimensat(dir.fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return system_error("cannot set SOURCE's modification time on", path, errno);
        return std::string();
    };
    struct stat status;
    bool absent = fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (absent && errno != ENOENT) {
        report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
        return;
    }
    if (!absent && S_ISDIR(status.st_mode)) {
        switch (give_way(t, dir, name, path)) {
        case way::given:
            break;
        case way::kept:
            report_refusal(t, path, quoted(path) + " is a directory in TARGET and a symlink in SOURCE (--delete replaces it)");
            return;
        case way::failed:
            return;
        }
        absent = true;
    }
    if (absent) {
        if (dry) {
            report(t, report_outcome::created, path, "symlink");
        } else if (symlinkat(link.c_str(), dir.fd, name.c_str()) != 0) {
            report(t, report_outcome::failed, path, system_error("cannot create", path, errno));
        } else if (const std::string why = take_time(); !why.empty()) {
            report(t, report_outcome::failed, path, why);
        } else {
            report(t, report_outcome::created, path, "symlink");
        }
        return;
    }
    if (S_ISLNK(status.st_mode)) {
        std::vector<char> text(MAX_PATH_BYTES + 1);
        const ssize_t n = readlinkat(dir.fd, name.c_str(), text.data(), text.size());
        if (n >= 0 && std::string(text.data(), static_cast<std::size_t>(n)) == link) {
            std::string why;
            const std::uint8_t fixed = set_meta(t, dir.fd, name, status, source, true, why);
            if (!why.empty())
                report(t, report_outcome::failed, path, why);
            else
                report(t, report_outcome::equal, path, "symlink", 0, fixed);
            return;
        }
    } else if (!S_ISREG(status.st_mode)) {
        // Never renamed over either: a node is left for whoever made it.
        report_refusal(t, path, quoted(path) + " is " + node_kind(status.st_mode) + " in TARGET and a symlink in SOURCE");
        return;
    }
    // Another symlink or a file: replaced whole.
    if (dry) {
        report(t, report_outcome::repaired, path, "symlink");
        return;
    }
    if (const int why = replace_with_symlink(dir.fd, name, link); why != 0) {
        report(t, report_outcome::failed, path, system_error("cannot replace", path, why));
        return;
    }
    if (const std::string why = take_time(); !why.empty())
        report(t, report_outcome::failed, path, why);
    else
        report(t, report_outcome::repaired, path, "symlink");
}

// What TARGET has at name in dir that SOURCE has not: left and counted, or with --delete
// removed, never through a symlink.
void take_extra(target_tree& t, const open_dir& dir, const std::string& name)
{
    std::string path = tree_join(dir.path, name);
    // One too deep or too long for a report is told by its directory and its name.
    const bool far = !tree_path_ok(path, false);
    const std::string in = far ? name : "";
    if (!t.options->remove || dir.incomplete) {
        report(t, report_outcome::only_in_target, far ? dir.path : path, in);
    } else if (t.options->file.dry_run || remove_beneath(dir.fd, name, static_cast<int>(MAX_TREE_DEPTH))) {
        report(t, report_outcome::deleted, far ? dir.path : path, in);
    } else {
        report(t, report_outcome::failed, far ? dir.path : path, system_error("cannot delete", path, errno));
    }
}

// SOURCE's entries have come up to name (none more where name is null): TARGET's names before
// it are TARGET's alone. True where TARGET has name itself.
bool pass_to(target_tree& t, open_dir& dir, const std::string* name)
{
    while (dir.next < dir.names.size()) {
        const std::string_view here = dir.names[dir.next];
        if (name && !name_before(here, *name))
            break;
        take_extra(t, dir, std::string(here));
        ++dir.next;
    }
    const bool matched = name && dir.next < dir.names.size() && dir.names[dir.next] == *name;
    dir.next += matched ? 1 : 0;
    return matched;
}

// Lists TARGET's directory as it is entered, before anything is made in it; why it cannot
// be, or "".
std::string list_target(target_tree& t, open_dir& d)
{
    const std::string shown_path = dir_shown(t, d.path);
    switch (list_directory(d.fd, d.names, MAX_NAMES_HELD - std::min(t.names_held, MAX_NAMES_HELD))) {
    case listing::done:
        t.names_held += d.names.held();
        d.listed = true;
        return "";
    case listing::failed:
        return system_error("cannot read", shown_path, errno);
    case listing::too_many:
        break;
    }
    return quoted(shown_path) + " holds more names in TARGET than a tree's directories open at once may hold, " +
           names_bound_text();
}

// Makes the directory name in parent while the tree is repaired: the owner may always enter
// and write it; it takes SOURCE's bits once done with.
bool make_dir(target_tree& t, const open_dir& parent, const std::string& name, open_dir& d)
{
    if (t.options->file.dry_run) {
        report(t, report_outcome::created, d.path, "directory");
        return false;
    }
    if (mkdirat(parent.fd, name.c_str(), 0700) != 0) {
        report(t, report_outcome::failed, d.path, system_error("cannot create", d.path, errno));
        d.failed = true;
        return false;
    }
    d.created = true;
    report(t, report_outcome::created, d.path, "directory");
    return true;
}

// An existing directory is opened to be worked in: where its owner may not write or enter it,
// and this side is its owner, it may until it is done with. True where its bits were changed.
bool open_up(int fd, const struct stat& status)
{
    return geteuid() != 0 && status.st_uid == geteuid() && (status.st_mode & 0700) != 0700 &&
           fchmod(fd, (status.st_mode & 07777) | 0700) == 0;
}

std::shared_ptr<open_dir> take_dir(target_tree& t, const open_dir& parent, const std::string& name,
                                   const std::string& path, const source_meta& source)
{
    auto made = std::make_shared<open_dir>();
    open_dir& d = *made;
    d.path = path;
    d.source = source;
    if (parent.fd < 0) {
        d.failed = parent.failed;
        if (!parent.failed)
            report(t, report_outcome::created, path, "directory");
        return made;
    }
    struct stat status;
    bool absent = fstatat(parent.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (absent && errno != ENOENT) {
        report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
        d.failed = true;
        return made;
    }
    if (!absent && !S_ISDIR(status.st_mode)) {
        const std::string conflict = quoted(path) + (S_ISLNK(status.st_mode) ? " is a symlink" : " is not a directory") +
                                     " in TARGET and a directory in SOURCE";
        if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
            report_refusal(t, path, quoted(path) + " is " + node_kind(status.st_mode) + " in TARGET and a directory in SOURCE");
            d.failed = true;
            return made;
        }
        switch (give_way(t, parent, name, path)) {
        case way::given:
            break;
        case way::kept:
            report_refusal(t, path, conflict + " (--delete replaces it)");
            d.failed = true;
            return made;
        case way::failed:
            d.failed = true;
            return made;
        }
        absent = true;
    }
    if (absent && !make_dir(t, parent, name, d))
        return made;
    d.fd = open_dir_beneath(parent.fd, name);
    if (d.fd < 0) {
        report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
        d.failed = true;
        return made;
    }
    if (!d.created) {
        d.was = status;
        d.opened_up = open_up(d.fd, status);
        if (const std::string why = list_target(t, d); !why.empty()) {
            report(t, report_outcome::failed, path, why);
            close(d.fd);
            d.fd = -1;
            d.failed = true;
        }
    }
    return made;
}

// Once a directory's end came and no file of it is in a lane: it takes SOURCE's permission
// bits, and its time with --times, since what was made in it has changed its time.
void finish_dir(target_tree& t, open_dir& dir)
{
    const bool dry = t.options->file.dry_run;
    if (dir.fd < 0)
        return;
    const auto wanted = static_cast<mode_t>(dir.source.mode & KEPT_MODE_BITS);
    std::uint8_t fixed = 0;
    if (!dir.created && (dir.was.st_mode & 07777) != wanted)
        fixed |= FIXED_MODE;
    if (!dir.created && t.options->file.times && !same_time(dir.was.st_mtim, dir.source.mtime))
        fixed |= FIXED_TIME;
    if (dry) {
        if (fixed)
            report(t, report_outcome::equal, dir.path, "directory", 0, fixed);
        return;
    }
    const std::string shown_path = dir_shown(t, dir.path);
    if ((dir.created || dir.opened_up || (fixed & FIXED_MODE)) && fchmod(dir.fd, wanted) != 0) {
        report(t, report_outcome::failed, dir.path, system_error("cannot set the permission bits of", shown_path, errno));
        return;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, dir.source.mtime};
    if (t.options->file.times && (dir.created || (fixed & FIXED_TIME)) && futimens(dir.fd, times) != 0) {
        report(t, report_outcome::failed, dir.path,
               system_error("cannot set SOURCE's modification time on", shown_path, errno));
        return;
    }
    if (fixed)
        report(t, report_outcome::equal, dir.path, "directory", 0, fixed);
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
    const bool equal = quick_equal(copy, start);
    std::vector<unsigned char> sent;
    encode_verdict(sent, equal ? verdict::equal : verdict::exchange);
    if (!send_bytes(l.inner, sent)) {
        why = send_failed_text(l.inner);
        return quick::broken;
    }
    if (!equal)
        return quick::exchange;
    std::string failed;
    const std::uint8_t fixed = set_meta(t, job.dir->fd, job.name, copy.status, job.source, true, failed);
    out = {failed.empty() ? report_outcome::equal : report_outcome::failed, 0, job.path,
           shown(failed, job.dir->fd, job.dir->path).substr(0, MAX_TEXT_BYTES), 0, fixed};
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

// Where a path from the other side goes: its directory must be the one open last, and its
// name after the last one there, as SOURCE lists them.
enum class placed { ok, elsewhere, again };
placed place(const target_tree& t, const std::string& path, std::string& name)
{
    const open_dir& dir = *t.stack.back();
    const std::size_t slash = path.find_last_of('/');
    const std::string before = slash == std::string::npos ? "" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (before != dir.path)
        return placed::elsewhere;
    return dir.last.empty() || name_before(dir.last, name) ? placed::ok : placed::again;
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
    t.work[e.lane - 1]->jobs.push_back({dir, name, e.path, {e.mode, {e.mtime_s, static_cast<long>(e.mtime_ns)}}});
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

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// One tree inside the other on this machine: a repair would write SOURCE itself, and with
// --delete remove it. The reason, or "". fd is TARGET's root, or where it is not there yet,
// the directory it is to be made in.
std::string overlap(const tree_root_frame& source, int fd, bool root_there, const std::string& root)
{
    if (source.machine != machine_id())
        return "";
    bool whole = false;
    const auto mine = directory_chain(fd, MAX_ROOT_CHAIN, whole);
    if (mine.empty())
        return "";
    const auto& theirs = source.chain;
    if (root_there && mine.front() == theirs.front())
        return quoted(root) + " is SOURCE's own tree: a tree is repaired from another";
    if (std::find(mine.begin(), mine.end(), theirs.front()) != mine.end())
        return quoted(root) + " lies inside SOURCE's tree, which a repair there would change";
    if (root_there && std::find(theirs.begin(), theirs.end(), mine.front()) != theirs.end())
        return "SOURCE's tree lies inside " + quoted(root) + ", which a repair would change with it";
    return "";
}

// SOURCE's root is known: TARGET's is opened, or made where it is not there (and the run is
// no dry run). False with the reason in t.r.error, told to the other side.
bool open_root(target_tree& t, const std::string& root, const tree_root_frame& source)
{
    auto top = std::make_shared<open_dir>();
    top->source = {source.mode, {source.mtime_s, static_cast<long>(source.mtime_ns)}};
    const auto fail = [&](const std::string& why) {
        t.r.error = why;
        send_error(*t.c, t.r.error);
        return false;
    };
    struct stat status;
    const bool there = stat(root.c_str(), &status) == 0;
    if (!there && errno != ENOENT)
        return fail(system_error("cannot open", root, errno));
    if (there && !S_ISDIR(status.st_mode))
        return fail(quoted(root) + " is not a directory, and SOURCE is");
    {
        const int at = open(there ? root.c_str() : directory_of(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0 && there)
            return fail(system_error("cannot open", root, errno));
        if (at < 0 && !t.options->file.dry_run)
            return fail(system_error("cannot create", root, errno));
        const std::string why = at >= 0 ? overlap(source, at, there, root) : "";
        if (at >= 0)
            close(at);
        if (!why.empty())
            return fail(why);
    }
    if (!there && !t.options->file.dry_run) {
        if (mkdir(root.c_str(), 0700) != 0)
            return fail(system_error("cannot create", root, errno));
        top->created = true;
    }
    if (there || top->created) {
        top->fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top->fd < 0)
            return fail(system_error("cannot open", root, errno));
    }
    if (there) {
        if (fstat(top->fd, &top->was) != 0)
            return fail(system_error("cannot open", root, errno));
        top->opened_up = open_up(top->fd, top->was);
        if (const std::string why = list_target(t, *top); !why.empty())
            return fail(why);
    }
    // The answer to SOURCE's root: TARGET's, or where none is made (a dry run), where it would
    // be. Only then does the walk begin, so that a refusal above comes before any file.
    tree_root_frame mine;
    mine.machine = machine_id();
    mine.mode = static_cast<std::uint32_t>(top->was.st_mode & 07777);
    mine.mtime_s = top->was.st_mtim.tv_sec;
    mine.mtime_ns = static_cast<std::uint32_t>(top->was.st_mtim.tv_nsec);
    const int at = top->fd >= 0 ? top->fd : open(directory_of(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at >= 0)
        mine.chain = directory_chain(at, MAX_ROOT_CHAIN, mine.chain_whole);
    if (at >= 0 && at != top->fd)
        close(at);
    if (mine.chain.empty())
        mine.chain.emplace_back(0, 0); // nothing to tell: no directory of it could be looked at
    std::vector<unsigned char> out;
    encode_tree_root(out, mine);
    if (!send_bytes(*t.c, out)) {
        t.r.error = send_failed_text(*t.c);
        return false;
    }
    t.stack.push_back(std::move(top));
    return true;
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
    t.root = root;
    frame f; // its payload's room kept from frame to frame
    {
        // Nothing is made before SOURCE is known to be a tree, and where it lies.
        tree_root_frame source;
        if (!next_frame(c, f, t.r.error))
            return t.r;
        if (!decode_tree_root(f, source)) {
            refuse(t, "a tree that does not begin with its root");
            return t.r;
        }
        if (!open_root(t, root, source))
            return t.r;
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
    // broke() ends the tree, which takes the lock: it is never called with the lock held.
    const auto broken = [&] {
        std::lock_guard held(t.lock);
        return !t.error.empty();
    };
    // A name in the directory open last, SOURCE's next: what TARGET has before it is TARGET's
    // alone. False where the other side broke the order.
    const auto next_name = [&](const std::string& path, std::string& name, const std::string& what) {
        switch (place(t, path, name)) {
        case placed::ok:
            break;
        case placed::elsewhere:
            return refuse(t, what + " outside the directory being listed");
        case placed::again:
            return refuse(t, what + " listed twice, or out of order");
        }
        open_dir& dir = *t.stack.back();
        dir.last = name;
        if (dir.listed)
            pass_to(t, dir, &name);
        return true;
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
            if (!next_name(e.path, name, "an entry"))
                return broke();
            const open_dir& dir = *t.stack.back();
            const source_meta meta{e.mode, {e.mtime_s, static_cast<long>(e.mtime_ns)}};
            switch (e.kind) {
            case entry_kind::file:
                if (!take_into_lane(t, e, name))
                    return broke();
                break;
            case entry_kind::symlink:
                take_symlink(t, dir, name, e.path, e.link, meta);
                break;
            case entry_kind::other:
                report(t, report_outcome::skipped, e.path, "SOURCE has a FIFO, device or socket there");
                break;
            case entry_kind::directory:
                t.stack.push_back(take_dir(t, dir, name, e.path, meta));
                break;
            }
        } else if (decode_dir_end(f, end)) {
            if (end.path != t.stack.back()->path)
                return refuse(t, "the end of a directory not being listed"), broke();
            const std::shared_ptr<open_dir> dir = std::move(t.stack.back());
            t.stack.pop_back();
            if (dir->listed)
                pass_to(t, *dir, nullptr);
            t.names_held -= dir->names.held();
            dir->names = {};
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
            // SOURCE could not read an entry: TARGET's stays as it is, counted failed. One it
            // could not even name fails its directory, where TARGET then keeps what it has.
            if (theirs.path == t.stack.back()->path)
                t.stack.back()->incomplete = true;
            else if (!next_name(theirs.path, name, "a failure of an entry"))
                return broke();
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
