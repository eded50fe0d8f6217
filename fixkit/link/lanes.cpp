// Lanes: the carrier's reader feeds what comes for each to its connection, and takes credit
// for what each sent; the sending and the crediting back are the lane connection's own.
#include "link/lanes.h"

void open_lane(lane_set& s, std::uint8_t number)
{
    while (s.lanes.size() < number) {
        auto l = std::make_unique<lane>();
        l->link.carrier = s.c;
        l->link.number = static_cast<std::uint8_t>(s.lanes.size() + 1);
        connection& inner = l->inner;
        inner.link = &l->link;
        inner.peer = s.c->peer;
        inner.peer_hello = s.c->peer_hello;
        inner.timeout_s = s.c->timeout_s;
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
