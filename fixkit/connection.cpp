/*
 * Moves frames over two descriptors set non-blocking, so that a wait is cut into slices of at most
 * 100 ms and soon sees an interruption. connection_open comes first; handshake then sends the
 * magic and a hello and reads the peer's, and send_bytes and receive_frame carry what follows.
 * Senders share a lock in the connection, while receive_frame takes none and leaves undecoded
 * bytes in the connection's decoder for its next call.
 */
#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;
// How often a wait on the other side looks whether it is to end.
constexpr int WAIT_SLICE_MS = 100;

// Waits until fd can be read or written; false when a signal came meanwhile.
bool wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    // A timeout or a failed poll counts as true as well: the callers simply try their read or
    // write again.
    poll(&p, 1, WAIT_SLICE_MS);
    return interrupted_by == 0;
}

std::string other_side(const connection& c) { return c.peer.empty() ? "the other side" : c.peer; }

} // namespace

std::atomic<int> interrupted_by{0};

std::string interrupted_text()
{
    const char* name = sigabbrev_np(interrupted_by);
    return std::string("interrupted by ") + (name ? std::string("SIG") + name : "a signal");
}

void connection_open(connection& c)
{
    // Without O_NONBLOCK a full pipe would hold write itself, and neither cancel nor give_up_ms
    // would be looked at. The flags already set are kept.
    for (int fd : {c.in_fd, c.out_fd})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool send_bytes(connection& c, const std::vector<unsigned char>& bytes, const std::atomic<bool>* cancel, int give_up_ms)
{
    // Held for the whole buffer, so that frames of several threads do not mix. If a send ends
    // early, part of its frame may already be out.
    std::lock_guard held(c.send_lock);
    const unsigned char* at = bytes.data();
    std::size_t left = bytes.size();
    int waited_ms = 0;
    while (left > 0) {
        ssize_t written = write(c.out_fd, at, left);
        if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(c.out_fd, POLLOUT) || (cancel && *cancel))
                return false;
            // Counts a whole slice even where poll came back sooner, and any progress sets it to 0
            // again. With give_up_ms at 1000 the 11th wait in a row without progress gives up; a
            // negative value never does.
            waited_ms += WAIT_SLICE_MS;
            if (give_up_ms >= 0 && waited_ms > give_up_ms)
                return false;
            continue;
        }
        if (written <= 0)
            return false;
        waited_ms = 0;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    c.bytes_sent += static_cast<std::int64_t>(bytes.size());
    return true;
}

receive_status receive_frame(connection& c, frame& out)
{
    for (;;) {
        // Looked at before decoding, so that an interruption ends the loop even while whole frames
        // are still buffered.
        if (interrupted_by != 0)
            return receive_status::interrupted;
        // One read may bring several frames, so those buffered are handed out before the next
        // read.
        switch (decoder_next(c.decoder, out)) {
        case decode_status::frame:
            c.bytes_received += static_cast<std::int64_t>(FRAME_HEADER + out.payload.size());
            return receive_status::frame;
        case decode_status::bad:
            return receive_status::bad;
        case decode_status::need_more:
            break;
        }
        c.read_buffer.resize(READ_SIZE);
        ssize_t got = read(c.in_fd, c.read_buffer.data(), c.read_buffer.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            wait_for(c.in_fd, POLLIN);
            continue;
        }
        if (got < 0)
            return receive_status::failed;
        // The stream's end counts as closed even if the decoder still holds part of a frame.
        if (got == 0)
            return receive_status::closed;
        decoder_feed(c.decoder, c.read_buffer.data(), static_cast<std::size_t>(got));
    }
}

handshake_status handshake(connection& c)
{
    std::vector<unsigned char> out(PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
    encode_hello(out, {PROTOCOL_VERSION, FIXKIT_VERSION});
    // Sent before anything is read: two sides that both read first would wait for each other.
    if (!send_bytes(c, out))
        return handshake_status::closed;
    frame f;
    switch (receive_frame(c, f)) {
    case receive_status::frame:
        break;
    case receive_status::closed:
    case receive_status::failed:
    case receive_status::interrupted:
        return handshake_status::closed;
    case receive_status::bad:
        return handshake_status::bad;
    }
    // A hello of another protocol may have another layout: its version comes first in any.
    if (f.type != static_cast<std::uint8_t>(frame_type::hello) || f.payload.size() < 4)
        return handshake_status::bad;
    if (!decode_hello(f, c.peer_hello)) {
        // Big-endian: the bytes 0, 0, 1, 2 give 258. A hello that cannot be decoded although it
        // bears our version is damaged rather than foreign, hence bad.
        c.peer_hello.protocol = static_cast<std::uint32_t>(f.payload[0]) << 24 |
                                static_cast<std::uint32_t>(f.payload[1]) << 16 |
                                static_cast<std::uint32_t>(f.payload[2]) << 8 | f.payload[3];
        return c.peer_hello.protocol == PROTOCOL_VERSION ? handshake_status::bad : handshake_status::version;
    }
    return c.peer_hello.protocol == PROTOCOL_VERSION ? handshake_status::ok : handshake_status::version;
}

std::string lost_text(const connection& c)
{
    return c.peer.empty() ? "the other side of the repair ended unexpectedly"
                          : "connection to " + c.peer + " lost";
}

std::string protocol_error_text(const connection& c) { return "protocol error from " + other_side(c); }

std::string send_failed_text(const connection& c) { return interrupted_by != 0 ? interrupted_text() : lost_text(c); }
