// MD5 message digest (RFC 1321) with an init / update / final interface.
// Pure computation: no I/O, no allocation, cannot fail.
#pragma once

#include <cstdint>

struct md5_context {
    std::uint32_t bit_count[2]; // message length in bits: [0] low word, [1] high word
    std::uint32_t state[4];     // chaining words A, B, C, D
    unsigned char buffer[64];   // the first (bit_count[0] / 8) mod 64 bytes wait here
};

void md5_init(md5_context& context);
// Feeds count bytes at any address; a count of 0 or less changes nothing.
void md5_update(md5_context& context, const unsigned char* data, std::int32_t count);
// Writes the 16-byte digest; the context must be started again before reuse.
void md5_final(md5_context& context, unsigned char digest[16]);
// Compresses one 64-byte block at any address into context.state.
void md5_transform(md5_context& context, const unsigned char* block);
