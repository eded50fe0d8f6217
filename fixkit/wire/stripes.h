// --streams: one byte stream of a connection carried over several descriptors, one ssh each.
// The bytes go in segments, each whole by one descriptor: its number and length, then its
// bytes. The sender deals them in turn, passing over a descriptor that could not take a whole
// one now, so that a connection that is slower for a while carries less meanwhile; the receiver takes them back in number order,
// from whichever descriptor each came by, and while the one due has not come, takes what the
// others bring, up to a bound, so that no connection stands still behind a slower one. What
// comes is untrusted: a segment out of turn, of
// no length or longer than the most, is the end of the stream.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t SEGMENT_HEAD = 12; // number (8 bytes), length (4), big-endian
inline constexpr std::uint32_t MOST_SEGMENT = 256 * 1024;
// Bytes a descriptor's reader takes ahead of the segment due.
inline constexpr std::size_t MOST_AHEAD = 2 << 20;

struct stripe_out {
    std::vector<int> fds; // the first the connection's own
    std::vector<bool> fifo;
    std::uint64_t next = 0; // the number of the next segment
    std::size_t at = 0;     // the descriptor of the segment under way
    std::uint32_t left = 0; // its bytes still to write
    std::array<unsigned char, SEGMENT_HEAD> head{};
    std::size_t head_done = SEGMENT_HEAD;
};

struct stripe_in {
    struct head {
        std::array<unsigned char, SEGMENT_HEAD> bytes{};
        std::size_t got = 0;
    };
    // What a descriptor brought ahead of its turn, from at on; ended: it has no more.
    struct ahead {
        std::vector<unsigned char> bytes;
        std::size_t at = 0;
        bool ended = false;
    };
    std::vector<int> fds;
    std::vector<head> heads; // of each descriptor, the next segment's head as far as it came
    std::vector<ahead> aheads;
    std::uint64_t next = 0;  // the number of the segment due
    std::size_t at = 0;      // the descriptor it comes by, while left > 0
    std::uint32_t left = 0;
};

void stripe_start(stripe_out& s, std::vector<int> fds);
void stripe_start(stripe_in& s, std::vector<int> fds);

// Writes up to bytes of the stream: the bytes of it written (heads not counted, but added to
// head_bytes), or -1 with errno, EAGAIN where no descriptor that could go on has room.
ssize_t stripe_write(stripe_out& s, const unsigned char* data, std::size_t bytes, std::uint64_t& head_bytes);

// Reads up to bytes of the stream: as read would, 0 at the end of any descriptor, -1 with
// errno EAGAIN where what is due has not come, EPROTO where a head breaks the rules.
ssize_t stripe_read(stripe_in& s, unsigned char* into, std::size_t bytes, std::uint64_t& head_bytes);

// The descriptors whose readiness moves the stream on, into at most fds.size() entries;
// how many.
std::size_t stripe_waits(const stripe_out& s, pollfd* into);
std::size_t stripe_waits(const stripe_in& s, pollfd* into);
