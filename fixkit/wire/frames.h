// The protocol between the two sides of a repair: a magic and then frames, each a type byte,
// a payload length (4 bytes, big-endian) and the payload. Every frame is decoded whole and
// checked against hard limits before any of it is used; nothing from the other side is
// trusted, so a decoder fails instead of reading past what arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chunk.h"

// Sent first by each side, before any frame. What a remote login prints before it is skipped.
inline constexpr std::array<unsigned char, 8> PROTOCOL_MAGIC = {0x89, 'F', 'X', 'K', '\r', '\n', 0x1a, '\n'};
// 4: the hello offers capabilities, the request carries the compression, chunks may come packed.
// 5: a tree begins with its root's identity, and its reports tell the permission bits and
// times repaired.
inline constexpr std::uint32_t PROTOCOL_VERSION = 5;
// Bytes a remote shell may print before the magic.
inline constexpr std::size_t MAX_BANNER = 1 << 20;
// Of them, shown where no fixkit answered.
inline constexpr std::size_t BANNER_SHOWN = 256;

inline constexpr std::size_t FRAME_HEADER = 5;
inline constexpr std::uint32_t MAX_PAYLOAD = CHUNK_SIZE + 64;
inline constexpr std::size_t MAX_PATH_BYTES = 4096;
inline constexpr std::size_t MAX_TEXT_BYTES = 1024;
inline constexpr std::uint32_t DIGESTS_PER_FRAME = 1024; // (1 + 16) bytes each
// The largest file either side accepts: chunk indexes and offsets stay far from overflow.
inline constexpr std::int64_t MAX_FILE_SIZE = std::int64_t{1} << 56;

enum class frame_type : std::uint8_t {
    hello = 1,     // protocol version, program version
    request = 2,   // what the serving side is to do (from the side that started it)
    info = 3,      // a side's file, once it is open and checked
    digests = 4,   // target side: digests of TARGET's chunks, in order
    digests_end = 5,
    chunk = 6,     // source side: a chunk of SOURCE that TARGET needs, with its digest
    progress = 7,  // source side: chunks compared so far
    source_end = 8,
    result = 9,    // target side: the repair's outcome
    error = 10,    // either side: why it stops; the text is shown as the other side's own
    alive = 11,    // either side, while it works without sending: its count of work done so far
    // A tree (REQUEST_RECURSIVE): the source side lists its tree depth first, and the target
    // side answers with reports. Each file's exchange runs in a lane, one of a few byte streams
    // carried on the connection, so that several files are repaired at once.
    entry = 12,     // source side: an entry of SOURCE's tree, a direct child of the directory open last
    dir_end = 13,   // source side: the directory open last has no more entries
    file_done = 14, // either side, in a lane: its part of one file's exchange is over; no payload
    report = 15,    // target side: what became of an entry, for the side that prints
    lane_bytes = 16, // either side: bytes of a lane's stream
    credit = 17,     // either side: bytes of a lane taken, which the other side may send again
    // In a lane, each file starts with the source side's file_start. A small file's digests
    // come in it, and the target side answers with a verdict: equal, and the file is done;
    // or not, and the exchange of one file follows, as it does at once for any other.
    file_start = 18,
    verdict = 19,
    // source side: a chunk as chunk is, then how many chunks carried before it are its
    // prefix, and the length of its bytes, zstd-compressed; only to a side whose hello offers
    // CAPABILITY_ZSTD.
    packed_chunk = 20,
    // source side: a chunk as chunk is, but for its bytes: TARGET has them at another index,
    // whose original bytes the target side copies and checks against the digest.
    copy_chunk = 21,
    // --streams: the side that started the other asks for this many connections in all; the
    // other answers with a join, where further ones find it. Each further connection's fixkit
    // is sent that join with its number and hands its connection over. Once all are there, a
    // streams frame again, and from then on the bytes of each way are dealt over them all.
    streams = 22,
    join = 23,
    // source side: a chunk as copy_chunk is, but its bytes are those of an earlier chunk of
    // SOURCE, which the repair has put in place already: the target side copies them from
    // the repaired copy. Only to a side whose hello offers CAPABILITY_COPY_EARLIER.
    copy_earlier = 24,
    // source side, first in a tree: where its root lies (the machine, the root's directory and
    // every one above it), so that the target side can refuse a TARGET inside SOURCE or
    // around it before anything is made; and the root's own permission bits and time.
    tree_root = 25,
    // A tree's small regular files in batches, to a target side whose hello offers
    // CAPABILITY_SMALL_FILES: the source side names a batch of the directory open last, next in
    // its order, in small_files; their digests follow in small_digests, once read; the target
    // side answers with small_verdicts, equal or to the exchange; and each file it sent to the
    // exchange then goes into a lane with a small_lane, where its exchange runs as any file's.
    small_files = 26,
    small_digests = 27,
    small_verdicts = 28,
    small_lane = 29,
    // Data that moved, to a side whose hello offers CAPABILITY_SHIFTED: the source side asks
    // for the weak sums of TARGET's chunks whose digests it has (want_sums), the target side
    // answers with them (sums), and a chunk of SOURCE may then come as pieces of TARGET from
    // any byte offset and bytes of its own (shifted_chunk). Before SOURCE's end, what the match
    // found (found), in a dry run too.
    want_sums = 30,
    sums = 31,
    shifted_chunk = 32,
    found = 33,
    // source side, to the same side: consecutive chunks of SOURCE that are TARGET's bytes from
    // one offset on, chunk after chunk. Their digests come only in place, where each chunk is
    // checked before it is written; beside, the read-back of the copy checks them all.
    shifted_run = 34,
    // In a tree, from the side that started the other, right after the request, where both
    // hellos offer CAPABILITY_SELECTION: which entries the run takes (a shard of them, the
    // patterns that leave some out); then, where a list names them, the list's paths in
    // listed frames, an empty one last.
    selection = 35,
    listed = 36,
};

