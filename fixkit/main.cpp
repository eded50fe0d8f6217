// fixkit: the whole repair in one pass over one connection. `fixkit repair SOURCE TARGET`
// plays the side of the file that is here and starts the other: `fixkit serve` over ssh on
// the remote machine, or a second process over a socketpair where both are local.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/words.h"
#include "wire/packed.h"
#include "output.h"
#include "link/peer.h"
#include "file/common.h"
#include "file/sides.h"
#include "link/streams.h"
#include "terminal.h"
#include "tree/tree.h"
#include "repair_tree.h"
#include "web/plan.h"
#include "web/source.h"

namespace {

constexpr char USAGE[] = R"(usage: fixkit repair [--in-place | --keep] [-n] [-q] [--times] [--allow-shrink] [--timeout SECONDS]
                     [--compress[=LEVEL]] [--streams N] [--ssh COMMAND] [--remote-bin DIR] SOURCE TARGET
       fixkit repair [options] [--hashlist URL-OR-FILE] [--cacert FILE] [--header 'NAME: VALUE' | @FILE] URL TARGET
       fixkit repair -r [--delete] [--in-place] [-n] [-q] [--times] [...] SOURCE TARGET
       fixkit serve
       fixkit --help | --version
)";

constexpr char REPAIR_HELP[] = R"(Repairs TARGET, a damaged copy of SOURCE, by moving only the 32 KiB chunks that differ.
TARGET gets SOURCE's content: give the intact copy first. Try -n first.
SOURCE and TARGET are local paths or [user@]host:path as scp writes them ([::1]:path,
host:~/x, host:relative from the remote home); at most one is remote, reached by ssh.
A local name with a colon before any slash is reached as ./a:b. A TARGET that is not
there is made whole.

  -r, --recursive   SOURCE is a directory: make TARGET's tree equal to it, file by file
                    (a trailing slash on either makes no difference)
  --delete          with -r: remove what is only in TARGET's tree (-n lists it)
  --in-place        write only the differing chunks into TARGET itself (no free space
                    needed; an interrupted repair is finished by the same command)
  --keep            leave TARGET as it is and the verified repair beside it, TARGET_fixed
  -n, --dry-run     compare only: report the chunks and bytes that differ and what the
                    repair would do or meet, write nothing
  -q, --quiet       print only errors, notes and the verdict
  --times           give the repaired file SOURCE's modification time (else the time
                    of the repair)
  --allow-shrink    let the repair cut TARGET where SOURCE is what TARGET begins with
                    (refused otherwise: a cut-off copy given as SOURCE by mistake)
  --timeout SECONDS give up when the other side sends and takes nothing for this long
                    (default 300, at least 10); from a URL, when a transfer brings less
                    than a chunk in that time
  --compress[=LEVEL]  carry the chunks zstd-compressed at LEVEL (1 to 19, 3 alone;
                    0: never). By default over ssh, only while the link is slower than
                    compressing would be worth, at level 1 or 3
  --streams N       carry the repair over N ssh connections at once (1 to 8, default 1),
                    for a link that one ssh cannot fill; each is a login of its own
  --ssh COMMAND     the ssh command and its options, split as a shell splits words
                    (default: $FIXKIT_SSH, or ssh)
  --remote-bin DIR  where fixkit is on the remote side (default: $FIXKIT_REMOTE_BIN, or
                    its PATH)

SOURCE may be an http:// or https:// URL: its hash list, sumscan's hashlist of the intact
file, is URL.hashlist, and only the chunks that differ are downloaded, each checked.
  --hashlist URL-OR-FILE  the hash list is there instead (needed for a URL with a query)
  --cacert FILE     trust this CA's certificates in place of the system's
  --header 'NAME: VALUE'  send this header with every request to URL's host (a token); may
                    be repeated. @FILE: the headers in FILE, one a line, which ps never
                    shows (nor ~/.netrc, which gives a user name and password by host)

By default the repair is written as TARGET_fixed beside TARGET, flushed to the disk, read back
and compared with SOURCE, and only then renamed over TARGET. In place, all of TARGET is read
back at the end. The repaired file's modification time is the repair's.

