// fixkit's frames and command-line words: what the other side sends is checked before use,
// and SOURCE, TARGET and --ssh are read as scp and a shell read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/words.h"
#include "wire/frames.h"
#include "support.h"

namespace {

using byte_vector = std::vector<unsigned char>;

// A file of MAX_FILE_SIZE bytes has this many chunks, the last one empty.
constexpr std::int64_t max_chunks = MAX_FILE_SIZE / CHUNK_SIZE + 1;

// Payloads written field by field, so that the hostile ones are not made by the encoder under test.
struct wire {
    // The payload so far. Each method appends to it and returns the object, so calls chain in wire
    // order. Callers end a chain with .bytes, which copies the vector out before a temporary wire
    // dies at the end of the expression. Nothing here checks ranges, so any malformed payload can
    // be spelled out.
    byte_vector bytes;

    // Keeps the low eight bits of v, so callers can pass plain ints, masked shifts or a bool and
    // get exactly one byte each time. The other number writers go through here.
    wire& u8(unsigned v)
    {
        bytes.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Writes four bytes, the most significant first: 5 becomes 00 00 00 05. The frame header's
    // length, text lengths and counts are laid out this way.
    wire& u32(std::uint32_t v)
    {
        // The shift is a signed int on purpose: after the byte at shift 0 it becomes -8 and the
        // loop ends. An unsigned shift would stay at or above 0 and the loop would not stop.
        for (int shift = 24; shift >= 0; shift -= 8)
            u8(v >> shift & 0xff);
        return *this;
    }
    // Eight bytes, most significant first. Signed fields are passed as their two's complement
    // bits, so a case writes a negative size or index as ~std::uint64_t{0}, which is -1 once read
    // back as signed.
    wire& u64(std::uint64_t v)
    {
        // The shift binds tighter than &, so each turn moves the wanted byte down first and then
        // masks it.
        for (int shift = 56; shift >= 0; shift -= 8)
            u8(static_cast<unsigned>(v >> shift & 0xff));
        return *this;
    }
    // A number of variable length: seven bits per byte, the lowest first, the high bit set on each
    // byte but the last. The mode 0644 is 420, so it becomes a4 03: 420 & 0x7f is 0x24, marked as
    // 0xa4, and 420 >> 7 is 3. This writes the shortest form; cases that need a longer or
    // overflowing one spell it out with u8 and fill.
    wire& var(std::uint64_t v)
    {
        // Stops as soon as the rest fits in seven bits, so 127 takes one byte and 128 takes two,
        // 80 01. A value that needs all 64 bits takes ten.
        for (; v >= 0x80; v >>= 7)
            u8(static_cast<unsigned>(v & 0x7f) | 0x80);
        // The last byte has its high bit clear, which ends the number. Zero skips the loop and
        // still writes one 00 byte here.
        return u8(static_cast<unsigned>(v));
    }
    // Appends n copies of v. With n 0 it adds nothing, so the payload builders below can pass a
    // count of data bytes that is zero, short or too long without a special case.
    wire& fill(std::size_t n, unsigned char v)
    {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
    // A length in four bytes, then the raw characters with no terminator: "ab" becomes 00 00 00 02
    // 61 62. Neither the length nor the content is checked, so texts over their limit or with a
    // NUL inside can be written too.
    wire& text(const std::string& t)
    {
        // size() counts NULs inside the string as well, so the length agrees with the bytes
        // appended next. Cases that want a length that disagrees write u32 and fill themselves.
        u32(static_cast<std::uint32_t>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
};

// The five bytes before a payload: the type, then the length with its high byte first. The type is
// a plain number and the length is independent of any payload, so that headers of types that do
// not exist and lengths that are too large can be made.
byte_vector header_of(std::uint8_t type, std::uint32_t length) { return wire().u8(type).u32(length).bytes; }

// A whole frame whose header always agrees with its payload. That matters to the payload test: the
// stream decoder then has no reason to refuse the frame, and a bad payload reaches its own
// decoder.
byte_vector frame_of(frame_type type, const byte_vector& payload)
{
    byte_vector out = header_of(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A stream as one side would send it: bytes before the magic, the magic, then frames. An empty
// before gives a stream with no banner.
byte_vector with_magic(const byte_vector& before, const byte_vector& after)
{
    byte_vector out = before;
    out.insert(out.end(), PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

// What a stream came to: the frames taken out, in order, and the status that ended the last round
// of decoding.
struct decoded {
    std::vector<frame> frames;
    // Overwritten by decode_stream, whose loop runs at least once. It is not left at
    // decode_status::frame there, since the inner loop goes on for as long as frames come.
    decode_status last = decode_status::need_more;
};

// Feeds stream in pieces of piece bytes (0: all at once), taking out every frame as it completes.
decoded decode_stream(const byte_vector& stream, std::size_t piece)
{
    // One decoder for the whole stream: what is left of a frame after one piece has to be kept in
    // it until the next piece arrives.
    frame_decoder decoder;
    decoded out;
    // At least 1, even for an empty stream taken whole. With a step of 0 the loop below would stay
    // at 0, and its first condition would hold forever.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    // The at == 0 part lets an empty stream through once, so that last comes from the decoder. Ten
    // bytes in pieces of 4 are fed at 0, 4 and 8, with lengths 4, 4 and 2.
    for (std::size_t at = 0; at == 0 || at < stream.size(); at += step) {
        decoder_feed(decoder, stream.data() + at, std::min(step, stream.size() - at));
        frame f;
        // One piece can complete several frames or none, so the decoder is asked until it says
        // something other than frame. f is reused, and each finished frame is copied into the
        // result before the next call fills it again.
        while ((out.last = decoder_next(decoder, f)) == decode_status::frame)
            out.frames.push_back(f);
        // A refused stream is not fed further. Frames taken out before the refusal stay in the
        // result, so a test can check that there were none.
        if (out.last == decode_status::bad)
            break;
    }
    return out;
}

// The decoder for the frame's own type. The frame is a fresh copy, its payload exactly as long
// as its bytes, so that under ASan a decoder reading one byte too many fails.
bool decodes(std::uint8_t type, const byte_vector& payload)
{
    const frame f{type, payload};
    // There is no default: a type that no case names falls through to the final return false. A
    // new frame type needs a case here, or its good payloads are reported as refused and the tests
    // that expect them to be accepted fail.
    switch (static_cast<frame_type>(type)) {
    // Each case that declares an out has its own braces, since a switch may not jump past the
    // initialisation of a variable still in scope. What is decoded is dropped here; the tests that
    // use this function want only the yes or no.
    case frame_type::hello: {
        hello_frame out;
        return decode_hello(f, out);
    }
    case frame_type::request: {
        request_frame out;
        return decode_request(f, out);
    }
    case frame_type::info: {
        info_frame out;
        return decode_info(f, out);
    }
    case frame_type::digests: {
        digests_frame out;
        return decode_digests(f, out);
    }
    case frame_type::digests_end: {
        digests_end_frame out;
        return decode_digests_end(f, out);
    }
    // The decoded chunk's data points into f's payload instead of owning a copy, so it must not
    // outlive f. Here both end with the call.
    case frame_type::chunk: {
        chunk_frame out;
        return decode_chunk(f, out);
    }
    case frame_type::progress: {
        progress_frame out;
        return decode_progress(f, out);
    }
    case frame_type::source_end: {
        source_end_frame out;
        return decode_source_end(f, out);
    }
    case frame_type::result: {
        result_frame out;
        return decode_result(f, out);
    }
    case frame_type::error: {
        error_frame out;
        return decode_error(f, out);
    }
    // This decoder fills a plain number instead of a struct, as the frame holds nothing but one
    // 64-bit count.
    case frame_type::alive: {
        std::uint64_t work = 0;
        return decode_alive(f, work);
    }
    case frame_type::entry: {
        entry_frame out;
        return decode_entry(f, out);
    }
    case frame_type::dir_end: {
        dir_end_frame out;
        return decode_dir_end(f, out);
    }
    // No out value: the frame carries no payload, so all its decoder can tell is whether the
    // payload is empty.
    case frame_type::file_done:
        return decode_file_done(f);
    case frame_type::report: {
        report_frame out;
        return decode_report(f, out);
    }
    case frame_type::lane_bytes: {
        lane_bytes_frame out;
        return decode_lane_bytes(f, out);
    }
    case frame_type::credit: {
        credit_frame out;
        return decode_credit(f, out);
    }
    case frame_type::file_start: {
        file_start_frame out;
        return decode_file_start(f, out);
    }
    // The out value is the enum itself and starts unset. That does no harm here, as it is not read
    // after the call.
    case frame_type::verdict: {
        verdict out;
        return decode_verdict(f, out);
    }
    // Five frame types decode into chunk_frame: chunk, packed_chunk, copy_chunk, copy_earlier and
    // shifted_chunk. The payloads differ by type, so the decoder has to be picked by the type and
    // cannot be told from the struct.
    case frame_type::packed_chunk: {
        chunk_frame out;
        return decode_packed_chunk(f, out);
    }
    case frame_type::copy_chunk: {
        chunk_frame out;
        return decode_copy_chunk(f, out);
    }
    case frame_type::copy_earlier: {
        chunk_frame out;
        return decode_copy_earlier(f, out);
    }
    case frame_type::tree_root: {
        tree_root_frame out;
        return decode_tree_root(f, out);
    }
    case frame_type::streams: {
        streams_frame out;
        return decode_streams(f, out);
    }
    case frame_type::small_files: {
        small_files_frame out;
        return decode_small_files(f, out);
    }
    case frame_type::small_digests: {
        small_digests_frame out;
        return decode_small_digests(f, out);
    }
    case frame_type::small_verdicts: {
        small_verdicts_frame out;
        return decode_small_verdicts(f, out);
    }
    case frame_type::small_lane: {
        small_lane_frame out;
        return decode_small_lane(f, out);
    }
    case frame_type::want_sums: {
        want_sums_frame out;
        return decode_want_sums(f, out);
    }
    case frame_type::sums: {
        sums_frame out;
        return decode_sums(f, out);
    }
    case frame_type::shifted_chunk: {
        chunk_frame out;
        return decode_shifted_chunk(f, out);
    }
    case frame_type::found: {
        found_frame out;
        return decode_found(f, out);
    }
    case frame_type::shifted_run: {
        shifted_run_frame out;
        return decode_shifted_run(f, out);
    }
    case frame_type::selection: {
        selection_frame out;
        return decode_selection(f, out);
    }
    case frame_type::listed: {
        listed_frame out;
        return decode_listed(f, out);
    }
    case frame_type::join: {
        join_frame out;
        return decode_join(f, out);
    }
    }
    // Reached by a type with no case above.
    return false;
}

// A socket's path as long as one may be.
std::string longest_join_path()
{
    // Exactly at the limit, so that the join test which adds one more 'p' is over it by a single
    // byte.
    std::string path(MAX_JOIN_PATH, 'p');
    // A join's path has to be absolute; without the leading slash the frame would be refused for
    // that and the length would go untested.
    path[0] = '/';
    return path;
}

// A digest whose bytes climb in steps of 17 and wrap at 256: from 0xf0 it runs f0, 01, 12, 23 and
// so on. Neighbouring bytes differ, so bytes moved, swapped or dropped on the way show up, and two
// different values of first give digests that differ in each byte.
std::array<unsigned char, DIGEST_SIZE> digest_of(unsigned char first)
{
    std::array<unsigned char, DIGEST_SIZE> d;
    // The sum is made in std::size_t and then cut to a byte, which gives the wrap without
    // overflow.
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<unsigned char>(first + 17 * i);
    return d;
}

// One frame to send and the check for what arrives. The tests pair them by position: the frame
// taken out at place i is handed to the check of case i, so an encode has to append exactly one
// frame.
struct round_trip_case {
    const char* name;
    // Appends a whole frame, header included, to what the vector already holds. One test chains
    // all cases into one stream, another takes the header off again to get at the payload.
    std::function<void(byte_vector&)> encode;
    // Returns void, as the ASSERT macros inside it require. A failed ASSERT leaves the check
    // alone, and the test then goes on with the next case.
    std::function<void(const frame&)> check; // decodes and compares with what was encoded
};

// Every frame type, with values at the edges of their ranges.
std::vector<round_trip_case> round_trip_cases()
{
    // Bits not known yet are carried as they are: a later side may offer more.
    static const hello_frame hello{PROTOCOL_VERSION, "0.1.0~rc1", CAPABILITY_ZSTD | 0x80000000u};
    // Static, like the values around it: the lambdas below name these without capturing them and
    // run after this function has returned, so locals would be gone by then. The path has UTF-8,
    // quotes, a backslash and spaces, since a path travels as raw bytes with nothing escaped.
    static const request_frame request{side_role::target, REQUEST_IN_PLACE | REQUEST_FROM_HOME,
                                       "disk images/\xc3\xbc 'x' \\ \"y\".img", REQUEST_COMPRESS_AUTO};
    // The second request carries keep, which a request may not combine with the first one's in
    // place. Its path and compression level are both the largest allowed, and its role is the
    // other one.
    static const request_frame longest_request{side_role::source, REQUEST_KEEP | REQUEST_DRY_RUN,
                                               std::string(MAX_PATH_BYTES, 'p'), REQUEST_COMPRESS_MAX};
    // Not real zstd output: the frame's decoder looks at lengths and hands the bytes on, without
    // unpacking them. CHUNK_SIZE - 1 is the most a packed chunk can carry, since one as long as
    // its chunk is refused.
    static const bytes packed = random_bytes(CHUNK_SIZE - 1, 11);
    // Each number would be damaged by a narrower or wrongly signed field: the device has all 64
    // bits set, the inode its highest and its lowest. The time is second -1 plus 999999999
    // nanoseconds, one nanosecond before the epoch.
    static const info_frame info{MAX_FILE_SIZE, ~std::uint64_t{0}, 0x8000000000000001,
                                 "5e1f0c2a-7b3d-4c59-9a1e-0d6b2f8c4e71", 07777,
                                 "/home/\xc3\xbc/disk images/x.img", -1, 999999999};
    // Built by a lambda called on the spot, so that a value that needs a loop can still be a
    // static const.
    static const digests_frame digests = [] {
        digests_frame d;
        // Puts the last entry on the last index a chunk can have: first_index + DIGESTS_PER_FRAME
        // - 1 is max_chunks - 1. One higher and the frame would be refused.
        d.first_index = max_chunks - DIGESTS_PER_FRAME;
        for (std::uint32_t i = 0; i < DIGESTS_PER_FRAME; ++i) {
            // States run 1, 0, 0, 1, 0, 0, so both values occur and a shift by one entry is
            // noticed.
            d.states.push_back(i % 3 == 0 ? 1 : 0);
            // The index is cut to a byte, so entry 256, if a frame holds that many, would have the
            // digest of entry 0 again.
            d.digests.push_back(digest_of(static_cast<unsigned char>(i)));
        }
        return d;
    }();
    // A count and not an index, so max_chunks itself is in range here, while a chunk's index ends
    // at max_chunks - 1.
    static const digests_end_frame digests_end{max_chunks};
    // This digest and the next differ in each byte, f0 01 12 against 0f 20 31, so a codec that
    // swaps a chunk's two digests fails the checks.
    static const auto chunk_digest = digest_of(0xf0);
    static const auto target_digest = digest_of(0x0f);
    static const bytes full_chunk = random_bytes(CHUNK_SIZE, 7);
    // Differing is one less than compared. Were the two swapped on the way, differing would be the
    // larger and the frame would be refused.
    static const progress_frame progress{max_chunks, max_chunks - 1};
    // The numbers have to fit together: 3 full chunks and 5 bytes make 4 chunks, and 2 differing
    // chunks with CHUNK_SIZE + 5 bytes are one full chunk and the short last one. The product is
    // made in 64 bits.
    static const source_end_frame source_end{3 * std::int64_t{CHUNK_SIZE} + 5, 4, 2, CHUNK_SIZE + 5,
                                             digest_of(0x33)};
    static const result_frame result{result_status::failed_partly, "2 chunks rewritten"};
    static const error_frame error{std::string(MAX_TEXT_BYTES, 'e')};
    // The path holds a newline, a space and a component that starts with a blank and a dash, none
    // of which the format treats specially. No lane is given, because only a file's entry has one.
    static const entry_frame entry{entry_kind::symlink, "a/b\nc/ -d", 07777, -1, 999999999, std::string(MAX_PATH_BYTES, 'l')};
    static const dir_end_frame dir_end{"a/b\nc"};
    // 16 components of the longest name: a path of MAX_PATH_BYTES less one.
    static const report_frame report{report_outcome::repaired, max_chunks, [] {
        // The path is built from names because a single name may not exceed MAX_NAME_BYTES, and so
        // cannot fill a path alone.
        std::string p(MAX_NAME_BYTES, 'r');
        // Starts at 1 because the first name is already there: fifteen turns add fifteen slashes
        // and fifteen names.
        for (int i = 1; i < 16; ++i)
            p += "/" + std::string(MAX_NAME_BYTES, 'r');
        return p;
    }(), "why", MAX_LANES, FIXED_MODE | FIXED_TIME};
    // The chain is filled to its limit, and chain_whole is false, the value a chain that does not
    // reach all the way would carry.
    static const tree_root_frame root = [] {
        tree_root_frame r{"5e1f0c2a-7b3d-4c59-9a1e-0d6b2f8c4e71", 07777, -1, 999999999, {}, false};
        // Each pair joins a number near the top of 64 bits with a small one: for i = 1,
        // 0xfffffffffffffffe and 1. Pairs out of order, halves swapped or high bits lost all
        // change the result.
        for (std::size_t i = 0; i < MAX_ROOT_CHAIN; ++i)
            r.chain.emplace_back(~std::uint64_t{0} - i, i);
        return r;
    }();
    // A file's entry needs a lane from 1 to MAX_LANES, so the upper end is written here; the
    // symlink above covers the entry without one.
    static const entry_frame file_entry{entry_kind::file, "f", 0644, 1, 0, "", MAX_LANES};
    static const bytes lane_data = random_bytes(MAX_LANE_BYTES, 9);
    // Digests sent along with a small file's size have to match it in number: a size takes size /
    // CHUNK_SIZE + 1 of them, so an empty file has one. This is the largest size with the most
    // digests.
    static const file_start_frame quick_start = [] {
        file_start_frame f{true, QUICK_MAX_BYTES, {}};
        for (std::size_t i = 0; i < QUICK_MAX_CHUNKS; ++i)
            f.digests.push_back(digest_of(static_cast<unsigned char>(i)));
        return f;
    }();

    // Names sharing their starts or not, times going back and forth across the epoch and the
    // ends of their ranges, sizes from empty to the most.
    static const small_files_frame batch = [] {
        // The batch number uses all 32 bits, to catch one that is cut short or read as signed.
        small_files_frame b{~std::uint32_t{0}, {}};
        const std::string longest(MAX_NAME_BYTES, 'z');
        // A name is sent as the count of bytes shared with the one before and the bytes that
        // follow. "abc" after "ab" shares 2 and adds "c"; "abd" shares 2 and adds "d"; the next
        // shares none. This list and times are read with the same index, so they must stay equally
        // long.
        const std::vector<std::string> names = {"a", "ab", "abc", "abd", "b\n\"q\"", "\xff\x01", longest};
        // Times travel as the difference from the one before. From -1 to INT64_MAX that is 2^63,
        // one more than a signed 64-bit number holds, and the next step to INT64_MIN is larger
        // still in the other direction. The exact times have to come back all the same.
        const std::int64_t times[] = {0, -1, INT64_MAX, INT64_MIN, 1766534400, 1766534399, 5};
        // The extremes are spread over different files: the first has all mode bits and the
        // largest size, the second the most nanoseconds. The others take i nanoseconds and i *
        // 1000 bytes, so that a field read from the neighbouring file is noticed.
        for (std::size_t i = 0; i < names.size(); ++i)
            b.files.push_back({names[i], static_cast<std::uint32_t>(i == 0 ? 07777 : 0644), times[i],
                               static_cast<std::uint32_t>(i == 1 ? 999999999 : i), i == 0 ? QUICK_MAX_BYTES : static_cast<std::int64_t>(i * 1000)});
        // Fills the batch to its limit with empty files. Their names are 200 bytes of 'z' and the
        // file's place in the batch, starting with 7, so each differs from the others while
        // neighbours share at least 200 bytes.
        while (b.files.size() < MAX_BATCH_FILES)
            b.files.push_back({longest.substr(0, 200) + std::to_string(b.files.size()), 0600, 7, 0, 0});
        return b;
    }();
    // One entry for each file a batch can hold, with known and digests kept equally long.
    static const small_digests_frame batch_digests = [] {
        small_digests_frame d{3, {}, {}};
        for (std::size_t i = 0; i < MAX_BATCH_FILES; ++i) {
            // Files 0, 5, 10 and so on are marked as not known, so entries with and without a
            // digest alternate on the wire and the decoder has to keep its place among them.
            d.known.push_back(i % 5 != 0);
            // An entry that is not known carries no digest on the wire. The zeros stand in the
            // vector so that the whole of digests can be compared with what the decoder fills in.
            d.digests.push_back(i % 5 != 0 ? digest_of(static_cast<unsigned char>(i)) : std::array<unsigned char, DIGEST_SIZE>{});
        }
        return d;
    }();

    // The order of this list is the order of the frames in the stream of the round-trip test. A
    // case can be added anywhere, as long as its encode appends one frame.
    return {
        {"small_files, the most", [](byte_vector& out) { encode_small_files(out, batch); },
         [](const frame& f) {
             small_files_frame got;
             ASSERT_TRUE(decode_small_files(f, got));
             EXPECT_EQ(got.batch, batch.batch);
             // An ASSERT, because the loop below indexes the expected files by the number that was
             // decoded.
             ASSERT_EQ(got.files.size(), batch.files.size());
             for (std::size_t i = 0; i < got.files.size(); ++i) {
                 EXPECT_EQ(got.files[i].name, batch.files[i].name) << i;
                 EXPECT_EQ(got.files[i].mode, batch.files[i].mode) << i;
                 EXPECT_EQ(got.files[i].mtime_s, batch.files[i].mtime_s) << i;
                 EXPECT_EQ(got.files[i].mtime_ns, batch.files[i].mtime_ns) << i;
                 EXPECT_EQ(got.files[i].size, batch.files[i].size) << i;
             }
         }},
        {"small_digests, known and not", [](byte_vector& out) { encode_small_digests(out, batch_digests); },
         [](const frame& f) {
             small_digests_frame got;
             ASSERT_TRUE(decode_small_digests(f, got));
             EXPECT_EQ(got.batch, 3u);
             EXPECT_EQ(got.known, batch_digests.known);
             // Covers the files that are not known too: their decoded digests have to be all
             // zeros.
             EXPECT_EQ(got.digests, batch_digests.digests);
         }},
        {"small_verdicts", [](byte_vector& out) { encode_small_verdicts(out, {9, {0, FIXED_MODE | FIXED_TIME, SMALL_TO_EXCHANGE, SMALL_REPORTED}}); },
         [](const frame& f) {
             small_verdicts_frame got;
             ASSERT_TRUE(decode_small_verdicts(f, got));
             EXPECT_EQ(got.batch, 9u);
             // The two fixed bits may come together, but SMALL_TO_EXCHANGE stands alone: joined
             // with a fixed bit it is refused, so it has an entry of its own here.
             EXPECT_EQ(got.verdicts, (std::vector<std::uint8_t>{0, FIXED_MODE | FIXED_TIME, SMALL_TO_EXCHANGE, SMALL_REPORTED}));
         }},
        {"small_lane, the last", [](byte_vector& out) { encode_small_lane(out, {1, MAX_BATCH_FILES - 1, MAX_LANES}); },
         [](const frame& f) {
             small_lane_frame got;
             ASSERT_TRUE(decode_small_lane(f, got));
             EXPECT_EQ(got.batch, 1u);
             // The index counts from 0 and so ends one below the batch's size, while lanes count
             // from 1 and include MAX_LANES.
             EXPECT_EQ(got.index, MAX_BATCH_FILES - 1);
             EXPECT_EQ(got.lane, MAX_LANES);
         }},
        {"hello", [](byte_vector& out) { encode_hello(out, hello); },
         [](const frame& f) {
             hello_frame got;
             ASSERT_TRUE(decode_hello(f, got));
             EXPECT_EQ(got.protocol, hello.protocol);
             EXPECT_EQ(got.program_version, hello.program_version);
             EXPECT_EQ(got.capabilities, hello.capabilities);
         }},
        {"request", [](byte_vector& out) { encode_request(out, request); },
         [](const frame& f) {
             request_frame got;
             ASSERT_TRUE(decode_request(f, got));
             EXPECT_EQ(got.role, request.role);
             EXPECT_EQ(got.flags, request.flags);
             EXPECT_EQ(got.path, request.path);
             EXPECT_EQ(got.compress, request.compress);
         }},
        {"request with the longest path", [](byte_vector& out) { encode_request(out, longest_request); },
         [](const frame& f) {
             request_frame got;
             ASSERT_TRUE(decode_request(f, got));
             EXPECT_EQ(got.role, longest_request.role);
             EXPECT_EQ(got.flags, longest_request.flags);
             EXPECT_EQ(got.path, longest_request.path);
             EXPECT_EQ(got.compress, longest_request.compress);
         }},
        {"info", [](byte_vector& out) { encode_info(out, info); },
         [](const frame& f) {
             info_frame got;
             ASSERT_TRUE(decode_info(f, got));
             EXPECT_EQ(got.size, info.size);
             EXPECT_EQ(got.device, info.device);
             EXPECT_EQ(got.inode, info.inode);
             EXPECT_EQ(got.machine, info.machine);
             EXPECT_EQ(got.mode, info.mode);
             EXPECT_EQ(got.path, info.path);
             EXPECT_EQ(got.mtime_s, info.mtime_s);
             EXPECT_EQ(got.mtime_ns, info.mtime_ns);
         }},
        {"digests, a full frame up to the last chunk", [](byte_vector& out) { encode_digests(out, digests); },
         [](const frame& f) {
             digests_frame got;
             ASSERT_TRUE(decode_digests(f, got));
             EXPECT_EQ(got.first_index, digests.first_index);
             // Compared inside EXPECT_TRUE, so a failure reports the comparison and does not print
             // the vectors' elements. The same goes for the digests.
             EXPECT_TRUE(got.states == digests.states);
             EXPECT_TRUE(got.digests == digests.digests);
         }},
        {"digests_end", [](byte_vector& out) { encode_digests_end(out, digests_end); },
         [](const frame& f) {
             digests_end_frame got;
             ASSERT_TRUE(decode_digests_end(f, got));
             EXPECT_EQ(got.chunks, digests_end.chunks);
         }},
        {"chunk, full, the last index",
         [](byte_vector& out) {
             // The chunk comes as raw pointers and a separate length. The length also decides how
             // many bytes of data are read, so it must not exceed what full_chunk holds.
             encode_chunk(out, max_chunks - 1, chunk_digest.data(), target_digest.data(),
                          reinterpret_cast<const unsigned char*>(full_chunk.data()), CHUNK_SIZE);
         },
         [](const frame& f) {
             chunk_frame got;
             ASSERT_TRUE(decode_chunk(f, got));
             EXPECT_EQ(got.index, max_chunks - 1);
             EXPECT_EQ(got.digest, chunk_digest);
             EXPECT_EQ(got.target_digest, target_digest);
             // An ASSERT, because the comparison below reads this many bytes from both sides.
             ASSERT_EQ(got.length, static_cast<std::uint32_t>(CHUNK_SIZE));
             // The data stays in the frame's payload, its last bytes.
             EXPECT_EQ(got.data, f.payload.data() + f.payload.size() - CHUNK_SIZE);
             EXPECT_TRUE(std::equal(got.data, got.data + got.length,
                                    reinterpret_cast<const unsigned char*>(full_chunk.data())));
         }},
        {"chunk, empty", [](byte_vector& out) { encode_chunk(out, 0, chunk_digest.data(), target_digest.data(), nullptr, 0); },
         [](const frame& f) {
             // The empty chunk is an ordinary one: a file whose size is a multiple of CHUNK_SIZE
             // ends in it, and an empty file has no other. It is encoded from a null pointer with
             // length 0.
             chunk_frame got;
             ASSERT_TRUE(decode_chunk(f, got));
             EXPECT_EQ(got.index, 0);
             EXPECT_EQ(got.digest, chunk_digest);
             EXPECT_EQ(got.length, 0u);
         }},
        {"packed chunk, a byte smaller than a full chunk, the last index",
         [](byte_vector& out) {
             // Two lengths go in: CHUNK_SIZE, what the chunk measures once unpacked, and at the
             // end CHUNK_SIZE - 1, the bytes actually carried. The prefix between them is at its
             // limit.
             encode_packed_chunk(out, max_chunks - 1, chunk_digest.data(), target_digest.data(), CHUNK_SIZE,
                                 MAX_PREFIX_CHUNKS, reinterpret_cast<const unsigned char*>(packed.data()), CHUNK_SIZE - 1);
         },
         [](const frame& f) {
             chunk_frame got;
             ASSERT_TRUE(decode_packed_chunk(f, got));
             EXPECT_EQ(got.index, max_chunks - 1);
             EXPECT_EQ(got.digest, chunk_digest);
             EXPECT_EQ(got.target_digest, target_digest);
             // The unpacked length. The bytes present in the frame are counted by packed_length,
             // and that is the one to use for reading data.
             EXPECT_EQ(got.length, static_cast<std::uint32_t>(CHUNK_SIZE));
             EXPECT_EQ(got.prefix, MAX_PREFIX_CHUNKS);
             // An ASSERT for the same reason as with a plain chunk: the bytes are compared up to
             // this length.
             ASSERT_EQ(got.packed_length, static_cast<std::uint32_t>(CHUNK_SIZE - 1));
             EXPECT_EQ(got.data, f.payload.data() + f.payload.size() - (CHUNK_SIZE - 1));
             EXPECT_TRUE(std::equal(got.data, got.data + got.packed_length,
                                    reinterpret_cast<const unsigned char*>(packed.data())));
         }},
        {"copy chunk, of the last chunk, at the last index",
         [](byte_vector& out) {
             // Here the source index may equal the chunk's own index, or be larger; copy_earlier
             // below is stricter and takes only a smaller one.
             encode_copy_chunk(out, max_chunks - 1, chunk_digest.data(), target_digest.data(), CHUNK_SIZE,
                               max_chunks - 1);
         },
         [](const frame& f) {
             chunk_frame got;
             ASSERT_TRUE(decode_copy_chunk(f, got));
             EXPECT_EQ(got.index, max_chunks - 1);
             EXPECT_EQ(got.digest, chunk_digest);
             EXPECT_EQ(got.target_digest, target_digest);
             EXPECT_EQ(got.length, static_cast<std::uint32_t>(CHUNK_SIZE));
             EXPECT_EQ(got.from, max_chunks - 1);
             // A copy names a place to take the bytes from and carries none itself, so data has to
             // be null.
             EXPECT_EQ(got.data, nullptr);
         }},
        {"copy of an earlier chunk, at the last index",
         [](byte_vector& out) {
             // The chunk just before the last index, the closest one an earlier copy can name. The
             // length of 100 shows that a copied chunk need not be full.
             encode_copy_earlier(out, max_chunks - 1, chunk_digest.data(), target_digest.data(), 100, max_chunks - 2);
         },
         [](const frame& f) {
             chunk_frame got;
             ASSERT_TRUE(decode_copy_earlier(f, got));
             EXPECT_EQ(got.index, max_chunks - 1);
             EXPECT_EQ(got.digest, chunk_digest);
             EXPECT_EQ(got.target_digest, target_digest);
             EXPECT_EQ(got.length, 100u);
             EXPECT_EQ(got.from, max_chunks - 2);
             // Both kinds of copy decode into the same struct with the same fields; this flag is
             // what tells them apart afterwards.
             EXPECT_TRUE(got.from_earlier);
             EXPECT_EQ(got.data, nullptr);
         }},
        {"progress", [](byte_vector& out) { encode_progress(out, progress); },
         [](const frame& f) {
             progress_frame got;
             ASSERT_TRUE(decode_progress(f, got));
             EXPECT_EQ(got.compared, progress.compared);
             EXPECT_EQ(got.differing, progress.differing);
         }},
        {"source_end", [](byte_vector& out) { encode_source_end(out, source_end); },
         [](const frame& f) {
             source_end_frame got;
             ASSERT_TRUE(decode_source_end(f, got));
             EXPECT_EQ(got.size, source_end.size);
             EXPECT_EQ(got.chunks, source_end.chunks);
             EXPECT_EQ(got.differing, source_end.differing);
             EXPECT_EQ(got.differing_bytes, source_end.differing_bytes);
             EXPECT_EQ(got.summary, source_end.summary);
         }},
        {"result", [](byte_vector& out) { encode_result(out, result); },
         [](const frame& f) {
             result_frame got;
             ASSERT_TRUE(decode_result(f, got));
             EXPECT_EQ(got.status, result.status);
             EXPECT_EQ(got.text, result.text);
         }},
        {"error with the longest text", [](byte_vector& out) { encode_error(out, error); },
         [](const frame& f) {
             error_frame got;
             ASSERT_TRUE(decode_error(f, got));
             EXPECT_EQ(got.text, error.text);
         }},
        {"entry, a symlink with the longest text", [](byte_vector& out) { encode_entry(out, entry); },
         [](const frame& f) {
             entry_frame got;
             ASSERT_TRUE(decode_entry(f, got));
             EXPECT_EQ(got.kind, entry.kind);
             EXPECT_EQ(got.path, entry.path);
             EXPECT_EQ(got.mode, entry.mode);
             EXPECT_EQ(got.mtime_s, entry.mtime_s);
             EXPECT_EQ(got.mtime_ns, entry.mtime_ns);
             EXPECT_EQ(got.link, entry.link);
         }},
        {"dir_end", [](byte_vector& out) { encode_dir_end(out, dir_end); },
         [](const frame& f) {
             dir_end_frame got;
             ASSERT_TRUE(decode_dir_end(f, got));
             EXPECT_EQ(got.path, dir_end.path);
         }},
        {"dir_end of the root", [](byte_vector& out) { encode_dir_end(out, {""}); },
         [](const frame& f) {
             dir_end_frame got;
             ASSERT_TRUE(decode_dir_end(f, got));
             // The empty path is the tree's root. dir_end accepts it, while an entry with an empty
             // path is refused.
             EXPECT_EQ(got.path, "");
         }},
        {"file_done", [](byte_vector& out) { encode_file_done(out); },
         [](const frame& f) { EXPECT_TRUE(decode_file_done(f)); }},
        {"report, the most chunks and the longest path", [](byte_vector& out) { encode_report(out, report); },
         [](const frame& f) {
             report_frame got;
             ASSERT_TRUE(decode_report(f, got));
             EXPECT_EQ(got.outcome, report.outcome);
             EXPECT_EQ(got.chunks, report.chunks);
             EXPECT_EQ(got.path, report.path);
             EXPECT_EQ(got.text, report.text);
             EXPECT_EQ(got.lane, report.lane);
             EXPECT_EQ(got.fixed, report.fixed);
         }},
        {"tree_root, the longest chain", [](byte_vector& out) { encode_tree_root(out, root); },
         [](const frame& f) {
             tree_root_frame got;
             ASSERT_TRUE(decode_tree_root(f, got));
             EXPECT_EQ(got.machine, root.machine);
             EXPECT_EQ(got.mode, root.mode);
             EXPECT_EQ(got.mtime_s, root.mtime_s);
             EXPECT_EQ(got.mtime_ns, root.mtime_ns);
             EXPECT_EQ(got.chain, root.chain);
             // Worth checking by itself: the chain can come back complete while the flag beside it
             // is lost.
             EXPECT_EQ(got.chain_whole, root.chain_whole);
         }},
        {"entry, a file in the last lane", [](byte_vector& out) { encode_entry(out, file_entry); },
         [](const frame& f) {
             entry_frame got;
             ASSERT_TRUE(decode_entry(f, got));
             EXPECT_EQ(got.kind, entry_kind::file);
             EXPECT_EQ(got.lane, MAX_LANES);
         }},
        {"lane_bytes, the most", [](byte_vector& out) { encode_lane_bytes(out, 7, reinterpret_cast<const unsigned char*>(lane_data.data()), MAX_LANE_BYTES); },
         [](const frame& f) {
             lane_bytes_frame got;
             ASSERT_TRUE(decode_lane_bytes(f, got));
             EXPECT_EQ(got.lane, 7);
             // The wire has no length field for these bytes; the length is what remains of the
             // payload after the lane's byte. An ASSERT, as memcmp reads that many bytes.
             ASSERT_EQ(got.length, MAX_LANE_BYTES);
             EXPECT_EQ(std::memcmp(got.data, lane_data.data(), MAX_LANE_BYTES), 0);
         }},
        {"file_start, a small file's digests, the most", [](byte_vector& out) { encode_file_start(out, quick_start); },
         [](const frame& f) {
             file_start_frame got;
             ASSERT_TRUE(decode_file_start(f, got));
             EXPECT_TRUE(got.quick);
             EXPECT_EQ(got.size, QUICK_MAX_BYTES);
             EXPECT_EQ(got.digests, quick_start.digests);
         }},
        {"file_start, an exchange to follow", [](byte_vector& out) { encode_file_start(out, {}); },
         [](const frame& f) {
             file_start_frame got;
             ASSERT_TRUE(decode_file_start(f, got));
             // A default file_start_frame is sent as a single byte, with no size and no digests
             // after it.
             EXPECT_FALSE(got.quick);
         }},
        {"verdict", [](byte_vector& out) { encode_verdict(out, verdict::exchange); },
         [](const frame& f) {
             // Starts as the other value, so that a decoder that returns true without setting it
             // fails the comparison.
             verdict got = verdict::equal;
             ASSERT_TRUE(decode_verdict(f, got));
             EXPECT_EQ(got, verdict::exchange);
         }},
        {"streams, the most", [](byte_vector& out) { encode_streams(out, {MAX_STREAMS}); },
         [](const frame& f) {
             streams_frame got;
             ASSERT_TRUE(decode_streams(f, got));
             EXPECT_EQ(got.count, MAX_STREAMS);
         }},
        {"join, the longest path", [](byte_vector& out) { encode_join(out, {MAX_STREAMS - 1, {7, 8}, longest_join_path()}); },
         [](const frame& f) {
             join_frame got;
             ASSERT_TRUE(decode_join(f, got));
             // Streams count from 0, so the last is MAX_STREAMS - 1. MAX_STREAMS is a valid count
             // in a streams frame but not a valid number here.
             EXPECT_EQ(got.stream, MAX_STREAMS - 1);
             // The token was given as {7, 8}, the rest of it zero; its first two bytes show that
             // it starts at the right place.
             EXPECT_EQ(got.token[0], 7);
             EXPECT_EQ(got.token[1], 8);
             EXPECT_EQ(got.path, longest_join_path());
         }},
        {"credit", [](byte_vector& out) { encode_credit(out, {MAX_LANES, LANE_WINDOW}); },
         [](const frame& f) {
             credit_frame got;
             ASSERT_TRUE(decode_credit(f, got));
             EXPECT_EQ(got.lane, MAX_LANES);
             EXPECT_EQ(got.bytes, LANE_WINDOW);
         }},
    };
}

} // namespace

// All cases are encoded into one stream behind a single magic, decoded in pieces of different
// sizes, and each frame goes to its own case's check. Since the frames lie end to end, a payload
// read one byte too long or short would upset each frame after it.
TEST(protocol, every_frame_comes_back_as_sent_whole_byte_by_byte_or_in_odd_pieces)
{
    const std::vector<round_trip_case> cases = round_trip_cases();
    byte_vector stream(PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
    for (const auto& c : cases)
        c.encode(stream);
    // 0 feeds the stream in one go and 1 splits every header and payload at each possible place.
    // 4093 is odd and prime, so the cuts drift through the frames and do not settle on the same
    // offset in chunks of a round size.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        const decoded d = decode_stream(stream, piece);
        // After the last frame nothing may be left over: the decoder wants more bytes and has
        // refused none.
        EXPECT_EQ(d.last, decode_status::need_more);
        // An ASSERT, as the loop below takes one decoded frame for each case.
        ASSERT_EQ(d.frames.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            // Some checks look at pointers into the frame's payload. They stay valid because d
            // owns the frames until the end of this turn.
            cases[i].check(d.frames[i]);
        }
    }
}

// Goes straight to the payload decoders, without the stream. From a payload known to be good, each
// shorter start of it and the same payload with one more byte are tried, so a decoder that reads
// past the end or ignores what is left over is caught.
TEST(protocol, a_payload_cut_short_or_with_a_byte_more_is_refused)
{
    for (const auto& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        byte_vector encoded;
        c.encode(encoded);
        // Drops the header, whose length field would otherwise have to be rewritten for each cut.
        const byte_vector payload(encoded.begin() + FRAME_HEADER, encoded.end());
        // The first byte of a frame is its type, as in header_of.
        const std::uint8_t type = encoded[0];
        // The whole payload has to be accepted first; otherwise the refusals below would prove
        // nothing about the cuts.
        ASSERT_TRUE(decodes(type, payload));
        // Bytes of a lane are a frame at any length; only none, or more than fit, are not.
        const bool any_length = type == static_cast<std::uint8_t>(frame_type::lane_bytes);
        // For lane_bytes just two cuts are tried: nothing at all, and the lane's byte with no data
        // behind it. For file_done the payload is empty, the loop does not run, and the extra byte
        // below is the whole test. The ASSERT ends the test at the first cut that is wrongly
        // accepted.
        for (std::size_t cut = 0; cut < (any_length ? 2 : payload.size()); ++cut)
            ASSERT_FALSE(decodes(type, byte_vector(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut))))
                << "cut to " << cut << " bytes";
        byte_vector longer = payload;
        // One zero byte is enough. It is refused for lane_bytes too, because that case already
        // holds MAX_LANE_BYTES.
        longer.push_back(0);
        EXPECT_FALSE(decodes(type, longer));
    }
}

// The limit counts the bytes before the magic: MAX_BANNER of them are still skipped, one more is
// refused even though the magic follows. Each banner is tried whole and in pieces, as the magic
// can be split between two feeds.
TEST(protocol, a_banner_before_the_magic_is_skipped_up_to_its_limit)
{
    struct banner_case {
        const char* name;
        byte_vector banner;
        bool magic; // the magic and a frame follow
        // frame stands for one frame and then need_more. The other values mean that no frame came
        // out and the stream ended in that status.
        decode_status expected;
    };
    const std::string greeting = "Welcome to host\r\n";
    // A banner of exactly MAX_BANNER bytes whose end looks like the magic but lacks its last byte.
    // The real magic follows, so the decoder has to give up the false start and find the true one
    // without losing bytes.
    byte_vector ends_in_magic_start(MAX_BANNER, 'b');
    // Overwrites the last PROTOCOL_MAGIC.size() - 1 bytes and leaves the banner's length as it
    // was.
    std::copy(PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end() - 1, ends_in_magic_start.end() - (PROTOCOL_MAGIC.size() - 1));
    const banner_case cases[] = {
        {"none", {}, true, decode_status::frame},
        {"a greeting", byte_vector(greeting.begin(), greeting.end()), true, decode_status::frame},
        {"the magic's start, then the magic", byte_vector(PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.begin() + 4), true,
         decode_status::frame},
        {"the limit, ending in all but the magic's last byte", ends_in_magic_start, true, decode_status::frame},
        {"the limit, the magic still to come", byte_vector(MAX_BANNER, 'b'), false, decode_status::need_more},
        {"one byte over the limit", byte_vector(MAX_BANNER + 1, 'b'), true, decode_status::bad},
        // Refused before the stream ends: a magic's length past the limit, it can no longer start in time.
        {"a magic's length over the limit, no magic yet", byte_vector(MAX_BANNER + PROTOCOL_MAGIC.size(), 'b'), false,
         decode_status::bad},
    };
    // A frame behind the magic shows that decoding goes on at the right byte, and not merely that
    // the magic was found.
    byte_vector progress;
    encode_progress(progress, {42, 7});
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
            // With magic false the banner is the whole stream, so the decoder has to judge it
            // without having seen the magic.
            const decoded d = decode_stream(c.magic ? with_magic(c.banner, progress) : c.banner, piece);
            // decode_stream does not return frame as its last status, since it asks until no frame
            // is left. Success is therefore read from the list of frames, followed by need_more.
            if (c.expected == decode_status::frame) {
                ASSERT_EQ(d.frames.size(), 1u);
                progress_frame got;
                ASSERT_TRUE(decode_progress(d.frames[0], got));
                EXPECT_EQ(got.compared, 42);
                EXPECT_EQ(d.last, decode_status::need_more);
            } else {
                EXPECT_TRUE(d.frames.empty());
                EXPECT_EQ(d.last, c.expected);
            }
        }
    }
}

// Looks at the stream decoder alone, which judges a frame by its type and length and not by its
// content. That is why types with an empty payload come out as frames here, though their own
// decoders may refuse them.
TEST(protocol, a_header_no_frame_has_is_refused_before_its_payload_and_for_good)
{
    struct header_case {
        const char* name;
        byte_vector bytes; // after the magic
        decode_status expected;
    };
    // The header of the largest frame allowed, an error frame with MAX_PAYLOAD bytes to follow.
    byte_vector longest = header_of(static_cast<std::uint8_t>(frame_type::error), MAX_PAYLOAD);
    // Adds the payload behind the five header bytes. It is all zeros, which is no valid error
    // text, but the stream decoder does not look inside.
    longest.resize(longest.size() + MAX_PAYLOAD);
    // Types are written as numbers, which ties each one to its place on the wire. 0 and 37 lie
    // just outside the range in use, so a new type numbered 37 needs these rows changed. A length
    // over MAX_PAYLOAD is refused with the header alone, before any payload is there; one at the
    // limit waits for its bytes.
    const header_case cases[] = {
        {"type 0", header_of(0, 0), decode_status::bad},
        {"type 11, alive", header_of(11, 8), decode_status::need_more},
        {"type 12, entry", header_of(12, 0), decode_status::frame},
        {"type 15, report", header_of(15, 0), decode_status::frame},
        {"type 19, verdict", header_of(19, 0), decode_status::frame},
        {"type 20, packed chunk", header_of(20, 0), decode_status::frame},
        {"type 21, copy chunk", header_of(21, 0), decode_status::frame},
        {"type 23, join", header_of(23, 0), decode_status::frame},
        {"type 24, copy of an earlier chunk", header_of(24, 0), decode_status::frame},
        {"type 25, a tree's root", header_of(25, 0), decode_status::frame},
        {"type 26, small files", header_of(26, 0), decode_status::frame},
        {"type 29, a small file's lane", header_of(29, 0), decode_status::frame},
        {"type 30, weak sums asked for", header_of(30, 0), decode_status::frame},
        {"type 34, a run of TARGET's bytes", header_of(34, 0), decode_status::frame},
        {"type 37", header_of(37, 0), decode_status::bad},
        {"type 255", header_of(255, 0), decode_status::bad},
        {"length one over the limit", header_of(static_cast<std::uint8_t>(frame_type::chunk), MAX_PAYLOAD + 1),
         decode_status::bad},
        {"the largest length", header_of(static_cast<std::uint8_t>(frame_type::chunk), 0xffffffff), decode_status::bad},
        {"length at the limit, payload to come", header_of(static_cast<std::uint8_t>(frame_type::chunk), MAX_PAYLOAD),
         decode_status::need_more},
        {"length at the limit, payload there", longest, decode_status::frame},
        {"a header cut short", byte_vector(FRAME_HEADER - 1, 1), decode_status::need_more},
    };
    // A frame with nothing wrong in it, fed after a refusal.
    byte_vector good;
    encode_progress(good, {1, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame_decoder decoder;
        // No banner, so the header under test comes right after the magic.
        const byte_vector stream = with_magic({}, c.bytes);
        decoder_feed(decoder, stream.data(), stream.size());
        frame f;
        EXPECT_EQ(decoder_next(decoder, f), c.expected);
        if (c.expected == decode_status::bad) {
            // Once a header is bad there is no telling where the next frame starts. The decoder
            // has to stay refused, even when the bytes fed next would make a good frame.
            decoder_feed(decoder, good.data(), good.size());
            EXPECT_EQ(decoder_next(decoder, f), decode_status::bad);
        }
    }
}

// The lambdas below build payloads by hand, with counts and lengths given apart from the data that
// follows, so that the two can disagree. Each is sent as a whole frame, and its type's decoder has
// to accept or refuse it as the table says.
TEST(protocol, a_payload_out_of_range_or_not_exactly_its_frame_is_refused)
{
    // count is what the payload claims and entries what it holds: digests(0, 2, 1) claims two and
    // has one. Trailing adds zero bytes after the last entry.
    const auto digests = [](std::uint64_t first, std::uint32_t count, std::size_t entries, unsigned last_state = 1,
                            std::size_t trailing = 0) {
        wire w;
        w.u64(first).u32(count);
        // All states are 0 but the last, which gets last_state: digests(0, 3, 3, 2) has states 0,
        // 0, 2. A decoder that checked only the first entry would let it pass.
        for (std::size_t i = 0; i < entries; ++i)
            w.u8(i + 1 == entries ? last_state : 0).fill(DIGEST_SIZE, static_cast<unsigned char>(i));
        return w.fill(trailing, 0).bytes;
    };
    // length is the number written, data_bytes the bytes really there. The two digests get
    // different filler, and their values do not matter to the decoder.
    const auto chunk = [](std::uint64_t index, std::uint32_t length, std::size_t data_bytes) {
        return wire().u64(index).fill(DIGEST_SIZE, 0xd1).fill(DIGEST_SIZE, 0xd2).u32(length).fill(data_bytes, 0xc5).bytes;
    };
    // The numbers must agree with each other: a file has size / CHUNK_SIZE + 1 chunks, so 0 and 5
    // bytes make 1 and CHUNK_SIZE makes 2, the last one empty. Differing chunks may not exceed the
    // chunks, nor differing bytes the size.
    const auto source_end = [](std::uint64_t size, std::uint64_t chunks, std::uint64_t differing,
                               std::uint64_t differing_bytes, std::size_t summary_bytes = DIGEST_SIZE) {
        return wire().u64(size).u64(chunks).u64(differing).u64(differing_bytes).fill(summary_bytes, 0x5a).bytes;
    };
    // Flags are given as raw numbers: 1 is in place, 2 is keep, 64 is a tree and 128 is --delete.
    // So 61 is the low six bits without keep, 62 the same without in place, and 3 is the pair that
    // is refused.
    const auto request = [](unsigned role, unsigned flags, const std::string& path, unsigned compress = 0) {
        return wire().u8(role).u8(flags).text(path).u8(compress).bytes;
    };
    // Serves copy_chunk and copy_earlier alike, as their payloads have the same layout. The frame
    // type given in the table decides which rule applies to from.
    const auto copy_chunk = [](std::uint64_t index, std::uint32_t length, std::uint64_t from) {
        return wire().u64(index).fill(DIGEST_SIZE, 0xd1).fill(DIGEST_SIZE, 0xd2).u32(length).u64(from).bytes;
    };
    // packed_length is the number written and packed_bytes what follows it. The prefix is a single
    // byte between the two lengths. To be accepted, the packed length must be at least 1 and less
    // than the unpacked one.
    const auto packed_chunk = [](std::uint64_t index, std::uint32_t length, std::uint32_t packed_length,
                                 std::size_t packed_bytes, unsigned prefix = 0) {
        return wire().u64(index).fill(DIGEST_SIZE, 0xd1).fill(DIGEST_SIZE, 0xd2).u32(length).u8(prefix)
            .u32(packed_length).fill(packed_bytes, 0x28).bytes;
    };
    const std::string longest_text(MAX_TEXT_BYTES, 't');
    // The length of 5 is needed: built from the literal alone, the string would end at the NUL and
    // hold just "ab".
    const std::string nul_inside("ab\0cd", 5);
    // A file's entry takes lane 1 unless told; any other entry none.
    const auto entry = [](unsigned kind, const std::string& path, std::uint32_t mode = 0644, std::uint32_t ns = 0,
                          const std::string& link = "", int lane = -1) {
        // A lane of -1 means not given. Then the comparison kind == 2 supplies it, as 1 for a file
        // and 0 for the rest. A case that passes 0 or more gets that lane whatever the kind, which
        // is how a file without a lane and a directory with one are made.
        return wire().u8(kind).text(path).u32(mode).u64(1).u32(ns).text(link).u8(lane >= 0 ? lane : kind == 2).bytes;
    };
    // The order on the wire is outcome, chunks, path, text, lane, fixed. The last two are a byte
    // each and default to 0, which is accepted for a report that belongs to no lane.
    const auto report = [](unsigned outcome, std::uint64_t chunks, const std::string& path, const std::string& why,
                           unsigned lane = 0, unsigned fixed = 0) {
        return wire().u8(outcome).u64(chunks).text(path).text(why).u8(lane).u8(fixed).bytes;
    };
    // A tree's root: the machine, mode, time, whether its chain is whole, then count pairs.
    const auto tree_root = [](std::uint32_t mode, std::uint32_t ns, unsigned whole, std::uint32_t count,
                              std::size_t pairs) {
        // A pair is two 64-bit numbers, hence 16 bytes each. count is what the payload claims, so
        // tree_root(0755, 0, 1, 2, 1) claims two pairs and holds one.
        return wire().text("m").u32(mode).u64(1).u32(ns).u8(whole).u32(count).fill(16 * pairs, 3).bytes;
    };
    // At the limit for one component; the table adds a single 'n' to go over it.
    const std::string longest_name(MAX_NAME_BYTES, 'n');
    // MAX_TREE_DEPTH components of one letter: the loop starts at 1 because the first is already
    // there. The path stays short, so it is the depth and not the length that the next "/d"
    // breaks.
    std::string deepest = "d";
    for (std::size_t i = 1; i < MAX_TREE_DEPTH; ++i)
        deepest += "/d";
    // The limits as unsigned numbers, ready for u64 and for going one past them without signed
    // arithmetic.
    const auto max_size = static_cast<std::uint64_t>(MAX_FILE_SIZE);
    // An index, so last_index + 1 is the first index that is refused and at the same time the
    // largest count that is accepted. Counts are refused from last_index + 2.
    const auto last_index = static_cast<std::uint64_t>(max_chunks - 1);

    struct payload_case {
        const char* name;
        frame_type type;
        // The payload alone; the header is added by frame_of when the case runs. An empty one, {},
        // is a real case: file_done accepts it, hello and alive refuse it.
        byte_vector payload;
        // The decoder's expected answer. The values decoded are not compared here, as the
        // round-trip cases do that.
        bool accepted;
    };
    // Good rows beside bad ones show where each limit lies. In small_files, 80 00 is a zero
    // written in two bytes and is refused for not being the shortest form. Nine ff bytes and a 02
    // are too large: nine bytes give 63 bits, so the tenth has room for 1 at most. A name that
    // shares 200 bytes and adds 56 has 256, over its limit, though each part fits in its byte.
    // Sharing less than the names have in common is refused too.
    const payload_case cases[] = {
        {"hello", frame_type::hello, wire().u32(1).text("0.1.0").u32(1).bytes, true},
        {"hello, empty", frame_type::hello, {}, false},
        {"hello, text at its limit", frame_type::hello, wire().u32(1).text(longest_text).u32(0).bytes, true},
        {"hello, text over its limit", frame_type::hello, wire().u32(1).text(longest_text + "t").u32(0).bytes, false},
        {"hello, a NUL in the text", frame_type::hello, wire().u32(1).text(nul_inside).u32(0).bytes, false},
        {"hello, text shorter than its length", frame_type::hello, wire().u32(1).u32(6).fill(5, 'v').bytes, false},
        {"hello, no capabilities", frame_type::hello, wire().u32(1).text("0.1.0").bytes, false},
        {"hello, capabilities a byte short", frame_type::hello, wire().u32(1).text("0.1.0").u8(0).fill(2, 0).bytes, false},
        {"hello, every capability bit", frame_type::hello, wire().u32(1).text("0.1.0").u32(0xffffffff).bytes, true},
        {"hello, a byte after the capabilities", frame_type::hello, wire().u32(1).text("0.1.0").u32(1).u8(0).bytes, false},

        {"request, every flag but keep", frame_type::request, request(1, 61, "x"), true},
        {"request, every flag but in place", frame_type::request, request(1, 62, "x"), true},
        {"request, in place and keep", frame_type::request, request(2, 3, "x"), false},
        {"request, role target", frame_type::request, request(2, 0, "x"), true},
        {"request, role 0", frame_type::request, request(0, 0, "x"), false},
        {"request, role 3", frame_type::request, request(3, 0, "x"), false},
        {"request, a tree", frame_type::request, request(1, 64, "x"), true},
        {"request, a tree with --delete", frame_type::request, request(2, 64 | 128 | 1, "x"), true},
        {"request, --delete without a tree", frame_type::request, request(1, 128, "x"), false},
        {"request, a tree and keep", frame_type::request, request(1, 64 | 2, "x"), false},
        {"request, empty path", frame_type::request, request(1, 0, ""), false},
        {"request, path at its limit", frame_type::request, request(1, 0, std::string(MAX_PATH_BYTES, 'p')), true},
        {"request, path over its limit", frame_type::request, request(1, 0, std::string(MAX_PATH_BYTES + 1, 'p')),
         false},
        {"request, a NUL in the path", frame_type::request, request(1, 0, nul_inside), false},
        {"request, the highest level", frame_type::request, request(1, 0, "x", REQUEST_COMPRESS_MAX), true},
        {"request, a level over the highest", frame_type::request, request(1, 0, "x", REQUEST_COMPRESS_MAX + 1), false},
        {"request, the automatic choice", frame_type::request, request(1, 0, "x", REQUEST_COMPRESS_AUTO), true},
        {"request, 254", frame_type::request, request(1, 0, "x", 254), false},
        {"request, no compression byte", frame_type::request, wire().u8(1).u8(0).text("x").bytes, false},
        {"request, a byte after the compression", frame_type::request, wire().u8(1).u8(0).text("x").u8(0).u8(0).bytes,
         false},

        {"info, the largest size", frame_type::info, wire().u64(max_size).u64(1).u64(2).text("m").u32(0644).text("/p").u64(1).u32(2).bytes, true},
        {"info, a size over the largest", frame_type::info, wire().u64(max_size + 1).u64(1).u64(2).text("m").u32(0644).text("/p").u64(1).u32(2).bytes,
         false},
        {"info, a negative size", frame_type::info, wire().u64(~std::uint64_t{0}).u64(1).u64(2).text("m").u32(0644).text("/p").u64(1).u32(2).bytes,
         false},
        {"info, a NUL in the machine", frame_type::info, wire().u64(1).u64(1).u64(2).text(nul_inside).u32(0644).text("/p").u64(1).u32(2).bytes, false},
        {"info, a byte after the time", frame_type::info, wire().u64(1).u64(1).u64(2).text("m").u32(0644).text("/p").u64(1).u32(2).u8(0).bytes,
         false},
        {"info, no path", frame_type::info, wire().u64(1).u64(1).u64(2).text("m").u32(0644).bytes, false},
        {"info, no time", frame_type::info, wire().u64(1).u64(1).u64(2).text("m").u32(0644).text("/p").bytes, false},
        {"info, the most nanoseconds", frame_type::info,
         wire().u64(1).u64(1).u64(2).text("m").u32(0644).text("/p").u64(1).u32(999999999).bytes, true},
        {"info, nanoseconds of a whole second", frame_type::info,
         wire().u64(1).u64(1).u64(2).text("m").u32(0644).text("/p").u64(1).u32(1000000000).bytes, false},
        {"info, a type among the mode bits", frame_type::info, wire().u64(1).u64(1).u64(2).text("m").u32(0100644).text("/p").bytes,
         false},
        {"info, a NUL in the path", frame_type::info, wire().u64(1).u64(1).u64(2).text("m").u32(0644).text(nul_inside).u64(1).u32(2).bytes,
         false},
        {"info, a path over its limit", frame_type::info,
         wire().u64(1).u64(1).u64(2).text("m").u32(0644).text(std::string(MAX_PATH_BYTES + 1, 'p')).u64(1).u32(2).bytes, false},

        {"digests, one", frame_type::digests, digests(0, 1, 1), true},
        {"digests, as many as a frame holds", frame_type::digests, digests(0, DIGESTS_PER_FRAME, DIGESTS_PER_FRAME),
         true},
        {"digests, count 0", frame_type::digests, digests(0, 0, 0), false},
        {"digests, one more than a frame holds", frame_type::digests,
         digests(0, DIGESTS_PER_FRAME + 1, DIGESTS_PER_FRAME + 1), false},
        {"digests, count above the entries", frame_type::digests, digests(0, 2, 1), false},
        {"digests, count below the entries", frame_type::digests, digests(0, 1, 2), false},
        {"digests, the last entry a byte short", frame_type::digests, wire().u64(0).u32(1).u8(0).fill(15, 0).bytes,
         false},
        {"digests, a byte after the entries", frame_type::digests, digests(0, 2, 2, 1, 1), false},
        {"digests, the largest count with few bytes", frame_type::digests, digests(0, 0xffffffff, 1), false},
        {"digests, state 2 in the last entry", frame_type::digests, digests(0, 3, 3, 2), false},
        {"digests, state 255 in the last entry", frame_type::digests, digests(0, 3, 3, 255), false},
        {"digests, the last chunk", frame_type::digests, digests(last_index, 1, 1), true},
        {"digests, past the last chunk", frame_type::digests, digests(last_index, 2, 2), false},
        {"digests, first index past the last chunk", frame_type::digests, digests(last_index + 1, 1, 1), false},
        {"digests, a negative first index", frame_type::digests, digests(~std::uint64_t{0}, 1, 1), false},

        {"digests_end, the most chunks", frame_type::digests_end, wire().u64(last_index + 1).bytes, true},
        {"digests_end, more chunks than the largest file has", frame_type::digests_end,
         wire().u64(last_index + 2).bytes, false},
        {"digests_end, a byte short", frame_type::digests_end, wire().u32(0).fill(3, 0).bytes, false},

        {"chunk, full", frame_type::chunk, chunk(0, CHUNK_SIZE, CHUNK_SIZE), true},
        {"chunk, empty", frame_type::chunk, chunk(0, 0, 0), true},
        {"chunk, the last index", frame_type::chunk, chunk(last_index, 1, 1), true},
        {"chunk, past the last index", frame_type::chunk, chunk(last_index + 1, 1, 1), false},
        {"chunk, longer than a chunk", frame_type::chunk, chunk(0, CHUNK_SIZE + 1, CHUNK_SIZE + 1), false},
        {"chunk, fewer bytes than its length", frame_type::chunk, chunk(0, 10, 9), false},
        {"chunk, more bytes than its length", frame_type::chunk, chunk(0, 10, 11), false},
        {"chunk, the largest length with few bytes", frame_type::chunk, chunk(0, 0xffffffff, 10), false},
        // Packed: its bytes of zstd fewer than the chunk's length.
        {"packed chunk, a byte smaller than a full chunk", frame_type::packed_chunk,
         packed_chunk(0, CHUNK_SIZE, CHUNK_SIZE - 1, CHUNK_SIZE - 1), true},
        {"packed chunk, one byte", frame_type::packed_chunk, packed_chunk(0, 2, 1, 1), true},
        {"packed chunk, the longest prefix", frame_type::packed_chunk,
         packed_chunk(0, 2, 1, 1, MAX_PREFIX_CHUNKS), true},
        {"packed chunk, a prefix longer than any", frame_type::packed_chunk,
         packed_chunk(0, 2, 1, 1, MAX_PREFIX_CHUNKS + 1), false},
        {"packed chunk, the last index", frame_type::packed_chunk, packed_chunk(last_index, 2, 1, 1), true},
        {"packed chunk, past the last index", frame_type::packed_chunk, packed_chunk(last_index + 1, 2, 1, 1), false},
        {"packed chunk, as long as the chunk", frame_type::packed_chunk, packed_chunk(0, 10, 10, 10), false},
        {"packed chunk, longer than the chunk", frame_type::packed_chunk, packed_chunk(0, 10, 11, 11), false},
        {"packed chunk, no bytes", frame_type::packed_chunk, packed_chunk(0, 10, 0, 0), false},
        {"packed chunk, empty", frame_type::packed_chunk, packed_chunk(0, 0, 0, 0), false},
        {"packed chunk, longer than a whole chunk once unpacked", frame_type::packed_chunk,
         packed_chunk(0, CHUNK_SIZE + 1, 100, 100), false},
        {"packed chunk, the largest length", frame_type::packed_chunk, packed_chunk(0, 0xffffffff, 100, 100), false},
        {"packed chunk, fewer bytes than its packed length", frame_type::packed_chunk, packed_chunk(0, 100, 10, 9),
         false},
        {"packed chunk, more bytes than its packed length", frame_type::packed_chunk, packed_chunk(0, 100, 10, 11),
         false},
        {"packed chunk, the largest packed length with few bytes", frame_type::packed_chunk,
         packed_chunk(0, 100, 0xffffffff, 10), false},
        {"copy chunk, a whole one", frame_type::copy_chunk, copy_chunk(1, CHUNK_SIZE, 0), true},
        {"copy chunk, of the last chunk, at the last index", frame_type::copy_chunk,
         copy_chunk(last_index, 1, last_index), true},
        {"copy chunk, from past the last chunk", frame_type::copy_chunk, copy_chunk(0, 1, last_index + 1), false},
        {"copy chunk, from a negative index", frame_type::copy_chunk, copy_chunk(0, 1, ~std::uint64_t{0}), false},
        {"copy chunk, at past the last index", frame_type::copy_chunk, copy_chunk(last_index + 1, 1, 0), false},
        {"copy chunk, empty", frame_type::copy_chunk, copy_chunk(0, 0, 0), false},
        {"copy chunk, longer than a chunk", frame_type::copy_chunk, copy_chunk(0, CHUNK_SIZE + 1, 0), false},
        {"copy of an earlier chunk, the one before", frame_type::copy_earlier, copy_chunk(1, CHUNK_SIZE, 0), true},
        {"copy of an earlier chunk, of itself", frame_type::copy_earlier, copy_chunk(5, CHUNK_SIZE, 5), false},
        {"copy of an earlier chunk, of a later one", frame_type::copy_earlier, copy_chunk(5, CHUNK_SIZE, 6), false},
        {"copy of an earlier chunk, at chunk 0", frame_type::copy_earlier, copy_chunk(0, 1, 0), false},
        {"copy of an earlier chunk, empty", frame_type::copy_earlier, copy_chunk(2, 0, 1), false},
        {"copy of an earlier chunk, longer than a chunk", frame_type::copy_earlier,
         copy_chunk(2, CHUNK_SIZE + 1, 1), false},
        {"copy of an earlier chunk, a byte short", frame_type::copy_earlier,
         wire().u64(1).fill(DIGEST_SIZE, 1).fill(DIGEST_SIZE, 2).u32(5).u32(0).fill(3, 0).bytes, false},
        {"copy chunk, with bytes after it", frame_type::copy_chunk,
         wire().u64(1).fill(DIGEST_SIZE, 1).fill(DIGEST_SIZE, 2).u32(5).u64(0).fill(5, 0).bytes, false},
        {"packed chunk, its length cut short", frame_type::packed_chunk,
         wire().u64(0).fill(DIGEST_SIZE, 1).fill(DIGEST_SIZE, 2).fill(3, 0).bytes, false},
        {"packed chunk, no prefix", frame_type::packed_chunk,
         wire().u64(0).fill(DIGEST_SIZE, 1).fill(DIGEST_SIZE, 2).u32(100).u32(1).fill(1, 0).bytes, false},

        {"progress, the most chunks", frame_type::progress, wire().u64(last_index + 1).u64(last_index + 1).bytes, true},
        {"progress, more chunks than the largest file has", frame_type::progress,
         wire().u64(last_index + 2).u64(0).bytes, false},
        {"progress, more differing than compared", frame_type::progress, wire().u64(5).u64(6).bytes, false},
        {"progress, no count of differing", frame_type::progress, wire().u64(5).bytes, false},

        {"alive", frame_type::alive, wire().u64(~std::uint64_t{0}).bytes, true},
        {"alive, no count", frame_type::alive, {}, false},
        {"alive, a byte after the count", frame_type::alive, wire().u64(7).u8(0).bytes, false},

        {"source_end, empty file", frame_type::source_end, source_end(0, 1, 1, 0), true},
        {"source_end, one chunk less a byte", frame_type::source_end, source_end(CHUNK_SIZE - 1, 1, 1, 100), true},
        {"source_end, one whole chunk and an empty one", frame_type::source_end, source_end(CHUNK_SIZE, 2, 0, 0), true},
        {"source_end, the largest file", frame_type::source_end, source_end(max_size, last_index + 1, 3, max_size),
         true},
        {"source_end, one whole chunk counted as 1", frame_type::source_end, source_end(CHUNK_SIZE, 1, 0, 0), false},
        {"source_end, 5 bytes counted as 2 chunks", frame_type::source_end, source_end(5, 2, 0, 0), false},
        {"source_end, 0 chunks", frame_type::source_end, source_end(0, 0, 0, 0), false},
        {"source_end, more differing than chunks", frame_type::source_end, source_end(5, 1, 2, 0), false},
        {"source_end, more differing bytes than the size", frame_type::source_end, source_end(5, 1, 1, 6), false},
        {"source_end, a size over the largest", frame_type::source_end,
         source_end(max_size + CHUNK_SIZE, last_index + 2, 0, 0), false},
        {"source_end, the summary a byte short", frame_type::source_end, source_end(5, 1, 1, 5, DIGEST_SIZE - 1),
         false},
        {"source_end, a byte after the summary", frame_type::source_end, source_end(5, 1, 1, 5, DIGEST_SIZE + 1),
         false},

        {"result, status 4", frame_type::result, wire().u8(4).text("partly").bytes, true},
        {"result, status 5", frame_type::result, wire().u8(5).text("").bytes, false},
        {"result, a NUL in the text", frame_type::result, wire().u8(0).text(nul_inside).bytes, false},
        {"result, text over its limit", frame_type::result, wire().u8(0).text(longest_text + "t").bytes, false},

        {"entry, a file", frame_type::entry, entry(2, "a/b c/\n-d"), true},
        {"entry, a directory", frame_type::entry, entry(1, "a"), true},
        {"entry, other", frame_type::entry, entry(4, "fifo"), true},
        {"entry, a symlink", frame_type::entry, entry(3, "l", 0777, 0, "../x"), true},
        {"entry, a symlink with no text", frame_type::entry, entry(3, "l", 0777, 0, ""), false},
        {"entry, a file with a link text", frame_type::entry, entry(2, "f", 0644, 0, "x"), false},
        {"entry, kind 0", frame_type::entry, entry(0, "f"), false},
        {"entry, kind 5", frame_type::entry, entry(5, "f"), false},
        {"entry, a type among the mode bits", frame_type::entry, entry(2, "f", 0100644), false},
        {"entry, nanoseconds of a whole second", frame_type::entry, entry(2, "f", 0644, 1000000000), false},
        {"entry, ../x", frame_type::entry, entry(2, "../x"), false},
        {"entry, /etc/x", frame_type::entry, entry(2, "/etc/x"), false},
        {"entry, a/../../x", frame_type::entry, entry(2, "a/../../x"), false},
        {"entry, ./x", frame_type::entry, entry(2, "./x"), false},
        {"entry, an empty component", frame_type::entry, entry(2, "a//x"), false},
        {"entry, a trailing slash", frame_type::entry, entry(2, "a/"), false},
        {"entry, the root", frame_type::entry, entry(1, ""), false},
        {"entry, a NUL in the path", frame_type::entry, entry(2, nul_inside), false},
        {"entry, a component at its limit", frame_type::entry, entry(2, "a/" + longest_name), true},
        {"entry, a component over its limit", frame_type::entry, entry(2, "a/" + longest_name + "n"), false},
        {"entry, as deep as allowed", frame_type::entry, entry(2, deepest), true},
        {"entry, one deeper", frame_type::entry, entry(2, deepest + "/d"), false},
        {"entry, a path over its limit", frame_type::entry, entry(2, std::string(MAX_PATH_BYTES + 1, 'p')), false},
        {"entry, a byte after the lane", frame_type::entry, wire().u8(2).text("f").u32(0644).u64(1).u32(0).text("").u8(1).u8(0).bytes, false},
        {"entry, no lane", frame_type::entry, wire().u8(2).text("f").u32(0644).u64(1).u32(0).text("").bytes, false},
        {"entry, a file in the last lane", frame_type::entry, entry(2, "f", 0644, 0, "", MAX_LANES), true},
        {"entry, a file in lane 0", frame_type::entry, entry(2, "f", 0644, 0, "", 0), false},
        {"entry, a file past the last lane", frame_type::entry, entry(2, "f", 0644, 0, "", MAX_LANES + 1), false},
        {"entry, a directory with a lane", frame_type::entry, entry(1, "d", 0755, 0, "", 1), false},

        {"lane_bytes, the most", frame_type::lane_bytes, wire().u8(MAX_LANES).fill(MAX_LANE_BYTES, 0x5a).bytes, true},
        {"lane_bytes, one", frame_type::lane_bytes, wire().u8(1).u8(0).bytes, true},
        {"lane_bytes, none", frame_type::lane_bytes, wire().u8(1).bytes, false},
        {"lane_bytes, lane 0", frame_type::lane_bytes, wire().u8(0).u8(0).bytes, false},
        {"lane_bytes, past the last lane", frame_type::lane_bytes, wire().u8(MAX_LANES + 1).u8(0).bytes, false},
        {"file_start, an exchange", frame_type::file_start, wire().u8(0).bytes, true},
        {"file_start, an exchange with a size", frame_type::file_start, wire().u8(0).u64(0).bytes, false},
        {"file_start, mode 2", frame_type::file_start, wire().u8(2).bytes, false},
        {"file_start, an empty file", frame_type::file_start, wire().u8(1).u64(0).fill(DIGEST_SIZE, 1).bytes, true},
        {"file_start, a digest missing", frame_type::file_start, wire().u8(1).u64(CHUNK_SIZE).fill(DIGEST_SIZE, 1).bytes, false},
        {"file_start, a digest more", frame_type::file_start, wire().u8(1).u64(0).fill(2 * DIGEST_SIZE, 1).bytes, false},
        {"file_start, over the size for digests alone", frame_type::file_start,
         wire().u8(1).u64(QUICK_MAX_BYTES + 1).fill((QUICK_MAX_CHUNKS) * DIGEST_SIZE, 1).bytes, false},
        // A batch: its number, the count, then each file: bytes shared with the name before,
        // bytes more and them, mode, time's difference (zigzag), nanoseconds, size.
        {"small_files, one", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').var(0644).var(2).var(0).var(5).bytes, true},
        {"small_files, none", frame_type::small_files, wire().u32(1).var(0).bytes, false},
        {"small_files, more than a batch holds", frame_type::small_files, wire().u32(1).var(MAX_BATCH_FILES + 1).bytes, false},
        {"small_files, the first sharing with none", frame_type::small_files, wire().u32(1).var(1).u8(1).u8(1).fill(1, 'a').var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, a slash in a name", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(3).fill(1, 'a').fill(1, '/').fill(1, 'b').var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, ..", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(2).fill(2, '.').var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, a NUL in a name", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 0).var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, sharing less than it does", frame_type::small_files, wire().u32(1).var(2).u8(0).u8(2).fill(2, 'a').var(0).var(0).var(0).var(0).u8(0).u8(1).fill(1, 'a').var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, sharing more than the name before has", frame_type::small_files, wire().u32(1).var(2).u8(0).u8(1).fill(1, 'a').var(0).var(0).var(0).var(0).u8(2).u8(1).fill(1, 'a').var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, a name over its limit", frame_type::small_files, wire().u32(1).var(2).u8(0).u8(200).fill(200, 'a').var(0).var(0).var(0).var(0).u8(200).u8(56).fill(56, 'b').var(0).var(0).var(0).var(0).bytes, false},
        {"small_files, mode over its range", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').var(010000).var(0).var(0).var(0).bytes, false},
        {"small_files, a second's worth of nanoseconds", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').var(0).var(0).var(1000000000).var(0).bytes, false},
        {"small_files, larger than a small file", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').var(0).var(0).var(0).var(QUICK_MAX_BYTES + 1).bytes, false},
        {"small_files, a number said longer than it is", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').u8(0x80).u8(0).var(0).var(0).var(0).bytes, false},
        {"small_files, a number past 64 bits", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').var(0).fill(9, 0xff).u8(2).var(0).var(0).bytes, false},
        {"small_files, a byte more", frame_type::small_files, wire().u32(1).var(1).u8(0).u8(1).fill(1, 'a').var(0).var(0).var(0).var(0).u8(0).bytes, false},
        {"small_digests, one known", frame_type::small_digests, wire().u32(1).var(1).u8(1).fill(DIGEST_SIZE, 7).bytes, true},
        {"small_digests, one not known", frame_type::small_digests, wire().u32(1).var(1).u8(0).bytes, true},
        {"small_digests, not known but with a digest", frame_type::small_digests, wire().u32(1).var(1).u8(0).fill(DIGEST_SIZE, 7).bytes, false},
        {"small_digests, a state of 2", frame_type::small_digests, wire().u32(1).var(1).u8(2).fill(DIGEST_SIZE, 7).bytes, false},
        {"small_digests, a digest short", frame_type::small_digests, wire().u32(1).var(2).u8(1).fill(DIGEST_SIZE, 7).bytes, false},
        {"small_verdicts, each kind", frame_type::small_verdicts, wire().u32(1).var(4).u8(0).u8(3).u8(SMALL_TO_EXCHANGE).u8(SMALL_REPORTED).bytes, true},
        {"small_verdicts, to the exchange and fixed", frame_type::small_verdicts, wire().u32(1).var(1).u8(SMALL_TO_EXCHANGE | FIXED_MODE).bytes, false},
        {"small_verdicts, a verdict short", frame_type::small_verdicts, wire().u32(1).var(2).u8(0).bytes, false},
        {"small_lane, the last file", frame_type::small_lane, wire().u32(1).var(MAX_BATCH_FILES - 1).u8(1).bytes, true},
        {"small_lane, past the last file", frame_type::small_lane, wire().u32(1).var(MAX_BATCH_FILES).u8(1).bytes, false},
        {"small_lane, lane 0", frame_type::small_lane, wire().u32(1).var(0).u8(0).bytes, false},
        {"small_lane, past the last lane", frame_type::small_lane, wire().u32(1).var(0).u8(MAX_LANES + 1).bytes, false},
        {"verdict, equal", frame_type::verdict, wire().u8(0).bytes, true},
        {"verdict, 2", frame_type::verdict, wire().u8(2).bytes, false},
        {"verdict, a byte more", frame_type::verdict, wire().u8(1).u8(0).bytes, false},
        {"streams, 2", frame_type::streams, wire().u8(2).bytes, true},
        {"streams, 1", frame_type::streams, wire().u8(1).bytes, false},
        {"streams, over the most", frame_type::streams, wire().u8(MAX_STREAMS + 1).bytes, false},
        {"streams, a byte more", frame_type::streams, wire().u8(2).u8(0).bytes, false},
        {"join, stream 0", frame_type::join, wire().u8(0).fill(JOIN_TOKEN_BYTES, 1).text("/run/s").bytes, true},
        {"join, past the last stream", frame_type::join, wire().u8(MAX_STREAMS).fill(JOIN_TOKEN_BYTES, 1).text("/s").bytes,
         false},
        {"join, a relative path", frame_type::join, wire().u8(1).fill(JOIN_TOKEN_BYTES, 1).text("run/s").bytes, false},
        {"join, a path too long for a socket", frame_type::join,
         wire().u8(1).fill(JOIN_TOKEN_BYTES, 1).text(longest_join_path() + "p").bytes, false},
        {"join, NUL in the path", frame_type::join, wire().u8(1).fill(JOIN_TOKEN_BYTES, 1).text(std::string("/a\0b", 4)).bytes,
         false},
        {"join, the token cut short", frame_type::join, wire().u8(1).fill(JOIN_TOKEN_BYTES - 1, 1).bytes, false},
        {"credit, a window", frame_type::credit, wire().u8(1).u32(LANE_WINDOW).bytes, true},
        {"credit, more than a window", frame_type::credit, wire().u8(1).u32(LANE_WINDOW + 1).bytes, false},
        {"credit, none", frame_type::credit, wire().u8(1).u32(0).bytes, false},
        {"credit, lane 0", frame_type::credit, wire().u8(0).u32(1).bytes, false},
        {"credit, a byte more", frame_type::credit, wire().u8(1).u32(1).u8(0).bytes, false},

        {"dir_end, the root", frame_type::dir_end, wire().text("").bytes, true},
        {"dir_end, a/b", frame_type::dir_end, wire().text("a/b").bytes, true},
        {"dir_end, ../x", frame_type::dir_end, wire().text("../x").bytes, false},
        {"dir_end, /", frame_type::dir_end, wire().text("/").bytes, false},

        {"file_done", frame_type::file_done, {}, true},
        {"file_done, with a byte", frame_type::file_done, wire().u8(0).bytes, false},

        {"report, done", frame_type::report, report(8, 0, "", ""), true},
        {"report, a file's, from the last lane", frame_type::report, report(0, 0, "a", "", MAX_LANES), true},
        {"report, past the last lane", frame_type::report, report(0, 0, "a", "", MAX_LANES + 1), false},
        {"report, no lane", frame_type::report, wire().u8(0).u64(0).text("a").text("").bytes, false},
        {"report, nothing fixed told", frame_type::report, wire().u8(0).u64(0).text("a").text("").u8(0).bytes, false},
        {"report, mode and time fixed", frame_type::report, report(1, 0, "a", "", 1, 3), true},
        {"report, a fixed bit not known", frame_type::report, report(1, 0, "a", "", 1, 4), false},
        {"report, refused in a dry run", frame_type::report, report(9, 0, "a", "is a directory"), true},
        {"report, failed", frame_type::report, report(5, 0, "a/b", "cannot open"), true},
        {"report, outcome 10", frame_type::report, report(10, 0, "a", ""), false},

        {"tree_root, the root alone", frame_type::tree_root, tree_root(0755, 0, 1, 1, 1), true},
        {"tree_root, the longest chain", frame_type::tree_root, tree_root(01777, 999999999, 0, MAX_ROOT_CHAIN, MAX_ROOT_CHAIN), true},
        {"tree_root, a chain over the longest", frame_type::tree_root,
         tree_root(0755, 0, 0, MAX_ROOT_CHAIN + 1, MAX_ROOT_CHAIN + 1), false},
        {"tree_root, no directory", frame_type::tree_root, tree_root(0755, 0, 1, 0, 0), false},
        {"tree_root, a pair missing", frame_type::tree_root, tree_root(0755, 0, 1, 2, 1), false},
        {"tree_root, a pair more", frame_type::tree_root, tree_root(0755, 0, 1, 1, 2), false},
        {"tree_root, whole 2", frame_type::tree_root, tree_root(0755, 0, 2, 1, 1), false},
        {"tree_root, a type among the mode bits", frame_type::tree_root, tree_root(040755, 0, 1, 1, 1), false},
        {"tree_root, nanoseconds of a whole second", frame_type::tree_root, tree_root(0755, 1000000000, 1, 1, 1), false},
        {"report, more chunks than the largest file has", frame_type::report, report(1, last_index + 2, "a", ""), false},
        {"report, ../x", frame_type::report, report(2, 0, "../x", ""), false},
        {"report, a NUL in the text", frame_type::report, report(5, 0, "a", nul_inside), false},
        {"report, text over its limit", frame_type::report, report(5, 0, "a", longest_text + "t"), false},

        {"error, text at its limit", frame_type::error, wire().text(longest_text).bytes, true},
        {"error, text over its limit", frame_type::error, wire().text(longest_text + "t").bytes, false},
        {"error, a NUL in the text", frame_type::error, wire().text(nul_inside).bytes, false},
        {"error, a byte after the text", frame_type::error, wire().text("why").u8(0).bytes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole frames go through the decoder first: a refusal must come from the payload's
        // decoder, not from a header the stream already turned down.
        const decoded d = decode_stream(with_magic({}, frame_of(c.type, c.payload)), 0);
        // An ASSERT, because the frame is taken from the list below. If it fails, the stream
        // decoder refused a frame whose header agrees with its payload.
        ASSERT_EQ(d.frames.size(), 1u);
        // Uses the type and payload as the stream gave them back, so a good row also fails if the
        // stream decoder damages them.
        EXPECT_EQ(decodes(d.frames[0].type, d.frames[0].payload), c.accepted);
    }
}

// Each row is the text and the words it must give. Blanks, tabs and newlines separate words,
// quotes and backslashes protect, and $HOME comes through as written. A quote left open is an
// error and not a word.
TEST(command_line, split_words_splits_as_a_shell_does_and_expands_nothing)
{
    struct split_case {
        std::string text;
        // False when a quote is not closed. The words are then not looked at, so these rows leave
        // them empty.
        bool ok;
        std::vector<std::string> words;
    };
    // Inside double quotes a backslash is dropped only before a character it protects: \$ gives $,
    // but \x keeps both characters. Inside single quotes it is an ordinary character. Pieces that
    // touch join into one word, as in a'b c'"d e"f, which gives ab cd ef. Empty quotes give an
    // empty word, where blanks alone give none. In "a\" the last quote is escaped, so the text is
    // unfinished.
    const split_case cases[] = {
        {"ssh", true, {"ssh"}},
        {"  ssh  -p\t22\n", true, {"ssh", "-p", "22"}},
        {"", true, {}},
        {" \t\n", true, {}},
        {"'a  b' c", true, {"a  b", "c"}},
        {"'a \"b\" \\c $HOME'", true, {"a \"b\" \\c $HOME"}},
        {"\"a \\\"b\\\" \\\\c\"", true, {"a \"b\" \\c"}},
        {"\"\\x \\$ \\`\"", true, {"\\x $ `"}},
        {"a\\ b c", true, {"a b", "c"}},
        {"\\'a\\\"", true, {"'a\""}},
        {"'' \"\"", true, {"", ""}},
        {"a'b c'\"d e\"f", true, {"ab cd ef"}},
        {"ssh -o \"ProxyCommand=nc %h %p\" -p 22", true, {"ssh", "-o", "ProxyCommand=nc %h %p", "-p", "22"}},
        {"'unfinished", false, {}},
        {"\"unfinished", false, {}},
        {"\"a\\\"", false, {}},
        {"ok 'then unfinished", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with a word in it, so a split_words that appended without clearing the vector
        // first would fail, most visibly for the empty text, which has to leave none.
        std::vector<std::string> words{"left over"};
        // An ASSERT ends the test at the first text that is judged wrongly, since its words would
        // mean nothing.
        ASSERT_EQ(split_words(c.text, words), c.ok);
        if (c.ok) {
            EXPECT_EQ(words, c.words);
        }
    }
}

// Checks shell_quoted by undoing it with split_words, whose own rules the test above pins down.
// The exact form of the quoting is left open; what counts is that it reads back as one word with
// the same bytes.
TEST(command_line, a_shell_quoted_word_splits_back_into_that_word)
{
    // Each word has something that would go wrong unquoted: the empty word would vanish, a blank,
    // tab or newline would split it, and a single quote would end quoting with single quotes
    // early. The elements are string literals, turned into std::string one at a time.
    for (const std::string word : {"", "plain", "a b", "it's", "''", "\"$HOME\" `id` \\n", "a\tb\nc", "-o x"}) {
        SCOPED_TRACE(word);
        std::vector<std::string> words;
        ASSERT_TRUE(split_words(shell_quoted(word), words));
        // Compares the whole list, so a word split in two fails as surely as a changed one.
        EXPECT_EQ(words, std::vector<std::string>{word});
    }
}

// A text is remote when a colon ends its host part before any slash; otherwise all of it is a
// local path and the host stays empty. Thus ./a:b and a/b:c are files here, and host:path is not.
TEST(command_line, parse_endpoint_reads_a_host_as_scp_does)
{
    struct endpoint_case {
        // An empty host means a local path, and path then holds the text unchanged. "host:" is
        // remote with an empty path, so it is the host and not the path that tells the two apart.
        std::string text, host, path;
    };
    // Without brackets the first colon ends the host, so later ones belong to the path:
    // host:/abs/a:b gives host and /abs/a:b. Brackets let an address hold colons and are taken
    // off, while a user before them is kept: user@[::1]:x gives user@::1 and x. With nothing
    // before the colon, as in :x, there is no host and the colon stays in the path.
    const endpoint_case cases[] = {
        {"host:path", "host", "path"},
        {"user@host:path", "user@host", "path"},
        {"[::1]:path", "::1", "path"},
        {"user@[::1]:x", "user@::1", "x"},
        {"[fe80::1%eth0]:/srv/a:b", "fe80::1%eth0", "/srv/a:b"},
        {"host:~/x", "host", "~/x"},
        {"host:relative", "host", "relative"},
        {"host:/abs/a:b", "host", "/abs/a:b"},
        {"host:", "host", ""},
        {"host:dir/me@home", "host", "dir/me@home"},
        {"./a:b", "", "./a:b"},
        {"/abs:x", "", "/abs:x"},
        {"a/b:c", "", "a/b:c"},
        {"dir/user@host:x", "", "dir/user@host:x"},
        {"dir/user@[::1]:x", "", "dir/user@[::1]:x"},
        {"plain", "", "plain"},
        {"me@home.img", "", "me@home.img"},
        {":x", "", ":x"},
        // An @ past the host's end is the path's, and a bracket that ends in no ]: is no host.
        {"[::1]:me@home.img", "::1", "me@home.img"},
        {"host:a@[b]:c", "host", "a@[b]:c"},
        {"[::1]", "", "[::1]"},
        {"[::1]/x", "", "[::1]/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const endpoint e = parse_endpoint(c.text);
        EXPECT_EQ(e.host, c.host);
        // Checked for local texts as well, where it shows that nothing was cut off or changed.
        EXPECT_EQ(e.path, c.path);
    }
}
