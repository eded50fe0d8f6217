// Lanes: a writer thread for each puts what came for it into its socketpair and credits the
// other side back; a pump thread reads what the lane's exchanges send and carries it on, no
// further ahead than its credit.
#include "lanes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "side_common.h"

namespace {

// One queued block is written at a time with the lock released, so take_lane_frame can keep
// queueing while a slow exchange leaves the socketpair full.
void write_in(lane_set& s, lane& l)
{
    std::vector<unsigned char> out;
    for (;;) {
        std::vector<unsigned char> bytes;
        {
            std::unique_lock held(l.lock);
            l.came.wait(held, [&] { return s.stopping || !l.incoming.empty(); });
            if (s.stopping)
                return;
            bytes = std::move(l.incoming.front());
            l.incoming.pop_front();
        }
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = write(l.outer, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the lane's end is closed: what comes for it is dropped, and still credited
            at += static_cast<std::size_t>(n);
        }
        {
            // held falls before the credit goes out. The other side may spend that credit at once,
            // and with the old count still standing a lane at its full window would refuse bytes
            // it had just allowed.
            std::lock_guard held(l.lock);
            l.held -= static_cast<std::int64_t>(bytes.size());
        }
        out.clear();
        encode_credit(out, {l.number, static_cast<std::uint32_t>(bytes.size())});
        if (!send_bytes(*s.c, out, &s.stopping)) {
            s.failed = true;
            return;
        }
    }
}

void pump_out(lane_set& s, lane& l)
{
    std::vector<unsigned char> buffer(MAX_LANE_BYTES), out;
    for (;;) {
        std::int64_t may = 0;
        {
            std::unique_lock held(l.lock);
            l.credited.wait(held, [&] { return s.stopping || l.credit > 0; });
            if (s.stopping)
                return;
            // The read is capped by the credit, so credit never drops below zero. With 100 bytes
            // of credit and 5000 waiting, 100 are read and the rest stay in the socketpair.
            may = std::min<std::int64_t>(l.credit, MAX_LANE_BYTES);
        }
        // Blocks without the lock, so credits can still be added. Only this thread takes credit
        // away, so may stays covered. The shutdown in stop_lanes ends the wait.
        const ssize_t n = read(l.outer, buffer.data(), static_cast<std::size_t>(may));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        {
            // Taken before the send: the credit for these bytes may come back before it ends.
            std::lock_guard held(l.lock);
            l.credit -= n;
        }
        out.clear();
        encode_lane_bytes(out, l.number, buffer.data(), static_cast<std::uint32_t>(n));
        if (!send_bytes(*s.c, out, &s.stopping)) {
            // Set before the notify, so that a flush woken by it gives up on bytes that will not
            // be pumped.
            s.failed = true;
            std::lock_guard held(l.lock);
            l.pumped_on.notify_all();
            return;
        }
        s.carried += n;
        std::lock_guard held(l.lock);
        // Counted only after send_bytes took them. Where sends are combined they may still be
        // queued there, but ahead of whatever is sent later, which is all flush_lane needs.
        l.pumped += n;
        l.pumped_on.notify_all();
    }
}

} // namespace

bool open_lane(lane_set& s, std::uint8_t number)
{
    while (s.lanes.size() < number) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        auto l = std::make_unique<lane>();
        l->number = static_cast<std::uint8_t>(s.lanes.size() + 1);
        l->outer = ends[0];
        l->inner.in_fd = l->inner.out_fd = ends[1];
        l->inner.peer = s.c->peer;
        l->inner.peer_hello = s.c->peer_hello;
        l->inner.timeout_s = s.c->timeout_s;
        l->inner.started_other = s.c->started_other;
        l->inner.tree = true;
        // quiet_too_long does not time an ungreeted connection unless timeout_from_start is set;
        // no greeting runs inside a lane.
        l->inner.greeted = true;
        l->inner.decoder.magic_seen = true;
        // Makes only the inner end non-blocking. The outer end must stay blocking, as both threads
        // take EAGAIN for the end of the lane.
        connection_open(l->inner);
        // The threads keep this reference. Moving the unique_ptr into the vector, or growing the
        // vector, does not move the lane itself.
        lane& made = *l;
        try {
            made.writer = thread_without_signals(write_in, std::ref(s), std::ref(made));
            made.pump = thread_without_signals(pump_out, std::ref(s), std::ref(made));
        } catch (const std::system_error&) {
            s.stopping = true;
            made.came.notify_all();
            made.credited.notify_all();
            for (std::thread* t : {&made.writer, &made.pump})
                if (t->joinable())
                    t->join();
            close(made.outer);
            close(made.inner.in_fd);
            s.stopping = false;
            return false;
        }
        s.lanes.push_back(std::move(l));
    }
    return true;
}

