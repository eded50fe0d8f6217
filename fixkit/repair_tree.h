// `fixkit repair -r SOURCE TARGET`: the side of the tree that is here, the other started as
// for one file.
#pragma once

#include "options.h"

// The exit status: 0 only where every entry of SOURCE is in TARGET as it is in SOURCE.
int repair_tree(const command_line& cl);