// Lanes of a tree, numbered from 1, and how far ahead of the taker each sends.
inline constexpr std::uint8_t MAX_LANES = 32;
inline constexpr std::uint32_t LANE_WINDOW = 1 << 20;
inline constexpr std::uint32_t MAX_LANE_BYTES = MAX_PAYLOAD - 1;
// Files a lane holds at once on the target side: one repaired, the next waiting.
inline constexpr int FILES_PER_LANE = 2;
// A file this small is first checked by its digests alone, sent with its file_start.
inline constexpr std::int64_t QUICK_MAX_BYTES = 16 * std::int64_t{CHUNK_SIZE};
inline constexpr std::size_t QUICK_MAX_CHUNKS = QUICK_MAX_BYTES / CHUNK_SIZE + 1;

enum class side_role : std::uint8_t { source = 1, target = 2 };

// What a side's hello offers beside the protocol: bits, any unknown one ignored.
inline constexpr std::uint32_t CAPABILITY_ZSTD = 1; // takes packed_chunk frames
inline constexpr std::uint8_t MAX_PREFIX_CHUNKS = 4;  // a packed chunk's prefix, at most
inline constexpr std::uint32_t CAPABILITY_STREAMS = 2; // takes streams and join frames
inline constexpr std::uint32_t CAPABILITY_COPY_EARLIER = 4; // takes copy_earlier frames
inline constexpr std::uint32_t CAPABILITY_SMALL_FILES = 8;  // takes small-file batches in a tree
inline constexpr std::uint32_t CAPABILITY_SHIFTED = 16;     // sends weak sums, takes shifted chunks
inline constexpr std::uint32_t CAPABILITY_SELECTION = 32;   // takes a selection frame after a tree's request

// Weak sums a want_sums asks for, and a sums frame holds, at most.
inline constexpr std::uint32_t SUMS_PER_FRAME = 1024;
// Pieces of a shifted chunk, at most.
inline constexpr std::size_t MAX_SEGMENTS = 8;
// In place, the target side keeps the old bytes of the last this many chunks of TARGET it
// rewrote (16 MiB) while data put in is being matched, so that a chunk moved further on is
// still copied from them; the source side counts the same rewrites and names no older one.
// Both tell the same way, chunk by chunk in the frames' order, whether data put in may be
// matched: not before the first want_sums, nor after a chunk whose last piece of TARGET lay
// past its place in SOURCE (data taken out, found ahead, where nothing kept is needed); after
// any other chunk, yes.
inline constexpr std::int64_t SHIFT_RING_CHUNKS = 512;
// The target side sends the digests of this many chunks of TARGET past SOURCE's end, so that
// data removed near the end (64 MiB) is found too.
inline constexpr std::int64_t SHIFT_READ_PAST = 2048;

