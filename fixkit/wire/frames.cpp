/*
 * Turns typed messages into length-prefixed binary frames and back. Each encode function appends
 * one whole frame to a byte vector through put_frame. On the way in, decoder_feed gathers raw
 * bytes, decoder_next passes the magic once and then cuts out one frame a call, and the decode
 * function for that type reads the payload through a cursor. It returns true only if the type
 * matched, the checks held and no byte was left over; on false, out may be partly filled. Encoders
 * cut long texts but leave other ranges largely to the caller.
 */
#include "wire/frames.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

void put_u8(std::vector<unsigned char>& out, std::uint8_t v) { out.push_back(v); }

// Highest byte first, whatever the machine's own order: 0x01020304 goes out as 01 02 03 04.
// header_length and cursor::unsigned_of read the same order, so the three must change together.
void put_u32(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_u64(std::vector<unsigned char>& out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// Seven bits a byte, low first, the high bit set on all but the last.
void put_varint(std::vector<unsigned char>& out, std::uint64_t v)
{
    // 300 is 0x12c: the first pass writes 0xac, its low seven bits with the high bit set, and
    // leaves 2, which goes out as the last byte 0x02. A value below 128 takes one byte, and 0 is
    // still written as one byte.
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

void put_bytes(std::vector<unsigned char>& out, const void* data, std::size_t bytes)
{
    const auto* from = static_cast<const unsigned char*>(data);
    out.insert(out.end(), from, from + bytes);
}

// A text is a four-byte length and then its bytes, with no terminator. One longer than limit is
// cut without a word to the caller, at a byte count and not at a character boundary. The matching
// decoder passes the same limit, so what is cut here is not refused there for its length.
void put_text(std::vector<unsigned char>& out, const std::string& text, std::size_t limit)
{
    const std::size_t bytes = std::min(text.size(), limit);
    put_u32(out, static_cast<std::uint32_t>(bytes));
    put_bytes(out, text.data(), bytes);
}

// Writes the header in front of a payload that build appends.
template <typename Build> void put_frame(std::vector<unsigned char>& out, frame_type type, Build build)
{
    // Kept as an index, not a pointer, since the appends below may move the vector's storage. It
    // also lets frames be appended one after another to the same vector.
    const std::size_t start = out.size();
    out.push_back(static_cast<unsigned char>(type));
    // The length is not known until build has run, so four zero bytes hold its place and are
    // overwritten below.
    put_u32(out, 0);
    build();
    // Counts the payload alone. FRAME_HEADER has to equal the one type byte and four length bytes
    // written above, or each length on the wire is off by the difference.
    const auto length = static_cast<std::uint32_t>(out.size() - start - FRAME_HEADER);
    for (int i = 0; i < 4; ++i)
        out[start + 1 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(length >> (24 - 8 * i));
}

// Reads a payload front to back; every get checks the bytes left first, and once one fails
// all later ones fail too.
struct cursor {
    // Points into the frame's payload, which the cursor does not own: the frame must outlive it
    // and keep its payload unchanged.
    const unsigned char* at;
    std::size_t left;
    bool ok = true;

    // Checks without moving. Since ok is part of the test, one failure holds for good, and a
    // decoder can read field after field and look at the result once at the end. Failed number
    // reads give 0 and failed byte reads give nullptr.
    bool take(std::size_t bytes)
    {
        ok = ok && left >= bytes;
        return ok;
    }
    std::uint8_t u8()
    {
        if (!take(1))
            return 0;
        --left;
        return *at++;
    }
    // Builds the number highest byte first, so bytes 01 02 become 1 and then 1 * 256 + 2 = 258.
    // More than eight bytes would push the first ones out of the result. Nothing is consumed when
    // too few bytes are left.
    std::uint64_t unsigned_of(int bytes)
    {
        if (!take(static_cast<std::size_t>(bytes)))
            return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | at[i];
        at += bytes;
        left -= static_cast<std::size_t>(bytes);
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_of(4)); }
    std::uint64_t varint()
    {
        // The bytes ac 02 give 0x2c = 44 at shift 0, then 2 << 7 = 256 at shift 7, together 300.
        // The bytes ac 00 fail, because 44 has a shorter form in the single byte 2c.
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = u8();
            if (!ok)
                return 0;
            // The tenth byte holds the top bit alone; anything above it is no number, and a
            // last byte of 0 after others is a number said longer than it is.
            ok = (shift < 63 || b <= 1) && (shift == 0 || b != 0);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80) || !ok)
                return ok ? v : 0;
        }
        ok = false;
        return 0;
    }
    std::uint64_t u64() { return unsigned_of(8); }
    // A count or size: within 0 to limit.
    std::int64_t bounded(std::int64_t limit)
    {
        // Compared while still unsigned, so a negative number from the other side, such as -1 sent
        // as 2^64 - 1, is over any limit and fails. The limit itself must not be negative, as its
        // cast would make it huge.
        std::uint64_t v = u64();
        ok = ok && v <= static_cast<std::uint64_t>(limit);
        return ok ? static_cast<std::int64_t>(v) : 0;
    }
    // Hands out a pointer into the payload and copies nothing; it is good only as long as the
    // frame's payload stays as it is.
    const unsigned char* bytes(std::size_t n)
    {
        if (!take(n))
            return nullptr;
        const unsigned char* from = at;
        at += n;
        left -= n;
        return from;
    }
    bool text(std::string& out, std::size_t limit, bool allow_nul)
    {
        // The length is held against limit before a byte is taken. If it is too large, or more
        // than what is left, out keeps its old value; if the text holds a NUL that is not allowed,
        // out has already been replaced when the read fails.
        std::uint32_t n = u32();
        ok = ok && n <= limit;
        const unsigned char* from = ok ? bytes(n) : nullptr;
        if (!ok)
            return false;
        out.assign(reinterpret_cast<const char*>(from), n);
        ok = allow_nul || out.find('\0') == std::string::npos;
        return ok;
    }
    // Bytes left over fail a frame as surely as missing ones, so a payload has to be exactly as
    // long as its fields say.
    bool done() const { return ok && left == 0; }
};

cursor payload_of(const frame& f, frame_type type)
{
    cursor c{f.payload.data(), f.payload.size()};
    // A frame of another type, or one over MAX_PAYLOAD, starts out failed. Every read after that
    // then fails too, which is why the decoders do not test the type themselves.
    c.ok = f.type == static_cast<std::uint8_t>(type) && f.payload.size() <= MAX_PAYLOAD;
    return c;
}

// Needs FRAME_HEADER bytes at header; the caller checks that. The byte at 0 is the type, so the
// length starts at 1.
std::uint32_t header_length(const unsigned char* header)
{
    return static_cast<std::uint32_t>(header[1]) << 24 | static_cast<std::uint32_t>(header[2]) << 16 |
           static_cast<std::uint32_t>(header[3]) << 8 | header[4];
}

} // namespace

void encode_hello(std::vector<unsigned char>& out, const hello_frame& f)
{
    put_frame(out, frame_type::hello, [&] {
        put_u32(out, f.protocol);
        put_text(out, f.program_version, MAX_TEXT_BYTES);
        put_u32(out, f.capabilities);
    });
}

void encode_request(std::vector<unsigned char>& out, const request_frame& f)
{
    put_frame(out, frame_type::request, [&] {
        put_u8(out, static_cast<std::uint8_t>(f.role));
        put_u8(out, f.flags);
        put_text(out, f.path, MAX_PATH_BYTES);
        put_u8(out, f.compress);
    });
}

