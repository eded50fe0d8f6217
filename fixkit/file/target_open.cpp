#include "file/target.h"

// Where the copy beside TARGET ran out of room. A TARGET that is made needs as much room in
// place: there is nothing to write into.
std::string space_hint(const target_state& t, int error_number)
{
    return !t.creating && (error_number == ENOSPC || error_number == EDQUOT) ? ": use --in-place, which needs no free space"
                                                                             : "";
}

// A copy of TARGET's name exists where the repair makes its own.
std::string fixed_exists_text(const std::string& fixed_name)
{
    return quoted(fixed_name) + " already exists: the repair makes its copy under that name, so move it away or remove it, "
                                "and run again";
}

// A refusal of the real run. In a dry run it is a note instead, and the comparison goes on.
bool refuse(target_state& t, const std::string& text)
{
    if (t.writing) {
        t.error = text;
        return false;
    }
    t.notes.push_back(WOULD_REFUSE + text);
    return true;
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Beside, TARGET is replaced by a rename in its directory, which must be allowed there.
bool can_replace(target_state& t, const struct stat& status)
{
    const std::string dir = directory_of(t.real);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return refuse(t, system_error("cannot write to the directory of", t.name, errno) +
                             (S_ISREG(status.st_mode) && access(t.real.c_str(), W_OK) == 0
                                  ? ": --in-place writes into TARGET itself"
                                  : ""));
    struct stat dir_status;
    const uid_t me = geteuid();
    if (me != 0 && stat(dir.c_str(), &dir_status) == 0 && (dir_status.st_mode & S_ISVTX) && status.st_uid != me &&
        dir_status.st_uid != me)
        return refuse(t, quoted(t.name) + " cannot be replaced: another user owns it in a sticky directory");
    int flags = 0;
    if (!t.options->keep && ioctl(t.input.fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
        return refuse(t, quoted(t.name) + " cannot be replaced: it is " +
                             ((flags & FS_IMMUTABLE_FL) ? "immutable" : "append-only") + " (chattr)");
    return true;
}

// TARGET is not there: it is made whole, from SOURCE's chunks alone, as an empty TARGET would
// be repaired. An empty file in memory stands for it while it is read.
bool open_missing(target_state& t)
{
    t.creating = true;
    t.real = t.name;
    const std::string dir = directory_of(t.name);
    if (access(dir.c_str(), W_OK | X_OK) != 0 && !refuse(t, system_error("cannot create", t.name, errno)))
        return false;
    const int empty = memfd_create("fixkit-absent-target", MFD_CLOEXEC);
    if (empty < 0 || !open_main_input(t.input, "/proc/self/fd/" + std::to_string(empty), true)) {
        t.error = system_error("cannot create", t.name, errno);
        if (empty >= 0)
            close(empty);
        return false;
    }
    close(empty);
    measure_main_input(t.input);
    take_identity(t.input.fd, t.start);
    t.last_own = t.start;
    if (!t.writing) {
        if (t.options->keep && name_exists(t.real + "_fixed"))
            refuse(t, fixed_exists_text(t.real + "_fixed"));
        return true;
    }
    t.fixed_name = t.options->keep ? t.real + "_fixed" : t.real;
    if (name_exists(t.fixed_name)) {
        t.error = fixed_exists_text(t.fixed_name);
        return false;
    }
    if (!output_create((*t.fixed), t.fixed_name, 0600)) {
        t.error = system_error("cannot create", t.fixed_name, errno);
        return false;
    }
    return true;
}

namespace {

// TARGET as a symlink names it: the file it points to is repaired, and the link stays. status
// becomes that file's.
bool follow_link(target_state& t, struct stat& status)
{
    if (t.options->no_follow) {
        t.error = quoted(t.name) + " is a symlink in TARGET, which a file of a tree is not repaired through";
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(t.name.c_str(), resolved) || stat(resolved, &status) != 0) {
        char text[PATH_MAX] = {};
        if (errno == ENOENT && readlink(t.name.c_str(), text, sizeof text - 1) > 0)
            t.error = quoted(t.name) + " is a symlink to " + quoted(text) +
                      ", which is not there: a link is followed, never replaced";
        else
            t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    t.real = resolved;
    return true;
}

// Whether a TARGET of this kind can be repaired the way asked: a regular file, or a block
// device in place; the refusals of a dry run are notes.
bool kind_allowed(target_state& t, const struct stat& status)
{
    const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISFIFO(status.st_mode) ? "a FIFO"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : nullptr;
    if (kind) {
        t.error = quoted(t.name) + " is " + kind + ": only a regular file or a block device can be repaired" +
                  (S_ISDIR(status.st_mode) ? " (-r repairs a whole tree)" : "");
        return false;
    }
    if (S_ISBLK(status.st_mode) && !t.options->in_place &&
        !refuse(t, quoted(t.name) + " is a block device: it is repaired only in place (--in-place)"))
        return false;
    // A file of a tree is never written through another name, in place or beside: its other
    // names may be SOURCE's own (a tree copied with cp -al) or other files of TARGET's.
    if (t.options->no_follow && !S_ISREG(status.st_mode)) {
        t.error = quoted(t.name) + " is not a regular file, which a file of a tree is repaired only into";
        return false;
    }
    return true;
}

// A hard-linked file: a file of a tree is refused only where it is not equal (most hard-linked
// files of a tree are); one alone only where it is not the other side's file itself.
void mind_links(target_state& t, const struct stat& status)
{
    if (!S_ISREG(status.st_mode) || status.st_nlink <= 1)
        return;
    const std::string links = quoted(t.name) + " has " + std::to_string(status.st_nlink) + " hard links";
    if (t.options->no_follow && t.writing)
        t.refused_unless_equal =
            links + ", and its other names may be SOURCE's or TARGET's own: in a tree only a file with one is changed";
    else if (t.options->no_follow)
        refuse(t, links + ", and its other names may be SOURCE's or TARGET's own: in a tree only a file with one is "
                          "changed"); // a dry run's note
    else if (!t.options->in_place)
        t.refused_unless_same =
            links + ", which a repaired copy put in its place would leave damaged: --in-place repairs the file itself";
}

// Opens TARGET as looked at in status, locked against another repair of it, and measures it.
bool open_measured(target_state& t, const struct stat& status)
{
    const bool in_place = t.options->in_place;
    // One that may only stay as it is is only read.
    if (!open_main_input(t.input, t.real, true, in_place && t.writing && t.refused_unless_equal.empty(),
                         t.options->no_follow)) {
        t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    // What was opened is what was looked at: a node put in its place meanwhile is not written.
    struct stat opened;
    if (t.options->no_follow && (fstat(t.input.fd, &opened) != 0 || opened.st_dev != status.st_dev ||
                                 opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode))) {
        t.error = changed_text(t.name);
        return false;
    }
    // Two repairs of one TARGET at once would each take the other's writes for a fault.
    if (t.writing && flock(t.input.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        t.error = quoted(t.name) + " is locked by another program, another repair of it perhaps";
        return false;
    }
    measure_main_input(t.input);
    t.input.unreadable_is_broken = true; // as sumscan: a chunk the disk cannot give back comes from SOURCE
    if (t.input.file_size < 0 || t.input.file_size > MAX_FILE_SIZE || !take_identity(t.input.fd, t.start)) {
        t.error = system_error("cannot read", t.name, errno ? errno : EIO);
        return false;
    }
    t.last_own = t.start;
    t.sparse = in_place && S_ISREG(status.st_mode) && status.st_blocks * 512 < status.st_size;
    return true;
}

// Beside: the copy is made under TARGET_fixed, which must be free; a dry run tells a name there.
bool start_copy(target_state& t, const struct stat& status)
{
    if (!t.writing && S_ISREG(status.st_mode) && name_exists(t.real + "_fixed"))
        refuse(t, fixed_exists_text(t.real + "_fixed"));
    if (!t.writing)
        return true;
    t.fixed_name = t.real + "_fixed";
    if (name_exists(t.fixed_name)) {
        t.error = fixed_exists_text(t.fixed_name);
        return false;
    }
    if (!output_create((*t.fixed), t.fixed_name, 0600)) {
        t.error = system_error("cannot create", t.fixed_name, errno) + space_hint(t, errno);
        return false;
    }
    return true;
}

} // namespace

bool open_target(target_state& t)
{
    const bool in_place = t.options->in_place;
    struct stat status;
    if (lstat(t.name.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return open_missing(t);
        t.error = system_error("cannot open", t.name, errno);
        return false;
    }
    t.real = t.name;
    if ((S_ISLNK(status.st_mode) && !follow_link(t, status)) || !kind_allowed(t, status))
        return false;
    mind_links(t, status);
    // In place writes into TARGET; beside only reads it, and needs its directory.
    if (in_place && access(t.real.c_str(), W_OK) != 0 &&
        !refuse(t, system_error("cannot write to", t.name, errno) +
                       (S_ISREG(status.st_mode) ? ": without --in-place the repair is made beside it, which needs "
                                                  "only to read it"
                                                : "")))
        return false;
    if (!open_measured(t, status))
        return false;
    if (in_place)
        return true;
    return (!S_ISREG(status.st_mode) || can_replace(t, status)) && start_copy(t, status);
}

// A tree goes on to other files: nothing of this one may stay open.
void close_target(target_state& t)
{
    release_lease(t.input.fd);
    if (t.input.fd >= 0)
        close(t.input.fd);
    t.input.fd = -1;
}

// How TARGET's size changes, for the verdict; "" where it does not.
std::string size_clause(const target_state& t)
{
    const std::int64_t from = t.input.file_size, to = t.source.size;
    const bool dry = t.options->dry_run;
    if (t.options->keep) // the repair is TARGET_fixed: TARGET itself stays as it is
        return t.creating ? "is still not there" : "";
    if (t.creating)
        return dry ? "is not there, and would be made whole" : "was not there, and was made whole";
    if (S_ISBLK(t.input.mode)) // one smaller than SOURCE is refused, and the refusal tells
        return from <= to ? "" : std::string("is a device of ") + size_text(from) + ": its last " + size_text(from - to) +
                                     (dry ? ", past SOURCE's size, would be left as they are"
                                          : ", past SOURCE's size, were left as they were");
    if (to < from)
        return std::string(dry ? "would be cut" : "was cut") + " by " + size_text(from - to) + ", from " +
               size_text(from) + " to " + size_text(to);
    if (to > from)
        return std::string(dry ? "would grow" : "grew") + " by " + size_text(to - from) + ", from " + size_text(from) +
               " to " + size_text(to);
    return "";
}

// The checks a repair makes once both sizes are known, before anything is written.
bool check_sizes(target_state& t)
{
    const std::int64_t from = t.input.file_size, to = t.source.size;
    if (S_ISBLK(t.input.mode) && to > from)
        return refuse(t, quoted(t.name) + ", a block device of " + size_text(from) + ", cannot take SOURCE's " +
                             size_text(to));
    // A cut-off copy given as SOURCE by mistake would cost the intact file: told at SOURCE's
    // end, once it is known whether SOURCE is what TARGET holds up to there (check_cut). A
    // file of a tree, which may well have grown since, is refused only a cut to less than half.
    if (S_ISREG(t.input.mode) && !t.options->allow_shrink && t.options->no_follow && to < from - from / 2 &&
        !refuse(t, "the repair would cut " + quoted(t.name) + " from " + size_text(from) + " to " + size_text(to) +
                       ", more than half of it. TARGET gets SOURCE's content: is SOURCE the intact copy? "
                       "Give the intact copy first, or --allow-shrink to cut TARGET all the same"))
        return false;
    t.cut_guard = t.cut_pending = S_ISREG(t.input.mode) && !t.options->allow_shrink && !t.options->no_follow &&
                                  t.options->swappable && to < from && !t.creating;
    if (!t.writing && !t.options->in_place && !t.creating && S_ISREG(t.input.mode)) {
        struct statvfs room;
        if (statvfs(directory_of(t.real).c_str(), &room) == 0 &&
            static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize) < to)
            t.notes.push_back("the copy beside " + quoted(t.name) + " needs up to " + size_text(to) + ", and only " +
                              size_text(static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize)) +
                              " is free there: --in-place needs no free space");
    }
    // A file that may not be changed and is not SOURCE's size is refused before its room is.
    if (!t.refused_unless_equal.empty() && to != from) {
        t.error = t.refused_unless_equal;
        return false;
    }
    if (!t.writing && t.options->in_place && S_ISREG(t.input.mode) && to > from) {
        struct statvfs room;
        const std::int64_t free = statvfs(directory_of(t.real).c_str(), &room) == 0
                                      ? static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize)
                                      : to;
        if (free < to - from)
            refuse(t, quoted(t.name) + " needs " + size_text(to - from) + " more to grow to SOURCE's size, and only " +
                          size_text(free) + " is free there");
    }
    // In place, the room a growing TARGET needs is taken before any write, so that a full
    // disk stops the repair before a chunk is half written past the old end.
    if (t.writing && t.options->in_place && S_ISREG(t.input.mode) && to > from &&
        fallocate(t.input.fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        t.error = system_error("cannot write to", t.name, errno) + ": it needs " + size_text(to - from) +
                  " more to grow to SOURCE's size";
        // What was taken of the room goes back, and TARGET keeps its times.
        const int saved = errno;
        if (ftruncate(t.input.fd, from) == 0) {
            const timespec times[2] = {{0, UTIME_OMIT}, t.start.mtime};
            futimens(t.input.fd, times);
        }
        errno = saved;
        return false;
    }
    take_identity(t.input.fd, t.last_own);
    return true;
}
