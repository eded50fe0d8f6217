/*
 * Answers what the peer asks for over a pair of descriptors. After the handshake, a join frame
 * turns the process into a further stream, a streams frame sets up more connections first, and the
 * request frame picks a tree or a single file and the role to play. The order matters, as each
 * step takes its frame from the same connection.
 */
#include "serve.h"
#include "tree/select_wire.h"

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file/common.h"
#include "file/sides.h"
#include "link/streams.h"
#include "options.h"
#include "output.h"
#include "tree/tree.h"
#include "wire/packed.h"

namespace {

// Storing the number is all a handler can do here without risk of interrupting a lock or an
// allocation; code that waits or loops looks at it later.
void on_interrupt(int signal_number) { interrupted_by = signal_number; }

} // namespace

void handle_interrupts()
{
    output_install_handlers();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        // sa_flags stays 0, so without SA_RESTART a blocked poll or read returns EINTR and the run
        // can notice the signal.
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

int serve(int in_fd, int out_fd)
{
    handle_interrupts();
    connection c;
    c.in_fd = in_fd;
    c.out_fd = out_fd;
    connection_open(c);
    if (handshake(c) != handshake_status::ok) {
        std::fputs("fixkit serve: no fixkit of this protocol at the other end\n", stderr);
        return EXIT_REPAIR_FAILED;
    }
    c.timeout_s = DEFAULT_TIMEOUT_S;
    frame f;
    request_frame request;
    std::string error;
    if (!next_frame(c, f, error))
        return EXIT_REPAIR_FAILED;
    // A further connection of --streams is handed over to the fixkit that asked for it.
    if (join_frame join; decode_join(f, join))
        return join_stream(c, join);
    std::vector<int> joined; // the further connections' sockets: they end with this side
    // When the first frame is no streams frame, f still holds it and goes on to decode_request;
    // otherwise the next frame takes its place.
    if (streams_frame wanted; decode_streams(f, wanted)) {
        if (std::string why = offer_streams(c, wanted.count, joined); !why.empty()) {
            send_error(c, why);
            return EXIT_REPAIR_FAILED;
        }
        if (!next_frame(c, f, error))
            return EXIT_REPAIR_FAILED;
    }
    if (!decode_request(f, request))
        return EXIT_REPAIR_FAILED;
    repair_options options = options_of_request(request.flags);
    options.compress = compression_of_wire(request.compress);
    side_progress progress;
    // Declared after c and progress, which it uses, so it is destroyed before them on each return
    // below.
    alive_sender alive;
    alive.start(c, progress);
    if (request.flags & REQUEST_RECURSIVE) {
        tree_options tree;
        tree.file = options;
        tree.remove = request.flags & REQUEST_DELETE;
        tree_selection select;
        if (selection_carried(c) && !receive_selection(c, select).empty())
            return EXIT_REPAIR_FAILED;
        tree.select = &select;
        tree.progress = &progress;
        tree_view view; // the side that the user started prints
        const tree_result t = request.role == side_role::target ? run_tree_target(c, request.path, tree, view)
                                                                : run_tree_source(c, request.path, tree, view);
        // A tree gone through to its end gives 0 even if single files failed; the user's side
        // works out its own status from the totals.
        return t.ended ? 0 : EXIT_REPAIR_FAILED;
    }
    // No connect function is passed, since the connection is already up; without one,
    // run_target_side reports a target it cannot open through send_error and starts no early copy.
    side_result r = request.role == side_role::target ? run_target_side(c, request.path, options, progress)
                                                      : run_source_side(c, request.path, options, progress);
    return r.outcome == side_outcome::failed ? EXIT_REPAIR_FAILED : 0;
}