// Connections of one repair, with --streams.
// More would meet sshd's default limit on logins under way (MaxStartups 10).
inline constexpr std::uint8_t MAX_STREAMS = 8;
inline constexpr std::size_t JOIN_TOKEN_BYTES = 16;
inline constexpr std::size_t MAX_JOIN_PATH = 107; // a Unix socket's path, less its NUL

struct streams_frame {
    std::uint8_t count = 0; // 2 to MAX_STREAMS
};

struct join_frame {
    std::uint8_t stream = 0; // 0 from the side that waits for the others, 1 to count - 1 to each
    std::array<unsigned char, JOIN_TOKEN_BYTES> token{};
    std::string path; // the waiting side's socket: absolute
};

struct hello_frame {
    std::uint32_t protocol = 0;
    std::string program_version;
    std::uint32_t capabilities = 0;
};

inline constexpr std::uint8_t REQUEST_IN_PLACE = 1, REQUEST_KEEP = 2, REQUEST_DRY_RUN = 4;
inline constexpr std::uint8_t REQUEST_FROM_HOME = 8; // a relative path is from the home directory
inline constexpr std::uint8_t REQUEST_ALLOW_SHRINK = 16; // TARGET may lose more than half its size
inline constexpr std::uint8_t REQUEST_TIMES = 32;        // the repaired file takes SOURCE's modification time
inline constexpr std::uint8_t REQUEST_RECURSIVE = 64;    // PATH is a tree's root
inline constexpr std::uint8_t REQUEST_DELETE = 128;      // entries only in TARGET's tree are removed

// A tree's entries: as deep, and as many bytes to a component, as Linux lets a path be.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_TREE_DEPTH = 256;

// Directories above a tree's root that its tree_root names, at most.
inline constexpr std::size_t MAX_ROOT_CHAIN = 1024;

// The request's compression, for a serving side that sends chunks: off, a zstd level, or the
// automatic choice.
inline constexpr std::uint8_t REQUEST_COMPRESS_OFF = 0, REQUEST_COMPRESS_MAX = 19, REQUEST_COMPRESS_AUTO = 255;

struct request_frame {
    side_role role = side_role::source;
    std::uint8_t flags = 0;
    std::string path; // any bytes but NUL
    std::uint8_t compress = REQUEST_COMPRESS_OFF;
};

// Which file a side has open: the same file on both sides means nothing to do.
struct info_frame {
    std::int64_t size = 0;
    std::uint64_t device = 0, inode = 0;
    std::string machine; // the running system's boot id: the same on both sides only on one machine
    std::uint32_t mode = 0; // permission bits: a TARGET that is made takes SOURCE's
    std::string path;       // the file as this side opened it, from the root: where it lies there
    std::int64_t mtime_s = 0; // its modification time, for --times
    std::uint32_t mtime_ns = 0;
};

enum class digest_state : std::uint8_t { read = 0, broken = 1 };

struct digests_frame {
    std::int64_t first_index = 0;
    std::vector<std::uint8_t> states;                       // digest_state of each
    std::vector<std::array<unsigned char, DIGEST_SIZE>> digests; // as many
};

struct digests_end_frame {
    std::int64_t chunks = 0; // digests sent in all
};

