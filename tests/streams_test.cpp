// --streams below the repair: one byte stream dealt over several pipes comes back whole and in
// order however unevenly they drain; the heads a lying sender may write; and the first serving
// side's wait for the others at its socket, which takes only its own token's connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/connection.h"
#include "link/streams.h"
#include "wire/stripes.h"
#include "support.h"

namespace {

using byte_vector = std::vector<unsigned char>;

struct pipes {
    std::vector<int> read_ends, write_ends;
    explicit pipes(int n)
    {
        for (int i = 0; i < n; ++i) {
            int p[2];
            EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
            read_ends.push_back(p[0]);
            write_ends.push_back(p[1]);
        }
    }
    ~pipes()
    {
        for (int fd : read_ends)
            close(fd);
        for (int fd : write_ends)
            if (fd >= 0)
                close(fd);
    }
};

byte_vector head(std::uint64_t number, std::uint32_t length)
{
    byte_vector h;
    for (int i = 56; i >= 0; i -= 8)
        h.push_back(static_cast<unsigned char>(number >> i));
    for (int i = 24; i >= 0; i -= 8)
        h.push_back(static_cast<unsigned char>(length >> i));
    return h;
}

void put(int fd, const byte_vector& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void put(int fd, const std::string& text) { put(fd, byte_vector(text.begin(), text.end())); }

// Reads the stream until it ends or breaks, its writers gone: what came, and the last return
// and errno.
struct read_outcome {
    std::string bytes;
    ssize_t last = 0;
    int error = 0;
};

read_outcome read_all(stripe_in& in)
{
    read_outcome out;
    for (;;) {
        unsigned char buffer[4096];
        std::uint64_t heads = 0;
        out.last = stripe_read(in, buffer, sizeof buffer, heads);
        out.error = out.last < 0 ? errno : 0;
        if (out.last > 0) {
            out.bytes.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(out.last));
            continue;
        }
        // Not come yet, as far as a pipe tells at once: all writers are gone, so it comes now.
        if (out.last < 0 && out.error == EAGAIN)
            continue;
        return out;
    }
}

} // namespace

// Pipes of very different sizes: each segment goes where there is room, and the reader takes
// them back in order while the writer still writes.
TEST(stripes, a_stream_comes_back_whole_and_in_order_over_pipes_of_unequal_room)
{
    pipes p(3);
    fcntl(p.write_ends[0], F_SETPIPE_SZ, 4096);
    fcntl(p.write_ends[2], F_SETPIPE_SZ, 1 << 20);
    byte_vector data(8 << 20);
    std::mt19937 random(7);
    for (auto& b : data)
        b = static_cast<unsigned char>(random());
    stripe_out out;
    stripe_start(out, p.write_ends);
    stripe_in in;
    stripe_start(in, p.read_ends);
    std::thread writer([&] {
        std::uint64_t heads = 0;
        for (std::size_t at = 0; at < data.size();) {
            const ssize_t n = stripe_write(out, data.data() + at, std::min<std::size_t>(data.size() - at, 300000), heads);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            ASSERT_EQ(errno, EAGAIN);
            pollfd waits[3];
            poll(waits, stripe_waits(out, waits), 1000);
        }
    });
    byte_vector got;
    while (got.size() < data.size()) {
        unsigned char buffer[65536];
        std::uint64_t heads = 0;
        const ssize_t n = stripe_read(in, buffer, sizeof buffer, heads);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << n << " " << std::strerror(errno);
        pollfd waits[3];
        poll(waits, stripe_waits(in, waits), 1000);
    }
    writer.join();
    EXPECT_TRUE(got == data);
    EXPECT_GT(out.next, 3u); // in many segments, not one per pipe
}

// Segments go in turn, so that a connection whose pipe ssh empties at once still carries its
// share; a pipe that could not take one whole now is passed over.
TEST(stripes, segments_go_in_turn_passing_over_a_pipe_without_room)
{
    pipes p(2);
    stripe_out out;
    stripe_start(out, p.write_ends);
    std::uint64_t heads = 0;
    const auto send = [&](const char* text) {
        ASSERT_EQ(stripe_write(out, reinterpret_cast<const unsigned char*>(text), 3, heads), 3);
    };
    // The segment numbered number, of text, is what the pipe holds next.
    const auto next_on = [&](int k, std::uint64_t number, const std::string& text) {
        unsigned char came[SEGMENT_HEAD + 3];
        ASSERT_EQ(read(p.read_ends[static_cast<std::size_t>(k)], came, sizeof came), static_cast<ssize_t>(sizeof came));
        EXPECT_EQ(byte_vector(came, came + SEGMENT_HEAD), head(number, 3));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(came + SEGMENT_HEAD), 3), text);
    };
    send("abc");
    send("def");
    send("ghi");
    next_on(1, 0, "abc");
    next_on(0, 1, "def");
    next_on(1, 2, "ghi");
    put(p.write_ends[0], std::string(static_cast<std::size_t>(fcntl(p.write_ends[0], F_GETPIPE_SZ)), 'x')); // full
    send("jkl");
    send("mno");
    next_on(1, 3, "jkl");
    next_on(1, 4, "mno");
    EXPECT_EQ(heads, 5 * SEGMENT_HEAD);
}

