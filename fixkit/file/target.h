// The target side's parts, shared by its files alone: the state of one file's repair on the
// side of TARGET, and what each part does with it. target.cpp runs the exchange in its steps;
// target_open.cpp opens TARGET and tells its kind; target_read.cpp reads it and sends its
// digests; target_write.cpp checks and writes what comes; target_check.cpp reads the repair
// back and tells how it went.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "chunk_reader.h"
#include "chunk_batch.h"
#include "wire/packed.h"
#include "md5.h"
#include "md5_lanes.h"
#include "output.h"
#include "wire/refs.h"
#include "file/common.h"
#include "file/sides.h"
#include "base/text.h"

// Chunks that come are checked together, in the lanes of one digest kernel call.
constexpr int HELD_CHUNKS = MD5_LANES_MAX;
// How long the chunks held wait for the next, at most.
constexpr int HOLD_MS = 2;
// Frames of digests (1024 chunks each) made while the connection is still being set up.
constexpr std::size_t EARLY_FRAMES = 256;
// Once it is, the digests made go at least this often: a peer over ssh takes only frames of
// work as progress, and a slow disk may take longer than --timeout for a whole frame.
constexpr std::int64_t DIGESTS_MS = 1000;
// Written data is sent on to the disk every this many bytes, so that the flush before the
// check finds little left to do.
constexpr std::int64_t WRITE_BEHIND = 32 << 20;
// Threads that make the weak sums asked for: a file that moved is read again at their pace.
constexpr std::size_t SUMS_THREADS = 4;
// In a lane, what the other side sends while the reading thread stops is kept up to this.
constexpr std::size_t LANE_KEPT_BYTES = 4 << 20;

