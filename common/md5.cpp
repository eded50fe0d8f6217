/*
 * Computes an MD5 digest over a message that arrives in pieces of whatever size. md5_init sets the
 * chaining words, md5_update counts bits and cuts the data into 64-byte blocks, and md5_transform
 * mixes each block into the state. A partial block waits in the context's buffer until later data
 * fills it. md5_final feeds padding and length through md5_update as well, so the last block takes
 * the same path as the others. The calls must come in that order, on one context per message.
 */
#include "md5.h"

#include <bit>
#include <cstring>

namespace {

// Only the first byte is set and the rest are zero, so a prefix of 1 to 64 bytes is valid padding.
constexpr unsigned char md5_padding[64] = {0x80};

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps pass 4 to 23.
constexpr std::uint32_t rotate_left(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// f in the form with one operation fewer than RFC 1321's, same values.
constexpr std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
constexpr std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
constexpr std::uint32_t i(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

template <std::uint32_t (*Round)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word, int shift,
                 std::uint32_t constant)
{
    // Unsigned sums wrap modulo 2^32, as MD5 requires.
    a = b + rotate_left(a + Round(b, c, d) + word + constant, shift);
}

// The two halves of g have no bit in common, so they may be added one at a time: the half
// that does not wait for b goes in early and shortens the chain.
template <>
inline void step<g>(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word, int shift,
                    std::uint32_t constant)
{
    a += word + constant + (c & ~d);
    a = b + rotate_left(a + (b & d), shift);
}

// Word j of a block, little endian whatever the host; memcpy makes any address safe and
// compiles to one load where the host allows it.
inline std::uint32_t load_word(const unsigned char* block, int j)
{
    const unsigned char* p = block + 4 * j;
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        return word;
    } else {
        // Each byte is widened to unsigned before its shift; as a promoted int, a p[3] of 0x80 or
        // more would shift into the sign bit.
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
}

} // namespace

void md5_init(md5_context& context)
{
    // A zero count also marks the buffer as empty, so its old bytes need no clearing.
    context.bit_count[0] = 0;
    context.bit_count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void md5_update(md5_context& context, const unsigned char* data, std::int32_t count)
{
    // A negative count must stop here, as the cast below would make it a huge length.
    if (count <= 0)
        return;
    auto remaining = static_cast<std::uint32_t>(count);
    // Bytes already in the buffer: after 100 bytes the count is 800 bits, and 800 >> 3 is 100,
    // which leaves 36.
    std::uint32_t waiting = (context.bit_count[0] >> 3) & 63;

    // count * 8 may need more than 32 bits, so its top three bits go to the high word. A low sum
    // smaller than what was added has wrapped and carries one more.
    context.bit_count[1] += remaining >> 29;
    context.bit_count[0] += remaining << 3;
    if (context.bit_count[0] < (remaining << 3))
        ++context.bit_count[1];

    if (waiting > 0) {
        // With 36 bytes waiting and 100 arriving, 28 complete the block, 64 are compressed
        // straight from data and 8 stay in the buffer.
        std::uint32_t take = 64 - waiting < remaining ? 64 - waiting : remaining;
        std::memcpy(context.buffer + waiting, data, take);
        // The block is still short; going on would copy to the buffer's start, over the waiting
        // bytes.
        if (waiting + take < 64)
            return;
        md5_transform(context, context.buffer);
        data += take;
        remaining -= take;
    }
    for (; remaining >= 64; remaining -= 64, data += 64)
        md5_transform(context, data);
    // No byte waits here, so the 0 to 63 left over go to the buffer's start.
    std::memcpy(context.buffer, data, remaining);
}

void md5_final(md5_context& context, unsigned char digest[16])
{
    // The length goes down before the padding changes the count.
    unsigned char length[8];
    for (int j = 0; j < 4; ++j) {
        length[j] = static_cast<unsigned char>(context.bit_count[0] >> (8 * j));
        length[4 + j] = static_cast<unsigned char>(context.bit_count[1] >> (8 * j));
    }
    std::uint32_t n = context.bit_count[0] >> 3;
    // Pads to 56 modulo 64, leaving room for the length: n = 55 takes 1 byte, n = 56 takes 64 and
    // spills into another block.
    md5_update(context, md5_padding, static_cast<std::int32_t>(((55 - n) & 63) + 1));
    // These 8 bytes fill the block exactly, so this call runs the last transform before the state
    // is read.
    md5_update(context, length, 8);
    for (int j = 0; j < 16; ++j)
        digest[j] = static_cast<unsigned char>(context.state[j / 4] >> (8 * (j % 4)));
}

void md5_transform(md5_context& context, const unsigned char* block)
{
    auto x = [block](int j) { return load_word(block, j); };
    std::uint32_t a = context.state[0], b = context.state[1], c = context.state[2], d = context.state[3];

    // Each step rewrites its first argument, and the names rotate so that the next step takes the
    // new value as b. After four steps they are back in place. This round takes the words in
    // order.
    step<f>(a, b, c, d, x(0), 7, 0xd76aa478);
    step<f>(d, a, b, c, x(1), 12, 0xe8c7b756);
    step<f>(c, d, a, b, x(2), 17, 0x242070db);
    step<f>(b, c, d, a, x(3), 22, 0xc1bdceee);
    step<f>(a, b, c, d, x(4), 7, 0xf57c0faf);
    step<f>(d, a, b, c, x(5), 12, 0x4787c62a);
    step<f>(c, d, a, b, x(6), 17, 0xa8304613);
    step<f>(b, c, d, a, x(7), 22, 0xfd469501);
    step<f>(a, b, c, d, x(8), 7, 0x698098d8);
    step<f>(d, a, b, c, x(9), 12, 0x8b44f7af);
    step<f>(c, d, a, b, x(10), 17, 0xffff5bb1);
    step<f>(b, c, d, a, x(11), 22, 0x895cd7be);
    step<f>(a, b, c, d, x(12), 7, 0x6b901122);
    step<f>(d, a, b, c, x(13), 12, 0xfd987193);
    step<f>(c, d, a, b, x(14), 17, 0xa679438e);
    step<f>(b, c, d, a, x(15), 22, 0x49b40821);

    // Word indexes start at 1 and advance by 5 modulo 16.
    step<g>(a, b, c, d, x(1), 5, 0xf61e2562);
    step<g>(d, a, b, c, x(6), 9, 0xc040b340);
    step<g>(c, d, a, b, x(11), 14, 0x265e5a51);
    step<g>(b, c, d, a, x(0), 20, 0xe9b6c7aa);
    step<g>(a, b, c, d, x(5), 5, 0xd62f105d);
    step<g>(d, a, b, c, x(10), 9, 0x02441453);
    step<g>(c, d, a, b, x(15), 14, 0xd8a1e681);
    step<g>(b, c, d, a, x(4), 20, 0xe7d3fbc8);
    step<g>(a, b, c, d, x(9), 5, 0x21e1cde6);
    step<g>(d, a, b, c, x(14), 9, 0xc33707d6);
    step<g>(c, d, a, b, x(3), 14, 0xf4d50d87);
    step<g>(b, c, d, a, x(8), 20, 0x455a14ed);
    step<g>(a, b, c, d, x(13), 5, 0xa9e3e905);
    step<g>(d, a, b, c, x(2), 9, 0xfcefa3f8);
    step<g>(c, d, a, b, x(7), 14, 0x676f02d9);
    step<g>(b, c, d, a, x(12), 20, 0x8d2a4c8a);

    // Word indexes start at 5 and advance by 3 modulo 16.
    step<h>(a, b, c, d, x(5), 4, 0xfffa3942);
    step<h>(d, a, b, c, x(8), 11, 0x8771f681);
    step<h>(c, d, a, b, x(11), 16, 0x6d9d6122);
    step<h>(b, c, d, a, x(14), 23, 0xfde5380c);
    step<h>(a, b, c, d, x(1), 4, 0xa4beea44);
    step<h>(d, a, b, c, x(4), 11, 0x4bdecfa9);
    step<h>(c, d, a, b, x(7), 16, 0xf6bb4b60);
    step<h>(b, c, d, a, x(10), 23, 0xbebfbc70);
    step<h>(a, b, c, d, x(13), 4, 0x289b7ec6);
    step<h>(d, a, b, c, x(0), 11, 0xeaa127fa);
    step<h>(c, d, a, b, x(3), 16, 0xd4ef3085);
    step<h>(b, c, d, a, x(6), 23, 0x04881d05);
    step<h>(a, b, c, d, x(9), 4, 0xd9d4d039);
    step<h>(d, a, b, c, x(12), 11, 0xe6db99e5);
    step<h>(c, d, a, b, x(15), 16, 0x1fa27cf8);
    step<h>(b, c, d, a, x(2), 23, 0xc4ac5665);

    // Word indexes start at 0 and advance by 7 modulo 16.
    step<i>(a, b, c, d, x(0), 6, 0xf4292244);
    step<i>(d, a, b, c, x(7), 10, 0x432aff97);
    step<i>(c, d, a, b, x(14), 15, 0xab9423a7);
    step<i>(b, c, d, a, x(5), 21, 0xfc93a039);
    step<i>(a, b, c, d, x(12), 6, 0x655b59c3);
    step<i>(d, a, b, c, x(3), 10, 0x8f0ccc92);
    step<i>(c, d, a, b, x(10), 15, 0xffeff47d);
    step<i>(b, c, d, a, x(1), 21, 0x85845dd1);
    step<i>(a, b, c, d, x(8), 6, 0x6fa87e4f);
    step<i>(d, a, b, c, x(15), 10, 0xfe2ce6e0);
    step<i>(c, d, a, b, x(6), 15, 0xa3014314);
    step<i>(b, c, d, a, x(13), 21, 0x4e0811a1);
    step<i>(a, b, c, d, x(4), 6, 0xf7537e82);
    step<i>(d, a, b, c, x(11), 10, 0xbd3af235);
    step<i>(c, d, a, b, x(2), 15, 0x2ad7d2bb);
    step<i>(b, c, d, a, x(9), 21, 0xeb86d391);

    // The result is added to the old state, not stored over it, which chains each block to those
    // before it.
    context.state[0] += a;
    context.state[1] += b;
    context.state[2] += c;
    context.state[3] += d;
}