Exit status:
  0  repaired, nothing to do, or a dry run done
  1  failed; TARGET is untouched (or, where it was not there, not made)
  2  a wrong command line
  3  failed in place; TARGET is partly repaired: run the same command again
  4  the connection was lost where TARGET's state is not known: run with -n to check
The manual: man fixkit
)";

constexpr int DEFAULT_TIMEOUT_S = 300, LEAST_TIMEOUT_S = 10;
constexpr std::size_t MAX_HEADER_FILE = 64 << 10; // --header @FILE
// A run of differing chunks to TARGET's end shorter than this is damage there, not data moved.
constexpr std::int64_t SHIFT_LEAST_CHUNKS = 4;

struct command_line {
    repair_options options;
    bool quiet = false;
    bool recursive = false, remove = false;
    int timeout_s = DEFAULT_TIMEOUT_S;
    peer_command peer;
    std::string source_text, target_text; // as typed
    endpoint source, target;
    bool web = false; // SOURCE is a URL
    web_source_options web_options;
};

// ps shows every process's arguments to every user: once read, the secrets of a URL in them,
// its user name and password and its query (a presigned URL's signature), are overwritten, as
// curl does. Until then they show, which --header @FILE and ~/.netrc avoid.
void hide_url(char* arg, std::size_t offset)
{
    const std::string_view text(arg + offset);
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return;
    const std::size_t start = scheme + 3;
    const std::size_t query = std::min(text.find_first_of("?#", start), text.size());
    const std::size_t at = text.substr(start, std::min(text.find('/', start), query) - start).rfind('@');
    if (at != std::string_view::npos)
        std::memset(arg + offset + start, '*', at);
    if (query + 1 < text.size())
        std::memset(arg + offset + query + 1, '*', text.size() - query - 1);
}

// The headers of --header @FILE, one a line; the reason it cannot, or "".
std::string read_headers(const std::string& path, std::vector<std::string>& into)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return system_error("--header: cannot read", path, errno);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < MAX_HEADER_FILE;)
        text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || text.size() >= MAX_HEADER_FILE)
        return "--header: " + quoted(path) + (failed ? " cannot be read" : " is too large for a file of headers");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with("\r"))
            line.pop_back();
        if (line.empty())
            continue;
        const bool control = std::any_of(line.begin(), line.end(), [](char ch) {
            return (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f;
        });
        if (line.find(':') == std::string::npos || control)
            return "--header: " + quoted(path) + " holds a line that is not 'NAME: VALUE'";
        into.push_back(line);
    }
    return "";
}