// Signed sizes and times go through an unsigned cast that keeps their bits, so a time before 1970
// comes back from decode_info as the same negative number.
void encode_info(std::vector<unsigned char>& out, const info_frame& f)
{
    put_frame(out, frame_type::info, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.size));
        put_u64(out, f.device);
        put_u64(out, f.inode);
        put_text(out, f.machine, MAX_TEXT_BYTES);
        put_u32(out, f.mode);
        put_text(out, f.path, MAX_PATH_BYTES);
        put_u64(out, static_cast<std::uint64_t>(f.mtime_s));
        put_u32(out, f.mtime_ns);
    });
}

// states and digests run in parallel, so states needs at least as many entries as digests.
// decode_digests refuses a frame with none, or with more than DIGESTS_PER_FRAME, so a longer list
// has to be split by the caller, each part with its own first_index.
void encode_digests(std::vector<unsigned char>& out, const digests_frame& f)
{
    put_frame(out, frame_type::digests, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.first_index));
        put_u32(out, static_cast<std::uint32_t>(f.digests.size()));
        for (std::size_t i = 0; i < f.digests.size(); ++i) {
            put_u8(out, f.states[i]);
            put_bytes(out, f.digests[i].data(), DIGEST_SIZE);
        }
    });
}

void encode_digests_end(std::vector<unsigned char>& out, const digests_end_frame& f)
{
    put_frame(out, frame_type::digests_end, [&] { put_u64(out, static_cast<std::uint64_t>(f.chunks)); });
}

namespace {

// What every frame of a chunk begins with, however its bytes come.
void put_chunk_head(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                    const unsigned char* target_digest, std::uint32_t length)
{
    put_u64(out, static_cast<std::uint64_t>(index));
    put_bytes(out, digest, DIGEST_SIZE);
    put_bytes(out, target_digest, DIGEST_SIZE);
    put_u32(out, length);
}

} // namespace

// length may be 0: a file whose size is a whole number of chunks ends in an empty one, and
// decode_chunk lets that through.
void encode_chunk(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                  const unsigned char* target_digest, const unsigned char* data, std::uint32_t length)
{
    put_frame(out, frame_type::chunk, [&] {
        put_chunk_head(out, index, digest, target_digest, length);
        put_bytes(out, data, length);
    });
}

// length is the chunk's size once unpacked and packed_length the bytes that follow here.
// decode_packed_chunk wants packed_length below length, so the caller has to choose encode_chunk
// when packing gains nothing.
void encode_packed_chunk(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                         const unsigned char* target_digest, std::uint32_t length, std::uint8_t prefix,
                         const unsigned char* packed, std::uint32_t packed_length)
{
    put_frame(out, frame_type::packed_chunk, [&] {
        put_chunk_head(out, index, digest, target_digest, length);
        put_u8(out, prefix);
        put_u32(out, packed_length);
        put_bytes(out, packed, packed_length);
    });
}

namespace {

// The two copy frames have one layout and differ in the type alone, which take_copy reads back to
// set from_earlier.
void put_copy(std::vector<unsigned char>& out, frame_type type, std::int64_t index, const unsigned char* digest,
              const unsigned char* target_digest, std::uint32_t length, std::int64_t from)
{
    put_frame(out, type, [&] {
        put_chunk_head(out, index, digest, target_digest, length);
        put_u64(out, static_cast<std::uint64_t>(from));
    });
}

} // namespace

void encode_copy_chunk(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                       const unsigned char* target_digest, std::uint32_t length, std::int64_t from)
{
    put_copy(out, frame_type::copy_chunk, index, digest, target_digest, length, from);
}

void encode_copy_earlier(std::vector<unsigned char>& out, std::int64_t index, const unsigned char* digest,
                         const unsigned char* target_digest, std::uint32_t length, std::int64_t from)
{
    put_copy(out, frame_type::copy_earlier, index, digest, target_digest, length, from);
}

void encode_progress(std::vector<unsigned char>& out, const progress_frame& f)
{
    put_frame(out, frame_type::progress, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.compared));
        put_u64(out, static_cast<std::uint64_t>(f.differing));
    });
}

void encode_source_end(std::vector<unsigned char>& out, const source_end_frame& f)
{
    put_frame(out, frame_type::source_end, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.size));
        put_u64(out, static_cast<std::uint64_t>(f.chunks));
        put_u64(out, static_cast<std::uint64_t>(f.differing));
        put_u64(out, static_cast<std::uint64_t>(f.differing_bytes));
        put_bytes(out, f.summary.data(), DIGEST_SIZE);
    });
}

void encode_result(std::vector<unsigned char>& out, const result_frame& f)
{
    put_frame(out, frame_type::result, [&] {
        put_u8(out, static_cast<std::uint8_t>(f.status));
        put_text(out, f.text, MAX_TEXT_BYTES);
    });
}

void encode_error(std::vector<unsigned char>& out, const error_frame& f)
{
    put_frame(out, frame_type::error, [&] { put_text(out, f.text, MAX_TEXT_BYTES); });
}

namespace {

// One more than the whole chunks that fit, because a file of size s is counted as s / CHUNK_SIZE +
// 1 chunks. Indexes therefore run to MAX_CHUNKS - 1, while counts may be MAX_CHUNKS itself.
constexpr std::int64_t MAX_CHUNKS = MAX_FILE_SIZE / CHUNK_SIZE + 1;

} // namespace

void encode_alive(std::vector<unsigned char>& out, std::uint64_t work)
{
    put_frame(out, frame_type::alive, [&] { put_u64(out, work); });
}

bool decode_alive(const frame& f, std::uint64_t& work)
{
    cursor c = payload_of(f, frame_type::alive);
    work = c.u64();
    return c.done();
}

bool decode_hello(const frame& f, hello_frame& out)
{
    cursor c = payload_of(f, frame_type::hello);
    out.protocol = c.u32();
    c.text(out.program_version, MAX_TEXT_BYTES, false);
    out.capabilities = c.u32();
    return c.done();
}

bool decode_request(const frame& f, request_frame& out)
{
    cursor c = payload_of(f, frame_type::request);
    const std::uint8_t role = c.u8();
    out.flags = c.u8();
    c.text(out.path, MAX_PATH_BYTES, false);
    out.compress = c.u8();
    // Either a level up to the maximum or the one value set aside for automatic choice; the values
    // between them are refused.
    c.ok = c.ok && (out.compress <= REQUEST_COMPRESS_MAX || out.compress == REQUEST_COMPRESS_AUTO);
    // A flag bit outside the listed ones refuses the request instead of being passed over, so a
    // new flag has to be added to this mask before it can be sent. The last three conditions rule
    // out pairs: deleting needs a recursive request, and keeping goes with neither a recursive nor
    // an in-place one.
    c.ok = c.ok && (role == static_cast<std::uint8_t>(side_role::source) ||
                    role == static_cast<std::uint8_t>(side_role::target)) &&
           (out.flags & ~(REQUEST_IN_PLACE | REQUEST_KEEP | REQUEST_DRY_RUN | REQUEST_FROM_HOME | REQUEST_ALLOW_SHRINK | REQUEST_TIMES |
                          REQUEST_RECURSIVE | REQUEST_DELETE)) == 0 && !out.path.empty() &&
           ((out.flags & REQUEST_RECURSIVE) || !(out.flags & REQUEST_DELETE)) && // --delete is a tree's
           !((out.flags & REQUEST_RECURSIVE) && (out.flags & REQUEST_KEEP)) &&
           !((out.flags & REQUEST_IN_PLACE) && (out.flags & REQUEST_KEEP)); // in place there is no copy to keep
    // Converted even when the check above failed, so out.role means something only if the function
    // returns true.
    out.role = static_cast<side_role>(role);
    return c.done();
}

