#include "link/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/words.h"
#include "base/text.h"
#include "link/exchange.h"
#include "link/striped.h"

namespace {

// --bwlimit: what the pipes, the ssh on the way and a tree's waiting writes may hold ahead of
// a frame; the timeout waits longer by the time that takes at the limit.
constexpr std::int64_t PACED_AHEAD = 4 << 20;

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
    e.drained = true;
}

std::string last_line_of(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::size_t newline = text.find_last_of('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Starts `SSH -- HOST COMMAND`, its standard input and output the connection.
pid_t start_ssh(const peer_command& command, peer_side& p)
{
    int to_remote[2], from_remote[2], error_pipe[2];
    if (pipe2(to_remote, O_CLOEXEC) != 0 || pipe2(from_remote, O_CLOEXEC) != 0 || pipe2(error_pipe, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> words = command.ssh;
    words.insert(words.end(), {"--", p.c.peer, remote_serve_command(command.remote_bin)});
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
        _exit(126);
    }
    close(to_remote[0]);
    close(from_remote[1]);
    close(error_pipe[1]);
    p.c.out_fd = to_remote[1];
    p.c.in_fd = from_remote[0];
    p.errors.reader = thread_without_signals(keep_errors, std::ref(p.errors), error_pipe[0]);
    return pid;
}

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

// Waits up to ms for the child to end; true once it has, its status kept.
bool wait_child(peer_side& p, int ms)
{
    // Looked at often at first: a remote side that ends with its input is gone within a
    // millisecond or two, and each run would otherwise wait a whole step for it.
    for (int waited = 0, step = 1;; waited += step, step = std::min(step * 2, 20)) {
        if (p.exit_status >= 0)
            return true;
        int status = 0;
        if (waitpid(p.child, &status, WNOHANG) == p.child) {
            p.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (waited >= ms)
            return false;
        usleep(static_cast<useconds_t>(step) * 1000);
    }
}

// The first line the remote command printed where a fixkit's greeting was due.
std::string first_printed_line(const connection& c)
{
    std::string text = c.decoder.banner_start;
    const std::size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.erase(end);
    return printable(text);
}

// Why no fixkit answered over ssh: the host not reached, no fixkit where it was looked for,
// or some other program there.
std::string no_fixkit_text(const peer_command& command, peer_side& p)
{
    const std::string& host = p.c.peer;
    wait_child(p, 3000);
    const std::string why = peer_last_line(p);
    if (p.exit_status == 126 && why.starts_with("cannot run "))
        return "cannot start " + why.substr(11);
    if (p.exit_status == 255)
        return "cannot reach " + host + (why.empty() ? "" : ": " + why);
    if (p.exit_status == 127 && command.remote_bin.empty())
        return "fixkit is not on " + host +
               "'s PATH for ssh commands: give --remote-bin DIR, or set FIXKIT_REMOTE_BIN";
    if (p.exit_status == 126 && command.remote_bin.empty())
        return "the fixkit on " + host + "'s PATH cannot be run" + (why.empty() ? "" : ": " + why);
    if (p.exit_status == 126 || p.exit_status == 127)
        return "no fixkit in " + command.remote_bin + " on " + host + (why.empty() ? "" : ": " + why);
    const std::string printed = first_printed_line(p.c);
    if (!printed.empty())
        return "no fixkit answered on " + host + ": the remote command printed '" + printed + "'";
    return "no fixkit answered on " + host + (why.empty() ? "" : ": " + why);
}

} // namespace

std::string remote_serve_command(const std::string& remote_bin)
{
    if (remote_bin.empty())
        return "fixkit serve";
    std::string dir = remote_bin;
    std::string from = "\"$HOME\"/";
    if (dir.starts_with("/"))
        from = "";
    else if (dir == "~")
        dir = ".";
    else if (dir.starts_with("~/"))
        dir = dir.substr(2);
    return from + shell_quoted(dir + "/fixkit") + " serve";
}

std::string peer_last_line(peer_side& p)
{
    // The reader may not have taken ssh's last words yet when the connection ends.
    for (int waited = 0; p.errors.reader.joinable() && !p.errors.drained && waited < 2000; waited += 20)
        usleep(20000);
    std::string line;
    {
        std::lock_guard held(p.errors.lock);
        line = last_line_of(p.errors.tail);
    }
    // With --streams, the ssh that ended first may be any of them.
    for (std::size_t k = 0; line.empty() && k < p.more.size(); ++k)
        line = peer_last_line(*p.more[k]);
    return line;
}

namespace {

// Greets the other side that p started; the reason it did not answer as a fixkit, or "".
std::string greet(const peer_command& command, peer_side& p)
{
    const std::string& host = p.c.peer;
    const std::string other = host.empty() ? std::string("the other side") : host;
    switch (handshake(p.c)) {
    case handshake_status::ok:
        break;
    case handshake_status::closed:
        if (interrupted_by != 0)
            return interrupted_text();
        if (p.c.timed_out)
            return quiet_text(p.c);
        return host.empty() ? "the other side of the repair did not start" : no_fixkit_text(command, p);
    case handshake_status::bad: {
        const std::string printed = first_printed_line(p.c);
        return "protocol error from " + other + ": no fixkit handshake" +
               (printed.empty() ? "" : " (it printed '" + printed + "')");
    }
    case handshake_status::version:
        return other + " speaks protocol " + std::to_string(p.c.peer_hello.protocol) +
               (p.c.peer_hello.program_version.empty() ? "" : " (fixkit " + p.c.peer_hello.program_version + ")") +
               ", this fixkit " FIXKIT_VERSION " speaks protocol " + std::to_string(PROTOCOL_VERSION) +
               ": install a fixkit of the same protocol on both sides";
    }
    return "";
}

// --streams: the further connections, each a login of its own, started with the first, since
// each login takes as long. A fixkit that answers on one is told where the first waits.
std::string start_streams(const peer_command& command, peer_side& p)
{
    for (int k = 1; k < command.streams; ++k) {
        peer_side& more = *p.more.emplace_back(std::make_unique<peer_side>());
        more.c.peer = p.c.peer;
        more.c.timeout_s = p.c.timeout_s;
        more.c.timeout_from_start = command.timeout_from_start;
        more.child = start_ssh(command, more);
        if (more.child < 0)
            return "cannot start " + command.ssh[0] + ": " + std::strerror(errno);
        connection_open(more.c);
    }
    return "";
}

std::string open_streams(const peer_command& command, peer_side& p)
{
    const std::string& host = p.c.peer;
    if (!(p.c.peer_hello.capabilities & CAPABILITY_STREAMS))
        return "the fixkit on " + host +
               (p.c.peer_hello.program_version.empty() ? "" : " (" + p.c.peer_hello.program_version + ")") +
               " takes no --streams: install this fixkit " FIXKIT_VERSION " there, or leave --streams out";
    std::vector<unsigned char> out;
    encode_streams(out, {static_cast<std::uint8_t>(command.streams)});
    if (!send_bytes(p.c, out))
        return send_failed_text(p.c);
    frame f;
    std::string error;
    join_frame ticket;
    if (!next_frame(p.c, f, error))
        return error;
    if (!decode_join(f, ticket) || ticket.stream != 0)
        return protocol_error_text(p.c);
    std::vector<int> in, outs;
    for (std::size_t k = 0; k < p.more.size(); ++k) {
        peer_side& more = *p.more[k];
        const std::string which = " (connection " + std::to_string(k + 2) + " of --streams " +
                                  std::to_string(command.streams) + ")";
        if (std::string why = greet(command, more); !why.empty())
            return why + which;
        // Nothing but the greeting comes before the join: what did would be lost.
        if (more.c.decoder.pending.size() != more.c.decoder.start)
            return protocol_error_text(more.c) + which;
        ticket.stream = static_cast<std::uint8_t>(k + 1);
        out.clear();
        encode_join(out, ticket);
        if (!send_bytes(more.c, out))
            return send_failed_text(more.c) + which;
        in.push_back(more.c.in_fd);
        outs.push_back(more.c.out_fd);
    }
    streams_frame ready;
    if (!next_frame(p.c, f, error))
        return error;
    if (!decode_streams(f, ready) || ready.count != command.streams || p.c.decoder.pending.size() != p.c.decoder.start)
        return protocol_error_text(p.c);
    connection_stripe(p.c, in, outs);
    return "";
}

void close_descriptors(peer_side& p)
{
    if (p.c.out_fd >= 0)
        close(p.c.out_fd);
    if (p.c.in_fd >= 0 && p.c.in_fd != p.c.out_fd)
        close(p.c.in_fd);
    p.c.in_fd = p.c.out_fd = -1;
    p.c.in_stripes = {};
    p.c.out_stripes = {};
}

// Waits for the other side's process, ending one that stays after its input is closed.
void reap(peer_side& p)
{
    if (p.child > 0 && !wait_child(p, 5000)) {
        kill(p.child, SIGTERM);
        if (!wait_child(p, 2000)) {
            kill(p.child, SIGKILL);
            waitpid(p.child, nullptr, 0);
            p.exit_status = 128 + SIGKILL;
        }
    }
    p.errors.stop = true;
    if (p.errors.reader.joinable())
        p.errors.reader.join();
}

} // namespace

std::string connect_peer(const peer_command& command, const request_frame& request, peer_side& p)
{
    const std::string& host = p.c.peer;
    p.child = host.empty() ? start_local(p.c) : start_ssh(command, p);
    if (p.child < 0)
        return std::string("cannot start ") + (host.empty() ? "the other side" : command.ssh[0]) + ": " + std::strerror(errno);
    connection_open(p.c);
    p.c.timeout_from_start = command.timeout_from_start && !host.empty();
    // Only the link is limited: a second process here carries nothing over one.
    if (command.bwlimit > 0 && !host.empty()) {
        pace_start(p.c.send_pace, command.bwlimit);
        pace_start(p.c.receive_pace, command.bwlimit);
        p.c.timeout_slack_ms = pace_ms(p.c.receive_pace, PACED_AHEAD);
    }
    const bool streams = command.streams > 1 && !host.empty();
    if (std::string why = streams ? start_streams(command, p) : ""; !why.empty())
        return why;
    if (std::string why = greet(command, p); !why.empty())
        return why;
    if (std::string why = streams ? open_streams(command, p) : ""; !why.empty())
        return why;
    std::vector<unsigned char> out;
    encode_request(out, request);
    return send_bytes(p.c, out) ? "" : send_failed_text(p.c);
}

void end_peer(peer_side& p)
{
    // Every connection closed before any wait: the other side ends on the first it reads.
    close_descriptors(p);
    for (auto& more : p.more)
        close_descriptors(*more);
    reap(p);
    for (auto& more : p.more)
        reap(*more);
}
