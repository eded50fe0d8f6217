#include "link/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/packed.h"

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;
constexpr int PIPE_ROOM = 1 << 20; // what an unprivileged process may ask by default
// How often a wait on the other side looks whether it is to end.
constexpr int WAIT_SLICE_MS = 100;

// Waits until one of fds is ready; false when a signal came meanwhile.
bool wait_for(pollfd* fds, std::size_t count)
{
    poll(fds, count, WAIT_SLICE_MS);
    return interrupted_by == 0;
}

std::string other_side(const connection& c) { return c.peer.empty() ? "the other side" : c.peer; }

// Writes what out_fd, or the stripes, take of bytes now.
ssize_t write_some(connection& c, const unsigned char* at, std::size_t bytes)
{
    if (c.out_stripes.fds.empty())
        return write(c.out_fd, at, bytes);
    std::uint64_t heads = 0;
    const ssize_t n = stripe_write(c.out_stripes, at, bytes, heads);
    c.bytes_sent += static_cast<std::int64_t>(heads);
    return n;
}

std::size_t out_waits(const connection& c, pollfd* into)
{
    if (c.out_stripes.fds.empty()) {
        into[0] = {c.out_fd, POLLOUT, 0};
        return 1;
    }
    return stripe_waits(c.out_stripes, into);
}

// Where a timeout is set and the other side has begun to answer: true once it has made no
// progress since since_ms for longer.
bool quiet_too_long(connection& c, std::int64_t since_ms)
{
    if (c.timed_out)
        return true;
    if (c.timeout_s < 0 || (!c.greeted && !c.timeout_from_start) ||
        steady_ms() - since_ms < std::int64_t{c.timeout_s} * 1000)
        return false;
    c.timed_out = true;
    return true;
}

// While a send waits, what the other side sends is taken into the decoder, up to this much:
// a side that failed may be blocked sending its reason, and over ssh its end reaches us only
// once its output is read.
constexpr std::size_t MAX_READ_AHEAD = 64 << 20;

// Waits until out_fd can take bytes; meanwhile, where reading is the sender's, takes what
// comes. False on a signal, and when the other side is gone.
bool wait_to_send(connection& c, bool may_read)
{
    pollfd p[2 * MAX_STREAMS];
    const std::size_t outs = out_waits(c, p);
    if (!may_read)
        return wait_for(p, outs);
    const bool room = c.decoder.pending.size() - c.decoder.start < MAX_READ_AHEAD;
    const std::size_t ins = room ? connection_in_waits(c, p + outs) : 0;
    poll(p, outs + ins, WAIT_SLICE_MS);
    bool readable = false;
    for (std::size_t i = outs; i < outs + ins; ++i)
        readable = readable || (p[i].revents & (POLLIN | POLLHUP));
    // With --streams, what is due may have been taken ahead already, where no descriptor shows it.
    if (readable || (room && !c.in_stripes.fds.empty())) {
        c.read_buffer.resize(READ_SIZE);
        const ssize_t got = connection_read(c, c.read_buffer.data(), c.read_buffer.size());
        if (got == 0)
            return false;
        if (got > 0) {
            c.last_heard_ms = steady_ms();
            decoder_feed(c.decoder, c.read_buffer.data(), static_cast<std::size_t>(got));
        }
    }
    return interrupted_by == 0;
}

// Writes bytes whole; the send lock is held.
bool write_all(connection& c, const unsigned char* at, std::size_t left, const std::atomic<bool>* cancel, int give_up_ms,
               bool may_read = false)
{
    int waited_ms = 0;
    std::int64_t progress = steady_ms();
    while (left > 0) {
        ssize_t written = write_some(c, at, left);
        if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_to_send(c, may_read) || (cancel && *cancel))
                return false;
            if (quiet_too_long(c, std::max(progress, c.last_progress_ms.load()))) {
                c.timed_out_sending = true;
                return false;
            }
            waited_ms += WAIT_SLICE_MS;
            if (give_up_ms >= 0 && waited_ms > give_up_ms)
                return false;
            continue;
        }
        if (written <= 0)
            return false;
        waited_ms = 0;
        progress = steady_ms();
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    c.last_sent_ms = steady_ms();
    return true;
}

// A lane owes the other side no credit until this much: small frames cost no credit frame each,
// and the other side keeps at least the rest of its window meanwhile.
constexpr std::int64_t CREDIT_EVERY = LANE_WINDOW / 4;
// Untaken bytes a lane keeps while its send waits with read_while_sending.
constexpr std::size_t LANE_READ_AHEAD = 4 << 20;