bool decode_info(const frame& f, info_frame& out)
{
    cursor c = payload_of(f, frame_type::info);
    out.size = c.bounded(MAX_FILE_SIZE);
    out.device = c.u64();
    out.inode = c.u64();
    c.text(out.machine, MAX_TEXT_BYTES, false);
    out.mode = c.u32();
    // Permission, set-id and sticky bits only: a mode that still carries its file type bits is
    // refused.
    c.ok = c.ok && out.mode <= 07777;
    c.text(out.path, MAX_PATH_BYTES, false);
    // Any 64-bit value is a time, negative ones included, so there is no bound here; the
    // nanoseconds must stay under one second.
    out.mtime_s = static_cast<std::int64_t>(c.u64());
    out.mtime_ns = c.u32();
    c.ok = c.ok && out.mtime_ns < 1000000000;
    return c.done();
}

bool decode_digests(const frame& f, digests_frame& out)
{
    cursor c = payload_of(f, frame_type::digests);
    out.first_index = c.bounded(MAX_CHUNKS);
    const std::uint32_t count = c.u32();
    // The byte count has to match before anything is resized, so a frame cannot claim more entries
    // than it carries. The sum with first_index cannot overflow, since bounded has already held
    // that to MAX_CHUNKS.
    c.ok = c.ok && count >= 1 && count <= DIGESTS_PER_FRAME && out.first_index + count <= MAX_CHUNKS &&
           c.left == std::size_t{count} * (1 + DIGEST_SIZE);
    if (!c.ok)
        return false;
    out.states.resize(count);
    out.digests.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        out.states[i] = c.u8();
        // A bad state does not leave the loop; it makes the reads that follow return 0 or nullptr,
        // and done answers false at the end.
        c.ok = c.ok && out.states[i] <= static_cast<std::uint8_t>(digest_state::broken);
        const unsigned char* d = c.bytes(DIGEST_SIZE);
        if (d)
            std::memcpy(out.digests[i].data(), d, DIGEST_SIZE);
    }
    return c.done();
}

bool decode_digests_end(const frame& f, digests_end_frame& out)
{
    cursor c = payload_of(f, frame_type::digests_end);
    out.chunks = c.bounded(MAX_CHUNKS);
    return c.done();
}

namespace {

// The head that put_chunk_head writes; the length is each frame's to bound.
void take_chunk_head(cursor& c, chunk_frame& out)
{
    // An index, not a count, hence one less than MAX_CHUNKS.
    out.index = c.bounded(MAX_CHUNKS - 1);
    if (const unsigned char* d = c.bytes(DIGEST_SIZE))
        std::memcpy(out.digest.data(), d, DIGEST_SIZE);
    if (const unsigned char* t = c.bytes(DIGEST_SIZE))
        std::memcpy(out.target_digest.data(), t, DIGEST_SIZE);
    // Read but not checked: a caller must bound it before using it as a size.
    out.length = c.u32();
}

} // namespace

bool decode_chunk(const frame& f, chunk_frame& out)
{
    cursor c = payload_of(f, frame_type::chunk);
    take_chunk_head(c, out);
    c.ok = c.ok && out.length <= static_cast<std::uint32_t>(CHUNK_SIZE);
    // Points into f.payload without a copy, so out.data is good only while that frame lives and is
    // not filled again, for example by the next decoder_next into the same frame.
    out.data = c.ok ? c.bytes(out.length) : nullptr;
    // These fields belong to the other kinds of chunk. They are reset so that an out used before
    // does not carry their old values; -1 in from stands for no source.
    out.packed_length = 0;
    out.prefix = 0;
    out.from = -1;
    return c.done();
}

bool decode_packed_chunk(const frame& f, chunk_frame& out)
{
    cursor c = payload_of(f, frame_type::packed_chunk);
    take_chunk_head(c, out);
    out.prefix = c.u8();
    c.ok = c.ok && out.prefix <= MAX_PREFIX_CHUNKS;
    // What is not smaller goes as a chunk: so every packed chunk fits well within a frame.
    out.packed_length = c.u32();
    // Together the two bounds mean length is at least 2: a length of 1 would need a packed_length
    // that is at least 1 and below 1.
    c.ok = c.ok && out.length <= static_cast<std::uint32_t>(CHUNK_SIZE) && out.packed_length >= 1 &&
           out.packed_length < out.length;
    out.data = c.ok ? c.bytes(out.packed_length) : nullptr;
    out.from = -1;
    return c.done();
}

namespace {

// A copy's payload: the chunk's head and the index its bytes are taken from.
bool take_copy(const frame& f, frame_type type, chunk_frame& out)
{
    cursor c = payload_of(f, type);
    take_chunk_head(c, out);
    // An empty chunk is no copy of anything: it goes as a chunk.
    c.ok = c.ok && out.length >= 1 && out.length <= static_cast<std::uint32_t>(CHUNK_SIZE);
    out.from = c.bounded(MAX_CHUNKS - 1);
    out.from_earlier = type == frame_type::copy_earlier;
    // Copying from an earlier chunk must look strictly backwards: chunk 5 may name 0 to 4, but not
    // itself. A plain copy_chunk has no such order, and its source may be any index in range.
    c.ok = c.ok && (!out.from_earlier || out.from < out.index);
    out.data = nullptr;
    out.packed_length = 0;
    out.prefix = 0;
    return c.done();
}

} // namespace

bool decode_copy_chunk(const frame& f, chunk_frame& out) { return take_copy(f, frame_type::copy_chunk, out); }

bool decode_copy_earlier(const frame& f, chunk_frame& out) { return take_copy(f, frame_type::copy_earlier, out); }

void encode_shifted_chunk(std::vector<unsigned char>& out, const chunk_frame& f)
{
    // A segment with from at 0 or above is a copy and sends only where its bytes are; one with a
    // negative from sends the bytes themselves. The kind byte, 1 or 0, tells decode_shifted_chunk
    // which follows. The segment lengths have to add up to f.length, and at least one segment must
    // be a copy, or the other side refuses the frame.
    put_frame(out, frame_type::shifted_chunk, [&] {
        put_chunk_head(out, f.index, f.digest.data(), f.target_digest.data(), f.length);
        put_u8(out, f.segment_count);
        for (std::size_t i = 0; i < f.segment_count; ++i) {
            const chunk_frame::segment& s = f.segments[i];
            put_u8(out, s.from >= 0 ? 1 : 0);
            put_u32(out, s.length);
            if (s.from >= 0)
                put_u64(out, static_cast<std::uint64_t>(s.from));
            else
                put_bytes(out, s.data, s.length);
        }
    });
}

