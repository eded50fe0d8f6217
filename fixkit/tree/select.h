// Which entries of a tree a run takes: its shard of them (--shard K/N), the patterns that
// leave entries out (--exclude, --include), and a list of paths (--files-from). Both sides
// decide alike from the path from the root alone, so that runs of one tree on many machines
// agree without talking and the target side never deletes what the source side left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t MAX_SHARDS = 1 << 20;
inline constexpr std::size_t MAX_PATTERNS = 1 << 16;
// A list is held whole by each run that reads it (every shard's entries may lie beneath any
// listed directory).
inline constexpr std::size_t MAX_LISTED_PATHS = std::size_t{1} << 24;
inline constexpr std::size_t MAX_LISTED_BYTES = std::size_t{1} << 30;

// One step of a glob: a character, ? or a class, *, **, or "**/".
enum class glob_step_kind { one, star, stars, stars_slash };
struct glob_step {
    glob_step_kind kind = glob_step_kind::one;
    std::string chars; // a character (after \), "?" or the class's "[...]"
};

struct tree_pattern {
    bool include = false;
    std::string text; // as given
    std::string glob; // without a leading or trailing slash
    bool dirs_only = false; // it ended with a slash
    bool whole_path = false; // it held a slash: matched against the path from the root, else the name
    std::vector<glob_step> steps; // of glob, parsed once: every entry of the tree meets them
};

struct tree_selection {
    std::uint32_t shard = 0, shards = 1;
    std::vector<tree_pattern> patterns; // the first that matches decides
    bool listed = false; // only the paths of a list, and what lies beneath them
    std::vector<std::string> paths; // the list's, sorted, each once
    std::size_t path_bytes = 0;
};

// FNV-1a of 64 bits over the path's bytes: the hash by which entries are dealt to shards.
std::uint64_t path_hash(std::string_view path);

// The entry at path (from the root, "" for the root) falls to this run's shard.
bool in_shard(const tree_selection& s, std::string_view path);

// A pattern into s; why it cannot be ("" where it is taken).
std::string add_pattern(tree_selection& s, bool include, const std::string& text);

// The glob matches the whole of text: * and ? within a component, [...] a class, ** across
// components (and "**/" also none), \ takes the next character as it is.
bool glob_matches(std::string_view glob, std::string_view text);

// The patterns leave the entry at path out; directory: it is one.
bool excluded(const tree_selection& s, std::string_view path, bool directory);

// A listed path into s, as checked by the caller; false past the list's bounds.
bool add_listed(tree_selection& s, std::string path);
// Once the list is read: sorted, each path once.
void finish_listed(tree_selection& s);

// Where the path of a directory's entry stands to the list: not on it, listed itself (all
// beneath it is taken), or a directory on the way to a listed path.
enum class list_place { none, listed, above };
list_place place_in_list(const tree_selection& s, std::string_view path);

// The names in directory dir (a directory above a listed path, "" for the root) that lead
// to the list's paths, in byte order, each once.
std::vector<std::string> listed_names_in(const tree_selection& s, std::string_view dir);

// An entry SOURCE sends at path, in a directory whole_dir or not: one this run takes. The
// target side checks each, so that a source side that ignores the selection cannot reach
// what it leaves out.
bool source_entry_taken(const tree_selection& s, bool whole_dir, std::string_view path, bool directory);

// The selection takes less than the whole tree.
bool selection_narrows(const tree_selection& s);

// An entry of TARGET that SOURCE has not sent, at path in a directory whole_dir or not (one
// above listed paths only): the run's to count and, with --delete, remove.
bool target_only_taken(const tree_selection& s, bool whole_dir, std::string_view path, bool directory);
