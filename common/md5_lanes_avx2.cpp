// AVX2 kernel: 8 lanes per register, two groups of 8 stepped together for up to 16 messages.
#include "md5_lanes.h"

#if defined(MD5_LANES_X86)

#include <immintrin.h>

// Every header this file uses comes in before the target pragma, so that no code shared with
// other files is built for an instruction set the processor may lack.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// Only this file's own code is built for AVX2; the dispatcher calls it only where it runs.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

using V = __m256i;
constexpr int LANES = 8;
inline V add(V x, V y) { return _mm256_add_epi32(x, y); }
inline V and_(V x, V y) { return _mm256_and_si256(x, y); }
inline V andnot(V x, V y) { return _mm256_andnot_si256(x, y); }
inline V or_(V x, V y) { return _mm256_or_si256(x, y); }
inline V xor_(V x, V y) { return _mm256_xor_si256(x, y); }
inline V ones() { return _mm256_set1_epi32(-1); }
inline V broadcast(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
template <int N>
inline V rotate_left(V x)
{
    if constexpr (N == 16) {
        const V swap_halves = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                               4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        return _mm256_shuffle_epi8(x, swap_halves);
    } else {
        return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
    }
}

// Rows r[0..7], one lane's eight words each, become columns: r[j] holds word j of every lane.
inline void transpose8(V (&r)[8])
{
    V t[8], u[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 2; ++k) {
        u[4 * k + 0] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        r[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
        r[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
    }
}

inline void load_block(const unsigned char* const (&lanes)[8], std::int32_t offset, V (&w)[16])
{
    for (int half = 0; half < 2; ++half) {
        V rows[8];
        for (int lane = 0; lane < 8; ++lane)
            rows[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(lanes[lane] + offset + 32 * half));
        transpose8(rows);
        for (int j = 0; j < 8; ++j)
            w[8 * half + j] = rows[j];
    }
}

inline void store(std::uint32_t* out, V x) { _mm256_storeu_si256(reinterpret_cast<V*>(out), x); }
inline V load_words(const std::uint32_t* in) { return _mm256_loadu_si256(reinterpret_cast<const V*>(in)); }

} // namespace

#include "md5_lanes_rounds.h"

void md5_lanes_avx2(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE])
{
    if (count > 8)
        md5_digest_lanes<2>(messages, count, length, digests);
    else
        md5_digest_lanes<1>(messages, count, length, digests);
}

void md5_ragged_avx2(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                     unsigned char digests[][DIGEST_SIZE])
{
    if (count > 8)
        md5_digest_ragged<2>(messages, lengths, count, digests);
    else
        md5_digest_ragged<1>(messages, lengths, count, digests);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