bool decode_shifted_chunk(const frame& f, chunk_frame& out)
{
    cursor c = payload_of(f, frame_type::shifted_chunk);
    take_chunk_head(c, out);
    c.ok = c.ok && out.length >= 1 && out.length <= static_cast<std::uint32_t>(CHUNK_SIZE);
    out.segment_count = c.u8();
    // This has to come before the loop, which indexes out.segments by the count; the c.ok in the
    // loop's condition then keeps a bad count from being used at all.
    c.ok = c.ok && out.segment_count >= 1 && out.segment_count <= MAX_SEGMENTS;
    std::uint32_t total = 0;
    bool copies = false;
    for (std::size_t i = 0; c.ok && i < out.segment_count; ++i) {
        chunk_frame::segment& s = out.segments[i];
        const std::uint8_t kind = c.u8();
        s.length = c.u32();
        // Written as a subtraction because total never passes out.length, so it cannot wrap, while
        // adding an unchecked length to total could. With a length of 100 and 60 already taken, a
        // segment of 50 is over the remaining 40 and fails.
        c.ok = c.ok && kind <= 1 && s.length >= 1 && s.length <= out.length - total;
        if (!c.ok)
            break;
        total += s.length;
        if (kind == 1) {
            // from is a byte offset here, not a chunk index, and the limit keeps the end of the
            // copied range within MAX_FILE_SIZE.
            s.from = c.bounded(MAX_FILE_SIZE - s.length);
            s.data = nullptr;
            copies = true;
        } else {
            s.from = -1;
            s.data = c.bytes(s.length);
        }
    }
    // The segments must cover the chunk exactly. Without one copy among them the frame would be a
    // plain chunk said at greater length, so it is refused.
    c.ok = c.ok && total == out.length && copies;
    out.data = nullptr;
    out.packed_length = 0;
    out.prefix = 0;
    out.from = -1;
    out.from_earlier = false;
    return c.done();
}

// digests is either empty or holds one digest for each of the count chunks. A single byte says
// which, and any other number of digests fails in decode_shifted_run.
void encode_shifted_run(std::vector<unsigned char>& out, const shifted_run_frame& f)
{
    put_frame(out, frame_type::shifted_run, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.first));
        put_u32(out, f.count);
        put_u64(out, static_cast<std::uint64_t>(f.from));
        put_u8(out, f.digests.empty() ? 0 : 1);
        for (const auto& d : f.digests)
            put_bytes(out, d.data(), DIGEST_SIZE);
    });
}

bool decode_shifted_run(const frame& f, shifted_run_frame& out)
{
    cursor c = payload_of(f, frame_type::shifted_run);
    out.first = c.bounded(MAX_CHUNKS - 1);
    out.count = c.u32();
    // The run must end within the chunk range: with first at MAX_CHUNKS - 1, only a count of 1
    // passes. Written as a subtraction from MAX_CHUNKS, after count has been bounded.
    c.ok = c.ok && out.count >= 1 && out.count <= MAX_RUN_CHUNKS &&
           out.first <= MAX_CHUNKS - static_cast<std::int64_t>(out.count);
    // The run covers count whole chunks starting at the byte offset from, so the last possible
    // offset is that many bytes before MAX_FILE_SIZE. If count has already failed, it is not used
    // and the limit is 0.
    out.from = c.bounded(c.ok ? MAX_FILE_SIZE - std::int64_t{out.count} * CHUNK_SIZE : 0);
    const std::uint8_t with_digests = c.u8();
    // The digests must fill the rest of the payload exactly, which is known before the vector is
    // sized. With no digests, any bytes that remain fail in done.
    c.ok = c.ok && with_digests <= 1 && (with_digests == 0 || c.left == std::size_t{out.count} * DIGEST_SIZE);
    out.digests.assign(c.ok && with_digests ? out.count : 0, {});
    for (auto& d : out.digests)
        if (const unsigned char* at = c.bytes(DIGEST_SIZE))
            std::memcpy(d.data(), at, DIGEST_SIZE);
    return c.done();
}

void encode_want_sums(std::vector<unsigned char>& out, const want_sums_frame& f)
{
    put_frame(out, frame_type::want_sums, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.first));
        put_u32(out, f.count);
    });
}

bool decode_want_sums(const frame& f, want_sums_frame& out)
{
    cursor c = payload_of(f, frame_type::want_sums);
    out.first = c.bounded(MAX_CHUNKS - 1);
    out.count = c.u32();
    // The same end-of-range rule as for a run: first + count may reach MAX_CHUNKS but not pass it.
    c.ok = c.ok && out.count >= 1 && out.count <= SUMS_PER_FRAME &&
           out.first <= MAX_CHUNKS - static_cast<std::int64_t>(out.count);
    return c.done();
}

void encode_sums(std::vector<unsigned char>& out, const sums_frame& f)
{
    put_frame(out, frame_type::sums, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.first));
        put_u32(out, static_cast<std::uint32_t>(f.sums.size()));
        // known must be as long as sums. The values go out as they are, so an entry whose known is
        // 0 needs a sum of 0 already, or decode_sums refuses the frame.
        for (std::size_t i = 0; i < f.sums.size(); ++i) {
            put_u8(out, f.known[i]);
            put_u32(out, f.sums[i]);
        }
    });
}

bool decode_sums(const frame& f, sums_frame& out)
{
    cursor c = payload_of(f, frame_type::sums);
    out.first = c.bounded(MAX_CHUNKS - 1);
    const std::uint32_t count = c.u32();
    // Five bytes an entry: one for known and four for the sum. The product must match what is
    // left, so the vectors below are sized only for entries that are really there.
    c.ok = c.ok && count >= 1 && count <= SUMS_PER_FRAME && out.first <= MAX_CHUNKS - static_cast<std::int64_t>(count) &&
           c.left == std::size_t{count} * 5;
    out.known.assign(c.ok ? count : 0, 0);
    out.sums.assign(c.ok ? count : 0, 0);
    for (std::size_t i = 0; c.ok && i < count; ++i) {
        out.known[i] = c.u8();
        out.sums[i] = c.u32();
        // A sum not known is no sum: it goes as 0, so that each frame has one encoding.
        c.ok = c.ok && out.known[i] <= 1 && (out.known[i] == 1 || out.sums[i] == 0);
    }
    return c.done();
}

void encode_found(std::vector<unsigned char>& out, const found_frame& f)
{
    put_frame(out, frame_type::found, [&] {
        put_u64(out, static_cast<std::uint64_t>(f.chunks));
        put_u64(out, static_cast<std::uint64_t>(f.copied_bytes));
        put_u64(out, static_cast<std::uint64_t>(f.carried_bytes));
    });
}

bool decode_found(const frame& f, found_frame& out)
{
    cursor c = payload_of(f, frame_type::found);
    out.chunks = c.bounded(MAX_CHUNKS);
    out.copied_bytes = c.bounded(MAX_FILE_SIZE);
    out.carried_bytes = c.bounded(MAX_FILE_SIZE);
    return c.done();
}

bool decode_progress(const frame& f, progress_frame& out)
{
    cursor c = payload_of(f, frame_type::progress);
    out.compared = c.bounded(MAX_CHUNKS);
    // The first number is the limit of the second: with 10 compared, 11 differing fails.
    out.differing = c.bounded(out.compared);
    return c.done();
}

