// SSE2 kernel: 4 lanes per register, two groups of 4 stepped together.
#include "md5_lanes.h"

#if defined(MD5_LANES_X86)

#include <emmintrin.h>

#include <cstring>

#pragma GCC push_options
#pragma GCC target("sse2")

namespace {

using V = __m128i;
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

} // namespace

#include "md5_lanes_rounds.h"

namespace {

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

template <int Sets>
void digest_lanes(const unsigned char* const messages[], int count, std::int32_t length,
                  unsigned char digests[][DIGEST_SIZE])
{
    const unsigned char* lanes[Sets * 4];
    for (int lane = 0; lane < Sets * 4; ++lane)
        lanes[lane] = messages[lane < count ? lane : 0];
    V state[Sets][4];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            state[s][k] = broadcast(md5_initial_state[k]);
    V w[Sets][16];
    for (std::int32_t offset = 0; offset < length; offset += 64) {
        for (int s = 0; s < Sets; ++s)
            for (int quarter = 0; quarter < 4; ++quarter) {
                V rows[4];
                for (int lane = 0; lane < 4; ++lane)
                    rows[lane] = _mm_loadu_si128(reinterpret_cast<const V*>(lanes[4 * s + lane] + offset + 16 * quarter));
                transpose4(rows);
                for (int j = 0; j < 4; ++j)
                    w[s][4 * quarter + j] = rows[j];
            }
        md5_rounds<Sets>(state, w);
    }
    std::uint32_t padding[16];
    md5_padding_words(length, padding);
    for (int s = 0; s < Sets; ++s)
        for (int j = 0; j < 16; ++j)
            w[s][j] = broadcast(padding[j]);
    md5_rounds<Sets>(state, w);

    std::uint32_t words[4][Sets * 4];
    for (int s = 0; s < Sets; ++s)
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(reinterpret_cast<V*>(&words[k][4 * s]), state[s][k]);
    for (int lane = 0; lane < count; ++lane)
        for (int k = 0; k < 4; ++k)
            std::memcpy(digests[lane] + 4 * k, &words[k][lane], 4); // x86 is little endian
}

} // namespace

void md5_lanes_sse2(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE])
{
    // Two groups of 4 in turn hide the chain's latency; more run out of registers.
    for (int first = 0; first < count; first += 8) {
        int group = count - first < 8 ? count - first : 8;
        if (group > 4)
            digest_lanes<2>(messages + first, group, length, digests + first);
        else
            digest_lanes<1>(messages + first, group, length, digests + first);
    }
}

#pragma GCC pop_options

#endif
