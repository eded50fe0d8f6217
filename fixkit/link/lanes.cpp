// Lanes: the carrier's reader feeds what comes for each to its connection, and takes credit
// for what each sent; the sending and the crediting back are the lane connection's own.
#include "link/lanes.h"

#include <algorithm>
#include <thread>

#include "link/ways.h"

namespace {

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

// A lane's own bytes came, fed by the carrier's reader: what waits is no more than bound.
void read_ahead_in_lane(connection& c, std::size_t bound)
{
    std::int64_t owed = 0;
    {
        std::lock_guard held(c.link->lock);
        owed = credit_due(c, bound, 1);
    }
    send_credit(c, owed);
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

bool waiting_in_lane(connection& c)
{
    std::lock_guard held(c.link->lock);
    return decoder_ready(c.decoder);
}

// A lane's frames are fed by the carrier's reader: they are only looked at.
bool soon_in_lane(connection& c, int) { return waiting_in_lane(c); }

// Credits back what came, as long as no more than keep waits untaken, so that the other side can
// go on sending while this side is not taking frames.
bool drain_lane(connection& c, std::size_t keep)
{
    read_ahead_in_lane(c, keep);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// What comes for the lane, fed to its decoder by the carrier's reader; false where it is more
// than its credit allows.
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

// Ends a lane: waits on it end, as at the end of a stream.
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

} // namespace

const frame_way lane_frames{lane_send, receive_in_lane, waiting_in_lane, soon_in_lane, drain_lane};


void open_lane(lane_set& s, std::uint8_t number)
{
    while (s.lanes.size() < number) {
        auto l = std::make_unique<lane>();
        l->link.carrier = s.c;
        l->link.number = static_cast<std::uint8_t>(s.lanes.size() + 1);
        connection& inner = l->inner;
        inner.link = &l->link;
        inner.frames = &lane_frames;
        inner.peer = s.c->peer;
        inner.peer_hello = s.c->peer_hello;
        inner.timeout_s = s.c->timeout_s;
        inner.timeout_slack_ms = s.c->timeout_slack_ms;
        inner.started_other = s.c->started_other;
        inner.tree = true;
        inner.greeted = true;
        inner.decoder.magic_seen = true;
        inner.last_heard_ms = inner.last_progress_ms = steady_ms();
        std::lock_guard held(s.opening);
        s.lanes.push_back(std::move(l));
    }
}

lane* lane_of(lane_set& s, std::uint8_t number)
{
    std::lock_guard held(s.opening);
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
        if (!feed_lane(l->inner, bytes.data, bytes.length)) {
            why = "more bytes in a lane than its credit";
            return false;
        }
        return true;
    }
    if (decode_credit(f, credit)) {
        taken = true;
        lane* l = lane_of(s, credit.lane);
        if (!l) {
            why = "a credit for a lane never opened";
            return false;
        }
        {
            std::lock_guard held(l->link.lock);
            if (l->link.credit + credit.bytes > LANE_WINDOW) {
                why = "a credit for bytes a lane never sent";
                return false;
            }
            l->link.credit += credit.bytes;
        }
        l->link.credited.notify_one();
        return true;
    }
    const auto type = static_cast<frame_type>(f.type);
    if (type == frame_type::lane_bytes || type == frame_type::credit) {
        taken = true;
        why = "a lane's frame out of its limits";
        return false;
    }
    return true;
}

void stop_lanes(lane_set& s)
{
    for (auto& l : s.lanes)
        close_lane(l->inner);
}