bool decode_source_end(const frame& f, source_end_frame& out)
{
    cursor c = payload_of(f, frame_type::source_end);
    out.size = c.bounded(MAX_FILE_SIZE);
    out.chunks = c.bounded(MAX_CHUNKS);
    out.differing = c.bounded(MAX_CHUNKS);
    out.differing_bytes = c.bounded(MAX_FILE_SIZE);
    const unsigned char* d = c.bytes(DIGEST_SIZE);
    if (d)
        std::memcpy(out.summary.data(), d, DIGEST_SIZE);
    // The chunk count follows from the size and is checked against it. An empty file has one
    // chunk, and a file of exactly 2 * CHUNK_SIZE bytes has three, the last of them empty.
    c.ok = c.ok && out.chunks == out.size / CHUNK_SIZE + 1 && out.differing <= out.chunks &&
           out.differing_bytes <= out.size;
    return c.done();
}

bool decode_result(const frame& f, result_frame& out)
{
    cursor c = payload_of(f, frame_type::result);
    const std::uint8_t status = c.u8();
    c.ok = c.ok && status <= static_cast<std::uint8_t>(result_status::failed_partly);
    out.status = static_cast<result_status>(status);
    c.text(out.text, MAX_TEXT_BYTES, false);
    return c.done();
}

bool decode_error(const frame& f, error_frame& out)
{
    cursor c = payload_of(f, frame_type::error);
    c.text(out.text, MAX_TEXT_BYTES, false);
    return c.done();
}

// Appends only; parsing is left to decoder_next. Earlier positions in pending do not survive this
// call, as it may erase or reallocate, and so data must not point into pending.
void decoder_feed(frame_decoder& decoder, const unsigned char* data, std::size_t bytes)
{
    auto& p = decoder.pending;
    // What was taken goes once it is most of the buffer, so bytes move about once each.
    if (decoder.start > 0 && decoder.start >= p.size() / 2) {
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(decoder.start));
        decoder.start = 0;
    }
    p.insert(p.end(), data, data + bytes);
}

// Tells whether decoder_next would have something to report without more input. A failed decoder
// counts as ready, so that the caller goes on to collect the bad status. Until the magic has been
// passed the answer is false whatever is held, since that step is done by decoder_next alone.
bool decoder_ready(const frame_decoder& decoder)
{
    if (decoder.failed || !decoder.magic_seen)
        return decoder.failed;
    const std::size_t held = decoder.pending.size() - decoder.start;
    return held >= FRAME_HEADER && held >= FRAME_HEADER + header_length(decoder.pending.data() + decoder.start);
}

decode_status decoder_next(frame_decoder& decoder, frame& out)
{
    // Failure is final: bytes fed later are not looked at.
    if (decoder.failed)
        return decode_status::bad;
    auto& p = decoder.pending;
    const auto begin = p.begin() + static_cast<std::ptrdiff_t>(decoder.start);
    if (!decoder.magic_seen) {
        auto found = std::search(begin, p.end(), PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
        // The first bytes passed over, kept to show what answered where a fixkit did not.
        auto keep_shown = [&](std::size_t passed) {
            // The inner min keeps this from wrapping below zero once the banner is full. With room
            // for 10 bytes and 30 passed over, the first 10 are kept and the rest are only
            // counted.
            const std::size_t room = BANNER_SHOWN - std::min(BANNER_SHOWN, decoder.banner_start.size());
            decoder.banner_start.append(begin, begin + static_cast<std::ptrdiff_t>(std::min(room, passed)));
        };
        if (found == p.end()) {
            // Keep only what could still be the magic's start.
            const std::size_t held = p.size() - decoder.start;
            // The magic may be split between two feeds, so up to one byte less than its length
            // stays unread at the end. Those bytes are not yet counted as skipped and are searched
            // again together with what comes next.
            const std::size_t keep = std::min(held, PROTOCOL_MAGIC.size() - 1);
            keep_shown(held - keep);
            decoder.skipped += held - keep;
            decoder.start = p.size() - keep;
            decoder.failed = decoder.skipped > MAX_BANNER;
            return decoder.failed ? decode_status::bad : decode_status::need_more;
        }
        keep_shown(static_cast<std::size_t>(found - begin));
        decoder.skipped += static_cast<std::size_t>(found - begin);
        // The same limit holds when the magic does turn up, so the result does not hang on how the
        // bytes were split between feeds.
        if (decoder.skipped > MAX_BANNER) {
            decoder.failed = true;
            return decode_status::bad;
        }
        // Steps over the magic and goes straight on: a first frame that arrived along with it is
        // returned by this same call.
        decoder.start = static_cast<std::size_t>(found - p.begin()) + PROTOCOL_MAGIC.size();
        decoder.magic_seen = true;
    }
    const std::size_t held = p.size() - decoder.start;
    // Nothing is consumed on need_more from here on, so the next call reads the same header again.
    if (held < FRAME_HEADER)
        return decode_status::need_more;
    const unsigned char* header = p.data() + decoder.start;
    const std::uint8_t type = header[0];
    const std::uint32_t length = header_length(header);
    // Judged on the header alone, before waiting for the payload, so an oversized length fails at
    // once instead of filling the buffer. A frame type numbered outside hello to listed is refused
    // here, so adding one past either end means moving this range.
    if (type < static_cast<std::uint8_t>(frame_type::hello) || type > static_cast<std::uint8_t>(frame_type::listed) ||
        length > MAX_PAYLOAD) {
        decoder.failed = true;
        return decode_status::bad;
    }
    if (held < FRAME_HEADER + length)
        return decode_status::need_more;
    out.type = type;
    // A copy, so the frame stays whole when pending is later fed or compacted. Filling the same
    // frame again ends the use of pointers that a decode function took from its payload.
    out.payload.assign(header + FRAME_HEADER, header + FRAME_HEADER + length);
    decoder.start += FRAME_HEADER + length;
    return decode_status::frame;
}

// Accepts relative paths only, split at '/', and looks at the text alone, not at what is on disk.
// An empty path stands for the root and passes only with allow_root.
bool tree_path_ok(const std::string& path, bool allow_root)
{
    if (path.empty())
        return allow_root;
    if (path.size() > MAX_PATH_BYTES || path.find('\0') != std::string::npos)
        return false;
    std::size_t depth = 0;
    // The loop runs while at equals the size too, so that a trailing slash yields one last empty
    // name and fails: "a/" is refused like "/a" and "a//b". For "a/b" the names are at 0 to 1 and
    // 2 to 3, then at becomes 4 and the loop ends with a depth of 2.
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name(path.data() + at, end - at);
        if (name.empty() || name == "." || name == ".." || name.size() > MAX_NAME_BYTES || ++depth > MAX_TREE_DEPTH)
            return false;
        at = end + 1;
    }
    return true;
}

void encode_entry(std::vector<unsigned char>& out, const entry_frame& f)
{
    put_frame(out, frame_type::entry, [&] {
        put_u8(out, static_cast<std::uint8_t>(f.kind));
        put_text(out, f.path, MAX_PATH_BYTES);
        // Masked, so a caller may pass a mode with its file type bits; decode_entry would refuse
        // them.
        put_u32(out, f.mode & 07777);
        put_u64(out, static_cast<std::uint64_t>(f.mtime_s));
        put_u32(out, f.mtime_ns);
        put_text(out, f.link, MAX_PATH_BYTES);
        put_u8(out, f.lane);
    });
}

