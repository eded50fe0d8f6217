// `fixkit repair -r`: the side of the tree that is here, the other started as for one file,
// every changed entry told on a line of its own and the summary at the end.
#include <unistd.h>

#include <cstdio>

#include "base/json.h"
#include "wire/packed.h"
#include "link/peer.h"
#include "file/common.h"
#include "terminal.h"
#include "tree/tree.h"
#include "tree/early.h"
#include "tree/select_wire.h"
#include "repair_tree.h"

// Fills the options, the view and the request from the command line, connects to the peer, passes
// the selection on, runs the local side and turns the totals into output and an exit status. An
// empty why carries control forward: a failed connect or selection skips the run but still goes
// through end_peer and the reporting. The options and the view hold pointers to locals of this
// function, so those must outlive the run. With JSON output the function returns before any plain
// text is printed.
int repair_tree(const command_line& cl)
{
    const bool target_here = cl.target.host.empty();
    // The join names the remote host only while at most one of the two is set: "box" and "" give
    // "box", and two local paths give "".
    const std::string remote_host = cl.source.host + cl.target.host;
    peer_side p;
    connection& c = p.c;
    c.peer = remote_host;

    tree_options options;
    options.file = cl.options;
    options.remove = cl.remove;
    options.select = &cl.select;
    // A relative path typed here stays relative to the working directory; with from_home set,
    // side_path would put the home directory before it.
    options.file.from_home = false;
    options.file.compress = compression_for_link(cl.options.compress, !remote_host.empty());
    tree_view view;
    view.print = true;
    view.quiet = cl.quiet;
    view.dry_run = cl.options.dry_run;
    view.json = cl.json;
    view.live = !cl.quiet && !cl.json && isatty(STDERR_FILENO);
    view.c = &c;
    view.started = std::chrono::steady_clock::now();

    request_frame request;
    // The request describes the other end, so role and path are the opposite of what runs here:
    // with TARGET here, the peer is asked to be the source and gets SOURCE's path.
    request.role = target_here ? side_role::source : side_role::target;
    request.path = target_here ? cl.source.path : cl.target.path;
    request.flags = static_cast<std::uint8_t>(request_flags(cl.options, !remote_host.empty()) | REQUEST_RECURSIVE |
                                              (cl.remove ? REQUEST_DELETE : 0));
    request.compress = compression_on_wire(options.file.compress);
    // Counted once the other side's greeting begins to come: ssh may ask for a password first.
    c.timeout_s = cl.timeout_s;
    // TARGET here and SOURCE remote: TARGET's small files are digested during the login.
    early_target early;
    // A shard's run would digest every shard's files.
    if (target_here && !remote_host.empty() && !selection_narrows(cl.select)) {
        early_start(early, side_path(cl.target.path, false));
        options.early = &early;
    }
    std::string why = connect_peer(cl.peer, request, p);
    early_stop(early);
    // A link that carries selections gets one even if it narrows nothing, because serve then waits
    // for it. A link that does not is refused only when the selection narrows something, as the
    // peer would know nothing of the entries left out.
    if (why.empty() && selection_carried(c))
        why = send_selection(c, cl.select);
    else if (why.empty() && selection_narrows(cl.select))
        why = "the fixkit " + (remote_host.empty() ? std::string("started here") : "at " + remote_host) +
              " takes no --shard, --files-from, --exclude or --include: install this version there";
    tree_result r;
    if (why.empty()) {
        side_progress progress;
        options.progress = &progress;
        {
            alive_sender alive;
            alive.start(c, progress);
            r = target_here ? run_tree_target(c, cl.target.path, options, view)
                            : run_tree_source(c, cl.source.path, options, view);
        }
        why = r.error;
        // Only a lost connection gets the peer's last line added, where ssh may have put the real
        // reason; other errors already say what happened.
        if (!r.ended && why == lost_text(c) && !remote_host.empty()) {
            const std::string last = peer_last_line(p);
            if (!last.empty())
                why += " (" + printable(last) + ")";
        }
    }
    tree_clear_progress(view);
    // Taken before end_peer, so the count does not depend on what closing does to the connection.
    const std::int64_t carried = c.bytes_sent + c.bytes_received;
    end_peer(p);
    const tree_totals& t = view.totals;
    // Entry lines still buffered on stdout go out before the error on stderr, which keeps their
    // order on a terminal.
    std::fflush(stdout);
    const bool failed = t.failed + t.partly > 0;
    const bool unknown = !r.ended && r.in_file && !cl.options.dry_run;
    // The first match wins: a run cut off inside a file is unknown even with t.partly at 2, and a
    // run that ended with t.partly 1 and t.failed 3 counts as partly repaired.
    const int status = unknown               ? EXIT_STATE_UNKNOWN
                       : t.partly > 0        ? EXIT_PARTLY_REPAIRED
                       : failed || !r.ended ? EXIT_REPAIR_FAILED
                                             : 0;
    const std::string error = r.ended ? "" : why.empty() ? "the repair failed" : why;
    if (cl.json) {
        if (!r.ended)
            json_print(json_message_object("error", error));
        if (unknown)
            json_print(json_message_object("note", "a file was being repaired when it ended, so its state is not "
                                                   "known: run the same command with -n to check"));
        json_print(json_summary_object(tree_json_counts(t), carried, cl.options.dry_run, status, error));
        return status;
    }
    if (!r.ended) {
        std::fprintf(stderr, "fixkit: %s\n", printable(error).c_str());
        std::printf("fixkit: FAILED, the tree was not gone through: %s\n", tree_summary(view, carried).c_str());
        if (unknown)
            std::printf("fixkit: a file was being repaired when it ended, so its state is not known: run the same "
                        "command with -n to check\n");
        return status;
    }
    std::printf("fixkit: %s%s\n", failed ? "FAILED: " : cl.options.dry_run ? "dry run: " : "",
                tree_summary(view, carried).c_str());
    if (failed)
        std::printf("fixkit: %s\n", t.partly > 0 ? "some files are partly repaired: run the same command again to finish"
                                                 : "the files that failed are untouched in TARGET");
    std::fflush(stdout);
    return status;
}