struct chunk_frame {
    std::int64_t index = 0;
    std::array<unsigned char, DIGEST_SIZE> digest{};
    // What the target side sent for this chunk (zeros past its end), so that it can take that
    // digest out of its summary and this one in without keeping its own.
    std::array<unsigned char, DIGEST_SIZE> target_digest{};
    std::uint32_t length = 0;
    const unsigned char* data = nullptr; // into the frame's payload
    // A packed_chunk: its data are this many bytes of zstd, fewer than length; 0 for a chunk.
    std::uint32_t packed_length = 0;
    // Of a packed_chunk: how many of the chunks carried as bytes just before it the
    // compressor had as what came before it.
    std::uint8_t prefix = 0;
    // A copy_chunk: the index of TARGET's chunk that holds its bytes; -1 for any other.
    // A copy_earlier: the index of the earlier chunk of SOURCE that holds them.
    std::int64_t from = -1;
    bool from_earlier = false; // a copy_earlier
    // A shifted_chunk: its pieces in order, each TARGET's bytes from a byte offset, or bytes
    // of the frame's own; their lengths add up to length.
    struct segment {
        std::uint32_t length = 0;
        std::int64_t from = -1;              // TARGET's offset; -1: the bytes are at data
        const unsigned char* data = nullptr; // into the frame's payload
    };
    std::array<segment, MAX_SEGMENTS> segments{};
    std::uint8_t segment_count = 0;
    bool unfolded = false; // of a shifted_run: its digests are not the summary's
    bool keep = false;     // in place: its chunk of TARGET's old bytes are kept when it is written
};

// Chunks a shifted_run holds, at most.
inline constexpr std::uint32_t MAX_RUN_CHUNKS = 1024;

struct shifted_run_frame {
    std::int64_t first = 0;  // the index of its first chunk
    std::uint32_t count = 0; // 1 to MAX_RUN_CHUNKS
    std::int64_t from = 0;   // TARGET's offset of the first chunk's bytes; each next one follows
    // In place, each chunk's digest; none beside.
    std::vector<std::array<unsigned char, DIGEST_SIZE>> digests;
};

struct want_sums_frame {
    std::int64_t first = 0;
    std::uint32_t count = 0; // 1 to SUMS_PER_FRAME
};

struct sums_frame {
    std::int64_t first = 0;
    std::vector<std::uint8_t> known;  // 1: the sum is TARGET's chunk's; 0: it could not be had
    std::vector<std::uint32_t> sums;  // as many, 1 to SUMS_PER_FRAME; 0 where not known
};

// What the rolling match found: chunks of SOURCE made of TARGET's bytes from other places,
// and how many of their bytes came so; the bytes of SOURCE it carried, all told.
struct found_frame {
    std::int64_t chunks = 0;
    std::int64_t copied_bytes = 0;
    std::int64_t carried_bytes = 0;
};

struct progress_frame {
    std::int64_t compared = 0;  // chunks of SOURCE compared
    std::int64_t differing = 0; // of them, chunks that differ
};

struct source_end_frame {
    std::int64_t size = 0;   // SOURCE's size, which the repair takes
    std::int64_t chunks = 0; // chunks of SOURCE
    std::int64_t differing = 0;
    std::int64_t differing_bytes = 0;
    // SOURCE's chunk digests folded together, each with its index (see fold_summary in the
    // sides): the check compares the repair with it.
    std::array<unsigned char, DIGEST_SIZE> summary{};
};

enum class result_status : std::uint8_t {
    repaired = 0,
    nothing_to_do = 1, // the same file
    compared = 2,      // a dry run
    failed = 3,        // TARGET untouched
    failed_partly = 4, // in place: some chunks rewritten; the same command run again finishes it
};

struct result_frame {
    result_status status = result_status::failed;
    std::string text;
};

struct error_frame {
    std::string text;
};

enum class entry_kind : std::uint8_t { directory = 1, file = 2, symlink = 3, other = 4 };

struct entry_frame {
    entry_kind kind = entry_kind::other;
    std::string path; // from the root, checked by tree_path_ok before use
    std::uint32_t mode = 0; // permission bits
    std::int64_t mtime_s = 0;
    std::uint32_t mtime_ns = 0;
    std::string link; // a symlink's text
    std::uint8_t lane = 0; // a file's: the lane its exchange runs in; 0 for any other entry
};

struct tree_root_frame {
    std::string machine; // as an info frame's
    std::uint32_t mode = 0;
    std::int64_t mtime_s = 0;
    std::uint32_t mtime_ns = 0;
    // The root's directory first, then each one above it up to /, as device and inode.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chain;
    bool chain_whole = false; // it reaches /: an ancestor that could not be looked at ends it short
};