bool decode_entry(const frame& f, entry_frame& out)
{
    cursor c = payload_of(f, frame_type::entry);
    const std::uint8_t kind = c.u8();
    c.ok = c.ok && kind >= static_cast<std::uint8_t>(entry_kind::directory) &&
           kind <= static_cast<std::uint8_t>(entry_kind::other);
    out.kind = static_cast<entry_kind>(kind);
    c.text(out.path, MAX_PATH_BYTES, false);
    out.mode = c.u32();
    c.ok = c.ok && out.mode <= 07777;
    out.mtime_s = static_cast<std::int64_t>(c.u64());
    out.mtime_ns = c.u32();
    c.ok = c.ok && out.mtime_ns < 1000000000;
    c.text(out.link, MAX_PATH_BYTES, false);
    // Only a symlink has a text, and it has one; only a file has a lane, and it has one.
    c.ok = c.ok && (out.kind == entry_kind::symlink) == !out.link.empty();
    out.lane = c.u8();
    c.ok = c.ok && (out.kind == entry_kind::file ? out.lane >= 1 && out.lane <= MAX_LANES : out.lane == 0);
    // An entry must have a path of its own, so the empty one that stands for the root is refused
    // here.
    return c.done() && tree_path_ok(out.path, false);
}

void encode_dir_end(std::vector<unsigned char>& out, const dir_end_frame& f)
{
    put_frame(out, frame_type::dir_end, [&] { put_text(out, f.path, MAX_PATH_BYTES); });
}

bool decode_dir_end(const frame& f, dir_end_frame& out)
{
    cursor c = payload_of(f, frame_type::dir_end);
    c.text(out.path, MAX_PATH_BYTES, false);
    // Here the empty path is allowed: the root directory ends too.
    return c.done() && tree_path_ok(out.path, true);
}

void encode_tree_root(std::vector<unsigned char>& out, const tree_root_frame& f)
{
    put_frame(out, frame_type::tree_root, [&] {
        put_text(out, f.machine, MAX_TEXT_BYTES);
        put_u32(out, f.mode & 07777);
        put_u64(out, static_cast<std::uint64_t>(f.mtime_s));
        put_u32(out, f.mtime_ns);
        put_u8(out, f.chain_whole ? 1 : 0);
        // A longer chain is cut to its first MAX_ROOT_CHAIN pairs, and the count written is the
        // cut one, so that it agrees with the pairs that follow.
        const std::size_t count = std::min(f.chain.size(), MAX_ROOT_CHAIN);
        put_u32(out, static_cast<std::uint32_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            put_u64(out, f.chain[i].first);
            put_u64(out, f.chain[i].second);
        }
    });
}

bool decode_tree_root(const frame& f, tree_root_frame& out)
{
    cursor c = payload_of(f, frame_type::tree_root);
    c.text(out.machine, MAX_TEXT_BYTES, false);
    out.mode = c.u32();
    c.ok = c.ok && out.mode <= 07777;
    out.mtime_s = static_cast<std::int64_t>(c.u64());
    out.mtime_ns = c.u32();
    c.ok = c.ok && out.mtime_ns < 1000000000;
    const std::uint8_t whole = c.u8();
    c.ok = c.ok && whole <= 1;
    out.chain_whole = whole == 1;
    const std::uint32_t count = c.u32();
    // The root's own directory at least.
    c.ok = c.ok && count >= 1 && count <= MAX_ROOT_CHAIN && c.left == std::size_t{count} * 16;
    out.chain.clear();
    for (std::uint32_t i = 0; c.ok && i < count; ++i) {
        // Read into a local first: as two arguments of one call, the reads would have no fixed
        // order and the pair could come out swapped.
        const std::uint64_t device = c.u64();
        out.chain.emplace_back(device, c.u64());
    }
    return c.done();
}

// A frame with no payload: the type says everything and the length is 0, which the decoder's done
// insists on.
void encode_file_done(std::vector<unsigned char>& out) { put_frame(out, frame_type::file_done, [] {}); }

bool decode_file_done(const frame& f) { return payload_of(f, frame_type::file_done).done(); }

void encode_report(std::vector<unsigned char>& out, const report_frame& f)
{
    put_frame(out, frame_type::report, [&] {
        put_u8(out, static_cast<std::uint8_t>(f.outcome));
        put_u64(out, static_cast<std::uint64_t>(f.chunks));
        put_text(out, f.path, MAX_PATH_BYTES);
        put_text(out, f.text, MAX_TEXT_BYTES);
        put_u8(out, f.lane);
        put_u8(out, f.fixed);
    });
}

bool decode_report(const frame& f, report_frame& out)
{
    cursor c = payload_of(f, frame_type::report);
    const std::uint8_t outcome = c.u8();
    c.ok = c.ok && outcome <= static_cast<std::uint8_t>(report_outcome::refused);
    out.outcome = static_cast<report_outcome>(outcome);
    out.chunks = c.bounded(MAX_FILE_SIZE / CHUNK_SIZE + 1);
    c.text(out.path, MAX_PATH_BYTES, false);
    c.text(out.text, MAX_TEXT_BYTES, false);
    out.lane = c.u8();
    // Lane 0 passes in a report, unlike in lane_bytes and credit, which need a lane of at least 1.
    c.ok = c.ok && out.lane <= MAX_LANES;
    out.fixed = c.u8();
    c.ok = c.ok && out.fixed <= (FIXED_MODE | FIXED_TIME);
    return c.done() && tree_path_ok(out.path, true);
}

// The number of data bytes is not written: it is the frame's length less the lane byte.
// decode_lane_bytes refuses 0 bytes or more than MAX_LANE_BYTES, so the caller does the splitting.
void encode_lane_bytes(std::vector<unsigned char>& out, std::uint8_t lane, const unsigned char* data,
                       std::uint32_t length)
{
    put_frame(out, frame_type::lane_bytes, [&] {
        put_u8(out, lane);
        put_bytes(out, data, length);
    });
}

bool decode_lane_bytes(const frame& f, lane_bytes_frame& out)
{
    cursor c = payload_of(f, frame_type::lane_bytes);
    out.lane = c.u8();
    // Whatever follows the lane byte is data, so a payload of 101 bytes carries 100. The data is
    // not copied and lives only as long as the frame's payload.
    out.length = static_cast<std::uint32_t>(c.left);
    c.ok = c.ok && out.lane >= 1 && out.lane <= MAX_LANES && out.length >= 1 && out.length <= MAX_LANE_BYTES;
    out.data = c.bytes(out.length);
    return c.done();
}

void encode_credit(std::vector<unsigned char>& out, const credit_frame& f)
{
    put_frame(out, frame_type::credit, [&] {
        put_u8(out, f.lane);
        put_u32(out, f.bytes);
    });
}

bool decode_credit(const frame& f, credit_frame& out)
{
    cursor c = payload_of(f, frame_type::credit);
    out.lane = c.u8();
    out.bytes = c.u32();
    // A credit of 0 would change nothing and is refused, as is one larger than a whole window.
    c.ok = c.ok && out.lane >= 1 && out.lane <= MAX_LANES && out.bytes >= 1 && out.bytes <= LANE_WINDOW;
    return c.done();
}

void encode_file_start(std::vector<unsigned char>& out, const file_start_frame& f)
{
    put_frame(out, frame_type::file_start, [&] {
        put_u8(out, f.quick ? 1 : 0);
        // Without quick the frame is the single flag byte. With it, the number of digests is not
        // sent, since the size gives it away: digests must hold f.size / CHUNK_SIZE + 1 of them.
        if (!f.quick)
            return;
        put_u64(out, static_cast<std::uint64_t>(f.size));
        for (const auto& d : f.digests)
            put_bytes(out, d.data(), DIGEST_SIZE);
    });
}

