// One side's end of the connection: frames out and in, over the standard input and output of
// ssh, a remote fixkit serve's own, or a socketpair.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/pace.h"
#include "wire/frames.h"
#include "wire/stripes.h"

struct connection;

struct lane_link; // link/lanes.h

enum class receive_status { frame, closed, failed, bad, interrupted, timed_out };

// How a connection's frames go: over its descriptors, as here, or for a lane of a tree in
// lane_bytes frames on the tree's connection (link/lanes.cpp). send is called with the send
// lock held.
struct frame_way {
    bool (*send)(connection& c, const unsigned char* at, std::size_t bytes, const std::atomic<bool>* cancel,
                 int give_up_ms);
    receive_status (*receive)(connection& c, frame& out);
    bool (*waiting)(connection& c);      // a whole frame has come
    bool (*soon)(connection& c, int ms); // a whole frame has come, or comes within ms
    // Takes in what comes while this side waits on itself, so that the other side can go on
    // sending, keeping up to keep bytes of it where its frames are to be read after; false
    // once the other side is gone.
    bool (*drain)(connection& c, std::size_t keep);
};

// How the bytes of a connection over descriptors go through them: one each way, as here, or
// dealt over several (--streams: link/striped.cpp).
struct descriptor_way {
    ssize_t (*write)(connection& c, const unsigned char* at, std::size_t bytes);
    ssize_t (*read)(connection& c, unsigned char* into, std::size_t bytes);
    // The descriptors to wait on, into at most MAX_STREAMS entries; how many.
    std::size_t (*in_waits)(const connection& c, pollfd* into);
    std::size_t (*out_waits)(const connection& c, pollfd* into);
    // Bytes may have been taken in already where no descriptor shows them.
    bool (*holds_more)(const connection& c);
    // The bytes sent that still wait in the pipes or sockets to the other side.
    std::int64_t (*unsent)(const connection& c);
};

extern const frame_way descriptor_frames;
extern const descriptor_way one_descriptor;

struct connection {
    const frame_way* frames = &descriptor_frames;
    int in_fd = -1, out_fd = -1;
    const descriptor_way* bytes = &one_descriptor;
    // --streams: where these hold descriptors (in_fd or out_fd first), each way's bytes go over
    // all of them (link/striped.cpp). The descriptors are closed by those who made them.
    stripe_in in_stripes;
    stripe_out out_stripes;
    lane_link* link = nullptr; // where set, the connection is a lane: no descriptors (link/lanes.cpp)
    std::string peer; // the other side as messages name it: a host, or "" where it is local
    frame_decoder decoder;
    std::vector<unsigned char> read_buffer;
    std::mutex send_lock; // the target side sends from its reading thread and its main one
    std::atomic<std::int64_t> bytes_sent{0}, bytes_received{0};
    hello_frame peer_hello;
    // A side that makes no progress for this long is gone: -1 waits for ever. It counts once
    // the other side's greeting has begun to come, so that ssh may ask for a password first,
    // or from the start where timeout_from_start.
    int timeout_s = -1;
    bool timeout_from_start = false;
    // --bwlimit, on the side the user started: each way's bytes held to a rate where they meet
    // the descriptors. The timeout waits longer by what the limit itself may hold back.
    pace send_pace, receive_pace;
    std::int64_t timeout_slack_ms = 0;
    // Times on the steady clock, in ms: the last bytes that came, the last sign of the other
    // side's progress (a frame, or an alive frame whose count of work moved), the last send.
    std::atomic<std::int64_t> last_heard_ms{0}, last_progress_ms{0}, last_sent_ms{0};
    std::uint64_t peer_work = 0; // as its last alive frame gave it
    // The other side's own word on its work, the count of an alive frame, is progress where it
    // is ours (a second process here, the web source) or a tree's; from a peer of one file over
    // ssh only the frames that carry the repair are, and a count of chunks compared only where
    // it rises, since a peer that sends counts alone could hold a wait for ever. Its alive
    // counts are believed there until alive_believed_until_ms: a wait for the end of a step
    // that sends nothing else, bounded by what an honest side can take over it.
    bool believe_alive = true;
    std::atomic<std::int64_t> alive_believed_until_ms{0};
    std::int64_t peer_compared = 0; // the count of its last progress frame that was progress
    std::atomic<bool> timed_out{false};
    std::atomic<bool> timed_out_sending{false}; // the other side took nothing, rather than sent nothing
    bool heard_since_progress = false;        // frames came since, alive ones with no work done
    bool heard_unbelieved = false;            // ... or counts of work that were not believed
    std::atomic<bool> greeted{false};         // bytes came from the other side: the timeout counts
    // Only where one thread both sends and receives: a send that waits reads meanwhile.
    bool read_while_sending = false;
    // This side started the other: it hears the other side's file first, so that what it
    // tells of its own cannot be sent back to it as the other's.
    bool started_other = false;
    // A tree: files follow one another on the connection, each ended by a file_done from both
    // sides; a frame cut short on the way is the end of them all.
    bool tree = false;
    bool peer_file_done = false; // the other side's file_done came while a file's frames were read
    bool broken = false;         // frames may have been cut short or dropped: no file can follow
    // This side gave the connection up: a wait for a frame on it ends as if it closed.
    std::atomic<bool> abandoned{false};
    // Many threads send (a tree's lanes): frames that come while one is being written go
    // out together in the next write, so that small frames do not cost a write, and over ssh
    // a packet, each.
    bool combine_sends = false;
    std::mutex combine_lock;
    std::condition_variable combined;
    std::vector<unsigned char> to_write;
    std::uint64_t queued = 0, written = 0; // bytes of the stream put in to_write, and written
    int room_waiters = 0;
    int takers = 0;            // senders waiting to take the writing over
    bool handing_over = false; // the writer's own bytes are out: the next sender takes over
    bool writing = false, write_failed = false;
};

