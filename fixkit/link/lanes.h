// The lanes of a tree: connections of their own for the file exchanges, carried on the one
// connection in lane_bytes frames that name them, so that the exchanges of several files run
// at once, one after another in each lane, as they would on a connection to themselves. A
// lane sends no further ahead than the other side's credit, so that what waits in a lane
// here stays bounded and the frames of the other lanes never wait behind it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/connection.h"

// A lane of a tree: a connection of its own for the file exchanges in it, carried on the
// tree's connection. What it sends goes there as lane_bytes frames, no further ahead than the
// other side's credit; what comes for it is fed to its decoder by the carrier's reader, and
// credited back as its frames are taken.
struct lane_link {
    connection* carrier = nullptr;
    std::uint8_t number = 0;
    std::mutex lock; // of the connection's decoder and of what follows
    std::condition_variable came, credited;
    std::int64_t credit = LANE_WINDOW; // bytes this side may still send
    std::int64_t uncredited = 0;       // bytes that came and were not yet credited back
    bool closed = false;               // the carrier ended: nothing more comes or goes
};

struct lane {
    lane_link link;
    connection inner; // the file exchanges' end
    // Files in the lane, told by the tree: bytes that come for a lane with none are refused.
    std::atomic<int> files{0};
};

struct lane_set {
    connection* c = nullptr; // the connection that carries them
    std::vector<std::unique_ptr<lane>> lanes; // lane n at n - 1, once opened
    // Held to grow lanes and by lane_of: the source side's reader looks lanes up while its
    // walk opens more. The thread that opens them reads lanes without it.
    std::mutex opening;
};

// Opens lane number (1 to MAX_LANES), and every one before it, where not yet open; its inner
// connection is like c's: the same peer, hello and timeout.
void open_lane(lane_set& s, std::uint8_t number);

// The lane numbered so, or nullptr where it is not open.
lane* lane_of(lane_set& s, std::uint8_t number);

// Takes a lane_bytes or credit frame from the other side. taken: it was one; false with why
// where it broke the rules (a lane never opened here, more bytes than credit allows).
bool take_lane_frame(lane_set& s, const frame& f, bool& taken, std::string& why);

// Ends every lane: waits in their exchanges end, and sends too.
void stop_lanes(lane_set& s);

// The way a lane's frames go, which open_lane hands its connection.
extern const frame_way lane_frames;