// The credit a lane sends back now: what came, less what waits untaken beyond allowance; 0
// where less than at_least. The link's lock is held.
std::int64_t credit_due(connection& c, std::size_t allowance, std::int64_t at_least)
{
    lane_link& l = *c.link;
    const auto waiting = static_cast<std::int64_t>(c.decoder.pending.size() - c.decoder.start);
    const std::int64_t due = l.uncredited - std::max<std::int64_t>(0, waiting - static_cast<std::int64_t>(allowance));
    if (due <= 0 || due < at_least)
        return 0;
    l.uncredited -= due;
    return due;
}

// A failure to send shows on the carrier, whose reader then ends the tree.
void send_credit(const connection& c, std::int64_t bytes)
{
    if (bytes <= 0)
        return;
    std::vector<unsigned char> out;
    encode_credit(out, {c.link->number, static_cast<std::uint32_t>(bytes)});
    send_bytes(*c.link->carrier, out);
}

// Sends bytes in the lane, each piece once credit allows it; the send lock is held.
bool lane_send(connection& c, const unsigned char* at, std::size_t left, const std::atomic<bool>* cancel, int give_up_ms)
{
    lane_link& l = *c.link;
    std::vector<unsigned char> out;
    std::int64_t since = steady_ms();
    while (left > 0) {
        std::int64_t n = 0;
        {
            std::unique_lock held(l.lock);
            while (l.credit <= 0 && !l.closed) {
                if (interrupted_by != 0 || (cancel && *cancel) || c.abandoned ||
                    (give_up_ms >= 0 && steady_ms() - since > give_up_ms))
                    return false;
                if (quiet_too_long(c, std::max(since, c.last_progress_ms.load()))) {
                    c.timed_out_sending = true;
                    return false;
                }
                if (const std::int64_t owed = c.read_while_sending ? credit_due(c, LANE_READ_AHEAD, 1) : 0) {
                    held.unlock();
                    send_credit(c, owed);
                    held.lock();
                    continue;
                }
                l.credited.wait_for(held, std::chrono::milliseconds(WAIT_SLICE_MS));
            }
            if (l.closed)
                return false;
            n = std::min({l.credit, static_cast<std::int64_t>(left), std::int64_t{MAX_LANE_BYTES}});
            l.credit -= n;
        }
        out.clear();
        encode_lane_bytes(out, l.number, at, static_cast<std::uint32_t>(n));
        if (!send_bytes(*l.carrier, out, cancel, give_up_ms))
            return false;
        since = steady_ms();
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    c.last_sent_ms = steady_ms();
    return true;
}

// A frame taken: its bytes counted, and as progress unless it is an alive frame whose count of
// work stands still or is not believed, or a progress frame of no more chunks than the last.
void count_frame(connection& c, const frame& f)
{
    c.bytes_received += static_cast<std::int64_t>(FRAME_HEADER + f.payload.size());
    std::uint64_t work = 0;
    progress_frame compared;
    bool counts = true, unbelieved = false;
    const bool alive = decode_alive(f, work);
    if (alive) {
        counts = work != c.peer_work;
        unbelieved = counts && !c.believe_alive && steady_ms() >= c.alive_believed_until_ms;
    }
    c.peer_work = work; // after another frame, any count is news
    if (!alive && !c.believe_alive && decode_progress(f, compared)) {
        counts = compared.compared > c.peer_compared;
        unbelieved = !counts;
        c.peer_compared = std::max(c.peer_compared, compared.compared);
    }
    if (counts && !unbelieved) {
        c.last_progress_ms = steady_ms();
        c.heard_since_progress = c.heard_unbelieved = false;
    } else {
        c.heard_since_progress = true;
        c.heard_unbelieved = c.heard_unbelieved || unbelieved;
    }
}

receive_status receive_in_lane(connection& c, frame& out)
{
    lane_link& l = *c.link;
    for (;;) {
        if (interrupted_by != 0)
            return receive_status::interrupted;
        if (c.abandoned)
            return receive_status::closed;
        std::int64_t owed = 0;
        {
            std::unique_lock held(l.lock);
            const decode_status got = decoder_next(c.decoder, out);
            if (got == decode_status::bad)
                return receive_status::bad;
            if (got == decode_status::need_more) {
                if (l.closed)
                    return receive_status::closed;
                if (quiet_too_long(c, c.last_progress_ms))
                    return receive_status::timed_out;
                l.came.wait_for(held, std::chrono::milliseconds(WAIT_SLICE_MS));
                continue;
            }
            owed = credit_due(c, 0, CREDIT_EVERY);
        }
        send_credit(c, owed);
        count_frame(c, out);
        return receive_status::frame;
    }
}

} // namespace

