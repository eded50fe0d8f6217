// `fixkit publish FILE [NAME]`: what a web server needs beside FILE for `fixkit repair URL
// TARGET`: NAME.hashlist, sumscan's hash list of FILE byte for byte, and NAME.sums, the weak
// sums that let the repair find data that moved (web/sums.h). NAME is FILE unless given. Each
// appears only whole, and replaces the one before it.
#pragma once

// The exit status: 0, EXIT_REPAIR_FAILED (nothing replaced), or EXIT_USAGE.
int publish(int argc, char** argv);