bool decode_file_start(const frame& f, file_start_frame& out)
{
    cursor c = payload_of(f, frame_type::file_start);
    const std::uint8_t quick = c.u8();
    c.ok = c.ok && quick <= 1;
    out.quick = quick == 1;
    out.digests.clear();
    if (c.ok && out.quick) {
        out.size = c.bounded(QUICK_MAX_BYTES);
        // A size of 0 expects one digest, a size of exactly CHUNK_SIZE two. The vector grows as
        // digests are read, so it stops at the first one missing. When quick is false, out.size
        // keeps the value it had.
        const auto chunks = static_cast<std::size_t>(out.size / CHUNK_SIZE + 1);
        for (std::size_t i = 0; c.ok && i < chunks; ++i)
            if (const unsigned char* d = c.bytes(DIGEST_SIZE))
                std::copy(d, d + DIGEST_SIZE, out.digests.emplace_back().begin());
    }
    return c.done();
}

void encode_verdict(std::vector<unsigned char>& out, verdict v)
{
    put_frame(out, frame_type::verdict, [&] { put_u8(out, static_cast<std::uint8_t>(v)); });
}

bool decode_verdict(const frame& f, verdict& out)
{
    cursor c = payload_of(f, frame_type::verdict);
    const std::uint8_t v = c.u8();
    c.ok = c.ok && v <= static_cast<std::uint8_t>(verdict::exchange);
    out = static_cast<verdict>(v);
    return c.done();
}

namespace {

// Folds the sign into the lowest bit so that small differences of either sign make short varints:
// 0, -1, 1, -2 become 0, 1, 2, 3. For -1 the shift gives all ones but the last bit, and the xor
// with all ones leaves 1.
std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }
// The reverse: 3 gives 1 ^ -1 = -2, and 2 gives 1 ^ 0 = 1.
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// Stops at 255 because the count is sent in one byte. Encoder and decoder both call it, and they
// must agree on the count for a name to be accepted.
std::size_t shared_prefix(const std::string& a, const std::string& b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && n < 255 && a[n] == b[n])
        ++n;
    return n;
}

} // namespace

// An upper bound for one entry of encode_small_files, taken as if no prefix were shared: two count
// bytes, the name, and 35 for the numbers. Those need at most 27: 2 for the mode, 10 each for the
// time difference and the size, 5 for the nanoseconds.
std::size_t small_file_bytes(const small_file& f) { return 2 + f.name.size() + 3 * 10 + 5; }

std::size_t encode_selection(std::vector<unsigned char>& out, const selection_frame& f, std::size_t from)
{
    // Fourteen bytes are fixed: three four-byte numbers and the two flags at the end. Each pattern
    // adds its flag, a four-byte length and its text, so patterns of 10 and 20 bytes make 14 + 15
    // + 25 = 54. The return value is how many went in, and the caller passes from moved on by that
    // for the next frame.
    std::size_t n = 0, bytes = 14;
    while (from + n < f.patterns.size() && bytes + 5 + f.patterns[from + n].second.size() <= MAX_PAYLOAD)
        bytes += 5 + f.patterns[from + n++].second.size();
    put_frame(out, frame_type::selection, [&] {
        put_u32(out, f.shard);
        put_u32(out, f.shards);
        put_u32(out, static_cast<std::uint32_t>(n));
        for (std::size_t i = from; i < from + n; ++i) {
            put_u8(out, f.patterns[i].first ? 1 : 0);
            put_text(out, f.patterns[i].second, MAX_PATH_BYTES);
        }
        put_u8(out, f.listed ? 1 : 0);
        // Set while patterns remain after this frame, and also when the caller says so itself.
        put_u8(out, f.more || from + n < f.patterns.size() ? 1 : 0);
    });
    return n;
}

bool decode_selection(const frame& f, selection_frame& out)
{
    cursor c = payload_of(f, frame_type::selection);
    out.shard = c.u32();
    out.shards = c.u32();
    c.ok = c.ok && out.shards >= 1 && out.shards <= MAX_SELECTED_SHARDS && out.shard < out.shards;
    const std::uint32_t count = c.u32();
    // A pattern takes at least five bytes even with no text, so a count above left / 5 cannot be
    // true and is refused before the vector is sized.
    c.ok = c.ok && count <= MAX_SELECTED_PATTERNS && count <= c.left / 5;
    out.patterns.assign(c.ok ? count : 0, {});
    for (auto& [include, text] : out.patterns) {
        const std::uint8_t flag = c.u8();
        c.ok = c.ok && flag <= 1 && c.text(text, MAX_PATH_BYTES, false) && !text.empty();
        include = flag == 1;
        if (!c.ok)
            break;
    }
    const std::uint8_t listed = c.u8(), more = c.u8();
    c.ok = c.ok && listed <= 1 && more <= 1;
    out.listed = listed == 1;
    out.more = more == 1;
    return c.done();
}

std::size_t encode_listed(std::vector<unsigned char>& out, const std::vector<std::string>& paths, std::size_t from)
{
    // Packed like a selection, but with four fixed bytes for the count and four for each path's
    // length. The return value is the number of paths written from from on.
    std::size_t n = 0, bytes = 4;
    while (from + n < paths.size() && bytes + 4 + paths[from + n].size() <= MAX_PAYLOAD)
        bytes += 4 + paths[from + n++].size();
    put_frame(out, frame_type::listed, [&] {
        put_u32(out, static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i)
            put_text(out, paths[from + i], MAX_PATH_BYTES);
    });
    return n;
}

bool decode_listed(const frame& f, listed_frame& out)
{
    cursor c = payload_of(f, frame_type::listed);
    const std::uint32_t count = c.u32();
    c.ok = c.ok && count <= c.left / 4;
    out.paths.assign(c.ok ? count : 0, {});
    for (std::string& path : out.paths)
        if (!c.text(path, MAX_PATH_BYTES, false) || !tree_path_ok(path, false)) {
            c.ok = false;
            break;
        }
    return c.done();
}

void encode_small_files(std::vector<unsigned char>& out, const small_files_frame& f)
{
    put_frame(out, frame_type::small_files, [&] {
        put_u32(out, f.batch);
        put_varint(out, f.files.size());
        const std::string none;
        // Each time goes as its difference from the one before, the first from 0. After 100, a
        // time of 97 is sent as zigzag(-3) = 5, a single byte.
        std::int64_t time = 0;
        for (std::size_t i = 0; i < f.files.size(); ++i) {
            const small_file& one = f.files[i];
            // Names are sent as what they add to the one before: after "photo1.jpg", "photo2.jpg"
            // goes as 5 shared bytes and the 5 bytes "2.jpg". Names in sorted order therefore pack
            // best, though no order is needed.
            const std::size_t shared = shared_prefix(i == 0 ? none : f.files[i - 1].name, one.name);
            put_u8(out, static_cast<std::uint8_t>(shared));
            put_u8(out, static_cast<std::uint8_t>(std::min<std::size_t>(one.name.size() - shared, MAX_NAME_BYTES)));
            put_bytes(out, one.name.data() + shared, std::min<std::size_t>(one.name.size() - shared, MAX_NAME_BYTES));
            put_varint(out, one.mode & 07777);
            // The difference as the wrapping one: times at both ends of the range pass too.
            put_varint(out, zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(one.mtime_s) -
                                                             static_cast<std::uint64_t>(time))));
            time = one.mtime_s;
            put_varint(out, one.mtime_ns);
            put_varint(out, static_cast<std::uint64_t>(one.size));
        }
    });
}

