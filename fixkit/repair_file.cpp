#include "repair_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "file/common.h"
#include "serve.h"
#include "terminal.h"
#include "wire/packed.h"

namespace {

// A run of differing chunks to TARGET's end shorter than this is damage there, not data moved.
constexpr std::int64_t SHIFT_LEAST_CHUNKS = 4;

std::string chunks_text(std::int64_t n) { return std::to_string(n) + (n == 1 ? " chunk" : " chunks"); }

// From a URL with its sums: what the search found in TARGET, which was not downloaded.
std::string found_text(const web_source_handle& web, bool dry_run)
{
    if (web.sums != web_sums::used)
        return "";
    return dry_run ? "; of them " + chunks_text(web.found_chunks) + ", " + size_text(web.found_bytes) +
                         ", are in TARGET at other places, and a repair would not download them"
                   : "; " + chunks_text(web.found_chunks) + ", " + size_text(web.found_bytes) +
                         ", were found in TARGET at other places and not downloaded";
}

// One file's repair as it runs here: the connection to the other side, what the user sees,
// and what the request asks of the other side.
struct file_run {
    explicit file_run(const command_line& line)
        : cl(line), target_here(line.target.host.empty()), remote_host(line.source.host + line.target.host)
    {
    }
    const command_line& cl;
    bool target_here;
    std::string remote_host;
    peer_side p;
    web_source_handle web;
    terminal term;
    side_progress progress;
    alive_sender alive;
    repair_options options;
    request_frame request;
    std::string untouched, not_made; // what a failure leaves TARGET as
};

void prepare(file_run& run)
{
    const command_line& cl = run.cl;
    connection& c = run.p.c;
    c.peer = run.remote_host;
    // Counted once the other side's greeting begins to come: ssh may ask for a password first.
    // A web source here gives up a stalled server itself, and says so, before this counts.
    c.timeout_s = cl.web ? cl.timeout_s + 30 : cl.timeout_s;
    c.believe_alive = cl.web || run.remote_host.empty();
    c.started_other = true;
    terminal& term = run.term;
    term.quiet = cl.quiet;
    term.json = cl.json;
    term.peer = run.remote_host;
    term.c = &c;
    term.target_here = run.target_here;
    term.dry_run = cl.options.dry_run;
    term.source_web = cl.web;
    term.progress = &run.progress;
    run.web.shown = &run.progress;
    term.started = std::chrono::steady_clock::now();
    run.untouched = cl.target_text + " is untouched";
    // A TARGET that was not there stays so.
    run.not_made = cl.target_text + " was not there, and was not made";
    run.options = cl.options;
    run.options.decides_same = true;
    run.options.swappable = !cl.web;
    if (!run.remote_host.empty())
        run.options.peer_path = run.target_here ? cl.source.path : cl.target.path;
    run.request.role = run.target_here ? side_role::source : side_role::target;
    run.request.path = run.target_here ? cl.source.path : cl.target.path;
    run.request.flags = request_flags(cl.options, !run.remote_host.empty());
    // A web server's chunks come as they are: only a fixkit compresses.
    run.options.compress = cl.web ? COMPRESS_OFF : compression_for_link(cl.options.compress, !run.remote_host.empty());
    run.request.compress = compression_on_wire(run.options.compress);
}

// Makes the connection: here TARGET is read while the other side starts, and SOURCE's side
// waits for its digests. Nothing is drawn before it is made: ssh may be asking for a password.
// The reason it could not be, or "".
std::string connect(file_run& run)
{
    const command_line& cl = run.cl;
    connection& c = run.p.c;
    std::string why = cl.web ? connect_web(cl.web_options, run.request, c, run.web) : connect_peer(cl.peer, run.request, run.p);
    if (cl.web && !why.empty())
        return why;
    if (!why.empty()) {
        // "a:b" meant as a local file is read as host a.
        const std::string& typed = run.target_here ? cl.source_text : cl.target_text;
        if (access(typed.c_str(), F_OK) == 0)
            why += " (a local name with a colon is reached as ./" + typed + ")";
        return why;
    }
    // The further connections of --streams, which the progress line does not tell.
    if (cl.peer.streams > 1 && !cl.quiet && isatty(STDERR_FILENO) == 1)
        terminal_say(run.term, "the repair goes over " + std::to_string(cl.peer.streams) + " ssh connections to " +
                                   run.remote_host + ", all " + std::to_string(cl.peer.streams) + " joined");
    run.alive.start(c, run.progress);
    terminal_start(run.term);
    return why;
}

int finish(file_run& run, int status)
{
    std::fflush(stdout);
    run.alive.stop = true;
    if (run.alive.thread.joinable())
        run.alive.thread.join();
    end_peer(run.p);
    end_web(run.web);
    return status;
}

// What was carried: from a web server, what it sent; TARGET's digests stay here.
std::int64_t carried_of(const file_run& run)
{
    return run.cl.web ? run.web.fetched.load() : run.p.c.bytes_sent + run.p.c.bytes_received;
}

// --json's verdict: the file's entry, and the summary that counts it.
int tell_json(file_run& run, json_entry e, const std::string& error, int status)
{
    e.path = run.cl.target_text;
    e.kind = "file";
    e.status = status;
    json_counts n;
    n.compared = 1;
    const std::string_view action = e.action;
    std::int64_t* counts[] = {&n.equal, &n.repaired, &n.created, &n.failed, &n.partly, &n.would_fail};
    const char* actions[] = {"equal", "repaired", "created", "failed", "partly", "would_fail"};
    for (std::size_t i = 0; i < std::size(actions); ++i)
        if (action == actions[i])
            ++*counts[i];
    json_print(json_entry_object(e));
    json_print(json_summary_object(n, carried_of(run), run.cl.options.dry_run, status, error));
    return finish(run, status);
}

int failed(file_run& run, const std::string& reason, const std::string& state, int status)
{
    terminal_stop(run.term);
    const std::string why = reason.empty() ? "the repair failed" : reason;
    terminal_say(run.term, why);
    if (run.cl.json) {
        json_print(json_message_object("note", state));
        json_entry e;
        e.action = status == EXIT_PARTLY_REPAIRED ? "partly" : "failed";
        e.message = why;
        return tell_json(run, e, why, status);
    }
    std::printf("fixkit: FAILED; %s\n", printable(state).c_str());
    std::fflush(stdout);
    return finish(run, status);
}

// --json's entry for a repair done, or a dry run's for one that would be: clause tells how
// TARGET's size changes, and that it was not there.
int tell_done(file_run& run, const side_result& r, const std::string& clause)
{
    json_entry e;
    e.chunks = r.differing;
    // A remote TARGET's side tells that it was not there only in its clause.
    const bool made = r.target_absent || clause.find("not there") != std::string::npos;
    e.action = made ? "created" : r.differing > 0 || !clause.empty() ? "repaired" : "equal";
    if (const std::string refusal = refusal_in(r.notes); run.cl.options.dry_run && !refusal.empty()) {
        e.action = "would_fail";
        e.message = refusal;
    }
    return tell_json(run, e, "", 0);
}

// The target side's notes: the first line tells how TARGET's size changes (clause), each further
// line is a note of its own; from a URL, the web source's own notes follow.
std::string notes_of(file_run& run, const side_result& r, std::string& clause)
{
    clause = r.notes;
    std::string notes;
    if (const std::size_t newline = clause.find('\n'); newline != std::string::npos) {
        notes = clause.substr(newline + 1);
        clause.erase(newline);
    }
    if (run.cl.web) { // the web source's own notes, once its thread is done
        end_peer(run.p);
        if (!notes.empty() && !notes.ends_with("\n"))
            notes += "\n";
        notes += end_web(run.web);
        while (notes.ends_with("\n"))
            notes.pop_back();
    }
    return notes;
}

void say_notes(file_run& run, const side_result& r, const std::string& notes)
{
    const command_line& cl = run.cl;
    for (std::size_t at = 0; at < notes.size();) {
        const std::size_t end = std::min(notes.find('\n', at), notes.size());
        terminal_say(run.term, "note: " + notes.substr(at, end - at));
        at = end + 1;
    }
    // Every chunk from one on differs, to the last that both hold: data inserted or removed
    // there moves all that follows it, and a repair carries all of that.
    const differing_runs& runs = r.runs;
    const std::int64_t shifted = runs.shifted_from();
    // Found where they moved to, they were not carried: the note of whoever found them tells how.
    const bool found = r.found.chunks > 0 || (cl.web && run.web.found_chunks > 0);
    if (found) {
    } else if (shifted > 0 && runs.common - shifted >= SHIFT_LEAST_CHUNKS) {
        const std::int64_t bytes = std::min(r.size, runs.common * CHUNK_SIZE) - shifted * CHUNK_SIZE;
        terminal_say(run.term, "note: chunks " + std::to_string(shifted) + " to " + std::to_string(runs.common - 1) +
                                   " of TARGET, all from byte " + std::to_string(shifted * CHUNK_SIZE) +
                                   " on, differ from SOURCE: data may have been inserted or removed near there, which "
                                   "moves every chunk after it, so the repair " +
                                   (cl.options.dry_run ? "would carry" : "carried") + " them all, " + size_text(bytes) +
                                   (cl.web && run.web.sums != web_sums::used
                                        ? ": fixkit publish beside the file on the server would let it find them in TARGET"
                                        : ""));
    } else if (!cl.web && runs.common > 1 && 2 * runs.within > runs.common) {
        // Most of what TARGET holds unlike SOURCE (not missing from it): the copies may have
        // been given the wrong way round. A URL is SOURCE by its kind.
        terminal_say(run.term, "note: " + std::to_string(runs.within) + " of " + chunks_text(runs.common) +
                                   " differ: TARGET gets SOURCE's content, so SOURCE (" + cl.source_text +
                                   ") must be the intact copy");
    }
}

int repaired(file_run& run, const side_result& r, const std::string& clause)
{
    const command_line& cl = run.cl;
    const std::string& target = cl.target_text;
    const std::string where = run.remote_host.empty() ? "" : run.target_here ? " from " + run.remote_host : " to " + run.remote_host;
    const std::int64_t carried = carried_of(run);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.2f", r.size > 0 ? 100.0 * static_cast<double>(carried) / static_cast<double>(r.size) : 0.0);
    // With --keep the copy is the repair, and TARGET is as it was.
    const std::string made = cl.options.keep ? target + " into " + target + "_fixed" : target;
    const std::string after =
        cl.options.keep ? "; " + target + (clause.empty() ? " is as it was" : " " + clause) +
                              (cl.options.times ? "; " + target + "_fixed's modification time is SOURCE's" : "")
                        : (clause.empty() ? "" : "; " + target + " " + clause) +
                              (cl.options.times                      ? "; its modification time is SOURCE's"
                               : r.differing > 0 || !clause.empty() ? "; its modification time is the time of the repair"
                                                                     : "");
    if (cl.json)
        return tell_done(run, r, clause);
    const std::string found = cl.web ? found_text(run.web, false) : "";
    std::printf("fixkit: repaired %s in %s: carried %s%s for a file of %s, %s%%%s%s\n", printable(made).c_str(),
                seconds_since(run.term).c_str(), size_text(carried).c_str(), printable(where).c_str(),
                size_text(r.size).c_str(), percent, found.c_str(), printable(after).c_str());
    return finish(run, 0);
}

// How a failed repair left TARGET: the state told, and the status that goes with it.
int failure(file_run& run, const side_result& r)
{
    const command_line& cl = run.cl;
    const std::string check = "fixkit repair -n " + shell_quoted(cl.source_text) + " " + shell_quoted(cl.target_text);
    if (r.target_unknown)
        return failed(run, r.error,
                      "the connection ended while " + cl.target_text + " was being replaced, so its state is not known: run " +
                          check + " to check",
                      EXIT_STATE_UNKNOWN);
    if (r.target_written)
        return failed(run, r.error, cl.target_text + " is partly repaired: run the same command again to finish",
                      EXIT_PARTLY_REPAIRED);
    if (r.target_absent)
        return failed(run, r.error, run.not_made, EXIT_REPAIR_FAILED);
    // Beside, an interrupted repair starts over; in place it would go on from where it stopped.
    const bool interrupted = r.error.starts_with("interrupted by ") && !cl.options.in_place;
    return failed(run, r.error,
                  run.untouched + (interrupted ? "; --in-place keeps what is done when a repair is interrupted" : ""),
                  EXIT_REPAIR_FAILED);
}

// The verdict on a side's result.
int tell_verdict(file_run& run, side_result& r)
{
    const command_line& cl = run.cl;
    if (r.outcome == side_outcome::failed && r.error == lost_text(run.p.c) && !run.remote_host.empty()) {
        const std::string why = peer_last_line(run.p);
        if (!why.empty())
            r.error += " (" + printable(why) + ")";
    }
    std::string clause;
    const std::string notes = notes_of(run, r, clause);
    const std::int64_t source_chunks = r.size / CHUNK_SIZE + (r.size % CHUNK_SIZE == 0 ? 0 : 1);
    switch (r.outcome) {
    case side_outcome::repaired:
        terminal_stop(run.term);
        say_notes(run, r, notes);
        return repaired(run, r, clause);
    case side_outcome::compared:
        terminal_stop(run.term);
        say_notes(run, r, notes);
        if (cl.json)
            return tell_done(run, r, clause);
        std::printf("fixkit: dry run: %lld of %s of %s differ from %s, %s%s%s; nothing was written\n",
                    static_cast<long long>(r.differing), chunks_text(source_chunks).c_str(),
                    printable(cl.target_text).c_str(), printable(cl.source_text).c_str(),
                    size_text(r.differing_bytes).c_str(), cl.web ? found_text(run.web, true).c_str() : "",
                    clause.empty() ? "" : ("; " + printable(cl.target_text) + " " + clause).c_str());
        return finish(run, 0);
    case side_outcome::nothing_to_do:
        terminal_stop(run.term);
        if (cl.json) {
            json_entry e;
            e.action = "equal";
            e.chunks = 0;
            json_print(json_message_object("note", cl.source_text + " and " + cl.target_text + " are the same file"));
            return tell_json(run, e, "", 0);
        }
        std::printf("fixkit: %s and %s are the same file: nothing to do\n", printable(cl.source_text).c_str(),
                    printable(cl.target_text).c_str());
        return finish(run, 0);
    case side_outcome::failed:
        break;
    }
    return failure(run, r);
}

} // namespace

int repair_file(const command_line& cl)
{
    file_run run(cl);
    prepare(run);
    handle_interrupts();
    // A directory given as SOURCE without -r is told as SOURCE's, though TARGET is opened first.
    if (struct stat status; !cl.web && cl.source.host.empty() && stat(cl.source.path.c_str(), &status) == 0 &&
                            S_ISDIR(status.st_mode))
        return failed(run, quoted(cl.source_text) + " is a directory: -r repairs a whole tree", run.untouched,
                      EXIT_REPAIR_FAILED);
    side_result r;
    if (run.target_here)
        r = run_target_side(run.p.c, cl.target.path, run.options, run.progress, [&] { return connect(run); });
    else if (std::string why = connect(run); !why.empty())
        return failed(run, why, run.untouched, EXIT_REPAIR_FAILED);
    else
        r = run_source_side(run.p.c, cl.source.path, run.options, run.progress);
    return tell_verdict(run, r);
}
