// `fixkit repair SOURCE TARGET` for one file, or from a URL: the side of the file that is here,
// the other started (over ssh, on a socketpair, or as the web source's thread), and the verdict.
#pragma once

#include "options.h"

// The exit status, as the manual's table gives it.
int repair_file(const command_line& cl);