struct target_state {
    connection* c = nullptr;
    const repair_options* options = nullptr;
    side_progress* progress = nullptr;
    std::string name;       // TARGET as given
    std::string real;       // the file itself, symlinks followed
    std::string fixed_name; // beside it: the repair while it is made
    main_input input;
    std::unique_ptr<output_file> fixed = std::make_unique_for_overwrite<output_file>(); // the copy beside; large
    bool creating = false; // TARGET is not there: it is made whole from SOURCE, under its own name
    bool sparse = false;   // in place: TARGET has holes, which a chunk written there must fill
    file_identity start;
    // In place: TARGET as our last write left it. Any other change between our writes is
    // another program's, whose bytes a chunk read before would not show.
    file_identity last_own;
    bool writing = false; // neither a dry run nor refused
    info_frame source;
    std::int64_t source_chunks = 0;
    std::int64_t target_chunks = 0;
    // The summary of what TARGET will hold: the reading thread folds in TARGET's digests, the
    // main thread swaps each chunk that comes for the one it replaces; together at the end.
    std::array<unsigned char, DIGEST_SIZE> own_summary{}, change_summary{};
    // The chunks that came as bytes, each digest at the first index it came for, as the source
    // side keeps them: a copy of one of them that does not match was read back from our own
    // disk other than it was written.
    target_index came{0};
    std::int64_t next_index = 0;    // chunks come in increasing order
    std::int64_t accepted_upto = 0; // the end of the last chunk that came
    std::int64_t written_upto = 0;  // the end of the last chunk written, or of the copy made
    // Sends written data on to the disk in a thread of its own, since starting the disk can
    // wait for it: the flush before the check then finds little left, and the main thread
    // goes on receiving meanwhile.
    std::thread flusher;
    std::mutex flush_lock;
    std::condition_variable flush_wake;
    int flush_fd = -1;
    std::int64_t flush_upto = 0; // written, to be sent on
    std::int64_t flush_told = 0; // flush_upto when the flusher was last woken
    bool flush_stop = false;
    std::array<frame, HELD_CHUNKS> held_frames; // chunks that came, not yet checked
    std::array<chunk_frame, HELD_CHUNKS> held;
    int held_count = 0;
    // Packed chunks, decompressed each into the slot of its place among the held ones, and
    // copies of TARGET's own chunks, read there.
    std::unique_ptr<chunk_decompressor> unpacker;
    unsigned char* unpacked = nullptr; // HELD_CHUNKS slots, the thread's own (held_slot)
    // Where chunks may come packed: the last ones carried as bytes, which a packed one's
    // prefix names.
    bool keep_history = false;
    chunk_history history;
    bool target_written = false;
    repair_options making; // where TARGET is not there: the options, but made beside
    bool renamed_failed = false; // the verified copy could not take TARGET's name: it stays
    // Refused once SOURCE is known not to be TARGET itself, where one file by two names is
    // nothing to do: TARGET's hard links.
    std::string refused_unless_same;
    // The early copy failed: a chunk to write beside fails with its reason, and a TARGET found
    // equal stays as it is.
    bool copy_broken = false;
    // A cut of TARGET where SOURCE may be all it holds up to there: told at SOURCE's end, and
    // meanwhile, in place, the last chunk of SOURCE waits there unwritten while it is the only
    // one that came.
    bool cut_guard = false, cut_pending = false;
    differing_runs runs;
    // Data that moved: the other side may ask for TARGET's weak sums and send chunks made of
    // pieces of TARGET. In place, the old bytes of the last chunks rewritten are kept in a
    // ring for them.
    bool shifts = false;
    // In place, chunks rewritten keep their old bytes (SHIFT_RING_CHUNKS) once the match has
    // asked for sums, and not after data taken out.
    bool matching = false, keeping = true;
    std::vector<unsigned char> ring;
    std::vector<std::int64_t> ring_index;
    std::int64_t ring_count = 0; // chunks kept in all
    found_frame found;
    bool found_told = false;
    std::int64_t unchecked = 0; // shifted chunks written beside, which only the read-back checks
    bool unfolded = false;      // chunks came in runs, without the digests the summary needs
    // The sums asked for are made by threads of their own, reading TARGET again beside the
    // chunks that come, and sent in the order asked.
    std::array<std::thread, SUMS_THREADS> summers;
    std::mutex sums_lock;
    std::condition_variable sums_wake;
    std::deque<want_sums_frame> sums_wanted;
    std::uint64_t sums_taken = 0, sums_sent = 0; // requests taken by a thread, and sent
    bool sums_stop = false;
    std::atomic<bool> sums_abort{false};
    std::int64_t runs_compared = 0, runs_differing = 0; // a dry run: the last progress frame's counts
    std::string refused_unless_equal; // a file of a tree that may stay as it is, but not be replaced
    // What the user is told beside the verdict: how TARGET's size changes, and notes.
    std::string clause;
    std::vector<std::string> notes;
    // The reading thread, which sends TARGET's digests.
    std::thread sender;
    bool sender_on_helper = false; // it runs on options->helper instead
    std::atomic<bool> stop_sending{false}, abort_sending{false}, sender_done{false};
    // Chunks of TARGET worth reading, once SOURCE's size tells; -1 until then.
    std::atomic<std::int64_t> read_limit{-1};
    // TARGET's digests sent, or being sent: the source side compares no more within TARGET.
    std::atomic<std::int64_t> digests_sent{0};
    bool digests_all_sent = false;
    std::string sender_error;
    // Until the other side's file is known, frames of digests wait here.
    std::mutex ready_lock;
    std::condition_variable ready_wake;
    bool ready = false;
    std::deque<digests_frame> early;
    // Beside: while the connection is made, TARGET is copied as far as it has been read, as
    // if no chunk differed; a differing chunk that lies in that part is written over later.
    std::thread copier;
    std::atomic<bool> stop_copying{false};
    std::string copier_error;
    std::string error;

    // Every way out ends the threads first; these are the last resort, for a way that forgot.
    ~target_state()
    {
        stop_copying = true;
        stop_sending = abort_sending = true;
        {
            std::lock_guard locked(ready_lock);
            ready_wake.notify_all();
        }
        {
            std::lock_guard locked(flush_lock);
            flush_stop = true;
        }
        flush_wake.notify_all();
        {
            std::lock_guard locked(sums_lock);
            sums_stop = true;
            sums_abort = true;
        }
        sums_wake.notify_all();
        for (std::thread* thread : {&copier, &sender, &flusher})
            if (thread->joinable())
                thread->join();
        for (std::thread& thread : summers)
            if (thread.joinable())
                thread.join();
        if (sender_on_helper)
            helper_wait(*options->helper);
        release_lease(input.fd);
        if (input.fd >= 0)
            close(input.fd);
    }
};