// Set by the signal handlers of the side that the user started: a wait for the other side
// then ends with the signal's name as the reason.
extern std::atomic<int> interrupted_by;

// "interrupted by SIGINT".
std::string interrupted_text();

// Starts a thread with every signal blocked in it: signals are the main thread's, whose
// waits on the other side they end.
template <typename... Arguments> std::thread thread_without_signals(Arguments&&... arguments)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    struct restore {
        sigset_t* mask;
        ~restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restored{&old};
    return std::thread(std::forward<Arguments>(arguments)...);
}

// Makes the connection's descriptors non-blocking, so that every wait on the other side can
// be given up: on a signal, when told to, or when it takes too long.
void connection_open(connection& c);

// Makes fd non-blocking, and a pipe's room larger where the system allows.
void open_descriptor(int fd);

// Sends whole frames; false when the other side is gone, on a signal, once cancel is set, or
// when the other side takes none of them for give_up_ms (-1: no limit). In a lane, frames
// wait for credit; where read_while_sending, what came meanwhile is credited back, up to a
// bound, as reading it would free a pipe.
bool send_bytes(connection& c, const std::vector<unsigned char>& bytes, const std::atomic<bool>* cancel = nullptr,
                int give_up_ms = -1);

// The next frame; closed at the end of the stream, failed on a read error, bad when what came
// is no frame within the limits.
receive_status receive_frame(connection& c, frame& out);

// True when a whole frame has come and waits to be taken.
bool frame_waiting(connection& c);

// The same, but where none has come, what comes within ms is taken first. Only where one
// thread receives; a lane's frames are fed by another, and only looked at.
bool frame_soon(connection& c, int ms);

// Takes in what comes while this side waits on itself (frame_way::drain); false once the
// other side is gone.
bool drain_frames(connection& c, std::size_t keep);

enum class handshake_status { ok, closed, bad, version };

// Sends the magic and this side's hello, and takes the other side's.
handshake_status handshake(connection& c);

// What this side's hello offers. FIXKIT_BATCHES=0 leaves small-file batches out, so that a
// tree's small files go one by one, as with a peer that does not take them; FIXKIT_SHIFTS=0
// leaves the match of data that moved out, as with a peer that does not have it.
std::uint32_t capabilities_offered();

// Sends an alive frame with this side's count of work done where nothing was sent for a
// while and no other frame is on its way, so that the other side can tell a side at work
// from a dead link or a stuck one.
void send_alive_now_and_then(connection& c, std::uint64_t work);

// The clock the timeouts count on, in ms.
std::int64_t steady_ms();

// Why the other side was given up: it sent nothing, only alive frames with no work done, or
// took nothing, for the timeout.
std::string quiet_text(const connection& c);

// The bytes sent that still wait on this side, in the pipes or sockets to the other side:
// what the other side cannot have had.
std::int64_t unsent_bytes(const connection& c);

// The text for a connection that ended or broke, naming the other side.
std::string lost_text(const connection& c);
std::string protocol_error_text(const connection& c);

// Why a send failed: a signal here, or the other side gone.
std::string send_failed_text(const connection& c);