// What a sender may put on two pipes, and what the reader makes of it.
TEST(stripes, heads_out_of_turn_or_out_of_bounds_end_the_stream)
{
    struct head_case {
        const char* name;
        std::vector<byte_vector> on; // each pipe's bytes; every pipe is then closed
        std::string expected;        // what is read before the end
        int error;                   // 0: the end of a pipe
    };
    const auto segment = [](std::uint64_t number, const std::string& text) {
        byte_vector s = head(number, static_cast<std::uint32_t>(text.size()));
        s.insert(s.end(), text.begin(), text.end());
        return s;
    };
    const auto joined = [](byte_vector a, const byte_vector& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const head_case cases[] = {
        {"in order across both", {joined(segment(0, "ab"), segment(3, "gh")), joined(segment(1, "cd"), segment(2, "ef"))},
         "abcdefgh", 0},
        {"a number that was taken already", {joined(segment(0, "ab"), segment(0, "ab")), {}}, "ab", EPROTO},
        {"the one due on neither", {segment(1, "ab"), segment(2, "cd")}, "", EPROTO},
        {"no bytes", {head(0, 0), {}}, "", EPROTO},
        {"more bytes than a segment has", {head(0, MOST_SEGMENT + 1), {}}, "", EPROTO},
        {"a head cut short", {byte_vector(5, 0), segment(1, "cd")}, "", 0},
        {"a segment cut short", {joined(head(0, 4), byte_vector{'a', 'b'}), {}}, "ab", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipes p(2);
        for (std::size_t k = 0; k < 2; ++k) {
            put(p.write_ends[k], c.on[k]);
            close(p.write_ends[k]);
            p.write_ends[k] = -1;
        }
        stripe_in in;
        stripe_start(in, p.read_ends);
        const read_outcome got = read_all(in);
        EXPECT_EQ(got.bytes, c.expected);
        if (c.error == 0) {
            EXPECT_EQ(got.last, 0);
        } else {
            EXPECT_EQ(got.last, -1);
            EXPECT_EQ(got.error, c.error);
        }
    }
}

namespace {

// The first serving side's end of the connection, and the end of the side that asked.
struct asked {
    int pair[2] = {-1, -1};
    connection c;
    asked()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        c.in_fd = c.out_fd = pair[0];
        connection_open(c);
    }
    ~asked()
    {
        close(pair[0]);
        if (pair[1] >= 0)
            close(pair[1]);
    }
    // The next frame the asking side gets.
    frame next()
    {
        frame_decoder decoder;
        decoder_feed(decoder, PROTOCOL_MAGIC.data(), PROTOCOL_MAGIC.size());
        frame f;
        while (decoder_next(decoder, f) == decode_status::need_more) {
            unsigned char byte;
            if (read(pair[1], &byte, 1) != 1)
                break;
            decoder_feed(decoder, &byte, 1);
        }
        return f;
    }
};

// Connects to the socket at path and sends a message with two descriptors; the socket, or -1.
int join_at(const std::string& path, const std::array<unsigned char, JOIN_TOKEN_BYTES>& token, unsigned char stream,
            int fds[2])
{
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    unsigned char message[JOIN_TOKEN_BYTES + 1];
    std::memcpy(message, token.data(), JOIN_TOKEN_BYTES);
    message[JOIN_TOKEN_BYTES] = stream;
    iovec part{message, sizeof message};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(2 * sizeof(int));
    std::memcpy(CMSG_DATA(h), fds, 2 * sizeof(int));
    EXPECT_EQ(sendmsg(s, &m, 0), static_cast<ssize_t>(sizeof message));
    return s;
}

// True once the other end of s has closed it.
bool closed_by_other(int s)
{
    pollfd p{s, POLLIN, 0};
    unsigned char byte;
    return poll(&p, 1, 5000) > 0 && read(s, &byte, 1) == 0;
}

// The socket goes in a scratch directory of the test's own.
struct socket_home {
    scratch_dir dir;
    std::string old_tmpdir;
    bool had_tmpdir = false;
    socket_home()
    {
        if (const char* old = std::getenv("TMPDIR")) {
            old_tmpdir = old;
            had_tmpdir = true;
        }
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", dir.path.c_str(), 1);
    }
    ~socket_home()
    {
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::size_t entries() const
    {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path))
            ++n;
        return n;
    }
};

} // namespace

