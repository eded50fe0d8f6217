// `fixkit serve`, the other side of a repair, told by the first frames what to do; and how a
// run takes the signals that end it.
#pragma once

// Signals end a run with a reason, not in mid-step; one ignored by whoever started us (nohup)
// stays ignored.
void handle_interrupts();

// Serves the side that in_fd and out_fd connect to; the exit status.
int serve(int in_fd, int out_fd);
