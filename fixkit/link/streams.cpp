/*
 * Gathers the descriptors of several fixkit processes into one, so that a single connection's
 * bytes can go over several logins. offer_streams runs in the process that answered the first
 * login: it opens a Unix socket, sends the socket's path and a random token to the asking side,
 * and waits. The asking side hands that ticket to each further login, where join_stream passes its
 * process's input and output descriptors through the socket. take_join checks each arrival and
 * files it by number; once all are in, offer_streams reports the count and stripes the connection
 * over them.
 */
#include "link/streams.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/words.h"
#include "base/text.h"
#include "link/exchange.h"
#include "link/striped.h"

namespace {

// The further logins may each ask for a password.
constexpr int JOIN_WAIT_S = 300;
// A connection at the socket that sends nothing is given up after this.
constexpr int JOIN_MESSAGE_S = 5;
// What a further connection's fixkit sends with its descriptors: the token, then its number.
constexpr std::size_t JOIN_MESSAGE_BYTES = JOIN_TOKEN_BYTES + 1;

// The socket the others join at, in a directory of its own; gone on every way out, once all
// have joined or not.
struct join_place {
    std::string dir, path;
    int fd = -1;
    // The order matters: rmdir removes only an empty directory, so the socket's name has to go
    // first. Fields still unset are skipped, so a place that was only partly made is cleaned up
    // too.
    ~join_place()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }
};

