// `fixkit repair -r SOURCE TARGET`, as the command line gives it.
#pragma once

#include <string>

#include "base/words.h"
#include "link/peer.h"
#include "file/sides.h"

struct tree_command {
    repair_options options;
    bool remove = false; // --delete
    bool quiet = false;
    int timeout_s = 300;
    peer_command peer;
    endpoint source, target;
};

// The exit status: 0 only where every entry of SOURCE is in TARGET as it is in SOURCE.
int repair_tree(const tree_command& command);