lane* lane_of(lane_set& s, std::uint8_t number)
{
    return number >= 1 && number <= s.lanes.size() ? s.lanes[number - 1].get() : nullptr;
}

bool take_lane_frame(lane_set& s, const frame& f, bool& taken, std::string& why)
{
    taken = false;
    lane_bytes_frame bytes;
    credit_frame credit;
    if (decode_lane_bytes(f, bytes)) {
        taken = true;
        lane* l = lane_of(s, bytes.lane);
        if (!l || l->files == 0) {
            why = "bytes in a lane with no file in it";
            return false;
        }
        std::lock_guard held(l->lock);
        // held also counts the block the writer is busy with, not just the queue. At 10 bytes
        // below the window, a frame of 10 is taken and one of 11 refused.
        if (l->held + bytes.length > LANE_WINDOW) {
            why = "more bytes in a lane than its credit";
            return false;
        }
        l->held += bytes.length;
        // Copied, because the writer reads it after this call has returned and the caller may have
        // reused f.
        l->incoming.emplace_back(bytes.data, bytes.data + bytes.length);
        l->came.notify_one();
        s.carried += bytes.length;
        return true;
    }
    if (decode_credit(f, credit)) {
        taken = true;
        lane* l = lane_of(s, credit.lane);
        if (!l) {
            why = "a credit for a lane never opened";
            return false;
        }
        std::lock_guard held(l->lock);
        // After 1000 bytes sent from a full window, credits of up to 1000 in total fit and one
        // byte more is refused.
        if (l->credit + credit.bytes > LANE_WINDOW) {
            why = "a credit for bytes a lane never sent";
            return false;
        }
        l->credit += credit.bytes;
        l->credited.notify_one();
        return true;
    }
    // Reached by a lane frame that neither decoder accepted; without this it would pass as some
    // other kind of frame.
    const auto type = static_cast<frame_type>(f.type);
    if (type == frame_type::lane_bytes || type == frame_type::credit) {
        taken = true;
        why = "a lane's frame out of its limits";
        return false;
    }
    return true;
}

bool flush_lane(lane_set& s, lane& l)
{
    // Both counts run from the lane's opening, so earlier exchanges are covered too. The timed
    // wait also notices a failure set by the writer, which does not notify pumped_on.
    std::unique_lock held(l.lock);
    // The pump wakes at least every time it sends; the inner side sends nothing meanwhile.
    while (!s.stopping && !s.failed && l.pumped < l.inner.bytes_sent)
        l.pumped_on.wait_for(held, std::chrono::milliseconds(100));
    return !s.stopping && !s.failed;
}

void stop_lanes(lane_set& s)
{
    s.stopping = true;
    for (auto& l : s.lanes) {
        shutdown(l->outer, SHUT_RDWR);
        // Locked after stopping is set: a thread that has tested its condition but not yet slept
        // cannot miss the notify.
        std::lock_guard held(l->lock);
        l->came.notify_all();
        l->credited.notify_all();
        l->pumped_on.notify_all();
    }
}

void close_lanes(lane_set& s)
{
    stop_lanes(s);
    for (auto& l : s.lanes) {
        // Joined before the descriptors are closed, since both threads use outer until they
        // return.
        for (std::thread* t : {&l->writer, &l->pump})
            if (t->joinable())
                t->join();
        close(l->outer);
        close(l->inner.in_fd);
    }
    s.lanes.clear();
}