TEST(streams, the_first_side_takes_its_own_token_once_for_each_number_and_then_deals_over_all)
{
    socket_home home;
    asked a;
    std::vector<int> held;
    std::string why = "not done";
    std::thread offering([&] { why = offer_streams(a.c, 3, held); });
    join_frame ticket;
    ASSERT_TRUE(decode_join(a.next(), ticket));
    EXPECT_EQ(ticket.stream, 0);
    EXPECT_EQ(home.entries(), 1u);
    struct stat place;
    ASSERT_EQ(stat(ticket.path.substr(0, ticket.path.rfind('/')).c_str(), &place), 0);
    EXPECT_EQ(place.st_mode & 0777, 0700u);

    pipes p(3);
    int fds[2] = {p.read_ends[0], p.write_ends[0]};
    auto wrong = ticket.token;
    wrong[3] ^= 1;
    struct attempt {
        const char* name;
        std::array<unsigned char, JOIN_TOKEN_BYTES> token;
        unsigned char stream;
        bool taken;
    };
    const attempt attempts[] = {
        {"another token", wrong, 1, false},
        {"number 0, the first's own", ticket.token, 0, false},
        {"a number past those asked for", ticket.token, 3, false},
        {"number 1", ticket.token, 1, true},
        {"number 1 again", ticket.token, 1, false},
    };
    std::vector<int> kept;
    for (const auto& t : attempts) {
        SCOPED_TRACE(t.name);
        const int s = join_at(ticket.path, t.token, t.stream, fds);
        ASSERT_GE(s, 0);
        if (t.taken) {
            kept.push_back(s);
            continue;
        }
        EXPECT_TRUE(closed_by_other(s));
        close(s);
    }
    int last[2] = {p.read_ends[1], p.write_ends[1]};
    kept.push_back(join_at(ticket.path, ticket.token, 2, last));
    offering.join();
    EXPECT_EQ(why, "");
    streams_frame ready;
    EXPECT_TRUE(decode_streams(a.next(), ready));
    EXPECT_EQ(ready.count, 3);
    EXPECT_EQ(a.c.in_stripes.fds.size(), 3u);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(home.entries(), 0u); // the socket and its directory are gone
    for (int fd : held)
        close(fd);
    for (int s : kept)
        EXPECT_TRUE(closed_by_other(s)); // the further sides end with the first
    for (int s : kept)
        close(s);
    for (std::size_t k = 0; k < 2; ++k) // what was handed over, closed by the first side's end
        for (int fd : {a.c.in_stripes.fds[k + 1], a.c.out_stripes.fds[k + 1]})
            close(fd);
}

TEST(streams, the_first_side_gives_up_when_the_side_that_asked_goes)
{
    socket_home home;
    asked a;
    std::vector<int> held;
    std::string why;
    std::thread offering([&] { why = offer_streams(a.c, 2, held); });
    join_frame ticket;
    ASSERT_TRUE(decode_join(a.next(), ticket));
    close(a.pair[1]);
    a.pair[1] = -1;
    offering.join();
    EXPECT_EQ(why, lost_text(a.c));
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(home.entries(), 0u);
}

TEST(streams, a_further_side_hands_its_connection_over_and_stays_until_the_first_ends)
{
    socket_home home;
    const std::string path = (home.dir / "s").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    connection c;
    c.in_fd = p[0];
    c.out_fd = p[1];
    join_frame join{2, {9, 9, 9}, path};
    std::atomic<int> status{-1};
    std::thread joining([&] { status = join_stream(c, join); });
    const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    unsigned char message[JOIN_TOKEN_BYTES + 1];
    iovec part{message, sizeof message};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ASSERT_EQ(recvmsg(s, &m, MSG_CMSG_CLOEXEC), static_cast<ssize_t>(sizeof message));
    EXPECT_EQ(message[0], 9);
    EXPECT_EQ(message[JOIN_TOKEN_BYTES], 2);
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    ASSERT_TRUE(h && h->cmsg_type == SCM_RIGHTS && h->cmsg_len == CMSG_LEN(2 * sizeof(int)));
    int fds[2];
    std::memcpy(fds, CMSG_DATA(h), sizeof fds);
    // The pipe goes on through the descriptors handed over.
    ASSERT_EQ(write(fds[1], "hi", 2), 2);
    char came[2];
    ASSERT_EQ(read(fds[0], came, 2), 2);
    EXPECT_EQ(std::string(came, 2), "hi");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status, -1); // still there
    close(s);
    joining.join();
    EXPECT_EQ(status, 0);
    close(fds[0]);
    close(fds[1]);
    close(listener);

    // Nowhere to join: a failure, not a wait.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    c.in_fd = p[0];
    c.out_fd = p[1];
    join.path = (home.dir / "none").string();
    EXPECT_NE(join_stream(c, join), 0);
    close(p[0]);
    close(p[1]);
}
