// The source side of a tree: SOURCE's tree walked depth first, never through a symlink, each
// directory's names in byte order so that runs list alike; each entry sent, each regular
// file's exchange run, and the target side's reports taken before the next entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "beneath.h"
#include "side_common.h"
#include "tree.h"

namespace {

struct open_dir {
    int fd = -1;
    std::string path; // from the root
    std::vector<std::string> names;
    std::size_t next = 0;
};

// The names in a directory, sorted; fd stays open.
bool list_names(int fd, std::vector<std::string>& names)
{
    const int copy = dup(fd);
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0)
            close(copy);
        return false;
    }
    errno = 0;
    while (const dirent* e = readdir(listing))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    const bool ok = errno == 0;
    closedir(listing);
    std::sort(names.begin(), names.end());
    return ok;
}

bool send_frame(connection& c, const std::vector<unsigned char>& out, tree_result& r)
{
    if (send_bytes(c, out))
        return true;
    r.error = send_failed_text(c);
    return false;
}

// The target side's reports on the entry sent last, up to its done.
bool take_reports(connection& c, tree_view& view, tree_result& r)
{
    for (;;) {
        frame f;
        report_frame report;
        if (!next_frame(c, f, r.error))
            return false;
        if (!decode_report(f, report)) {
            r.error = protocol_error_text(c);
            send_error(c, r.error);
            return false;
        }
        if (report.outcome == report_outcome::done)
            return true;
        tree_take(view, report);
    }
}

} // namespace

tree_result run_tree_source(connection& c, const std::string& given_root, const tree_options& options, tree_view& view)
{
    tree_result r;
    c.tree = true;
    c.read_while_sending = true;
    const std::string root = side_path(given_root, options.file.from_home);
    std::vector<open_dir> stack;
    struct closer {
        std::vector<open_dir>& dirs;
        ~closer()
        {
            for (const open_dir& d : dirs)
                close(d.fd);
        }
    } closed{stack};
    {
        open_dir top;
        struct stat status;
        top.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top.fd < 0) {
            const int why = errno;
            r.error = stat(root.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)
                          ? quoted(root) + " is not a directory: without -r one file is repaired"
                          : system_error("cannot open", root, why);
            send_error(c, r.error);
            return r;
        }
        if (!list_names(top.fd, top.names)) {
            r.error = system_error("cannot read", root, errno);
            close(top.fd);
            send_error(c, r.error);
            return r;
        }
        stack.push_back(std::move(top));
    }
    repair_options file_options = options.file;
    file_options.no_follow = true;
    file_options.from_home = false;
    file_options.peer_path.clear(); // a file of a tree is named by its directory's descriptor here
    file_options.decides_same = false; // a peer could send back our own file; an equal one shows equal anyway
    std::vector<unsigned char> out;
    while (!stack.empty()) {
        open_dir& top = stack.back();
        out.clear();
        if (top.next == top.names.size()) {
            encode_dir_end(out, {top.path});
            if (!send_frame(c, out, r) || !take_reports(c, view, r))
                return r;
            close(top.fd);
            stack.pop_back();
            continue;
        }
        const std::string name = top.names[top.next++];
        entry_frame e;
        e.path = tree_join(top.path, name);
        struct stat status;
        if (fstatat(top.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since it was listed: as if it never was
        if (!tree_path_ok(e.path, false)) {
            // Too long or too deep for the protocol: the target side is told, and counts it failed.
            report_frame failed{report_outcome::failed, 0, top.path, "an entry of it is too long a path or too deep"};
            encode_report(out, failed);
            if (!send_frame(c, out, r) || !take_reports(c, view, r))
                return r;
            continue;
        }
        e.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
        e.mtime_s = status.st_mtim.tv_sec;
        e.mtime_ns = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
        int child = -1;
        std::vector<std::string> names;
        std::string unreadable;
        if (S_ISDIR(status.st_mode)) {
            e.kind = entry_kind::directory;
            child = open_dir_beneath(top.fd, name);
            if (child < 0 || !list_names(child, names)) {
                unreadable = system_error("cannot read", e.path, errno);
                if (child >= 0)
                    close(child);
                child = -1;
            }
        } else if (S_ISREG(status.st_mode)) {
            e.kind = entry_kind::file;
        } else if (S_ISLNK(status.st_mode)) {
            e.kind = entry_kind::symlink;
            std::vector<char> text(MAX_PATH_BYTES + 1);
            const ssize_t n = readlinkat(top.fd, name.c_str(), text.data(), text.size());
            if (n <= 0 || static_cast<std::size_t>(n) > MAX_PATH_BYTES)
                unreadable = system_error("cannot read the symlink", e.path, n < 0 ? errno : ENAMETOOLONG);
            else
                e.link.assign(text.data(), static_cast<std::size_t>(n));
        } else {
            e.kind = entry_kind::other;
        }
        // A directory or symlink of SOURCE that cannot be read: TARGET's is left alone, the
        // entry counted failed there (and so kept from --delete).
        if (!unreadable.empty()) {
            encode_report(out, {report_outcome::failed, 0, e.path, unreadable.substr(0, MAX_TEXT_BYTES)});
            if (!send_frame(c, out, r) || !take_reports(c, view, r))
                return r;
            continue;
        }
        encode_entry(out, e);
        if (!send_frame(c, out, r)) {
            if (child >= 0)
                close(child);
            return r;
        }
        if (e.kind == entry_kind::file) {
            side_progress own;
            side_progress& progress = options.progress ? *options.progress : own;
            progress_for_next_file(progress);
            r.in_file = true;
            run_source_side(c, pinned_path(top.fd, name), file_options, progress);
            trim_now_and_then();
            if (!end_file(c, r.error))
                return r;
            r.in_file = false;
        }
        if (!take_reports(c, view, r)) {
            if (child >= 0)
                close(child);
            return r;
        }
        if (child >= 0) {
            open_dir d;
            d.fd = child;
            d.path = e.path;
            d.names = std::move(names);
            stack.push_back(std::move(d));
        }
    }
    r.ended = true;
    return r;
}