// False where the path and its closing zero do not both fit in sun_path. With Linux's 108 bytes,
// 107 characters are the most.
bool address_of(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// In the user's runtime directory where there is one, else the temporary one.
std::string make_place(join_place& place)
{
    std::string tried;
    int error_number = 0;
    // A candidate that is unset, relative or too long is passed over without being noted in tried.
    // The name adds 24 characters, so a base directory of up to 83 fits; /tmp gives a path of 28.
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR", ""}) {
        const char* value = *variable ? std::getenv(variable) : "/tmp";
        if (!value || value[0] != '/')
            continue;
        std::string dir = std::string(value) + "/fixkit-streams-XXXXXX";
        sockaddr_un address;
        if (!address_of(dir + "/s", address))
            continue;
        tried = value;
        if (!mkdtemp(dir.data())) { // 0700: no other user may reach the socket
            error_number = errno;
            continue;
        }
        place.dir = dir;
        place.path = dir + "/s";
        // Cannot fail here: mkdtemp replaces the X's in place, so the path is as long as the one
        // already checked.
        address_of(place.path, address);
        place.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (place.fd >= 0 && bind(place.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(place.fd, MAX_STREAMS) == 0)
            return "";
        return system_error("cannot make a socket for --streams in", dir, errno);
    }
    return tried.empty() ? "no directory for the socket of --streams: set TMPDIR to a short absolute path"
                         : system_error("cannot make a directory for --streams in", tried, error_number);
}

// Asks the kernel who is at the other end, so the answer does not rest on anything sent. Both ends
// use it: take_join before it reads, join_stream before it hands over its descriptors.
bool same_user(int socket_fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

// One connection at the socket: a further connection's descriptors, with the token and its
// number. Anything else is closed, whatever it sent, and the wait goes on.
void take_join(int listener, const join_frame& ticket, std::vector<int>& in, std::vector<int>& out,
               std::vector<int>& held, int& joined)
{
    const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0)
        return;
    // Joins are taken one at a time in offer_streams's loop, so a silent connection would
    // otherwise hold up the rest and the deadline check.
    timeval wait{JOIN_MESSAGE_S, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unsigned char message[JOIN_MESSAGE_BYTES];
    iovec part{message, sizeof message};
    // Room for four descriptors though two are due: a message with three is then received whole,
    // counted and closed below.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = same_user(s) ? recvmsg(s, &m, MSG_CMSG_CLOEXEC) : -1;
    std::vector<int> fds;
    for (cmsghdr* h = got > 0 ? CMSG_FIRSTHDR(&m) : nullptr; h; h = CMSG_NXTHDR(&m, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t n = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    // A short message gives k = 0, which the test below refuses before in[k - 1] or the token is
    // looked at. With --streams 4, in has three slots and k may be 1 to 3; a number already taken
    // is refused too.
    const std::size_t k = got == static_cast<ssize_t>(JOIN_MESSAGE_BYTES) ? message[JOIN_TOKEN_BYTES] : 0;
    if (fds.size() != 2 || (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) || k < 1 || k > in.size() || in[k - 1] >= 0 ||
        std::memcmp(message, ticket.token.data(), JOIN_TOKEN_BYTES) != 0) {
        for (int fd : fds)
            close(fd);
        close(s);
        return;
    }
    in[k - 1] = fds[0];
    out[k - 1] = fds[1];
    // Kept open on purpose: the process at the other end waits in join_stream until this socket
    // closes.
    held.push_back(s);
    ++joined;
}

} // namespace

// count includes the first connection, so 4 waits for three joins. The sockets in held are left to
// the caller, on failure as well, and closing them lets the joined processes end.
std::string offer_streams(connection& c, int count, std::vector<int>& held)
{
    join_place place;
    if (std::string why = make_place(place); !why.empty())
        return why;
    join_frame ticket;
    ticket.path = place.path;
    if (getrandom(ticket.token.data(), ticket.token.size(), 0) != static_cast<ssize_t>(ticket.token.size()))
        return system_error("cannot make a token for", "--streams", errno);
    std::vector<unsigned char> bytes;
    encode_join(bytes, ticket);
    if (!send_bytes(c, bytes))
        return send_failed_text(c);
    std::vector<int> in(static_cast<std::size_t>(count - 1), -1), out(in);
    // Closes the descriptors taken so far; in and out are filled together, so testing one covers
    // both.
    auto give_up = [&](const std::string& why) {
        for (std::size_t i = 0; i < in.size(); ++i)
            if (in[i] >= 0) {
                close(in[i]);
                close(out[i]);
            }
        return why;
    };
    int joined = 0;
    for (const std::int64_t until = steady_ms() + JOIN_WAIT_S * 1000; joined < count - 1;) {
        if (interrupted_by != 0)
            return give_up(interrupted_text());
        if (steady_ms() > until)
            return give_up(std::to_string(count - 1 - joined) + " of the further connections of --streams did not come in " +
                           std::to_string(JOIN_WAIT_S) + " s");
        // The side that asked sends nothing until all are here: anything from it is its end.
        pollfd p[2] = {{place.fd, POLLIN, 0}, {c.in_fd, POLLIN, 0}};
        // Short waits, so that an interrupt or the deadline is noticed within about a tenth of a
        // second.
        if (poll(p, 2, 100) <= 0)
            continue;
        if (p[1].revents)
            return give_up(lost_text(c));
        if (p[0].revents & POLLIN)
            take_join(place.fd, ticket, in, out, held, joined);
    }
    // Sent before striping, so it travels on the first connection alone, where the asking side
    // reads it before it stripes its own end.
    bytes.clear();
    encode_streams(bytes, {static_cast<std::uint8_t>(count)});
    if (!send_bytes(c, bytes))
        return give_up(send_failed_text(c));
    connection_stripe(c, in, out);
    return "";
}

// Returns the process's exit status: 0 once the socket ends after a complete handover,
// EXIT_REPAIR_FAILED where the join fails or an interrupt comes.
int join_stream(connection& c, const join_frame& join)
{
    sockaddr_un address;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // What came after the join would be lost with this side: the other sends nothing more.
    if (join.stream == 0 || c.decoder.pending.size() != c.decoder.start || !address_of(join.path, address) || s < 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !same_user(s)) {
        std::fprintf(stderr, "fixkit serve: cannot join the connection at %s: %s\n", join.path.c_str(),
                     std::strerror(errno ? errno : EPROTO));
        return EXIT_REPAIR_FAILED;
    }
    unsigned char message[JOIN_MESSAGE_BYTES];
    std::memcpy(message, join.token.data(), JOIN_TOKEN_BYTES);
    message[JOIN_TOKEN_BYTES] = join.stream;
    iovec part{message, sizeof message};
    const int fds[2] = {c.in_fd, c.out_fd};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(h), fds, sizeof fds);
    ssize_t sent = -1;
    // MSG_NOSIGNAL turns a vanished listener into an error to report instead of a SIGPIPE that
    // would end the process.
    while ((sent = sendmsg(s, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR)
        ;
    if (sent != static_cast<ssize_t>(sizeof message)) {
        std::fprintf(stderr, "fixkit serve: cannot join the connection at %s: %s\n", join.path.c_str(),
                     std::strerror(errno));
        return EXIT_REPAIR_FAILED;
    }
    // The connection is the other fixkit's now; this one stays until it ends.
    close(c.in_fd);
    // The receiver holds duplicates, so closing these does not cut the connection; kept open, they
    // would hide its end from the other side.
    close(c.out_fd);
    c.in_fd = c.out_fd = -1;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            if (interrupted_by != 0)
                return EXIT_REPAIR_FAILED;
            continue;
        }
        unsigned char ignored;
        const ssize_t n = read(s, &ignored, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}