int usage_error(const std::string& text)
{
    if (!text.empty())
        std::fprintf(stderr, "fixkit: %s\n", text.c_str());
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

std::optional<int> parse_repair(int argc, char** argv, command_line& cl)
{
    if (const char* setting = std::getenv("FIXKIT_SSH"); setting && *setting && !split_words(setting, cl.peer.ssh))
        return usage_error("FIXKIT_SSH has an unfinished quote");
    if (const char* setting = std::getenv("FIXKIT_REMOTE_BIN"); setting)
        cl.peer.remote_bin = setting;
    cl.options.compress = COMPRESS_AUTO;
    std::vector<std::string> names;
    std::vector<int> name_args; // where each name is in argv
    std::vector<std::pair<int, std::size_t>> urls, headers; // argv's secrets: the argument, and where in it
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option's value, given as --name VALUE or --name=VALUE.
        auto value = [&](const char* name, std::string& out) {
            const std::string with = std::string(name) + "=";
            if (a.starts_with(with)) {
                out = a.substr(with.size());
                return true;
            }
            if (a != name || i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        // Where value's text begins in argv, once value has read it.
        auto value_at = [&](const char* name) {
            return a == name ? std::pair<int, std::size_t>{i, 0} : std::pair<int, std::size_t>{i, std::strlen(name) + 1};
        };
        std::string given;
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            names.push_back(a);
            name_args.push_back(i);
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::fputs(REPAIR_HELP, stdout);
            return 0;
        } else if (a == "--in-place") {
            cl.options.in_place = true;
        } else if (a == "--keep") {
            cl.options.keep = true;
        } else if (a == "-n" || a == "--dry-run") {
            cl.options.dry_run = true;
        } else if (a == "--quiet" || a == "-q") {
            cl.quiet = true;
        } else if (a == "--allow-shrink") {
            cl.options.allow_shrink = true;
        } else if (a == "-r" || a == "--recursive") {
            cl.recursive = true;
        } else if (a == "--delete") {
            cl.remove = true;
        } else if (a == "--times") {
            cl.options.times = true;
        } else if (a == "--ssh" || a.starts_with("--ssh=")) {
            if (!value("--ssh", given))
                return usage_error("--ssh needs a command");
            if (!split_words(given, cl.peer.ssh) || cl.peer.ssh.empty())
                return usage_error("--ssh: no command, or an unfinished quote");
        } else if (a == "--remote-bin" || a.starts_with("--remote-bin=")) {
            if (!value("--remote-bin", cl.peer.remote_bin))
                return usage_error("--remote-bin needs a directory");
        } else if (a == "--hashlist" || a.starts_with("--hashlist=")) {
            if (!value("--hashlist", cl.web_options.hash_list) || cl.web_options.hash_list.empty())
                return usage_error("--hashlist needs a URL or a file");
            urls.push_back(value_at("--hashlist"));
        } else if (a == "--cacert" || a.starts_with("--cacert=")) {
            if (!value("--cacert", cl.web_options.cacert) || cl.web_options.cacert.empty())
                return usage_error("--cacert needs a file");
        } else if (a == "--header" || a.starts_with("--header=")) {
            const bool read = value("--header", given);
            if (read && given.starts_with("@")) {
                if (std::string why = read_headers(given.substr(1), cl.web_options.headers); !why.empty())
                    return usage_error(why);
                continue;
            }
            if (!read || given.find(':') == std::string::npos || given.find_first_of("\r\n") != std::string::npos)
                return usage_error("--header needs 'NAME: VALUE' on one line, or @FILE");
            cl.web_options.headers.push_back(given);
            headers.push_back(value_at("--header"));
        } else if (a == "--compress" || a.starts_with("--compress=")) {
            // The level only after "=": a word after --compress is SOURCE.
            int level = COMPRESS_DEFAULT_LEVEL;
            if (a != "--compress") {
                given = a.substr(std::strlen("--compress="));
                const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), level);
                if (given == "auto")
                    level = COMPRESS_AUTO;
                else if (error != std::errc() || end != given.data() + given.size() || level < 0 ||
                         level > COMPRESS_MAX_LEVEL)
                    return usage_error("--compress=LEVEL needs a level from 0 (never) to " +
                                       std::to_string(COMPRESS_MAX_LEVEL) + ", or auto");
            }
            cl.options.compress = level;
        } else if (a == "--streams" || a.starts_with("--streams=")) {
            int n = 0;
            const bool read = value("--streams", given);
            const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), n);
            if (!read || error != std::errc() || end != given.data() + given.size() || n < 1 || n > MAX_STREAMS)
                return usage_error("--streams needs a number of connections from 1 to " + std::to_string(MAX_STREAMS));
            cl.peer.streams = n;
        } else if (a == "--timeout" || a.starts_with("--timeout=")) {
            int seconds = 0;
            const bool read = value("--timeout", given);
            const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), seconds);
            if (!read || error != std::errc() || end != given.data() + given.size() || seconds < LEAST_TIMEOUT_S)
                return usage_error("--timeout needs a whole number of seconds, at least " +
                                   std::to_string(LEAST_TIMEOUT_S));
            cl.timeout_s = seconds;
            cl.peer.timeout_from_start = true;
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    if (names.size() != 2) {
        if (names.size() < 2)
            return usage_error(names.empty() ? "" : "no TARGET: give SOURCE, the intact copy, then TARGET");
        std::string extra;
        for (std::size_t i = 2; i < names.size(); ++i)
            extra.append(" ").append(shell_quoted(names[i]));
        return usage_error("two operands, SOURCE and TARGET, and " + std::to_string(names.size() - 2) +
                           " more:" + extra + " (one file at a time; options go before SOURCE or anywhere)");
    }
    // A password is asked on a terminal, and waited for; elsewhere nothing answers it.
    if (isatty(STDIN_FILENO) != 1)
        cl.peer.timeout_from_start = true;
    if (cl.remove && !cl.recursive)
        return usage_error("--delete goes with -r: it removes what is only in TARGET's tree");
    if (cl.recursive && cl.options.keep)
        return usage_error("--keep does not go with -r");
    if (cl.options.keep && cl.options.in_place)
        return usage_error("--keep and --in-place do not go together: in place there is no copy to keep");
    for (const auto& [arg, offset] : headers)
        std::memset(argv[arg] + offset, '*', std::strlen(argv[arg] + offset));
    if (is_web_url(names[0]))
        urls.emplace_back(name_args[0], 0);
    for (const auto& [arg, offset] : urls)
        hide_url(argv[arg], offset);
    cl.source_text = names[0];
    cl.target_text = names[1];
    cl.web = is_web_url(names[0]);
    if (cl.web) // a password in the URL is not printed
        cl.source_text = web_url_shown(names[0]);
    cl.source = cl.web ? endpoint{web_host(names[0]), names[0]} : parse_endpoint(names[0]);
    cl.target = parse_endpoint(names[1]);
    const bool web_options_given = !cl.web_options.hash_list.empty() || !cl.web_options.cacert.empty() ||
                                   !cl.web_options.headers.empty();
    if (!cl.web && web_options_given)
        return usage_error("--hashlist, --cacert and --header go with a URL as SOURCE");
    if (cl.web && cl.recursive)
        return usage_error("-r does not go with a URL: a web server lists no tree");
    if (cl.web && !cl.target.host.empty())
        return usage_error("with a URL as SOURCE, TARGET is a file here");
    if (cl.web && cl.web_options.hash_list.empty() && url_has_query(names[0]))
        return usage_error("SOURCE has a query string or a fragment: name its hash list with --hashlist");
    if (cl.web && is_web_url(names[1]))
        return usage_error("TARGET cannot be a URL: a web server is only read");
    cl.web_options.url = names[0];
    cl.web_options.timeout_s = cl.timeout_s;
    if (!cl.source.host.empty() && !cl.target.host.empty())
        return usage_error("at most one of SOURCE and TARGET may be remote");
    if (cl.peer.streams > 1 && (cl.web || (cl.source.host.empty() && cl.target.host.empty())))
        return usage_error("--streams goes with a SOURCE or TARGET reached by ssh");
    if (cl.source.path.empty() || cl.target.path.empty())
        return usage_error("SOURCE and TARGET need a path");
    if (cl.source.path.size() > MAX_PATH_BYTES || cl.target.path.size() > MAX_PATH_BYTES ||
        cl.source.path.find('\0') != std::string::npos)
        return usage_error("a path of more than " + std::to_string(MAX_PATH_BYTES) + " bytes");
    return std::nullopt;
}

