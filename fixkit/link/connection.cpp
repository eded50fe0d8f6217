#include "link/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "link/ways.h"
#include "wire/packed.h"

namespace {

constexpr int PIPE_ROOM = 1 << 20; // what an unprivileged process may ask by default

// Waits until one of fds is ready; false when a signal came meanwhile.
bool wait_for(pollfd* fds, std::size_t count)
{
    poll(fds, count, WAIT_SLICE_MS);
    return interrupted_by == 0;
}

std::string other_side(const connection& c) { return c.peer.empty() ? "the other side" : c.peer; }

// --bwlimit: sleeps while the limit holds this side back, ms at most; false on a signal.
bool wait_paced(int ms)
{
    poll(nullptr, 0, std::min(ms, WAIT_SLICE_MS));
    return interrupted_by == 0;
}

// Reads what the limit allows now; -1 with EAGAIN where it allows nothing yet, and paced_ms
// then says how long until it does. Bytes not read are not the other side's silence.
ssize_t read_paced(connection& c, unsigned char* into, std::size_t bytes, int& paced_ms)
{
    const std::size_t allowed = pace_allow(c.receive_pace, bytes, paced_ms);
    if (allowed == 0) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t got = c.bytes->read(c, into, allowed);
    if (got > 0)
        pace_spent(c.receive_pace, static_cast<std::size_t>(got));
    return got;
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
    const std::size_t outs = c.bytes->out_waits(c, p);
    if (!may_read)
        return wait_for(p, outs);
    // Where the limit allows no reading now, readable input would not end the wait.
    int paced_ms = 0;
    const bool room = c.decoder.pending.size() - c.decoder.start < MAX_READ_AHEAD &&
                      pace_allow(c.receive_pace, READ_SIZE, paced_ms) > 0;
    const std::size_t ins = room ? c.bytes->in_waits(c, p + outs) : 0;
    poll(p, outs + ins, WAIT_SLICE_MS);
    bool readable = false;
    for (std::size_t i = outs; i < outs + ins; ++i)
        readable = readable || (p[i].revents & (POLLIN | POLLHUP));
    // What is due may have been taken in already, where no descriptor shows it.
    if (readable || (room && c.bytes->holds_more(c))) {
        c.read_buffer.resize(READ_SIZE);
        const ssize_t got = read_paced(c, c.read_buffer.data(), c.read_buffer.size(), paced_ms);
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
        // Held back by the limit, not by the other side: no wait of the other side counts.
        int paced_ms = 0;
        const std::size_t allowed = pace_allow(c.send_pace, left, paced_ms);
        if (allowed == 0) {
            if (!wait_paced(paced_ms) || (cancel && *cancel))
                return false;
            progress = steady_ms();
            continue;
        }
        ssize_t written = c.bytes->write(c, at, allowed);
        if (written > 0)
            pace_spent(c.send_pace, static_cast<std::size_t>(written));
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

// One descriptor each way: the bytes as they are.
ssize_t write_one(connection& c, const unsigned char* at, std::size_t bytes) { return write(c.out_fd, at, bytes); }

ssize_t read_one(connection& c, unsigned char* into, std::size_t bytes) { return read(c.in_fd, into, bytes); }

std::size_t in_wait_one(const connection& c, pollfd* into)
{
    into[0] = {c.in_fd, POLLIN, 0};
    return 1;
}

std::size_t out_wait_one(const connection& c, pollfd* into)
{
    into[0] = {c.out_fd, POLLOUT, 0};
    return 1;
}

bool holds_none(const connection&) { return false; }

std::int64_t unsent_one(const connection& c) { return unsent_in({c.out_fd}); }

bool send_over_descriptors(connection& c, const unsigned char* at, std::size_t bytes, const std::atomic<bool>* cancel,
                           int give_up_ms)
{
    return write_all(c, at, bytes, cancel, give_up_ms, c.read_while_sending);
}

bool waiting_over_descriptors(connection& c) { return decoder_ready(c.decoder); }

// What comes while this side waits on itself is read and dropped: the exchange it belongs to
// is over.
bool drain_descriptors(connection& c, std::size_t)
{
    pollfd p[MAX_STREAMS];
    int paced_ms = 0;
    if (pace_allow(c.receive_pace, 65536, paced_ms) == 0) {
        wait_paced(paced_ms);
        return true;
    }
    if (poll(p, c.bytes->in_waits(c, p), 100) > 0 || c.bytes->holds_more(c)) {
        unsigned char drop[65536];
        if (read_paced(c, drop, sizeof drop, paced_ms) == 0)
            return false;
    }
    return true;
}

} // namespace

bool quiet_too_long(connection& c, std::int64_t since_ms)
{
    if (c.timed_out)
        return true;
    if (c.timeout_s < 0 || (!c.greeted && !c.timeout_from_start) ||
        steady_ms() - since_ms < std::int64_t{c.timeout_s} * 1000 + c.timeout_slack_ms)
        return false;
    c.timed_out = true;
    return true;
}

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

std::int64_t unsent_in(const std::vector<int>& fds)
{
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

std::atomic<int> interrupted_by{0};

std::string interrupted_text()
{
    const char* name = sigabbrev_np(interrupted_by);
    return std::string("interrupted by ") + (name ? std::string("SIG") + name : "a signal");
}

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

void connection_open(connection& c)
{
    c.last_heard_ms = c.last_progress_ms = steady_ms();
    open_descriptor(c.in_fd);
    open_descriptor(c.out_fd);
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
    if (c.combine_sends)
        return send_combined(c, bytes, cancel, give_up_ms);
    std::lock_guard held(c.send_lock);
    if (!c.frames->send(c, bytes.data(), bytes.size(), cancel, give_up_ms))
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
    if (c.frames->send(c, out.data(), out.size(), &never, 60000))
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

namespace {

receive_status receive_over_descriptors(connection& c, frame& out)
{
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
        int paced_ms = 0;
        ssize_t got = read_paced(c, c.read_buffer.data(), c.read_buffer.size(), paced_ms);
        if (got < 0 && paced_ms > 0) {
            wait_paced(paced_ms);
            continue;
        }
        // A send of another thread that gave up has given up the connection too.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (quiet_too_long(c, c.last_progress_ms))
                return receive_status::timed_out;
            pollfd p[MAX_STREAMS];
            wait_for(p, c.bytes->in_waits(c, p));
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

bool frame_soon_over_descriptors(connection& c, int ms)
{
    if (decoder_ready(c.decoder))
        return true;
    // Read first, then wait: what is due may have been taken in already, where no descriptor
    // shows it.
    for (const std::int64_t until = steady_ms() + ms;;) {
        c.read_buffer.resize(READ_SIZE);
        int paced_ms = 0;
        const ssize_t got = read_paced(c, c.read_buffer.data(), c.read_buffer.size(), paced_ms);
        if (got > 0) {
            c.last_heard_ms = steady_ms();
            decoder_feed(c.decoder, c.read_buffer.data(), static_cast<std::size_t>(got));
            if (decoder_ready(c.decoder))
                return true;
            continue;
        }
        if (got < 0 && paced_ms > 0) {
            const auto left = static_cast<int>(until - steady_ms());
            if (left < 0 || !wait_paced(std::min(paced_ms, left)))
                return false;
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) // the next receive tells why
            return false;
        const auto left = static_cast<int>(until - steady_ms());
        pollfd p[MAX_STREAMS];
        if (left < 0 || poll(p, c.bytes->in_waits(c, p), left) <= 0 || interrupted_by != 0)
            return false;
    }
}

} // namespace

const descriptor_way one_descriptor{write_one, read_one, in_wait_one, out_wait_one, holds_none, unsent_one};
const frame_way descriptor_frames{send_over_descriptors, receive_over_descriptors, waiting_over_descriptors,
                                  frame_soon_over_descriptors, drain_descriptors};

receive_status receive_frame(connection& c, frame& out) { return c.frames->receive(c, out); }

bool frame_waiting(connection& c) { return c.frames->waiting(c); }

bool frame_soon(connection& c, int ms) { return c.frames->soon(c, ms); }

bool drain_frames(connection& c, std::size_t keep) { return c.frames->drain(c, keep); }

std::uint32_t capabilities_offered()
{
    const char* batches = std::getenv("FIXKIT_BATCHES");
    const bool small_files = !batches || std::string_view(batches) != "0";
    const char* shifts = std::getenv("FIXKIT_SHIFTS");
    const bool shifted = !shifts || std::string_view(shifts) != "0";
    return (compression_built() ? CAPABILITY_ZSTD : 0) | CAPABILITY_STREAMS | CAPABILITY_COPY_EARLIER |
           (small_files ? CAPABILITY_SMALL_FILES : 0) | (shifted ? CAPABILITY_SHIFTED : 0) | CAPABILITY_SELECTION;
}

handshake_status handshake(connection& c)
{
    std::vector<unsigned char> out(PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
    encode_hello(out, {PROTOCOL_VERSION, FIXKIT_VERSION, capabilities_offered()});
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

std::int64_t unsent_bytes(const connection& c) { return c.bytes->unsent(c); }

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