std::atomic<int> interrupted_by{0};

std::string interrupted_text()
{
    const char* name = sigabbrev_np(interrupted_by);
    return std::string("interrupted by ") + (name ? std::string("SIG") + name : "a signal");
}

namespace {

void open_descriptor(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A pipe to ssh holds two chunks by default: each side would wake the other for every
    // 64 KiB, and the chunks that came would be checked one or two at a time. Where the
    // system allows less, or the descriptor is a socket, it stays as it is.
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) && fcntl(fd, F_GETPIPE_SZ) < PIPE_ROOM)
        fcntl(fd, F_SETPIPE_SZ, PIPE_ROOM);
}

} // namespace

void connection_open(connection& c)
{
    c.last_heard_ms = c.last_progress_ms = steady_ms();
    open_descriptor(c.in_fd);
    open_descriptor(c.out_fd);
}

void connection_stripe(connection& c, const std::vector<int>& more_in, const std::vector<int>& more_out)
{
    std::vector<int> in{c.in_fd}, out{c.out_fd};
    for (int fd : more_in) {
        open_descriptor(fd);
        in.push_back(fd);
    }
    for (int fd : more_out) {
        open_descriptor(fd);
        out.push_back(fd);
    }
    stripe_start(c.in_stripes, in);
    stripe_start(c.out_stripes, out);
}

std::size_t connection_in_waits(const connection& c, pollfd* into)
{
    if (c.in_stripes.fds.empty()) {
        into[0] = {c.in_fd, POLLIN, 0};
        return 1;
    }
    return stripe_waits(c.in_stripes, into);
}

ssize_t connection_read(connection& c, unsigned char* into, std::size_t bytes)
{
    if (c.in_stripes.fds.empty())
        return read(c.in_fd, into, bytes);
    std::uint64_t heads = 0;
    const ssize_t n = stripe_read(c.in_stripes, into, bytes, heads);
    c.bytes_received += static_cast<std::int64_t>(heads);
    return n;
}

namespace {

// Bytes waiting to be written that make a sender wait for room.
constexpr std::size_t COMBINE_LIMIT = 1 << 20;

// The bytes join those waiting to be written; a sender that finds no write under way writes
// them all, and whatever comes meanwhile, until none wait. The others go on at once: their
// bytes go out in order with the rest, and a write that fails fails every send after it.
// Once a writer's own bytes are out, the next sender waits to take the writing over, and the
// writer leaves at the end of its write: kept writing what others send, one sender would hold
// up its lane for as long as the link stays busy, until the other side gave the lane up.
bool send_combined(connection& c, const std::vector<unsigned char>& bytes, const std::atomic<bool>* cancel,
                   int give_up_ms)
{
    std::unique_lock held(c.combine_lock);
    while (c.writing && !c.write_failed && c.to_write.size() > COMBINE_LIMIT) {
        ++c.room_waiters;
        c.combined.wait(held);
        --c.room_waiters;
    }
    if (c.write_failed)
        return false;
    c.to_write.insert(c.to_write.end(), bytes.begin(), bytes.end());
    c.queued += bytes.size();
    const std::uint64_t mine = c.queued;
    while (c.writing) {
        if (!c.handing_over)
            return true;
        ++c.takers;
        c.combined.wait(held);
        --c.takers;
        if (c.write_failed)
            return false;
        // Ours went in another's write; but a writer that left counting on us, while we slept,
        // left what came since to us.
        if (c.written >= mine && (c.writing || c.to_write.empty()))
            return true;
    }
    c.writing = true;
    std::vector<unsigned char> batch;
    while (!c.to_write.empty() && !c.write_failed && !(c.written >= mine && c.takers > 0)) {
        c.handing_over = c.written >= mine;
        batch.clear();
        batch.swap(c.to_write);
        held.unlock();
        bool ok = false;
        {
            std::lock_guard sending(c.send_lock);
            ok = write_all(c, batch.data(), batch.size(), cancel, give_up_ms, c.read_while_sending);
        }
        held.lock();
        if (ok) {
            c.bytes_sent += static_cast<std::int64_t>(batch.size());
            c.written += batch.size();
        } else {
            c.write_failed = true; // how much of it went is not known: nothing can follow
        }
        if (c.room_waiters > 0)
            c.combined.notify_all();
    }
    c.writing = false;
    c.handing_over = false;
    if (c.takers > 0 || c.room_waiters > 0)
        c.combined.notify_all();
    return !c.write_failed;
}

} // namespace