void on_interrupt(int signal_number) { interrupted_by = signal_number; }

// Signals end a run with a reason, not in mid-step; one ignored by whoever started us (nohup)
// stays ignored.
void handle_interrupts()
{
    output_install_handlers();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// The serving side: the other end of a connection, told by the first frames what to do.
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
    alive_sender alive;
    alive.start(c, progress);
    if (request.flags & REQUEST_RECURSIVE) {
        tree_options tree;
        tree.file = options;
        tree.remove = request.flags & REQUEST_DELETE;
        tree.progress = &progress;
        tree_view view; // the side that the user started prints
        const tree_result t = request.role == side_role::target ? run_tree_target(c, request.path, tree, view)
                                                                : run_tree_source(c, request.path, tree, view);
        return t.ended ? 0 : EXIT_REPAIR_FAILED;
    }
    side_result r = request.role == side_role::target ? run_target_side(c, request.path, options, progress)
                                                      : run_source_side(c, request.path, options, progress);
    return r.outcome == side_outcome::failed ? EXIT_REPAIR_FAILED : 0;
}

std::string chunks_text(std::int64_t n) { return std::to_string(n) + (n == 1 ? " chunk" : " chunks"); }

int repair(const command_line& cl)
{
    const bool target_here = cl.target.host.empty();
    const std::string remote_host = cl.source.host + cl.target.host;
    peer_side p;
    connection& c = p.c;
    c.peer = remote_host;
    // Counted once the other side's greeting begins to come: ssh may ask for a password first.
    // A web source here gives up a stalled server itself, and says so, before this counts.
    c.timeout_s = cl.web ? cl.timeout_s + 30 : cl.timeout_s;
    c.believe_alive = cl.web || remote_host.empty();
    web_source_handle web;
    handle_interrupts();

    terminal term;
    term.quiet = cl.quiet;
    term.peer = remote_host;
    term.c = &c;
    term.target_here = target_here;
    term.dry_run = cl.options.dry_run;
    term.source_web = cl.web;
    side_progress progress;
    term.progress = &progress;
    web.shown = &progress;
    term.started = std::chrono::steady_clock::now();
    const std::string target_shown = cl.target_text;
    alive_sender alive;
    auto finish = [&](int status) {
        std::fflush(stdout);
        alive.stop = true;
        if (alive.thread.joinable())
            alive.thread.join();
        end_peer(p);
        end_web(web);
        return status;
    };
    auto failed = [&](const std::string& reason, const std::string& state, int status) {
        terminal_stop(term);
        terminal_say(term, reason.empty() ? "the repair failed" : reason);
        std::printf("fixkit: FAILED; %s\n", printable(state).c_str());
        std::fflush(stdout);
        return finish(status);
    };
    const std::string untouched = target_shown + " is untouched";
    // A TARGET that was not there stays so.
    const std::string not_made = target_shown + " was not there, and was not made";

    repair_options options = cl.options;
    options.decides_same = true;
    options.swappable = !cl.web;
    c.started_other = true;
    if (!remote_host.empty())
        options.peer_path = target_here ? cl.source.path : cl.target.path;
    request_frame request;
    request.role = target_here ? side_role::source : side_role::target;
    request.path = target_here ? cl.source.path : cl.target.path;
    request.flags = request_flags(cl.options, !remote_host.empty());
    // A web server's chunks come as they are: only a fixkit compresses.
    options.compress = cl.web ? COMPRESS_OFF : compression_for_link(cl.options.compress, !remote_host.empty());
    request.compress = compression_on_wire(options.compress);
    // Here TARGET is read while the other side starts; SOURCE's side waits for its digests.
    // Nothing is drawn before the connection is made: ssh may be asking for a password.
    auto connect = [&] {
        std::string why = cl.web ? connect_web(cl.web_options, request, c, web) : connect_peer(cl.peer, request, p);
        if (cl.web && !why.empty())
            return why;
        if (!why.empty()) {
            // "a:b" meant as a local file is read as host a.
            const std::string& typed = target_here ? cl.source_text : cl.target_text;
            if (access(typed.c_str(), F_OK) == 0)
                why += " (a local name with a colon is reached as ./" + typed + ")";
            return why;
        }
        // The further connections of --streams, which the progress line does not tell.
        if (cl.peer.streams > 1 && !cl.quiet && isatty(STDERR_FILENO) == 1)
            terminal_say(term, "the repair goes over " + std::to_string(cl.peer.streams) + " ssh connections to " +
                                   remote_host + ", all " + std::to_string(cl.peer.streams) + " joined");
        alive.start(c, progress);
        terminal_start(term);
        return why;
    };
    // A directory given as SOURCE without -r is told as SOURCE's, though TARGET is opened first.
    if (struct stat status; !cl.web && cl.source.host.empty() && stat(cl.source.path.c_str(), &status) == 0 &&
                            S_ISDIR(status.st_mode))
        return failed(quoted(cl.source_text) + " is a directory: -r repairs a whole tree", untouched, EXIT_REPAIR_FAILED);
    side_result r;
    if (target_here) {
        r = run_target_side(c, cl.target.path, options, progress, connect);
    } else if (std::string why = connect(); !why.empty()) {
        return failed(why, untouched, EXIT_REPAIR_FAILED);
    } else {
        r = run_source_side(c, cl.source.path, options, progress);
    }
    if (r.outcome == side_outcome::failed && r.error == lost_text(c) && !remote_host.empty()) {
        const std::string why = peer_last_line(p);
        if (!why.empty())
            r.error += " (" + printable(why) + ")";
    }
    // The first line of the target side's notes tells how TARGET's size changes; the rest
    // are notes of their own.
    std::string clause = r.notes, notes;
    if (const std::size_t newline = clause.find('\n'); newline != std::string::npos) {
        notes = clause.substr(newline + 1);
        clause.erase(newline);
    }
    if (cl.web) { // the web source's own notes, once its thread is done
        end_peer(p);
        if (!notes.empty() && !notes.ends_with("\n"))
            notes += "\n";
        notes += end_web(web);
        while (notes.ends_with("\n"))
            notes.pop_back();
    }
    auto say_notes = [&] {
        for (std::size_t at = 0; at < notes.size();) {
            const std::size_t end = std::min(notes.find('\n', at), notes.size());
            terminal_say(term, "note: " + notes.substr(at, end - at));
            at = end + 1;
        }
        // Every chunk from one on differs, to the last that both hold: data inserted or removed
        // there moves all that follows it, and a repair carries all of that.
        const differing_runs& runs = r.runs;
        const std::int64_t shifted = runs.shifted_from();
        if (shifted > 0 && runs.common - shifted >= SHIFT_LEAST_CHUNKS) {
            const std::int64_t bytes = std::min(r.size, runs.common * CHUNK_SIZE) - shifted * CHUNK_SIZE;
            terminal_say(term, "note: chunks " + std::to_string(shifted) + " to " + std::to_string(runs.common - 1) +
                                   " of TARGET, all from byte " + std::to_string(shifted * CHUNK_SIZE) +
                                   " on, differ from SOURCE: data may have been inserted or removed near there, which "
                                   "moves every chunk after it, so the repair " +
                                   (cl.options.dry_run ? "would carry" : "carried") + " them all, " + size_text(bytes));
        } else if (!cl.web && runs.common > 1 && 2 * runs.within > runs.common) {
            // Most of what TARGET holds unlike SOURCE (not missing from it): the copies may have
            // been given the wrong way round. A URL is SOURCE by its kind.
            terminal_say(term, "note: " + std::to_string(runs.within) + " of " + chunks_text(runs.common) +
                                   " differ: TARGET gets SOURCE's content, so SOURCE (" + cl.source_text +
                                   ") must be the intact copy");
        }
    };
    const std::string where = remote_host.empty() ? "" : target_here ? " from " + remote_host : " to " + remote_host;
    const std::int64_t source_chunks = r.size / CHUNK_SIZE + (r.size % CHUNK_SIZE == 0 ? 0 : 1);
    switch (r.outcome) {
    case side_outcome::repaired: {
        terminal_stop(term);
        say_notes();
        // From a web server, what it sent: TARGET's digests stay here.
        const std::int64_t carried = cl.web ? web.fetched.load() : c.bytes_sent + c.bytes_received;
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.2f", r.size > 0 ? 100.0 * static_cast<double>(carried) / static_cast<double>(r.size) : 0.0);
        // With --keep the copy is the repair, and TARGET is as it was.
        const std::string made = cl.options.keep ? target_shown + " into " + target_shown + "_fixed" : target_shown;
        const std::string after =
            cl.options.keep ? "; " + target_shown + (clause.empty() ? " is as it was" : " " + clause) +
                                  (cl.options.times ? "; " + target_shown + "_fixed's modification time is SOURCE's" : "")
                            : (clause.empty() ? "" : "; " + target_shown + " " + clause) +
                                  (cl.options.times                      ? "; its modification time is SOURCE's"
                                   : r.differing > 0 || !clause.empty() ? "; its modification time is the time of the repair"
                                                                         : "");
        std::printf("fixkit: repaired %s in %s: carried %s%s for a file of %s, %s%%%s\n", printable(made).c_str(),
                    seconds_since(term).c_str(), size_text(carried).c_str(), printable(where).c_str(),
                    size_text(r.size).c_str(), percent, printable(after).c_str());
        return finish(0);
    }
    case side_outcome::compared:
        terminal_stop(term);
        say_notes();
        std::printf("fixkit: dry run: %lld of %s of %s differ from %s, %s%s; nothing was written\n",
                    static_cast<long long>(r.differing), chunks_text(source_chunks).c_str(),
                    printable(target_shown).c_str(), printable(cl.source_text).c_str(),
                    size_text(r.differing_bytes).c_str(),
                    clause.empty() ? "" : ("; " + printable(target_shown) + " " + clause).c_str());
        return finish(0);
    case side_outcome::nothing_to_do:
        terminal_stop(term);
        std::printf("fixkit: %s and %s are the same file: nothing to do\n", printable(cl.source_text).c_str(),
                    printable(target_shown).c_str());
        return finish(0);
    case side_outcome::failed:
        break;
    }
    const std::string check = "fixkit repair -n " + shell_quoted(cl.source_text) + " " + shell_quoted(target_shown);
    if (r.target_unknown)
        return failed(r.error,
                      "the connection ended while " + target_shown + " was being replaced, so its state is not known: run " +
                          check + " to check",
                      EXIT_STATE_UNKNOWN);
    if (r.target_written)
        return failed(r.error, target_shown + " is partly repaired: run the same command again to finish",
                      EXIT_PARTLY_REPAIRED);
    if (r.target_absent)
        return failed(r.error, not_made, EXIT_REPAIR_FAILED);
    // Beside, an interrupted repair starts over; in place it would go on from where it stopped.
    const bool interrupted = r.error.starts_with("interrupted by ") && !cl.options.in_place;
    return failed(r.error, untouched + (interrupted ? "; --in-place keeps what is done when a repair is interrupted" : ""),
                  EXIT_REPAIR_FAILED);
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    // Buffers of a quarter MiB and more (a lane's frames, a file's batch) are mapped and given
    // back whole when freed. By default the allocator raises that bound each time one is freed,
    // and then keeps them in its arenas among the small ones of every file's threads: a tree of
    // 100,000 files held 140 MB where 40 MB was in use.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    // A peer that is gone is told by the failed write, not by a signal.
    signal(SIGPIPE, SIG_IGN);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::fputs(USAGE, stdout);
        std::fputs(REPAIR_HELP, stdout);
        return 0;
    }
    if (command == "--version") {
        // What this build can do: a library left out at build time leaves its feature out.
        const std::string zstd = compression_library(), curl = web_library();
        std::printf("fixkit %s\n", FIXKIT_VERSION);
        std::printf("compressed chunks (--compress): %s\n", zstd.empty() ? "not built in (needs libzstd)" : zstd.c_str());
        std::printf("a URL as SOURCE: %s\n", curl.empty() ? "not built in (needs libcurl)" : curl.c_str());
        return 0;
    }
    if (command == "serve") {
        // Standard output carries the protocol alone: nothing else may print there.
        int protocol_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        int null_fd = open("/dev/null", O_WRONLY);
        if (protocol_out < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            return EXIT_REPAIR_FAILED;
        close(null_fd);
        return serve(STDIN_FILENO, protocol_out);
    }
    if (command != "repair")
        return usage_error(command.empty() ? "" : "unknown command '" + command + "'");
    command_line cl;
    if (std::optional<int> status = parse_repair(argc, argv, cl))
        return *status;
    if (cl.recursive) {
        handle_interrupts();
        return repair_tree({cl.options, cl.remove, cl.quiet, cl.timeout_s, cl.peer, cl.source, cl.target});
    }
    return repair(cl);
}
