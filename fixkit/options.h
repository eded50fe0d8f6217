// The command line of `fixkit repair`: its words read into one value and checked, and the
// secrets in them overwritten once read; and the text of --help.
#pragma once

#include <optional>
#include <string>

#include "base/words.h"
#include "file/sides.h"
#include "link/peer.h"
#include "tree/select.h"
#include "web/source.h"

inline constexpr int DEFAULT_TIMEOUT_S = 300, LEAST_TIMEOUT_S = 10;

struct command_line {
    repair_options options;
    bool quiet = false;
    bool json = false; // --json: JSON Lines on standard output in place of the lines for people
    bool recursive = false, remove = false;
    tree_selection select; // --shard, --exclude, --include, --files-from
    std::string files_from;
    bool from0 = false;
    int timeout_s = DEFAULT_TIMEOUT_S;
    peer_command peer;
    std::string source_text, target_text; // as typed
    endpoint source, target;
    bool web = false; // SOURCE is a URL
    web_source_options web_options;
};

// Prints --help's text.
void print_help();

// The words after `fixkit repair` in argv into cl; a status to exit with where the run goes no
// further (--help, or a usage error told on standard error).
std::optional<int> parse_repair(int argc, char** argv, command_line& cl);

// Tells text (where any) and the usage on standard error: EXIT_USAGE.
int usage_error(const std::string& text);