struct dir_end_frame {
    std::string path; // the directory that ends, "" for the root
};

enum class report_outcome : std::uint8_t {
    equal = 0,
    repaired = 1,
    created = 2,
    deleted = 3,
    only_in_target = 4,
    failed = 5,         // that entry of TARGET untouched
    failed_partly = 6,  // in place: that file partly repaired
    skipped = 7,        // SOURCE holds a FIFO, device or socket there
    done = 8,           // no more reports for this entry
    refused = 9,        // a dry run: the run itself would fail for this entry, as text says
};

// What a report tells was set right beside the content: bits of report_frame::fixed.
inline constexpr std::uint8_t FIXED_MODE = 1, FIXED_TIME = 2;

struct report_frame {
    report_outcome outcome = report_outcome::done;
    std::int64_t chunks = 0; // chunks that differed
    std::string path;
    std::string text; // a failure's reason
    std::uint8_t lane = 0; // a file's report: the lane its exchange ran in, which is free again
    std::uint8_t fixed = 0; // FIXED_MODE, FIXED_TIME: set to SOURCE's (or would be, in a dry run)
};

struct selection_frame {
    std::uint32_t shard = 0, shards = 1; // 1 to MAX_SELECTED_SHARDS, shard below shards
    std::vector<std::pair<bool, std::string>> patterns; // include or not, and its text, in order
    bool listed = false; // listed frames follow
    bool more = false;   // a selection frame with further patterns follows
};

struct listed_frame {
    std::vector<std::string> paths; // none: the list's end
};

// What a selection may hold; the tree's own code checks the patterns' form.
inline constexpr std::uint32_t MAX_SELECTED_SHARDS = 1 << 20;
inline constexpr std::size_t MAX_SELECTED_PATTERNS = 1 << 16;

struct file_start_frame {
    bool quick = false;    // the digests are here, and a verdict is awaited
    std::int64_t size = 0; // SOURCE's, where quick: at most QUICK_MAX_BYTES
    std::vector<std::array<unsigned char, DIGEST_SIZE>> digests; // of its size / CHUNK_SIZE + 1 chunks
};

enum class verdict : std::uint8_t { equal = 0, exchange = 1 };

// A batch of small files: at most this many, and no more batches at once than this, each open
// from its small_files until every file of it sent to the exchange has its lane.
inline constexpr std::size_t MAX_BATCH_FILES = 512;
inline constexpr std::size_t MAX_OPEN_BATCHES = 64;

struct small_file {
    std::string name; // one component, checked as a path's
    std::uint32_t mode = 0;
    std::int64_t mtime_s = 0;
    std::uint32_t mtime_ns = 0;
    std::int64_t size = 0; // at most QUICK_MAX_BYTES
};

// Names share their first bytes with the name before them, and times go as the difference
// from the one before: a batch of a directory's files is a few dozen bytes a file.
struct small_files_frame {
    std::uint32_t batch = 0;
    std::vector<small_file> files; // 1 to MAX_BATCH_FILES
};

// A file's digest: its one chunk's digest, or where it has more, the MD5 of its chunks' digests.
struct small_digests_frame {
    std::uint32_t batch = 0;
    std::vector<std::uint8_t> known; // 1: its digest is here; 0: it could not be read so, the exchange decides
    std::vector<std::array<unsigned char, DIGEST_SIZE>> digests; // as many; zeros where not known
};

// Of small_verdicts: the FIXED_* bits of an equal file, or one of these.
inline constexpr std::uint8_t SMALL_TO_EXCHANGE = 16; // the source side gives it a lane
inline constexpr std::uint8_t SMALL_REPORTED = 32;    // a report of its own tells what became of it

struct small_verdicts_frame {
    std::uint32_t batch = 0;
    std::vector<std::uint8_t> verdicts; // one a file, in the batch's order
};

struct small_lane_frame {
    std::uint32_t batch = 0;
    std::uint32_t index = 0; // in the batch
    std::uint8_t lane = 0;
};

struct lane_bytes_frame {
    std::uint8_t lane = 0;
    const unsigned char* data = nullptr; // within the frame's payload
    std::uint32_t length = 0;
};

struct credit_frame {
    std::uint8_t lane = 0;
    std::uint32_t bytes = 0;
};

