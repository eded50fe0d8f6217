#include "tree/target.h"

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

namespace {

// What TARGET holds where SOURCE has a file, made ready for the file's exchange: a symlink
// or (with --delete) a directory gives way to it, a node is never opened. ready with absent
// set where it is to be made whole; told where the outcome is known without an exchange (in
// out), which is then declined.
enum class file_place { ready, told };

file_place place_file(target_tree& t, const target_job& job, struct stat& status, bool& absent, report_frame& out,
                      std::string& declined)
{
    const open_dir& dir = *job.dir;
    const std::string& path = job.path;
    const bool dry = t.options->file.dry_run;
    const auto told = [&](report_outcome outcome, const std::string& text, const std::string& why) {
        out = {outcome, 0, path, text.substr(0, MAX_TEXT_BYTES), 0, 0};
        declined = why;
        return file_place::told;
    };
    const auto refused = [&](const std::string& why) {
        return told(dry ? report_outcome::refused : report_outcome::failed, why, why);
    };
    if (dir.fd < 0)
        return dir.failed ? told(report_outcome::failed, "its directory failed in TARGET", "its directory failed in TARGET")
                          : told(report_outcome::created, "", "not there in TARGET");
    absent = fstatat(dir.fd, job.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (absent && errno != ENOENT) {
        const std::string why = system_error("cannot open", path, errno);
        return told(report_outcome::failed, why, why);
    }
    if (!absent && S_ISDIR(status.st_mode)) {
        const std::string conflict = quoted(path) + " is a directory in TARGET and a file in SOURCE";
        // What the patterns leave out is never removed, though SOURCE's file is taken.
        if (excluded(*t.options->select, path, true))
            return refused(conflict + ", and the patterns leave the directory out");
        switch (give_way(t, dir, job.name, path)) {
        case way::given:
            break;
        case way::kept:
            return refused(conflict + " (--delete replaces it)");
        case way::failed:
            return told(report_outcome::failed, conflict, conflict);
        }
        if (dry)
            return told(report_outcome::created, "", "a directory in TARGET");
        absent = true;
    }
    // A node that is no file is never opened here: writing a device's blocks is no repair.
    if (!absent && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        return refused(quoted(path) + " is " + node_kind(status.st_mode) + " in TARGET and a file in SOURCE");
    // A symlink where SOURCE has a file gives way to the file, which is made whole.
    if (!absent && S_ISLNK(status.st_mode)) {
        if (dry)
            return told(report_outcome::created, "", "a symlink in TARGET");
        if (unlinkat(dir.fd, job.name.c_str(), 0) != 0) {
            const std::string why = system_error("cannot remove the symlink", path, errno);
            return told(report_outcome::failed, why, why);
        }
        absent = true;
    }
    return file_place::ready;
}

// What a file's exchange came to, as its report tells it.
report_frame told_of(const target_job& job, const side_result& got, bool absent, bool dry)
{
    const open_dir& dir = *job.dir;
    const auto told = [&](report_outcome outcome, const std::string& text = "", std::int64_t chunks = 0) {
        return report_frame{outcome, chunks, job.path, text.substr(0, MAX_TEXT_BYTES), 0, 0};
    };
    const std::string clause = got.notes.substr(0, got.notes.find('\n'));
    const bool differs = got.differing > 0 || !clause.empty();
    switch (got.outcome) {
    case side_outcome::nothing_to_do:
        return told(report_outcome::equal);
    case side_outcome::repaired:
    case side_outcome::compared:
        if (absent)
            return told(report_outcome::created, "", got.differing);
        if (const std::string refusal = refusal_in(got.notes); dry && differs && !refusal.empty())
            return told(report_outcome::refused, shown(refusal, dir.fd, dir.path));
        return told(differs ? report_outcome::repaired : report_outcome::equal, "", got.differing);
    case side_outcome::failed:
        break;
    }
    return told(got.target_written ? report_outcome::failed_partly : report_outcome::failed, shown(got.error, dir.fd, dir.path));
}

// The file as the exchange left it takes SOURCE's permission bits; its time too, where it was
// equal (a repaired one has taken SOURCE's time already with --times). status: TARGET's, as
// it was before the exchange.
void take_file_meta(target_tree& t, const target_job& job, const struct stat& status, bool absent, report_frame& out)
{
    const open_dir& dir = *job.dir;
    const bool dry = t.options->file.dry_run;
    struct stat now;
    if ((out.outcome != report_outcome::equal && out.outcome != report_outcome::repaired &&
         out.outcome != report_outcome::created) ||
        !(dry ? !absent : fstatat(dir.fd, job.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0))
        return;
    std::string why;
    const std::uint8_t fixed = set_meta(t, dir.fd, job.name, dry ? status : now, job.source,
                                        out.outcome == report_outcome::equal, why);
    if (!why.empty()) {
        out.outcome = out.outcome == report_outcome::repaired ? report_outcome::failed_partly : report_outcome::failed;
        out.text = shown(why, dir.fd, dir.path).substr(0, MAX_TEXT_BYTES);
    } else if (out.outcome != report_outcome::created) {
        out.fixed = fixed;
    }
}

} // namespace

bool take_file(target_tree& t, lane& l, lane_alive& alive, helper_thread* helper, const target_job& job, report_frame& out,
               std::string& error)
{
    struct stat status {};
    bool absent = false;
    std::string declined;
    if (place_file(t, job, status, absent, out, declined) == file_place::told)
        return decline_file(l, declined, error);
    repair_options file = t.options->file;
    file.no_follow = true;
    file.from_home = false;
    file.peer_path.clear();
    file.decides_same = false; // a peer could send back our own file; an equal one shows equal anyway
    file.times = file.times || absent; // a file made whole takes SOURCE's time, as a copy would
    file.helper = helper;
    side_progress progress;
    set_lane_file(alive, &progress);
    const std::int64_t before = l.inner.bytes_sent + l.inner.bytes_received;
    const side_result got = run_target_side(l.inner, pinned_path(job.dir->fd, job.name), file, progress);
    set_lane_file(alive, nullptr);
    trim_now_and_then();
    // A side that broke the protocol is not waited for to end the file as one that keeps it.
    if (got.outcome == side_outcome::failed && got.error.starts_with(protocol_error_text(l.inner))) {
        error = got.error;
        return false;
    }
    if (!end_file(l.inner, error))
        return false;
    out = told_of(job, got, absent, file.dry_run);
    if (selection_carried(*t.c))
        out.bytes = l.inner.bytes_sent + l.inner.bytes_received - before;
    take_file_meta(t, job, status, absent, out);
    return true;
}

namespace {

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

} // namespace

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
        if (excluded(*t.options->select, path, true)) {
            report_refusal(t, path, quoted(path) + " is a directory in TARGET and a symlink in SOURCE, and the patterns leave the directory out");
            return;
        }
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

namespace {

// What TARGET has at name in dir that SOURCE has not: left and counted, or with --delete
// removed, never through a symlink.
void take_extra(target_tree& t, const open_dir& dir, const std::string& name)
{
    std::string path = tree_join(dir.path, name);
    const tree_selection& select = *t.options->select;
    if (selection_narrows(select)) {
        struct stat status;
        const bool directory = !select.patterns.empty() && fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(status.st_mode);
        if (!target_only_taken(select, dir.whole, path, directory))
            return;
        // Another shard's run may be making its copy or symlink under such a name right now.
        if (t.options->remove && (name.starts_with(".fixkit-") || name.ends_with("_fixed"))) {
            report(t, report_outcome::only_in_target, path);
            return;
        }
    }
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

} // namespace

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

namespace {

// Makes the directory name in parent while the tree is repaired: the owner may always enter
// and write it; it takes SOURCE's bits once done with.
bool make_dir(target_tree& t, const open_dir& parent, const std::string& name, open_dir& d)
{
    if (t.options->file.dry_run) {
        dir_report(t, report_outcome::created, d.path);
        return false;
    }
    if (mkdirat(parent.fd, name.c_str(), 0700) != 0) {
        // Another shard's run made it meanwhile.
        if (errno == EEXIST && selection_narrows(*t.options->select))
            return true;
        report(t, report_outcome::failed, d.path, system_error("cannot create", d.path, errno));
        d.failed = true;
        return false;
    }
    d.created = true;
    dir_report(t, report_outcome::created, d.path);
    return true;
}

} // namespace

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
    d.whole = parent.whole || place_in_list(*t.options->select, path) == list_place::listed;
    if (parent.fd < 0) {
        d.failed = parent.failed;
        if (!parent.failed)
            dir_report(t, report_outcome::created, path);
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
        // Every shard's run comes here: the directory's own shard tells it.
        const bool mine = in_shard(*t.options->select, path);
        if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
            if (mine)
                report_refusal(t, path, quoted(path) + " is " + node_kind(status.st_mode) + " in TARGET and a directory in SOURCE");
            d.failed = true;
            return made;
        }
        if (!t.options->remove) {
            if (mine)
                report_refusal(t, path, conflict + " (--delete replaces it)");
            d.failed = true;
            return made;
        }
        // Unlinked, never removed as a tree: another shard's run may have put the directory
        // there since it was looked at (EISDIR), and what it made in it is its own. The run
        // that unlinked it tells it; a dry run, the directory's own shard.
        const bool dry = t.options->file.dry_run;
        const bool unlinked = !dry && unlinkat(parent.fd, name.c_str(), 0) == 0;
        if (!dry && !unlinked && !((errno == ENOENT || errno == EISDIR) && selection_narrows(*t.options->select))) {
            report(t, report_outcome::failed, path, system_error("cannot delete", path, errno));
            d.failed = true;
            return made;
        }
        if (dry ? mine : unlinked)
            report(t, report_outcome::deleted, path);
        absent = true;
    }
    if (absent && !make_dir(t, parent, name, d))
        return made;
    d.fd = open_dir_beneath(parent.fd, name);
    // Made by another shard's run meanwhile: taken as it is now.
    if (absent && !d.created && d.fd >= 0 && fstat(d.fd, &status) != 0) {
        close(d.fd);
        d.fd = -1;
    }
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
        if (!dir.created)
            dir_report(t, report_outcome::equal, dir.path, fixed);
        return;
    }
    const std::string shown_path = dir_shown(t, dir.path);
    if ((dir.created || dir.opened_up || (fixed & FIXED_MODE)) && fchmod(dir.fd, wanted) != 0) {
        report(t, report_outcome::failed, dir.path, system_error("cannot set the permission bits of", shown_path, errno));
        return;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, dir.source.mtime};
    // What the run made, removed or renamed in it has moved its time since it was opened,
    // and another shard's run may have, too.
    const auto moved = [&] {
        struct stat now;
        return fstat(dir.fd, &now) != 0 || !same_time(now.st_mtim, dir.source.mtime);
    };
    if (t.options->file.times && (dir.created || (fixed & FIXED_TIME) || moved()) && futimens(dir.fd, times) != 0) {
        report(t, report_outcome::failed, dir.path,
               system_error("cannot set SOURCE's modification time on", shown_path, errno));
        return;
    }
    if (!dir.created)
        dir_report(t, report_outcome::equal, dir.path, fixed);
}
