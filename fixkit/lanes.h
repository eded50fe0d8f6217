// The lanes of a tree: byte streams carried on the one connection, each in lane_bytes frames
// that name it, so that the exchanges of several files run at once. Each lane ends in a
// socketpair here, whose other end is a connection of its own for the file exchanges, one
// after another, as they would run on a connection to themselves. A lane sends no more than
// LANE_WINDOW bytes ahead of the other side's credit, so that what waits to go into a lane
// here stays bounded and the frames of the other lanes never wait behind it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"

struct lane {
    std::uint8_t number = 0;
    int outer = -1;   // this end of the socketpair, read by the pump and written by the writer
    connection inner; // the file exchanges' end
    std::mutex lock;
    std::condition_variable came, credited, pumped_on; // for the writer, the pump, a flush
    std::deque<std::vector<unsigned char>> incoming; // from the other side, to be written in
    std::int64_t credit = LANE_WINDOW;                // bytes the pump may still send
    std::int64_t held = 0;   // bytes that came and are not yet written in and credited back
    std::int64_t pumped = 0; // bytes of the inner connection's sent on
    // Files in the lane, told by the tree: bytes that come for a lane with none are refused.
    std::atomic<int> files{0};
    std::thread writer, pump;
};

struct lane_set {
    connection* c = nullptr; // the connection that carries them
    std::vector<std::unique_ptr<lane>> lanes; // lane n at n - 1, once opened
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false}; // a send on the connection failed
    std::atomic<std::int64_t> carried{0}; // bytes of all lanes, both ways: the work done
};

// Opens lane number (1 to MAX_LANES), and every one before it, where not yet open; its inner
// connection is like c's: the same peer, hello and timeout. False where the system refuses.
bool open_lane(lane_set& s, std::uint8_t number);

// The lane numbered so, or nullptr where it is not open.
lane* lane_of(lane_set& s, std::uint8_t number);

// Takes a lane_bytes or credit frame from the other side. taken: it was one; false with why
// where it broke the rules (a lane never opened here, more bytes than credit allows).
bool take_lane_frame(lane_set& s, const frame& f, bool& taken, std::string& why);

// Waits until all that the lane's inner connection sent has gone on to the connection, so
// that what the tree sends next comes after it. False where the lanes end first.
bool flush_lane(lane_set& s, lane& l);

// Ends every lane: their inner connections see the end, so that exchanges in them stop.
void stop_lanes(lane_set& s);

// Then, once no exchange runs in them, joins their threads and closes them.
void close_lanes(lane_set& s);
