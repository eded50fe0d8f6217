/*
 * Reads the list files of the command line into a tree_selection, checking each line as it goes.
 * Both readers take their file whole into memory through read_whole, which bounds its size, then
 * hand it to each_line with a function of their own; the first reason that function returns ends
 * the walk and becomes the usage error. An empty string means success all the way up.
 */
#include "lists.h"

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "wire/frames.h"

int read_within(FILE* f, std::size_t limit, std::string& text)
{
    char buffer[1 << 16];
    // The size is looked at before each read, so text can pass limit by up to one buffer, 64 KiB:
    // enough to tell a file that is too large without reading all of it.
    for (std::size_t n; text.size() <= limit && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    if (std::ferror(f) != 0)
        return errno != 0 ? errno : EIO;
    return text.size() > limit ? EFBIG : 0;
}

namespace {

// The whole of file, within limit bytes; why it cannot be read, or "".
std::string read_whole(const std::string& option, const std::string& file, std::size_t limit, std::string& text)
{
    FILE* f = file == "-" ? stdin : std::fopen(file.c_str(), "re");
    if (!f)
        return system_error(option + ": cannot read", file, errno);
    const int why = read_within(f, limit, text);
    if (f != stdin)
        std::fclose(f);
    if (why == EFBIG)
        return option + ": " + quoted(file) + " is larger than " + std::to_string(limit >> 20) + " MiB";
    return why == 0 ? "" : system_error(option + ": cannot read", file, why);
}

// Each line of text (a NUL ends one where nul) with its number from 1.
template <typename Take> std::string each_line(const std::string& text, bool nul, Take take)
{
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(nul ? '\0' : '\n', at), text.size());
        ++number;
        if (std::string why = take(text.substr(at, end - at), number); !why.empty())
            return why;
        // Past the separator: a file that ends with one gives no empty line after it, and a last
        // line without one is still handed over.
        at = end + 1;
    }
    return "";
}

} // namespace

std::string read_files_from(const std::string& file, bool nul, tree_selection& s)
{
    std::string text;
    // The quarter above MAX_LISTED_BYTES leaves room for bytes that are in the file but not in the
    // paths kept, such as a leading ./ that is cut off below.
    if (std::string why = read_whole("--files-from", file, MAX_LISTED_BYTES + MAX_LISTED_BYTES / 4, text); !why.empty())
        return why;
    s.listed = true;
    bool root = false;
    const std::string where = file == "-" ? "standard input" : quoted(file);
    std::string why = each_line(text, nul, [&](std::string path, std::size_t number) -> std::string {
        const std::string at = "--files-from: " + std::string(nul ? "name " : "line ") + std::to_string(number) + " of " + where;
        if (path.empty())
            return "";
        // As find(1) writes them.
        while (path.starts_with("./"))
            path.erase(0, 2);
        if (path.size() > 1 && path.ends_with("/"))
            path.pop_back();
        // A line of ./ is cut to nothing and names the root, as . does; a line empty from the
        // start was skipped above.
        if (path == "." || path.empty()) {
            root = true;
            return "";
        }
        if (path.starts_with("/"))
            return at + ": " + quoted(path) + " is absolute: the list names paths from SOURCE's root";
        if (!tree_path_ok(path, false))
            return at + ": " + quoted(path) + " is no path from SOURCE's root (one with an empty, . or .. component, "
                                               "a name longer than " + std::to_string(MAX_NAME_BYTES) + " bytes, or more than " +
                   std::to_string(MAX_PATH_BYTES) + " bytes or " + std::to_string(MAX_TREE_DEPTH) + " directories in all)";
        if (!add_listed(s, std::move(path)))
            return at + ": the list holds more than " + std::to_string(MAX_LISTED_PATHS) + " paths or " +
                   std::to_string(MAX_LISTED_BYTES >> 20) + " MiB of them: split it";
        return "";
    });
    if (!why.empty())
        return why;
    finish_listed(s);
    // Done only after the whole list is walked, so a wrong line is told even where the root is
    // listed too.
    if (root) { // the root itself: the whole tree
        s.listed = false;
        s.paths.clear();
        s.path_bytes = 0;
    }
    return "";
}

std::string read_exclude_from(const std::string& file, tree_selection& s)
{
    std::string text;
    if (std::string why = read_whole("--exclude-from", file, 16 << 20, text); !why.empty())
        return why;
    const std::string where = file == "-" ? "standard input" : quoted(file);
    return each_line(text, false, [&](std::string line, std::size_t number) -> std::string {
        if (line.empty() || line.starts_with("#") || line.starts_with(";"))
            return "";
        bool include = false;
        // The blank belongs to the sign: +x is a pattern as it stands. An exclusion that begins
        // with # can be written as "- #x".
        if (line.starts_with("+ ") || line.starts_with("- ")) {
            include = line[0] == '+';
            line.erase(0, 2);
        }
        if (std::string why = add_pattern(s, include, line); !why.empty())
            return "--exclude-from: line " + std::to_string(number) + " of " + where + ": " + why;
        return "";
    });
}
