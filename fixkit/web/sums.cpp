/*
 * Packs the fixed 48-byte header of a sums file and reads it back, with the same byte offsets on
 * both sides, so a field moved in one must move in the other. Reading stops at the first field
 * that does not fit and returns the reason as text; the fields of out are filled only after every
 * check has passed.
 */
#include "web/sums.h"

#include <cstring>

#include "base/text.h"

namespace {

void put_u32(unsigned char* p, std::uint32_t v) { put_sum(p, v); }

void put_u64(unsigned char* p, std::uint64_t v)
{
    put_u32(p, static_cast<std::uint32_t>(v >> 32));
    put_u32(p + 4, static_cast<std::uint32_t>(v));
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t u64_at(const unsigned char* p) { return std::uint64_t{sum_at(p)} << 32 | sum_at(p + 4); }

} // namespace

void encode_sums_header(unsigned char out[SUMS_HEADER], std::int64_t size, const unsigned char list_digest[DIGEST_SIZE])
{
    std::memcpy(out, SUMS_MAGIC.data(), SUMS_MAGIC.size());
    put_u32(out + 8, SUMS_VERSION);
    put_u32(out + 12, static_cast<std::uint32_t>(CHUNK_SIZE));
    put_u64(out + 16, static_cast<std::uint64_t>(size));
    std::memcpy(out + 24, list_digest, DIGEST_SIZE);
    // With 32 KiB chunks, a size of 65536 gives 3: two full chunks and an empty last one.
    put_u64(out + 40, static_cast<std::uint64_t>(size / CHUNK_SIZE + 1));
}

std::string read_sums_header(const unsigned char* bytes, std::size_t n, std::int64_t size, const std::string& source_shown,
                             sums_header& out)
{
    out = {};
    // Must come first: the checks below read as far as byte 47 without looking at n again.
    if (n < SUMS_HEADER)
        return "it has " + std::to_string(n) + " bytes, fewer than its header's " + std::to_string(SUMS_HEADER);
    if (std::memcmp(bytes, SUMS_MAGIC.data(), SUMS_MAGIC.size()) != 0)
        return "it does not begin as the sums that fixkit publish writes: it is another kind of file";
    if (const std::uint32_t version = sum_at(bytes + 8); version != SUMS_VERSION)
        return "it is of version " + std::to_string(version) + ", and this fixkit reads version " +
               std::to_string(SUMS_VERSION);
    if (const std::uint32_t chunk = sum_at(bytes + 12); chunk != static_cast<std::uint32_t>(CHUNK_SIZE))
        return "its chunks are of " + std::to_string(chunk) + " bytes, not " + std::to_string(CHUNK_SIZE);
    const std::uint64_t their_size = u64_at(bytes + 16), chunks = u64_at(bytes + 40);
    if (their_size != static_cast<std::uint64_t>(size))
        return "it is of a file of " + std::to_string(their_size) + " bytes, and " + source_shown + " on the server has " +
               size_text(size) + ": it was made for another version of the file, or for another file";
    const std::int64_t listed = size / CHUNK_SIZE + 1;
    if (chunks != static_cast<std::uint64_t>(listed))
        return "it counts " + std::to_string(chunks) + " chunks, where a file of its size has " + std::to_string(listed);
    // Exactly 512 GiB is refused, as its empty last chunk makes the count 2^24 + 1.
    if (listed > MAX_SUMS_CHUNKS)
        return "it counts " + std::to_string(listed) + " chunks, more than the " + std::to_string(MAX_SUMS_CHUNKS) +
               " that a repair looks for within its memory";
    out.size = size;
    // Handed over uncompared: nothing here checks it against a hash list.
    std::memcpy(out.list_digest.data(), bytes + 24, DIGEST_SIZE);
    out.chunks = listed;
    return "";
}
