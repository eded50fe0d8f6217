// The files the command line names for a tree's selection: --files-from's paths and
// --exclude-from's patterns, each line checked before the run begins.
#pragma once

#include <cstdio>
#include <string>

#include "tree/select.h"

// All of the open stream f into text, within limit bytes: 0, the errno of a failed read, or
// EFBIG where it holds more.
int read_within(FILE* f, std::size_t limit, std::string& text);

// The paths of the list in file ("-": standard input), NUL-separated where nul, into s; the
// usage error, naming its line, where one is no path from SOURCE's root ("" where all are).
std::string read_files_from(const std::string& file, bool nul, tree_selection& s);

// The patterns of file, one a line ("# ..." and "; ..." lines and blank ones skipped, "+ P"
// includes P, "- P" excludes it), after those in s; the usage error, or "".
std::string read_exclude_from(const std::string& file, tree_selection& s);