bool decode_small_files(const frame& f, small_files_frame& out)
{
    cursor c = payload_of(f, frame_type::small_files);
    out.batch = c.u32();
    const std::uint64_t count = c.varint();
    c.ok = c.ok && count >= 1 && count <= MAX_BATCH_FILES;
    out.files.resize(c.ok ? count : 0);
    std::int64_t time = 0;
    for (std::size_t i = 0; c.ok && i < out.files.size(); ++i) {
        small_file& one = out.files[i];
        const std::uint8_t shared = c.u8();
        const std::uint8_t more = c.u8();
        // The first name has nothing to share with, and a later one cannot share more than the
        // previous name holds. The sum is made in int, so 200 + 100 is 300 and not a wrapped byte.
        c.ok = c.ok && (i > 0 || shared == 0) && (i == 0 || shared <= out.files[i - 1].name.size()) &&
               shared + more >= 1 && shared + more <= MAX_NAME_BYTES;
        const unsigned char* rest = c.ok ? c.bytes(more) : nullptr;
        if (!c.ok)
            break;
        if (i > 0)
            one.name.assign(out.files[i - 1].name, 0, shared);
        one.name.append(reinterpret_cast<const char*>(rest), more);
        // All the bytes it shares with the one before, as the encoder counts them: one way to say it.
        c.ok = one.name.find('/') == std::string::npos && tree_path_ok(one.name, false) &&
               (i == 0 || shared_prefix(out.files[i - 1].name, one.name) == shared);
        const std::uint64_t mode = c.varint();
        const std::int64_t delta = unzigzag(c.varint());
        const std::uint64_t ns = c.varint();
        const std::uint64_t size = c.varint();
        // Held to their ranges as 64-bit numbers; the casts below would cut a larger value to one
        // that looks fine.
        c.ok = c.ok && mode <= 07777 && ns < 1000000000 && size <= static_cast<std::uint64_t>(QUICK_MAX_BYTES);
        one.mode = static_cast<std::uint32_t>(mode);
        // Wrapping, not overflowing: any time the encoder had comes back as it was.
        one.mtime_s = static_cast<std::int64_t>(static_cast<std::uint64_t>(time) + static_cast<std::uint64_t>(delta));
        time = one.mtime_s;
        one.mtime_ns = static_cast<std::uint32_t>(ns);
        one.size = static_cast<std::int64_t>(size);
    }
    return c.done();
}

void encode_small_digests(std::vector<unsigned char>& out, const small_digests_frame& f)
{
    put_frame(out, frame_type::small_digests, [&] {
        put_u32(out, f.batch);
        put_varint(out, f.known.size());
        for (std::size_t i = 0; i < f.known.size(); ++i) {
            put_u8(out, f.known[i]);
            // A digest is sent only for a known entry, so entries differ in length. known holds 0
            // or 1, and digests runs in parallel with it.
            if (f.known[i])
                put_bytes(out, f.digests[i].data(), DIGEST_SIZE);
        }
    });
}

bool decode_small_digests(const frame& f, small_digests_frame& out)
{
    cursor c = payload_of(f, frame_type::small_digests);
    out.batch = c.u32();
    const std::uint64_t count = c.varint();
    // Entries vary in length, so the count cannot be matched to the bytes left; MAX_BATCH_FILES is
    // what bounds the vectors instead. A digest not known stays all zero in out.
    c.ok = c.ok && count >= 1 && count <= MAX_BATCH_FILES;
    out.known.assign(c.ok ? count : 0, 0);
    out.digests.assign(out.known.size(), {});
    for (std::size_t i = 0; c.ok && i < out.known.size(); ++i) {
        out.known[i] = c.u8();
        c.ok = c.ok && out.known[i] <= 1;
        if (const unsigned char* d = c.ok && out.known[i] ? c.bytes(DIGEST_SIZE) : nullptr)
            std::copy_n(d, DIGEST_SIZE, out.digests[i].begin());
    }
    return c.done();
}

void encode_small_verdicts(std::vector<unsigned char>& out, const small_verdicts_frame& f)
{
    put_frame(out, frame_type::small_verdicts, [&] {
        put_u32(out, f.batch);
        put_varint(out, f.verdicts.size());
        put_bytes(out, f.verdicts.data(), f.verdicts.size());
    });
}

bool decode_small_verdicts(const frame& f, small_verdicts_frame& out)
{
    cursor c = payload_of(f, frame_type::small_verdicts);
    out.batch = c.u32();
    const std::uint64_t count = c.varint();
    c.ok = c.ok && count >= 1 && count <= MAX_BATCH_FILES;
    const unsigned char* v = c.ok ? c.bytes(count) : nullptr;
    // When the read failed v is null, and the empty range leaves verdicts empty, so the loop below
    // has nothing to check.
    out.verdicts.assign(v, v ? v + count : v);
    for (std::uint8_t one : out.verdicts)
        c.ok = c.ok && (one == SMALL_TO_EXCHANGE || one == SMALL_REPORTED || one <= (FIXED_MODE | FIXED_TIME));
    return c.done();
}

void encode_small_lane(std::vector<unsigned char>& out, const small_lane_frame& f)
{
    put_frame(out, frame_type::small_lane, [&] {
        put_u32(out, f.batch);
        put_varint(out, f.index);
        put_u8(out, f.lane);
    });
}

bool decode_small_lane(const frame& f, small_lane_frame& out)
{
    cursor c = payload_of(f, frame_type::small_lane);
    out.batch = c.u32();
    const std::uint64_t index = c.varint();
    // Only the general limit can be checked here; whether the batch really has that many files is
    // for the caller, who knows the batch.
    c.ok = c.ok && index < MAX_BATCH_FILES;
    out.index = static_cast<std::uint32_t>(index);
    out.lane = c.u8();
    c.ok = c.ok && out.lane >= 1 && out.lane <= MAX_LANES;
    return c.done();
}

void encode_streams(std::vector<unsigned char>& out, const streams_frame& f)
{
    put_frame(out, frame_type::streams, [&] { put_u8(out, f.count); });
}

bool decode_streams(const frame& f, streams_frame& out)
{
    cursor c = payload_of(f, frame_type::streams);
    out.count = c.u8();
    // One stream needs no such frame, so the count starts at 2.
    c.ok = c.ok && out.count >= 2 && out.count <= MAX_STREAMS;
    return c.done();
}

void encode_join(std::vector<unsigned char>& out, const join_frame& f)
{
    put_frame(out, frame_type::join, [&] {
        put_u8(out, f.stream);
        put_bytes(out, f.token.data(), f.token.size());
        put_text(out, f.path, MAX_JOIN_PATH);
    });
}

bool decode_join(const frame& f, join_frame& out)
{
    cursor c = payload_of(f, frame_type::join);
    out.stream = c.u8();
    c.ok = c.ok && out.stream < MAX_STREAMS;
    // Copied into out, so the token does not depend on the frame afterwards. Its size is fixed and
    // not sent, so both sides must agree on JOIN_TOKEN_BYTES.
    if (const unsigned char* token = c.bytes(JOIN_TOKEN_BYTES))
        std::copy(token, token + JOIN_TOKEN_BYTES, out.token.begin());
    c.text(out.path, MAX_JOIN_PATH, false);
    // Must be an absolute path, which also rules out an empty one.
    c.ok = c.ok && out.path.starts_with("/");
    return c.done();
}
