// FILE.sums, which `fixkit publish` writes beside FILE.hashlist: the weak sum of each chunk of
// FILE, so that a repair from a web server can look for SOURCE's chunks at any byte offset of
// TARGET, where data inserted or removed has moved them. All of it big-endian:
//
//   8 bytes  SUMS_MAGIC
//   u32      version, SUMS_VERSION
//   u32      chunk size, CHUNK_SIZE
//   u64      FILE's size
//   16 bytes the MD5 of the whole hash list published with it, which ties the two together
//   u64      chunks: as many as the hash list lists, size / CHUNK_SIZE + 1 (the last may be empty)
//   u32      weak_sum (wire/weak.h) of each chunk's bytes, in order; the empty last chunk's is 0
//
// Nothing of it is trusted: a header that does not fit the hash list and the server's size is
// refused, and every chunk found by its weak sum is confirmed by its MD5 from the hash list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chunk.h"

// The first byte is not ASCII: an error page served in its place is told at once.
inline constexpr std::array<unsigned char, 8> SUMS_MAGIC = {0x89, 'F', 'X', 'K', 'S', 'U', 'M', 'S'};
inline constexpr std::uint32_t SUMS_VERSION = 1;
inline constexpr std::size_t SUMS_HEADER = 48;
inline constexpr std::size_t SUM_BYTES = 4;
// 512 GiB of SOURCE, 64 MiB of sums: a larger file is repaired without them.
inline constexpr std::int64_t MAX_SUMS_CHUNKS = std::int64_t{1} << 24;

struct sums_header {
    std::int64_t size = 0;
    std::array<unsigned char, DIGEST_SIZE> list_digest{};
    std::int64_t chunks = 0;
};

// The whole length of the sums of a file of size.
inline std::int64_t sums_length(std::int64_t size)
{
    return static_cast<std::int64_t>(SUMS_HEADER) + (size / CHUNK_SIZE + 1) * static_cast<std::int64_t>(SUM_BYTES);
}

void encode_sums_header(unsigned char out[SUMS_HEADER], std::int64_t size, const unsigned char list_digest[DIGEST_SIZE]);

// Reads the header at bytes (n of them) for a SOURCE of size. Why it does not serve that
// SOURCE, or "" with out filled. source_shown: what the words call SOURCE ("'data.bin'").
std::string read_sums_header(const unsigned char* bytes, std::size_t n, std::int64_t size, const std::string& source_shown,
                             sums_header& out);

// The sum at p, as the file holds it.
inline std::uint32_t sum_at(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void put_sum(unsigned char* p, std::uint32_t sum)
{
    p[0] = static_cast<unsigned char>(sum >> 24);
    p[1] = static_cast<unsigned char>(sum >> 16);
    p[2] = static_cast<unsigned char>(sum >> 8);
    p[3] = static_cast<unsigned char>(sum);
}