// target_open.cpp: opening TARGET, its kinds, and the checks of the sizes

// Where the copy beside TARGET ran out of room. A TARGET that is made needs as much room in
// place: there is nothing to write into.
std::string space_hint(const target_state& t, int error_number);

// A copy of TARGET's name exists where the repair makes its own.
std::string fixed_exists_text(const std::string& fixed_name);

// A refusal of the real run. In a dry run it is a note instead, and the comparison goes on.
bool refuse(target_state& t, const std::string& text);

std::string directory_of(const std::string& path);

// Beside, TARGET is replaced by a rename in its directory, which must be allowed there.
bool can_replace(target_state& t, const struct stat& status);

// TARGET is not there: it is made whole, from SOURCE's chunks alone, as an empty TARGET would
// be repaired. An empty file in memory stands for it while it is read.
bool open_missing(target_state& t);

bool open_target(target_state& t);

// A tree goes on to other files: nothing of this one may stay open.
void close_target(target_state& t);

// How TARGET's size changes, for the verdict; "" where it does not.
std::string size_clause(const target_state& t);

// The checks a repair makes once both sizes are known, before anything is written.
bool check_sizes(target_state& t);

// target_read.cpp: the reading thread, which sends TARGET's digests

// Waits until the other side's file is known (or the repair ends). False when it ended.
bool wait_ready(target_state& t);

// On a device larger than SOURCE, the chunk where SOURCE ends is compared over as many bytes
// as SOURCE has there: the device's bytes after them are not the repair's, and a whole chunk's
// digest would differ for ever. Frames go only once SOURCE's size is known.
void digest_to_source_end(target_state& t, digests_frame& frame);

// Sends a frame of digests, folding them into the summary first.
bool send_frame_of_digests(target_state& t, digests_frame& frame, std::vector<unsigned char>& out);

bool is_ready(target_state& t);

// Sends the frames that waited for the connection; only this thread touches them once ready.
bool send_early(target_state& t, std::vector<unsigned char>& out);

// Sends a frame of digests. Before the connection is up (the user's side starts reading while
// ssh connects), frames wait, a bounded number.
bool deliver(target_state& t, digests_frame& d, std::vector<unsigned char>& out);

// The reading thread: TARGET's digests, in order, as the workers make them.
void send_digests(target_state& t);

// Stops the reading thread after the frame it is sending. The other side may be waiting to
// send to us meanwhile, so what comes is read and dropped; a signal, or a side that takes
// nothing for a few seconds, cuts the frame short.
void stop_sender(target_state& t);

// target_write.cpp: the chunks that come, checked and written, the copies, and the write-behind

// Checks the digests of count chunks, the full ones together. The index of the first that
// does not match, or -1.
int first_mismatch(const unsigned char* const data[], const std::int32_t lengths[],
                   const std::array<unsigned char, DIGEST_SIZE>* const digests[], int count);

void flush_behind(target_state& t);

// Tells the flushing thread how far fd is written.
void write_behind(target_state& t, int fd);

void stop_flusher(target_state& t);

// Beside: copies TARGET's bytes up to end into the copy, a slice at a time, each sent on
// to the disk as it is made. The reason it failed goes to error.
bool copy_run(target_state& t, std::int64_t end, std::string& error);

// The early copy: TARGET's chunks that have been read (so their pages are at hand), in
// slices, until the other side's file is known.
void copy_early(target_state& t);

void stop_copier(target_state& t);

bool write_chunk(target_state& t, const chunk_frame& chunk);

// Where the next chunk held keeps its bytes when its frame does not hold them: a packed
// chunk's, unpacked, and a copy's.
unsigned char* held_slot(target_state& t);

