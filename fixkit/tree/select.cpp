/*
 * Answers whether a run takes an entry, given its path and whether it is a directory, by joining
 * three tests: a hash for the shard, globs parsed once into steps, and binary searches in a sorted
 * list of paths. add_pattern and add_listed fill a tree_selection, and finish_listed must follow
 * the last add_listed before the list is searched. source_entry_taken and target_only_taken then
 * combine the tests, one for entries the source side sends, the other for entries found on TARGET
 * alone.
 */
#include "tree/select.h"

#include <algorithm>

#include "wire/frames.h"

std::uint64_t path_hash(std::string_view path)
{
    std::uint64_t hash = 14695981039346656037u;
    for (const char ch : path) {
        // The cast makes bytes from 0x80 up hash alike whether char is signed or not; otherwise
        // two machines could deal the same path to different shards.
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211u;
    }
    return hash;
}

// Shards count from 0: with 4 of them, a hash of 10 falls to shard 2. The first test also keeps a
// count of 0 away from the division.
bool in_shard(const tree_selection& s, std::string_view path)
{
    return s.shards <= 1 || path_hash(path) % s.shards == s.shard;
}

namespace {
std::vector<glob_step> steps_of(std::string_view glob);
} // namespace

// A refused pattern leaves s as it was. Patterns are kept in the order they are added, which
// excluded relies on.
std::string add_pattern(tree_selection& s, bool include, const std::string& text)
{
    if (text.empty() || text.find('\0') != std::string::npos || text.size() > MAX_PATH_BYTES)
        return "a pattern is empty or longer than " + std::to_string(MAX_PATH_BYTES) + " bytes";
    if (s.patterns.size() >= MAX_PATTERNS)
        return "more than " + std::to_string(MAX_PATTERNS) + " patterns";
    tree_pattern p;
    p.include = include;
    p.text = text;
    std::string_view glob = text;
    // A trailing slash, unless it is escaped, takes only directories.
    if (glob.size() > 1 && glob.back() == '/' && glob[glob.size() - 2] != '\\') {
        p.dirs_only = true;
        glob.remove_suffix(1);
    } else if (glob == "/") {
        return "the pattern '/' names no entry";
    }
    if (glob.starts_with('/')) {
        p.whole_path = true;
        glob.remove_prefix(1);
    }
    // The trailing slash is gone by now, so "build/" is still matched against names at any depth,
    // while "/build" and "src/build" are matched against the whole path.
    p.whole_path = p.whole_path || glob.find('/') != std::string_view::npos;
    p.glob = glob;
    p.steps = steps_of(p.glob);
    s.patterns.push_back(std::move(p));
    return "";
}

namespace {

// The class at the start of glob ("[...]"), its length; 0 where it is none (a lone "[").
std::size_t class_length(std::string_view glob)
{
    std::size_t at = 1;
    if (at < glob.size() && (glob[at] == '!' || glob[at] == '^'))
        ++at;
    // A "]" in first place is a member, not the end: "[]a]" gives 4, while "[]" gives 0 and its
    // "[" becomes a plain character.
    if (at < glob.size() && glob[at] == ']')
        ++at;
    for (; at < glob.size(); ++at) {
        if (glob[at] == '\\' && at + 1 < glob.size())
            ++at;
        else if (glob[at] == ']')
            return at + 1;
    }
    return 0;
}

std::vector<glob_step> steps_of(std::string_view glob)
{
    std::vector<glob_step> steps;
    for (std::size_t at = 0; at < glob.size();) {
        if (glob.substr(at, 3) == "**/" && (at == 0 || glob[at - 1] == '/')) {
            steps.push_back({glob_step_kind::stars_slash, {}});
            at += 3;
        } else if (glob.substr(at, 2) == "**") {
            steps.push_back({glob_step_kind::stars, {}});
            at += 2;
        } else if (glob[at] == '*') {
            steps.push_back({glob_step_kind::star, {}});
            ++at;
        } else if (glob[at] == '[' && class_length(glob.substr(at)) > 0) {
            const std::size_t n = class_length(glob.substr(at));
            steps.push_back({glob_step_kind::one, std::string(glob.substr(at, n))});
            at += n;
        } else if (glob[at] == '\\' && at + 1 < glob.size()) {
            steps.push_back({glob_step_kind::one, std::string(glob.substr(at + 1, 1))});
            at += 2;
        } else {
            steps.push_back({glob_step_kind::one, std::string(glob.substr(at, 1))});
            ++at;
        }
    }
    return steps;
}

// chars must be a class as class_length measured it: its last byte is the closing bracket, which
// the bounds below leave out.
bool class_takes(std::string_view chars, unsigned char ch)
{
    std::size_t at = 1;
    const bool negated = chars[at] == '!' || chars[at] == '^';
    at += negated ? 1 : 0;
    bool found = false;
    for (bool first = true; at < chars.size() - 1; first = false) {
        if (chars[at] == ']' && !first)
            break;
        if (chars[at] == '\\' && at + 1 < chars.size() - 1)
            ++at;
        const auto low = static_cast<unsigned char>(chars[at]);
        auto high = low;
        // A "-" just before the closing bracket is a member, as in "[a-]". A range that runs
        // backwards, such as "[z-a]", takes nothing.
        if (at + 2 < chars.size() - 1 && chars[at + 1] == '-') {
            at += 2;
            if (chars[at] == '\\' && at + 1 < chars.size() - 1)
                ++at;
            high = static_cast<unsigned char>(chars[at]);
        }
        found = found || (ch >= low && ch <= high);
        ++at;
    }
    // For "[!a-c]", 'b' is found and so refused; 'd' is not found and so taken.
    return found != negated;
}

bool step_takes(const glob_step& step, char ch)
{
    // Tested first, so that neither "?" nor a class, even a negated one, crosses into another
    // component.
    if (ch == '/')
        return step.chars == "/";
    if (step.chars == "?")
        return true;
    if (step.chars.size() > 1)
        return class_takes(step.chars, static_cast<unsigned char>(ch));
    return step.chars[0] == ch;
}

// The name of path: its last component.
std::string_view name_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What the steps so far match: prefixes of text, by length. Linear in the steps and the
// text, whatever the stars.
bool steps_match(const std::vector<glob_step>& steps, std::string_view text)
{
    // now[j] is set where the steps so far match the first j bytes of text. Each place of next is
    // written before the swap, so what an earlier call left there does no harm.
    thread_local std::vector<char> now, next;
    now.assign(text.size() + 1, 0);
    next.assign(text.size() + 1, 0);
    now[0] = 1;
    for (const glob_step& step : steps) {
        bool any = false; // some shorter prefix matched
        for (std::size_t j = 0; j <= text.size(); ++j) {
            switch (step.kind) {
            case glob_step_kind::one:
                next[j] = j > 0 && now[j - 1] && step_takes(step, text[j - 1]);
                break;
            case glob_step_kind::star:
                // next[j - 1] belongs to this same step and is already filled in, which lets one
                // star take a run of bytes.
                next[j] = now[j] || (j > 0 && next[j - 1] && text[j - 1] != '/');
                break;
            case glob_step_kind::stars:
                next[j] = now[j] || (j > 0 && next[j - 1]);
                break;
            case glob_step_kind::stars_slash:
                next[j] = now[j] || (j > 0 && text[j - 1] == '/' && any);
                break;
            }
            any = any || now[j];
        }
        now.swap(next);
    }
    return now[text.size()] != 0;
}

} // namespace

