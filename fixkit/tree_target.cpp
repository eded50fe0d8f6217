// The target side of a tree: each entry from the other side checked before use, a direct
// child of the directory open last and new in it, and every open and create made from that
// directory's descriptor without following a symlink, so that nothing lands outside TARGET.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "beneath.h"
#include "side_common.h"
#include "tree.h"

namespace {

// The names of SOURCE kept for the directories open at once: a peer that lists without end
// is stopped before it takes all memory.
constexpr std::size_t MAX_SEEN_BYTES = std::size_t{256} << 20;

struct open_dir {
    int fd = -1; // -1: not there (a dry run that would make it) or not made
    bool failed = false;
    std::string path;
    std::set<std::string> seen; // the names SOURCE has here
};

struct target_tree {
    connection* c = nullptr;
    const tree_options* options = nullptr;
    tree_view* view = nullptr;
    std::vector<open_dir> stack;
    std::vector<report_frame> reports; // for the entry in hand
    std::size_t seen_bytes = 0;        // of the names kept in all open directories
    tree_result r;

    ~target_tree()
    {
        for (const open_dir& d : stack)
            if (d.fd >= 0)
                close(d.fd);
    }
};

void report(target_tree& t, report_outcome outcome, const std::string& path, const std::string& text = "",
            std::int64_t chunks = 0)
{
    t.reports.push_back({outcome, chunks, path, text.substr(0, MAX_TEXT_BYTES)});
}

// Sends the reports on the entry in hand, and counts them.
bool send_reports(target_tree& t)
{
    std::vector<unsigned char> out;
    for (const report_frame& one : t.reports) {
        tree_take(*t.view, one);
        encode_report(out, one);
    }
    t.reports.clear();
    encode_report(out, {report_outcome::done, 0, "", ""});
    if (send_bytes(*t.c, out))
        return true;
    t.r.error = send_failed_text(*t.c);
    return false;
}

// The other side broke the rules of the tree: it is told, and nothing more is done.
tree_result refuse(target_tree& t, const std::string& why)
{
    t.r.error = protocol_error_text(*t.c) + ": " + why;
    send_error(*t.c, t.r.error);
    return t.r;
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
bool decline_file(target_tree& t, const std::string& why)
{
    send_error(*t.c, why);
    t.r.in_file = true;
    if (!end_file(*t.c, t.r.error))
        return false;
    t.r.in_file = false;
    return true;
}

bool take_file(target_tree& t, const open_dir& dir, const std::string& name, const std::string& path)
{
    const tree_options& o = *t.options;
    const bool dry = o.file.dry_run;
    if (dir.fd < 0) {
        if (dir.failed) {
            report(t, report_outcome::failed, path, "its directory is not there in TARGET");
            return decline_file(t, "its directory is not there in TARGET");
        }
        report(t, report_outcome::created, path);
        return decline_file(t, "not there in TARGET");
    }
    struct stat status;
    bool absent = fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (absent && errno != ENOENT) {
        const std::string why = system_error("cannot open", path, errno);
        report(t, report_outcome::failed, path, why);
        return decline_file(t, why);
    }
    if (!absent && S_ISDIR(status.st_mode)) {
        const std::string why = quoted(path) + " is a directory in TARGET and a file in SOURCE";
        report(t, report_outcome::failed, path, why);
        return decline_file(t, why);
    }
    // A symlink where SOURCE has a file gives way to the file, which is made whole.
    if (!absent && S_ISLNK(status.st_mode)) {
        if (dry) {
            report(t, report_outcome::created, path);
            return decline_file(t, "a symlink in TARGET");
        }
        if (unlinkat(dir.fd, name.c_str(), 0) != 0) {
            const std::string why = system_error("cannot remove the symlink", path, errno);
            report(t, report_outcome::failed, path, why);
            return decline_file(t, why);
        }
        absent = true;
    }
    repair_options file = o.file;
    file.no_follow = true;
    file.from_home = false;
    file.peer_path.clear();
    file.decides_same = false; // a peer could send back our own file; an equal one shows equal anyway
    file.times = file.times || absent; // a file made whole takes SOURCE's time, as a copy would
    side_progress own;
    side_progress& progress = o.progress ? *o.progress : own;
    progress_for_next_file(progress);
    t.r.in_file = true;
    const side_result got = run_target_side(*t.c, pinned_path(dir.fd, name), file, progress);
    trim_now_and_then();
    if (!end_file(*t.c, t.r.error))
        return false;
    t.r.in_file = false;
    const std::string clause = got.notes.substr(0, got.notes.find('\n'));
    switch (got.outcome) {
    case side_outcome::nothing_to_do:
        report(t, report_outcome::equal, path);
        break;
    case side_outcome::repaired:
    case side_outcome::compared:
        if (absent)
            report(t, report_outcome::created, path);
        else if (got.differing == 0 && clause.empty())
            report(t, report_outcome::equal, path);
        else
            report(t, report_outcome::repaired, path, "", got.differing);
        break;
    case side_outcome::failed:
        report(t, got.target_written ? report_outcome::failed_partly : report_outcome::failed, path,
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

open_dir take_dir(target_tree& t, const open_dir& parent, const std::string& name, const std::string& path,
                  std::uint32_t mode)
{
    open_dir d;
    d.path = path;
    if (parent.fd < 0) {
        d.failed = parent.failed;
        if (!parent.failed)
            report(t, report_outcome::created, path, "directory");
        return d;
    }
    struct stat status;
    if (fstatat(parent.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
            d.failed = true;
            return d;
        }
        if (t.options->file.dry_run) {
            report(t, report_outcome::created, path, "directory");
            return d;
        }
        // The owner may always enter and write what it makes: SOURCE's other bits, less the umask.
        if (mkdirat(parent.fd, name.c_str(), static_cast<mode_t>((mode & 07777) | 0700)) != 0) {
            report(t, report_outcome::failed, path, system_error("cannot create", path, errno));
            d.failed = true;
            return d;
        }
        report(t, report_outcome::created, path, "directory");
    } else if (!S_ISDIR(status.st_mode)) {
        report(t, report_outcome::failed, path,
               quoted(path) + (S_ISLNK(status.st_mode) ? " is a symlink" : " is not a directory") +
                   " in TARGET and a directory in SOURCE");
        d.failed = true;
        return d;
    }
    d.fd = open_dir_beneath(parent.fd, name);
    if (d.fd < 0) {
        report(t, report_outcome::failed, path, system_error("cannot open", path, errno));
        d.failed = true;
    }
    return d;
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

// Where a path from the other side goes: its directory must be the one open last.
bool split_path(const target_tree& t, const std::string& path, std::string& name)
{
    const std::string& parent = t.stack.back().path;
    const std::size_t slash = path.find_last_of('/');
    const std::string before = slash == std::string::npos ? "" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return before == parent;
}

} // namespace

tree_result run_tree_target(connection& c, const std::string& given_root, const tree_options& options, tree_view& view)
{
    target_tree t;
    t.c = &c;
    t.options = &options;
    t.view = &view;
    c.tree = true;
    const std::string root = side_path(given_root, options.file.from_home);
    {
        open_dir top;
        struct stat status;
        if (stat(root.c_str(), &status) != 0 && errno == ENOENT && !options.file.dry_run)
            mkdir(root.c_str(), 0777);
        top.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top.fd < 0 && !(errno == ENOENT && options.file.dry_run)) {
            const int why = errno;
            t.r.error = why == ENOTDIR ? quoted(root) + " is not a directory, and SOURCE is"
                                       : system_error("cannot open", root, why);
            send_error(c, t.r.error);
            return t.r;
        }
        t.stack.push_back(std::move(top));
    }
    for (;;) {
        frame f;
        if (!next_frame(c, f, t.r.error))
            return t.r;
        entry_frame e;
        dir_end_frame end;
        report_frame theirs;
        std::string name;
        if (decode_entry(f, e)) {
            if (!split_path(t, e.path, name))
                return refuse(t, "an entry outside the directory being listed");
            if (!t.stack.back().seen.insert(name).second)
                return refuse(t, "an entry listed twice");
            if ((t.seen_bytes += name.size() + 64) > MAX_SEEN_BYTES)
                return refuse(t, "more entries in the directories open at once than fixkit keeps");
            const open_dir& dir = t.stack.back();
            switch (e.kind) {
            case entry_kind::file:
                if (!take_file(t, dir, name, e.path))
                    return t.r;
                break;
            case entry_kind::symlink:
                take_symlink(t, dir, name, e.path, e.link);
                break;
            case entry_kind::other:
                report(t, report_outcome::skipped, e.path, "SOURCE has a FIFO, device or socket there");
                break;
            case entry_kind::directory: {
                open_dir inner = take_dir(t, dir, name, e.path, e.mode);
                t.stack.push_back(std::move(inner));
                break;
            }
            }
        } else if (decode_dir_end(f, end)) {
            if (end.path != t.stack.back().path)
                return refuse(t, "the end of a directory not being listed");
            take_dir_end(t, t.stack.back());
            for (const std::string& gone : t.stack.back().seen)
                t.seen_bytes -= gone.size() + 64;
            if (t.stack.back().fd >= 0)
                close(t.stack.back().fd);
            t.stack.pop_back();
            if (t.stack.empty()) {
                if (!send_reports(t))
                    return t.r;
                t.r.ended = true;
                return t.r;
            }
        } else if (decode_report(f, theirs) && theirs.outcome == report_outcome::failed) {
            // SOURCE could not read an entry: TARGET's stays as it is, counted failed.
            if (theirs.path != t.stack.back().path) {
                if (!split_path(t, theirs.path, name) || !t.stack.back().seen.insert(name).second)
                    return refuse(t, "a failure of an entry outside the directory being listed");
                t.seen_bytes += name.size() + 64;
            }
            report(t, report_outcome::failed, theirs.path, peer_text(c, theirs.text));
        } else if (f.type == static_cast<std::uint8_t>(frame_type::entry) ||
                   f.type == static_cast<std::uint8_t>(frame_type::dir_end)) {
            return refuse(t, "an entry whose path is not relative, within the limits, with no empty, . or .. component");
        } else {
            return refuse(t, "a frame out of place in a tree");
        }
        if (!send_reports(t))
            return t.r;
    }
}
