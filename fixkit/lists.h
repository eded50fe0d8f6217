// The files the command line names for a tree's selection: --files-from's paths and
// --exclude-from's patterns, each line checked before the run begins.
#pragma once

#include <string>

#include "tree/select.h"

// The paths of the list in file ("-": standard input), NUL-separated where nul, into s; the
// usage error, naming its line, where one is no path from SOURCE's root ("" where all are).
std::string read_files_from(const std::string& file, bool nul, tree_selection& s);

// The patterns of file, one a line ("# ..." and "; ..." lines and blank ones skipped, "+ P"
// includes P, "- P" excludes it), after those in s; the usage error, or "".
std::string read_exclude_from(const std::string& file, tree_selection& s);
