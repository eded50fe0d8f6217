// The words of fixkit's command line that need care: an ssh command split as a shell splits
// it, and SOURCE and TARGET read as scp reads them.
#pragma once

#include <string>
#include <vector>

// fixkit repair's exit statuses, apart where a script must act otherwise; 0 is success alone.
inline constexpr int EXIT_REPAIR_FAILED = 1;   // TARGET untouched
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_PARTLY_REPAIRED = 3; // in place: run the same command again
inline constexpr int EXIT_STATE_UNKNOWN = 4;   // the connection lost: check with -n

struct endpoint {
    std::string host; // empty: this machine
    std::string path;
};

// Splits text into words as a POSIX shell does, quotes and backslashes honoured, nothing
// expanded. False on an unfinished quote.
bool split_words(const std::string& text, std::vector<std::string>& words);

// scp's reading: a colon before any slash makes what stands before it a host ([user@]host),
// [::1] for an address with colons of its own; anything else is a local path.
endpoint parse_endpoint(const std::string& text);

// Single quotes for a POSIX shell: the word arrives as it is and runs nothing.
std::string shell_quoted(const std::string& word);