bool glob_matches(std::string_view glob, std::string_view text) { return steps_match(steps_of(glob), text); }

// The first match decides, so including "*.h" before excluding "*" keeps a.h and drops a.c. Only
// the entry itself is tested, not its parents: the walk must not enter a directory left out.
bool excluded(const tree_selection& s, std::string_view path, bool directory)
{
    for (const tree_pattern& p : s.patterns) {
        if (p.dirs_only && !directory)
            continue;
        if (steps_match(p.steps, p.whole_path ? path : name_of(path)))
            return !p.include;
    }
    return false;
}

// On false nothing is stored. Paths given twice count twice towards both bounds, as duplicates go
// only in finish_listed.
bool add_listed(tree_selection& s, std::string path)
{
    if (s.paths.size() >= MAX_LISTED_PATHS || s.path_bytes + path.size() > MAX_LISTED_BYTES)
        return false;
    s.path_bytes += path.size();
    s.paths.push_back(std::move(path));
    return true;
}

void finish_listed(tree_selection& s)
{
    std::sort(s.paths.begin(), s.paths.end());
    s.paths.erase(std::unique(s.paths.begin(), s.paths.end()), s.paths.end());
}

// A path beneath a listed directory gives none here; callers know that case by whole_dir. Where
// both "a" and "a/x" are listed, "a" is listed, not above.
list_place place_in_list(const tree_selection& s, std::string_view path)
{
    const auto at = std::lower_bound(s.paths.begin(), s.paths.end(), path);
    if (at != s.paths.end() && *at == path)
        return list_place::listed;
    // A second search is needed because '-' sorts before '/': with "a-b" and "a/x" listed, the
    // first search for "a" stops at "a-b", which says nothing of "a/x".
    const std::string below = std::string(path) + "/";
    const auto under = std::lower_bound(at, s.paths.end(), below);
    return under != s.paths.end() && under->starts_with(below) ? list_place::above : list_place::none;
}

std::vector<std::string> listed_names_in(const tree_selection& s, std::string_view dir)
{
    const std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
    std::vector<std::string> names;
    for (auto at = std::lower_bound(s.paths.begin(), s.paths.end(), prefix); at != s.paths.end() && at->starts_with(prefix);
         ++at) {
        const std::string_view rest = std::string_view(*at).substr(prefix.size());
        if (rest.empty())
            continue;
        const std::string_view name = rest.substr(0, rest.find('/'));
        // Drops only neighbours, so that a directory with many listed paths adds its name once per
        // run of them.
        if (names.empty() || names.back() != name)
            names.emplace_back(name);
    }
    // "a" before "a-b" but "a/x" after "a-b": the paths' order is not the names'.
    std::sort(names.begin(), names.end());
    // "a", "a-b" and "a/x" yield a, a-b, a: the repeated name becomes a neighbour only after the
    // sort.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Directories pass whatever their shard, since files beneath them may fall to this one; other
// entries must be in the shard.
bool source_entry_taken(const tree_selection& s, bool whole_dir, std::string_view path, bool directory)
{
    if (!whole_dir) {
        const list_place place = place_in_list(s, path);
        if (place == list_place::none || (place == list_place::above && !directory))
            return false;
    }
    return !excluded(s, path, directory) && (directory || in_shard(s, path));
}

bool selection_narrows(const tree_selection& s) { return s.shards > 1 || !s.patterns.empty() || s.listed; }

// Here directories are held to the shard too, so that of runs with different shards only one
// counts or removes the entry. In a directory merely above listed paths nothing is taken, as the
// list does not cover its other entries.
bool target_only_taken(const tree_selection& s, bool whole_dir, std::string_view path, bool directory)
{
    return whole_dir && in_shard(s, path) && !excluded(s, path, directory);
}