// True when path, from the other side, is a relative path within the limits: no empty, "."
// or ".." component, no NUL, no component longer than MAX_NAME_BYTES, no more than
// MAX_TREE_DEPTH of them. "" only where allow_root.
bool tree_path_ok(const std::string& path, bool allow_root);

// A frame as read: its type and payload, the payload no longer than MAX_PAYLOAD.
struct frame {
    std::uint8_t type = 0;
    std::vector<unsigned char> payload;
};

// Appends a whole frame to out.
void encode_hello(std::vector<unsigned char>& out, const hello_frame& f);
void encode_request(std::vector<unsigned char>& out, const request_frame& f);
void encode_info(std::vector<unsigned char>& out, const info_frame& f);
void encode_digests(std::vector<unsigned char>& out, const digests_frame& f);
void encode_digests_end(std::vector<unsigned char>& out, const digests_end_frame& f);
void encode_chunk(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                  const unsigned char* target_digest, const unsigned char* data, std::uint32_t length);
// packed: packed_length bytes of zstd that make the chunk's length bytes, fewer than those.
void encode_packed_chunk(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                         const unsigned char* target_digest, std::uint32_t length, std::uint8_t prefix,
                         const unsigned char* packed, std::uint32_t packed_length);
// from: the index of TARGET's chunk whose first length bytes are this chunk's.
void encode_copy_chunk(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                       const unsigned char* target_digest, std::uint32_t length, std::int64_t from);
// from: an index below index, whose chunk of SOURCE is this one's bytes.
void encode_copy_earlier(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                         const unsigned char* target_digest, std::uint32_t length, std::int64_t from);
// The frame's segments: a copy's from an offset of TARGET, the others' bytes from their data.
void encode_shifted_chunk(std::vector<unsigned char>& out, const chunk_frame& f);
void encode_shifted_run(std::vector<unsigned char>& out, const shifted_run_frame& f);
void encode_want_sums(std::vector<unsigned char>& out, const want_sums_frame& f);
void encode_sums(std::vector<unsigned char>& out, const sums_frame& f);
void encode_found(std::vector<unsigned char>& out, const found_frame& f);
void encode_progress(std::vector<unsigned char>& out, const progress_frame& f);
void encode_source_end(std::vector<unsigned char>& out, const source_end_frame& f);
void encode_result(std::vector<unsigned char>& out, const result_frame& f);
void encode_error(std::vector<unsigned char>& out, const error_frame& f);
void encode_alive(std::vector<unsigned char>& out, std::uint64_t work);
void encode_entry(std::vector<unsigned char>& out, const entry_frame& f);
void encode_dir_end(std::vector<unsigned char>& out, const dir_end_frame& f);
void encode_tree_root(std::vector<unsigned char>& out, const tree_root_frame& f);
void encode_file_done(std::vector<unsigned char>& out);
void encode_report(std::vector<unsigned char>& out, const report_frame& f);
void encode_lane_bytes(std::vector<unsigned char>& out, std::uint8_t lane, const unsigned char* data,
                       std::uint32_t length);
void encode_credit(std::vector<unsigned char>& out, const credit_frame& f);
void encode_file_start(std::vector<unsigned char>& out, const file_start_frame& f);
void encode_verdict(std::vector<unsigned char>& out, verdict v);
// The selection's patterns from the front of f.patterns into a selection frame, as many as it
// holds (more set where some are left); how many.
std::size_t encode_selection(std::vector<unsigned char>& out, const selection_frame& f, std::size_t from);
// Paths from the front of paths into a listed frame, as many as it holds; how many.
std::size_t encode_listed(std::vector<unsigned char>& out, const std::vector<std::string>& paths, std::size_t from);
void encode_small_files(std::vector<unsigned char>& out, const small_files_frame& f);
// The payload's bytes a file adds to a small_files, at most: a batch is closed before it would
// outgrow MAX_PAYLOAD.
std::size_t small_file_bytes(const small_file& f);
void encode_small_digests(std::vector<unsigned char>& out, const small_digests_frame& f);
void encode_small_verdicts(std::vector<unsigned char>& out, const small_verdicts_frame& f);
void encode_small_lane(std::vector<unsigned char>& out, const small_lane_frame& f);
void encode_streams(std::vector<unsigned char>& out, const streams_frame& f);
void encode_join(std::vector<unsigned char>& out, const join_frame& f);

