// fixkit: the whole repair in one pass over one connection. `fixkit repair SOURCE TARGET`
// plays the side of the file that is here and starts the other: `fixkit serve` over ssh on
// the remote machine, or a second process over a socketpair where both are local.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "output.h"
#include "side_common.h"
#include "sides.h"
#include "terminal.h"

namespace {

constexpr char USAGE[] = R"(usage: fixkit repair [--in-place | --keep] [-n] [--quiet] [--ssh COMMAND] [--remote-bin DIR] SOURCE TARGET
       fixkit serve
       fixkit --help | --version
)";

constexpr char REPAIR_HELP[] = R"(Repairs TARGET, a damaged copy of SOURCE, by moving only the 32 KiB chunks that differ.
TARGET gets SOURCE's content: give the intact copy first. Try -n first.
SOURCE and TARGET are local paths or [user@]host:path as scp writes them ([::1]:path,
host:~/x, host:relative from the remote home); at most one is remote, reached by ssh.
A local name with a colon before any slash is reached as ./a:b.

  --in-place        write only the differing chunks into TARGET itself (no free space
                    needed; an interrupted repair is finished by the same command)
  --keep            leave TARGET as it is and the verified repair beside it, TARGET_fixed
  -n, --dry-run     compare only: report the chunks and bytes that differ, write nothing
  --quiet           print only errors and the verdict
  --ssh COMMAND     the ssh command and its options, split as a shell splits words
                    (default: $FIXKIT_SSH, or ssh)
  --remote-bin DIR  where fixkit is on the remote side (default: its PATH)

By default the repair is written as TARGET_fixed beside TARGET, flushed to the disk, read back
and compared with SOURCE, and only then renamed over TARGET. The manual: man fixkit
)";

constexpr int EXIT_REPAIR_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct command_line {
    repair_options options;
    bool quiet = false;
    std::vector<std::string> ssh = {"ssh"};
    std::string remote_bin;
    std::string source_text, target_text; // as typed
    endpoint source, target;
};