bool send_bytes(connection& c, const std::vector<unsigned char>& bytes, const std::atomic<bool>* cancel, int give_up_ms)
{
    if (c.combine_sends && !c.link)
        return send_combined(c, bytes, cancel, give_up_ms);
    std::lock_guard held(c.send_lock);
    if (c.link ? !lane_send(c, bytes.data(), bytes.size(), cancel, give_up_ms)
               : !write_all(c, bytes.data(), bytes.size(), cancel, give_up_ms, c.read_while_sending))
        return false;
    c.bytes_sent += static_cast<std::int64_t>(bytes.size());
    return true;
}

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void send_alive_now_and_then(connection& c, std::uint64_t work)
{
    if (steady_ms() - c.last_sent_ms < 2000 || !c.send_lock.try_lock())
        return;
    std::vector<unsigned char> out;
    encode_alive(out, work);
    static const std::atomic<bool> never{false};
    if (c.link ? lane_send(c, out.data(), out.size(), &never, 60000) : write_all(c, out.data(), out.size(), &never, 60000))
        c.bytes_sent += static_cast<std::int64_t>(out.size());
    c.send_lock.unlock();
}

std::string quiet_text(const connection& c)
{
    const std::string limit = " for " + std::to_string(c.timeout_s) + " s";
    if (!c.greeted)
        return "nothing came from " + other_side(c) + limit +
               " after it was started: it never answered, so the repair was given up (--timeout)";
    if (c.timed_out_sending)
        return other_side(c) + " took nothing" + limit + ", so the repair was given up (--timeout)";
    if (c.heard_unbelieved)
        return other_side(c) + " told of work" + limit +
               " but sent nothing of the repair, so the repair was given up (--timeout)";
    if (c.heard_since_progress)
        return "no work was done" + limit + ", here or on " + other_side(c) +
               " (a disk that does not answer?), so the repair was given up (--timeout)";
    return "nothing came from " + other_side(c) + limit + ": it went quiet, so the repair was given up (--timeout)";
}

receive_status receive_frame(connection& c, frame& out)
{
    if (c.link)
        return receive_in_lane(c, out);
    for (;;) {
        if (interrupted_by != 0)
            return receive_status::interrupted;
        if (c.abandoned)
            return receive_status::closed;
        switch (decoder_next(c.decoder, out)) {
        case decode_status::frame:
            count_frame(c, out);
            return receive_status::frame;
        case decode_status::bad:
            return receive_status::bad;
        case decode_status::need_more:
            break;
        }
        c.read_buffer.resize(READ_SIZE);
        ssize_t got = connection_read(c, c.read_buffer.data(), c.read_buffer.size());
        // A send of another thread that gave up has given up the connection too.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (quiet_too_long(c, c.last_progress_ms))
                return receive_status::timed_out;
            pollfd p[MAX_STREAMS];
            wait_for(p, connection_in_waits(c, p));
            continue;
        }
        if (got < 0) // EPROTO: segments that no honest sender deals
            return errno == EPROTO ? receive_status::bad : receive_status::failed;
        if (got == 0)
            return receive_status::closed;
        c.last_heard_ms = steady_ms();
        decoder_feed(c.decoder, c.read_buffer.data(), static_cast<std::size_t>(got));
        // The first bytes from the other side: the login is done, no password is asked now.
        if (!c.greeted) {
            c.last_progress_ms = steady_ms();
            c.greeted = true;
        }
    }
}