// A packed chunk, about to be held: its bytes decompressed into its slot, never more than its
// length; checked against its digest with the others, as any chunk.
bool unpack(target_state& t, chunk_frame& chunk);

// Reads bytes of TARGET as they are now, at offset.
bool read_target_at(target_state& t, unsigned char* into, std::uint32_t bytes, std::int64_t offset);

// A copy of TARGET's own chunk, about to be held: its bytes read from TARGET as they are, in
// place before any later chunk is written, and checked against the digest as any chunk. A
// chunk the repair rewrote already holds SOURCE's bytes, and fails that check unless they are
// the same.
bool copy_from_target(target_state& t, chunk_frame& chunk);

// A copy of an earlier chunk of SOURCE, about to be held: its bytes read back from the
// repaired copy, where the repair has put them (the chunks held are written first; beside, the
// run of TARGET before them is copied), and checked against the digest as any chunk.
bool copy_from_earlier(target_state& t, chunk_frame& chunk);

// Checks the chunks that came and writes them, in order.
bool write_held(target_state& t);

// target_shift.cpp: data that moved

// In place, before chunk index of TARGET is rewritten: its old bytes kept in the ring.
void keep_old_bytes(target_state& t, std::int64_t index, std::uint32_t length);

// Has the weak sums asked for made and sent, of TARGET's chunks as they were read.
bool answer_sums(target_state& t, const want_sums_frame& want);

void stop_summer(target_state& t);

// A shifted chunk, about to be held: its pieces put together in its slot, TARGET's from its
// old bytes; checked against its digest with the others, as any chunk.
bool assemble_shifted(target_state& t, chunk_frame& chunk);

// Beside: a shifted chunk written into the copy after the chunks held, unchecked until the
// read-back; t.unchecked counts them.
bool write_shifted(target_state& t, const chunk_frame& chunk);

// target_check.cpp: the read-back, what TARGET is now, and the outcome

// Reads fd back whole with the reading workers, as TARGET was read: its size, its chunks and
// their summary must be SOURCE's.
bool reads_back_as_source(target_state& t, int fd, mode_t mode, const source_end_frame& end);

// In place: the whole of TARGET up to SOURCE's size, read back from the disk, must fold to
// SOURCE's summary. A chunk left out, spoilt on its way to the disk or changed by another
// program since shows here, whatever was written; only a change after this read does not.
bool check_whole(target_state& t, const source_end_frame& end);

// In place: TARGET is as our last write left it.
bool unchanged_since_own(target_state& t);

// The copy, read back from the disk, must hold SOURCE's size and, chunk for chunk, its digests.
bool check_copy(target_state& t, const source_end_frame& end);

// The copy takes TARGET's owner, group, extended attributes (ACLs among them) and mode;
// set-user and set-group-ID bits only where the owner and group could be kept.
void keep_metadata(target_state& t);

// With --times the repaired file takes SOURCE's modification time (its access time is now).
void take_times(target_state& t, int fd);

// TARGET is still the file that was read, under its name, and beside, unchanged. In place
// its size and times are ours to change.
bool target_unchanged(target_state& t);

result_status failed_status(const target_state& t);

bool send_result(target_state& t, result_status status, const std::string& text = "");

side_result fail(target_state& t, side_result& r, bool tell_peer);

// What the user is told beside the verdict, one line each: how TARGET's size changes, then notes.
std::string notes_text(const target_state& t);

// At SOURCE's end: a cut where SOURCE is what TARGET begins with is refused. TARGET's chunk
// where SOURCE ends holds more than SOURCE there, so it differs; every other chunk equal is
// exactly what a cut-off copy given first looks like. Nothing was written in place meanwhile:
// the one chunk that came waits.
bool check_cut(target_state& t, const source_end_frame& end);

// A dry run: what a progress frame tells of the chunks compared since the last one. The
// source side sends one wherever chunks begin or stop differing, so that each stretch between
// two is all of one kind.
void note_stretch(target_state& t, std::int64_t compared, std::int64_t differing);