int usage_error(const std::string& text)
{
    if (!text.empty())
        std::fprintf(stderr, "fixkit: %s\n", text.c_str());
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

std::optional<int> parse_repair(int argc, char** argv, command_line& cl)
{
    if (const char* setting = std::getenv("FIXKIT_SSH"); setting && *setting && !split_words(setting, cl.ssh))
        return usage_error("FIXKIT_SSH has an unfinished quote");
    std::vector<std::string> names;
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            names.push_back(a);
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
        } else if (a == "--ssh" || a.starts_with("--ssh=")) {
            if (a == "--ssh" && i + 1 >= argc)
                return usage_error("--ssh needs a command");
            const std::string command = a == "--ssh" ? argv[++i] : a.substr(6);
            if (!split_words(command, cl.ssh) || cl.ssh.empty())
                return usage_error("--ssh: no command, or an unfinished quote");
        } else if (a == "--remote-bin" || a.starts_with("--remote-bin=")) {
            if (a == "--remote-bin" && i + 1 >= argc)
                return usage_error("--remote-bin needs a directory");
            cl.remote_bin = a == "--remote-bin" ? argv[++i] : a.substr(13);
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    if (names.size() != 2)
        return usage_error("");
    if (cl.options.keep && cl.options.in_place)
        return usage_error("--keep and --in-place do not go together: in place there is no copy to keep");
    cl.source_text = names[0];
    cl.target_text = names[1];
    cl.source = parse_endpoint(names[0]);
    cl.target = parse_endpoint(names[1]);
    if (!cl.source.host.empty() && !cl.target.host.empty())
        return usage_error("at most one of SOURCE and TARGET may be remote");
    if (cl.source.path.empty() || cl.target.path.empty())
        return usage_error("SOURCE and TARGET need a path");
    if (cl.source.path.size() > MAX_PATH_BYTES || cl.target.path.size() > MAX_PATH_BYTES ||
        cl.source.path.find('\0') != std::string::npos)
        return usage_error("a path of more than " + std::to_string(MAX_PATH_BYTES) + " bytes");
    return std::nullopt;
}

// What ssh prints on its standard error, of which the last lines tell why a connection failed.
struct ssh_errors {
    std::mutex lock;
    std::string tail;
    std::thread reader;
    std::atomic<bool> stop{false}; // something ssh started may hold the pipe open after it
};

void keep_errors(ssh_errors& e, int fd)
{
    char buffer[4096];
    while (!e.stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard held(e.lock);
        e.tail.append(buffer, static_cast<std::size_t>(n));
        if (e.tail.size() > 4096)
            e.tail.erase(0, e.tail.size() - 4096);
    }
    close(fd);
}

// Waits for the connection's process to end once its input is closed; one that does not
// within a few seconds (a remote side that stays) is ended.
void reap(pid_t child)
{
    for (int waited_ms = 0;; waited_ms += 50) {
        if (waitpid(child, nullptr, WNOHANG) != 0)
            return;
        if (waited_ms == 5000)
            kill(child, SIGTERM);
        if (waited_ms == 7000)
            kill(child, SIGKILL);
        usleep(50000);
    }
}

std::string last_line(ssh_errors& e)
{
    std::lock_guard held(e.lock);
    std::string text = e.tail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::size_t newline = text.find_last_of('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Starts `SSH HOST DIR/fixkit serve`, its standard input and output the connection.
pid_t start_ssh(const command_line& cl, const std::string& host, connection& c, ssh_errors& errors)
{
    int to_remote[2], from_remote[2], error_pipe[2];
    if (pipe2(to_remote, O_CLOEXEC) != 0 || pipe2(from_remote, O_CLOEXEC) != 0 || pipe2(error_pipe, O_CLOEXEC) != 0)
        return -1;
    std::string program = "fixkit";
    if (!cl.remote_bin.empty())
        program = (cl.remote_bin.starts_with("/") ? "" : "\"$HOME\"/") + shell_quoted(cl.remote_bin + "/fixkit");
    std::vector<std::string> words = cl.ssh;
    words.insert(words.end(), {"--", host, program + " serve"});
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_remote[0], STDIN_FILENO);
        dup2(from_remote[1], STDOUT_FILENO);
        dup2(error_pipe[1], STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        // Only what is safe between fork and exec in a process with threads.
        static const char cannot[] = "cannot run ";
        const char* reason = std::strerror(errno);
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, cannot, sizeof cannot - 1);
        ignored = write(STDERR_FILENO, argv[0], std::strlen(argv[0]));
        ignored = write(STDERR_FILENO, ": ", 2);
        ignored = write(STDERR_FILENO, reason, std::strlen(reason));
        ignored = write(STDERR_FILENO, "\n", 1);
        _exit(127);
    }
    close(to_remote[0]);
    close(from_remote[1]);
    close(error_pipe[1]);
    c.out_fd = to_remote[1];
    c.in_fd = from_remote[0];
    errors.reader = thread_without_signals(keep_errors, std::ref(errors), error_pipe[0]);
    return pid;
}

// The serving side: the other end of a connection, told by the first frames what to do.
int serve(int in_fd, int out_fd)
{
    connection c;
    c.in_fd = in_fd;
    c.out_fd = out_fd;
    connection_open(c);
    if (handshake(c) != handshake_status::ok) {
        std::fputs("fixkit serve: no fixkit of this protocol at the other end\n", stderr);
        return EXIT_REPAIR_FAILED;
    }
    frame f;
    request_frame request;
    std::string error;
    if (!next_frame(c, f, error) || !decode_request(f, request))
        return EXIT_REPAIR_FAILED;
    repair_options options;
    options.in_place = request.flags & REQUEST_IN_PLACE;
    options.keep = request.flags & REQUEST_KEEP;
    options.dry_run = request.flags & REQUEST_DRY_RUN;
    options.from_home = request.flags & REQUEST_FROM_HOME;
    side_progress progress;
    side_result r = request.role == side_role::target ? run_target_side(c, request.path, options, progress)
                                                      : run_source_side(c, request.path, options, progress);
    return r.outcome == side_outcome::failed ? EXIT_REPAIR_FAILED : 0;
}

void on_interrupt(int signal_number) { interrupted_by = signal_number; }

// The other side of the repair: its process, and the connection to it.
struct peer_side {
    connection c;
    ssh_errors errors;
    pid_t child = -1;
};

// Starts this program again as `fixkit serve` on one end of a socketpair. A fresh process,
// not a fork of this one, whose reading threads may already run.
pid_t start_local(connection& c)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    static char self[] = "/proc/self/exe", name[] = "fixkit", command[] = "serve";
    char* argv[] = {name, command, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pair[1], STDIN_FILENO);
        dup2(pair[1], STDOUT_FILENO);
        // The terminal's Ctrl-C is the parent's to answer; this side ends with the connection.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        execv(self, argv);
        _exit(127);
    }
    close(pair[1]);
    c.in_fd = c.out_fd = pair[0];
    return pid;
}

// Starts the other side and greets it; the reason it failed, or "".
std::string connect_peer(const command_line& cl, peer_side& p, bool target_here)
{
    const std::string& host = p.c.peer;
    p.child = host.empty() ? start_local(p.c) : start_ssh(cl, host, p.c, p.errors);
    if (p.child < 0)
        return std::string("cannot start ") + (host.empty() ? "the other side" : cl.ssh[0]) + ": " + std::strerror(errno);
    connection_open(p.c);
    const std::string other = host.empty() ? std::string("the other side") : host;
    switch (handshake(p.c)) {
    case handshake_status::ok:
        break;
    case handshake_status::closed: {
        if (interrupted_by != 0)
            return interrupted_text();
        const std::string why = host.empty() ? "" : last_line(p.errors);
        return host.empty() ? "the other side of the repair did not start"
                            : "no fixkit answered on " + host + (why.empty() ? "" : ": " + why);
    }
    case handshake_status::bad:
        return "protocol error from " + other + ": no fixkit handshake";
    case handshake_status::version:
        return other + " speaks protocol " + std::to_string(p.c.peer_hello.protocol) +
               (p.c.peer_hello.program_version.empty() ? "" : " (fixkit " + p.c.peer_hello.program_version + ")") +
               ", this fixkit " FIXKIT_VERSION " speaks protocol " + std::to_string(PROTOCOL_VERSION) +
               ": install the same version on both sides";
    }
    request_frame request;
    request.role = target_here ? side_role::source : side_role::target;
    request.path = target_here ? cl.source.path : cl.target.path;
    request.flags = static_cast<std::uint8_t>((cl.options.in_place ? REQUEST_IN_PLACE : 0) |
                                              (cl.options.keep ? REQUEST_KEEP : 0) |
                                              (cl.options.dry_run ? REQUEST_DRY_RUN : 0) |
                                              (host.empty() ? 0 : REQUEST_FROM_HOME));
    std::vector<unsigned char> out;
    encode_request(out, request);
    return send_bytes(p.c, out) ? "" : send_failed_text(p.c);
}