// Decode a frame's payload. False when it is not exactly a well-formed frame of that type
// within the limits: a length, count, index, size or state out of range, bytes missing or
// left over.
bool decode_hello(const frame& f, hello_frame& out);
bool decode_request(const frame& f, request_frame& out);
bool decode_info(const frame& f, info_frame& out);
bool decode_digests(const frame& f, digests_frame& out);
bool decode_digests_end(const frame& f, digests_end_frame& out);
bool decode_chunk(const frame& f, chunk_frame& out);
// Its data left compressed: the length is checked here, the bytes by the decompressor.
bool decode_packed_chunk(const frame& f, chunk_frame& out);
// No data: from is checked against the limits here, against TARGET by the target side.
bool decode_copy_chunk(const frame& f, chunk_frame& out);
// No data: from is checked to be below the chunk's index here, against what came by the target side.
bool decode_copy_earlier(const frame& f, chunk_frame& out);
// The segments are checked to add up to the chunk, with one copy among them at least, and
// each copy within MAX_FILE_SIZE; against TARGET by the target side.
bool decode_shifted_chunk(const frame& f, chunk_frame& out);
// The run is checked to lie within MAX_FILE_SIZE, its digests none or one a chunk.
bool decode_shifted_run(const frame& f, shifted_run_frame& out);
bool decode_want_sums(const frame& f, want_sums_frame& out);
bool decode_sums(const frame& f, sums_frame& out);
bool decode_found(const frame& f, found_frame& out);
bool decode_progress(const frame& f, progress_frame& out);
bool decode_source_end(const frame& f, source_end_frame& out);
bool decode_result(const frame& f, result_frame& out);
bool decode_error(const frame& f, error_frame& out);
bool decode_alive(const frame& f, std::uint64_t& work);
// These check the paths too, with tree_path_ok.
bool decode_entry(const frame& f, entry_frame& out);
bool decode_dir_end(const frame& f, dir_end_frame& out);
bool decode_tree_root(const frame& f, tree_root_frame& out);
bool decode_file_done(const frame& f);
bool decode_report(const frame& f, report_frame& out);
bool decode_lane_bytes(const frame& f, lane_bytes_frame& out);
bool decode_credit(const frame& f, credit_frame& out);
bool decode_file_start(const frame& f, file_start_frame& out);
bool decode_verdict(const frame& f, verdict& out);
// Each name is checked as one component of a path; the directory's path, with it, by the taker.
bool decode_selection(const frame& f, selection_frame& out);
bool decode_listed(const frame& f, listed_frame& out);
bool decode_small_files(const frame& f, small_files_frame& out);
bool decode_small_digests(const frame& f, small_digests_frame& out);
bool decode_small_verdicts(const frame& f, small_verdicts_frame& out);
bool decode_small_lane(const frame& f, small_lane_frame& out);
bool decode_streams(const frame& f, streams_frame& out);
bool decode_join(const frame& f, join_frame& out);

// Splits bytes into frames as they arrive, in any pieces. A stream that starts with the magic
// after at most MAX_BANNER other bytes, then holds only frames within the limits.
struct frame_decoder {
    std::vector<unsigned char> pending;
    std::size_t start = 0; // bytes of pending already taken
    bool magic_seen = false;
    std::size_t skipped = 0; // bytes before the magic
    std::string banner_start; // the first of them, to show what answered instead of a fixkit
    bool failed = false;
};

enum class decode_status { frame, need_more, bad };

// Adds bytes to what the decoder holds.
void decoder_feed(frame_decoder& decoder, const unsigned char* data, std::size_t bytes);

// True when a whole frame (or a failure) can be taken without more bytes.
bool decoder_ready(const frame_decoder& decoder);

// Takes the next whole frame out of the decoder. bad: no magic within MAX_BANNER, or a frame
// header that no frame within the limits has; the decoder then stays bad.
decode_status decoder_next(frame_decoder& decoder, frame& out);
