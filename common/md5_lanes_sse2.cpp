// SSE2 kernel: 4 lanes per register, two groups of 4 stepped together.
#include "md5_lanes.h"

#if defined(MD5_LANES_X86)

#include <emmintrin.h>

// Every header this file uses comes in before the target pragma, so that no code shared with
// other files is built for an instruction set the processor may lack.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2")
#endif

namespace {

using V = __m128i;
constexpr int LANES = 4;
inline V add(V x, V y) { return _mm_add_epi32(x, y); }
inline V and_(V x, V y) { return _mm_and_si128(x, y); }
inline V andnot(V x, V y) { return _mm_andnot_si128(x, y); }
inline V or_(V x, V y) { return _mm_or_si128(x, y); }
inline V xor_(V x, V y) { return _mm_xor_si128(x, y); }
inline V ones() { return _mm_set1_epi32(-1); }
inline V broadcast(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
template <int N>
inline V rotate_left(V x)
{
    if constexpr (N == 16)
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xb1), 0xb1); // swap the 16-bit halves
    else
        return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

// Rows r[0..3], one lane's four words each, become columns: r[j] holds word j of every lane.
inline void transpose4(V (&r)[4])
{
    V t0 = _mm_unpacklo_epi32(r[0], r[1]);
    V t1 = _mm_unpackhi_epi32(r[0], r[1]);
    V t2 = _mm_unpacklo_epi32(r[2], r[3]);
    V t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
}

inline void load_block(const unsigned char* const (&lanes)[4], std::int32_t offset, V (&w)[16])
{
    for (int quarter = 0; quarter < 4; ++quarter) {
        V rows[4];
        for (int lane = 0; lane < 4; ++lane)
            rows[lane] = _mm_loadu_si128(reinterpret_cast<const V*>(lanes[lane] + offset + 16 * quarter));
        transpose4(rows);
        for (int j = 0; j < 4; ++j)
            w[4 * quarter + j] = rows[j];
    }
}

inline void store(std::uint32_t* out, V x) { _mm_storeu_si128(reinterpret_cast<V*>(out), x); }
inline V load_words(const std::uint32_t* in) { return _mm_loadu_si128(reinterpret_cast<const V*>(in)); }

} // namespace

#include "md5_lanes_rounds.h"

void md5_lanes_sse2(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE])
{
    // Two groups of 4 in turn hide the chain's latency; more run out of registers.
    md5_digest_in_pairs_of_groups(messages, count, length, digests);
}

void md5_ragged_sse2(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                     unsigned char digests[][DIGEST_SIZE])
{
    md5_ragged_in_pairs_of_groups(messages, lengths, count, digests);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