int repair(const command_line& cl)
{
    const bool target_here = cl.target.host.empty();
    const std::string remote_host = cl.source.host + cl.target.host;
    peer_side p;
    connection& c = p.c;
    c.peer = remote_host;

    // Signals while the repair runs end it with a reason, not in mid-step.
    output_install_handlers();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }

    terminal term;
    term.quiet = cl.quiet;
    term.peer = remote_host;
    term.c = &c;
    side_progress progress;
    term.progress = &progress;
    const std::string target_shown = cl.target_text;
    auto finish = [&](int status) {
        if (c.out_fd >= 0)
            close(c.out_fd);
        if (c.in_fd >= 0 && c.in_fd != c.out_fd)
            close(c.in_fd);
        std::fflush(stdout);
        if (p.child > 0)
            reap(p.child);
        p.errors.stop = true;
        if (p.errors.reader.joinable())
            p.errors.reader.join();
        return status;
    };
    auto failed = [&](const std::string& reason, const std::string& state) {
        terminal_stop(term);
        terminal_say(term, reason.empty() ? "the repair failed" : reason);
        std::printf("fixkit: FAILED; %s\n", printable(state).c_str());
        std::fflush(stdout);
        return finish(EXIT_REPAIR_FAILED);
    };
    const std::string untouched = target_shown + " is untouched";

    terminal_start(term);
    repair_options options = cl.options;
    if (!remote_host.empty())
        options.peer_path = target_here ? cl.source.path : cl.target.path;
    // Here TARGET is read while the other side starts; SOURCE's side waits for its digests.
    auto connect = [&] { return connect_peer(cl, p, target_here); };
    side_result r;
    if (target_here) {
        r = run_target_side(c, cl.target.path, options, progress, connect);
    } else if (std::string why = connect(); !why.empty()) {
        return failed(why, untouched);
    } else {
        r = run_source_side(c, cl.source.path, options, progress);
    }
    if (r.outcome == side_outcome::failed && r.error == lost_text(c) && !remote_host.empty()) {
        const std::string why = last_line(p.errors);
        if (!why.empty())
            r.error += " (" + why + ")";
    }
    switch (r.outcome) {
    case side_outcome::repaired: {
        terminal_stop(term);
        const std::int64_t carried = c.bytes_sent + c.bytes_received;
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.2f", r.size > 0 ? 100.0 * static_cast<double>(carried) / static_cast<double>(r.size) : 0.0);
        if (cl.options.keep && !cl.quiet)
            terminal_say(term, "kept " + target_shown + " as it was; the verified repair is " + target_shown + "_fixed");
        std::printf("fixkit: repaired %s in %s: %lld bytes carried for a file of %lld bytes (%s%%)\n",
                    printable(target_shown).c_str(), seconds_since(term).c_str(), static_cast<long long>(carried),
                    static_cast<long long>(r.size), percent);
        return finish(0);
    }
    case side_outcome::compared:
        terminal_stop(term);
        std::printf("fixkit: dry run: %lld of %lld chunks of %s differ from %s (%lld bytes); nothing was written\n",
                    static_cast<long long>(r.differing), static_cast<long long>(r.chunks), printable(target_shown).c_str(),
                    printable(cl.source_text).c_str(), static_cast<long long>(r.differing_bytes));
        return finish(0);
    case side_outcome::nothing_to_do:
        terminal_stop(term);
        std::printf("fixkit: %s and %s are the same file: nothing to do\n", printable(cl.source_text).c_str(),
                    printable(target_shown).c_str());
        return finish(0);
    case side_outcome::failed:
        break;
    }
    if (r.target_unknown)
        return failed(r.error, "the connection ended while " + target_shown +
                                   " was being replaced, so its state is not known: run fixkit repair -n " +
                                   cl.source_text + " " + target_shown + " to check");
    if (r.target_written)
        return failed(r.error, target_shown + " is partly repaired, every chunk either old or new: run the same "
                                              "command again to finish");
    return failed(r.error, untouched);
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    // A peer that is gone is told by the failed write, not by a signal.
    signal(SIGPIPE, SIG_IGN);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::fputs(USAGE, stdout);
        std::fputs(REPAIR_HELP, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("fixkit %s\n", FIXKIT_VERSION);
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
    return repair(cl);
}