handshake_status handshake(connection& c)
{
    std::vector<unsigned char> out(PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
    encode_hello(out, {PROTOCOL_VERSION, FIXKIT_VERSION, (compression_built() ? CAPABILITY_ZSTD : 0) | CAPABILITY_STREAMS |
                                                             CAPABILITY_COPY_EARLIER});
    if (!send_bytes(c, out))
        return handshake_status::closed;
    frame f;
    switch (receive_frame(c, f)) {
    case receive_status::frame:
        break;
    case receive_status::closed:
    case receive_status::failed:
    case receive_status::interrupted:
    case receive_status::timed_out:
        return handshake_status::closed;
    case receive_status::bad:
        return handshake_status::bad;
    }
    // A hello of another protocol may have another layout: its version comes first in any.
    if (f.type != static_cast<std::uint8_t>(frame_type::hello) || f.payload.size() < 4)
        return handshake_status::bad;
    if (!decode_hello(f, c.peer_hello)) {
        c.peer_hello.protocol = static_cast<std::uint32_t>(f.payload[0]) << 24 |
                                static_cast<std::uint32_t>(f.payload[1]) << 16 |
                                static_cast<std::uint32_t>(f.payload[2]) << 8 | f.payload[3];
        return c.peer_hello.protocol == PROTOCOL_VERSION ? handshake_status::bad : handshake_status::version;
    }
    return c.peer_hello.protocol == PROTOCOL_VERSION ? handshake_status::ok : handshake_status::version;
}

bool frame_waiting(connection& c)
{
    if (!c.link)
        return decoder_ready(c.decoder);
    std::lock_guard held(c.link->lock);
    return decoder_ready(c.decoder);
}

bool frame_soon(connection& c, int ms)
{
    if (c.link || frame_waiting(c))
        return frame_waiting(c);
    // Read first, then wait: with --streams what is due may have been taken ahead already,
    // where no descriptor shows it.
    for (const std::int64_t until = steady_ms() + ms;;) {
        c.read_buffer.resize(READ_SIZE);
        const ssize_t got = connection_read(c, c.read_buffer.data(), c.read_buffer.size());
        if (got > 0) {
            c.last_heard_ms = steady_ms();
            decoder_feed(c.decoder, c.read_buffer.data(), static_cast<std::size_t>(got));
            if (decoder_ready(c.decoder))
                return true;
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) // the next receive tells why
            return false;
        const auto left = static_cast<int>(until - steady_ms());
        pollfd p[MAX_STREAMS];
        if (left < 0 || poll(p, connection_in_waits(c, p), left) <= 0 || interrupted_by != 0)
            return false;
    }
}

bool feed_lane(connection& c, const unsigned char* data, std::size_t bytes)
{
    lane_link& l = *c.link;
    bool whole = false;
    {
        std::lock_guard held(l.lock);
        if (l.uncredited + static_cast<std::int64_t>(bytes) > LANE_WINDOW)
            return false;
        decoder_feed(c.decoder, data, bytes);
        l.uncredited += static_cast<std::int64_t>(bytes);
        c.last_heard_ms = steady_ms();
        whole = decoder_ready(c.decoder); // a part of a frame wakes no one
    }
    if (whole)
        l.came.notify_one();
    return true;
}

void read_ahead_in_lane(connection& c, std::size_t bound)
{
    std::int64_t owed = 0;
    {
        std::lock_guard held(c.link->lock);
        owed = credit_due(c, bound, 1);
    }
    send_credit(c, owed);
}

void close_lane(connection& c)
{
    lane_link& l = *c.link;
    {
        std::lock_guard held(l.lock);
        l.closed = true;
    }
    l.came.notify_all();
    l.credited.notify_all();
}

std::int64_t unsent_bytes(const connection& c)
{
    std::vector<int> fds = c.out_stripes.fds;
    if (fds.empty())
        fds.push_back(c.out_fd);
    std::int64_t waiting = 0;
    for (int fd : fds) {
        int bytes = 0;
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0)
            continue;
        // A pipe holds what its reader did not take; a socket's queue what the other end did not.
        if ((S_ISFIFO(status.st_mode) ? ioctl(fd, FIONREAD, &bytes) : ioctl(fd, SIOCOUTQ, &bytes)) == 0 && bytes > 0)
            waiting += bytes;
    }
    return waiting;
}

std::string lost_text(const connection& c)
{
    return c.peer.empty() ? "the other side of the repair ended unexpectedly"
                          : "connection to " + c.peer + " lost";
}

std::string protocol_error_text(const connection& c) { return "protocol error from " + other_side(c); }

std::string send_failed_text(const connection& c)
{
    return interrupted_by != 0 ? interrupted_text() : c.timed_out ? quiet_text(c) : lost_text(c);
}
