// Multi-lane MD5 over vectors of 32-bit lanes, for the kernel files only. Before including
// it a kernel defines its vector type V, LANES (32-bit lanes in a V), and:
//   add(V, V), and_(V, V), andnot(V x, V y) = ~x & y, or_(V, V), xor_(V, V), ones(),
//   broadcast(std::uint32_t), rotate_left<N>(V);
//   load_block(lanes, offset, w): w[j] = word j of the 64-byte block at offset of every lane;
//   store(std::uint32_t* out, V): the LANES words of a V to memory;
//   load_words(const std::uint32_t* in): LANES words from memory into a V.
// Sets independent groups of lanes are stepped in turn, so that one group's work fills the
// other's waits on its serial chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "chunk.h"

namespace {

constexpr std::uint32_t md5_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int md5_shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message word taken by step i.
constexpr int md5_word(int i)
{
    switch (i / 16) {
    case 0: return i;
    case 1: return (1 + 5 * i) % 16;
    case 2: return (5 + 3 * i) % 16;
    default: return (7 * i) % 16;
    }
}

// Step I on one group: v holds A, B, C, D, and step I updates v[(64 - I) % 4].
template <std::size_t I, typename V>
inline void md5_step(V (&v)[4], const V (&w)[16])
{
    constexpr int round = I / 16;
    constexpr int shift = md5_shifts[round][I % 4];
    V& a = v[(64 - I) % 4];
    const V b = v[(65 - I) % 4];
    const V c = v[(66 - I) % 4];
    const V d = v[(67 - I) % 4];
    V t = add(a, add(w[md5_word(I)], broadcast(md5_constants[I])));
    if constexpr (round == 0) {
        t = add(t, xor_(d, and_(b, xor_(c, d))));
    } else if constexpr (round == 1) {
        // The two halves of g share no bit; the one without b goes in first.
        t = add(add(t, andnot(d, c)), and_(b, d));
    } else if constexpr (round == 2) {
        t = add(t, xor_(xor_(b, c), d));
    } else {
        t = add(t, xor_(c, or_(b, xor_(d, ones()))));
    }
    a = add(b, rotate_left<shift>(t));
}

// Step I for every group before step I + 1 for any: the groups' chains interleave.
template <int Sets, typename V, std::size_t... I>
inline void md5_steps(V (&v)[Sets][4], const V (&w)[Sets][16], std::index_sequence<I...>)
{
    auto step_groups = [&](auto step) {
        for (int s = 0; s < Sets; ++s)
            md5_step<decltype(step)::value>(v[s], w[s]);
    };
    (step_groups(std::integral_constant<std::size_t, I>{}), ...);
}

// Compresses one block per lane into state; w[s][j] holds word j of every lane of group s.
// Where live is given, a lane whose word in it is 0 keeps its state.
template <int Sets, typename V>
inline void md5_rounds(V (&state)[Sets][4], const V (&w)[Sets][16], const V* live = nullptr)
{
    V v[Sets][4];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            v[s][k] = state[s][k];
    md5_steps<Sets>(v, w, std::make_index_sequence<64>{});
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            state[s][k] = add(state[s][k], live ? and_(live[s], v[s][k]) : v[s][k]);
}

// The padding block of a message of length bytes, a multiple of 64: the same for every lane.
inline void md5_padding_words(std::int32_t length, std::uint32_t (&words)[16])
{
    const auto bits = static_cast<std::uint64_t>(length) * 8;
    for (auto& word : words)
        word = 0;
    words[0] = 0x80;
    words[14] = static_cast<std::uint32_t>(bits);
    words[15] = static_cast<std::uint32_t>(bits >> 32);
}

constexpr std::uint32_t md5_initial_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Digests count messages, at most Sets * LANES, of length bytes, a multiple of 64.
template <int Sets>
void md5_digest_lanes(const unsigned char* const messages[], int count, std::int32_t length,
                      unsigned char digests[][DIGEST_SIZE])
{
    // Lanes beyond count repeat the first message; their digests are dropped.
    const unsigned char* lanes[Sets][LANES];
    for (int s = 0; s < Sets; ++s)
        for (int lane = 0; lane < LANES; ++lane)
            lanes[s][lane] = messages[s * LANES + lane < count ? s * LANES + lane : 0];
    V state[Sets][4];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            state[s][k] = broadcast(md5_initial_state[k]);
    V w[Sets][16];
    for (std::int32_t offset = 0; offset < length; offset += 64) {
        for (int s = 0; s < Sets; ++s)
            load_block(lanes[s], offset, w[s]);
        md5_rounds<Sets>(state, w);
    }
    std::uint32_t padding[16];
    md5_padding_words(length, padding);
    for (int s = 0; s < Sets; ++s)
        for (int j = 0; j < 16; ++j)
            w[s][j] = broadcast(padding[j]);
    md5_rounds<Sets>(state, w);

    std::uint32_t words[4][Sets * LANES];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            store(&words[k][s * LANES], state[s][k]);
    for (int lane = 0; lane < count; ++lane)
        for (int k = 0; k < 4; ++k)
            std::memcpy(digests[lane] + 4 * k, &words[k][lane], 4); // the kernels run on little-endian hosts
}

// Digests count messages two groups of LANES at a time, the last turn with one group where
// the rest fits in it: for kernels whose registers hold no more than two groups' state.
inline void md5_digest_in_pairs_of_groups(const unsigned char* const messages[], int count, std::int32_t length,
                                          unsigned char digests[][DIGEST_SIZE])
{
    for (int first = 0; first < count; first += 2 * LANES) {
        int group = count - first < 2 * LANES ? count - first : 2 * LANES;
        if (group > LANES)
            md5_digest_lanes<2>(messages + first, group, length, digests + first);
        else
            md5_digest_lanes<1>(messages + first, group, length, digests + first);
    }
}

// Digests count messages, at most Sets * LANES, of lengths[i] bytes each: every lane runs its
// message's whole blocks from where it lies, then its last bytes and padding from a copy (one
// block or two), then idles, masked, until the longest is done.
template <int Sets>
void md5_digest_ragged(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                       unsigned char digests[][DIGEST_SIZE])
{
    constexpr int N = Sets * LANES;
    static const unsigned char idle[64] = {};
    unsigned char ends[N][128];
    const unsigned char* body[N];
    std::int32_t body_blocks[N], blocks[N];
    std::int32_t most = 0;
    for (int i = 0; i < N; ++i) {
        body[i] = idle;
        body_blocks[i] = blocks[i] = 0;
        if (i >= count)
            continue;
        const std::int32_t full = lengths[i] / 64, rest = lengths[i] % 64;
        std::memset(ends[i], 0, sizeof ends[i]);
        if (rest > 0)
            std::memcpy(ends[i], messages[i] + 64 * static_cast<std::size_t>(full), static_cast<std::size_t>(rest));
        ends[i][rest] = 0x80;
        const std::int32_t end_blocks = rest < 56 ? 1 : 2;
        const auto bits = static_cast<std::uint64_t>(lengths[i]) * 8;
        for (int k = 0; k < 8; ++k)
            ends[i][64 * end_blocks - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
        body[i] = messages[i];
        body_blocks[i] = full;
        blocks[i] = full + end_blocks;
        most = blocks[i] > most ? blocks[i] : most;
    }
    V state[Sets][4];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            state[s][k] = broadcast(md5_initial_state[k]);
    V w[Sets][16];
    V live[Sets];
    for (std::int32_t b = 0; b < most; ++b) {
        for (int s = 0; s < Sets; ++s) {
            const unsigned char* at[LANES];
            std::uint32_t on[LANES];
            for (int lane = 0; lane < LANES; ++lane) {
                const int i = s * LANES + lane;
                at[lane] = b < body_blocks[i] ? body[i] + 64 * static_cast<std::size_t>(b)
                           : b < blocks[i]    ? ends[i] + 64 * (b - body_blocks[i])
                                              : idle;
                on[lane] = b < blocks[i] ? 0xFFFFFFFFu : 0;
            }
            load_block(at, 0, w[s]);
            live[s] = load_words(on);
        }
        md5_rounds<Sets>(state, w, live);
    }
    std::uint32_t words[4][N];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            store(&words[k][s * LANES], state[s][k]);
    for (int lane = 0; lane < count; ++lane)
        for (int k = 0; k < 4; ++k)
            std::memcpy(digests[lane] + 4 * k, &words[k][lane], 4);
}

inline void md5_ragged_in_pairs_of_groups(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                                          unsigned char digests[][DIGEST_SIZE])
{
    for (int first = 0; first < count; first += 2 * LANES) {
        int group = count - first < 2 * LANES ? count - first : 2 * LANES;
        if (group > LANES)
            md5_digest_ragged<2>(messages + first, lengths + first, group, digests + first);
        else
            md5_digest_ragged<1>(messages + first, lengths + first, group, digests + first);
    }
}

} // namespace
