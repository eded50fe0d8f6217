// The stream of --json: JSON Lines on standard output, one object a line. Names are bytes, not
// always UTF-8: a byte that is no part of valid UTF-8 is the lone surrogate U+DCxx, as Python's
// os.fsdecode gives it, and the exact bytes ride beside in base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// bytes as a JSON string, quotes included: controls and DEL escaped, valid UTF-8 as it is,
// every other byte as \udcXX.
std::string json_string(std::string_view bytes);

// Whether bytes are valid UTF-8 throughout (no surrogates, no overlong forms, nothing past
// U+10FFFF, no sequence cut off).
bool is_utf8(std::string_view bytes);

// RFC 4648 base64, padded.
std::string base64(std::string_view bytes);

// One entry of the run: a file, directory, symlink, or a name only in TARGET.
struct json_entry {
    std::string path;
    const char* kind = nullptr; // "file", "directory", "symlink", "other"; nullptr where not known
    const char* action = "";
    std::int64_t chunks = -1; // -1: not told
    std::int64_t bytes = -1;  // carried for it; -1: not told
    bool mode_fixed = false, time_fixed = false;
    std::string message; // a failure's, or why it was skipped
    int status = 0;      // the exit status a failure stands for; 0: none
};

// What the summary counts: a field for each action, and the files compared.
struct json_counts {
    std::int64_t compared = 0, equal = 0, repaired = 0, created = 0, deleted = 0, failed = 0, partly = 0;
    std::int64_t only_in_target = 0, skipped = 0, would_fail = 0;
};

// The objects, each without its newline.
std::string json_entry_object(const json_entry& e);
// level: "error", "warning" or "note"; path only where one is named.
std::string json_message_object(const char* level, std::string_view text, const std::string* path = nullptr);
// error: where the run broke off, else "".
std::string json_summary_object(const json_counts& counts, std::int64_t carried, bool dry_run, int status,
                                const std::string& error);

// An object on a line of its own on standard output, flushed: lines from several threads never
// mix.
void json_print(const std::string& object);
