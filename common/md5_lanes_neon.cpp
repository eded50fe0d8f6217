// NEON kernel: 4 lanes per register, two groups of 4 stepped together. NEON is part of every
// AArch64 processor, so it needs no check at run time.
#include "md5_lanes.h"

#if defined(MD5_LANES_NEON)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

using V = uint32x4_t;
constexpr int LANES = 4;
inline V add(V x, V y) { return vaddq_u32(x, y); }
inline V and_(V x, V y) { return vandq_u32(x, y); }
inline V andnot(V x, V y) { return vbicq_u32(y, x); } // y & ~x
inline V or_(V x, V y) { return vorrq_u32(x, y); }
inline V xor_(V x, V y) { return veorq_u32(x, y); }
inline V ones() { return vdupq_n_u32(0xFFFFFFFFu); }
inline V broadcast(std::uint32_t x) { return vdupq_n_u32(x); }
template <int N>
inline V rotate_left(V x)
{
    if constexpr (N == 16)
        return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(x))); // swap the 16-bit halves
    else
        return vsriq_n_u32(vshlq_n_u32(x, N), x, 32 - N); // the high bits shifted in below the low
}

// Rows r[0..3], one lane's four words each, become columns: r[j] holds word j of every lane.
inline void transpose4(V (&r)[4])
{
    const uint64x2_t t0 = vreinterpretq_u64_u32(vzip1q_u32(r[0], r[1]));
    const uint64x2_t t1 = vreinterpretq_u64_u32(vzip2q_u32(r[0], r[1]));
    const uint64x2_t t2 = vreinterpretq_u64_u32(vzip1q_u32(r[2], r[3]));
    const uint64x2_t t3 = vreinterpretq_u64_u32(vzip2q_u32(r[2], r[3]));
    r[0] = vreinterpretq_u32_u64(vzip1q_u64(t0, t2));
    r[1] = vreinterpretq_u32_u64(vzip2q_u64(t0, t2));
    r[2] = vreinterpretq_u32_u64(vzip1q_u64(t1, t3));
    r[3] = vreinterpretq_u32_u64(vzip2q_u64(t1, t3));
}

// Bytes load at any address; on a little-endian host their words are the message's words.
inline void load_block(const unsigned char* const (&lanes)[4], std::int32_t offset, V (&w)[16])
{
    for (int quarter = 0; quarter < 4; ++quarter) {
        V rows[4];
        for (int lane = 0; lane < 4; ++lane)
            rows[lane] = vreinterpretq_u32_u8(vld1q_u8(lanes[lane] + offset + 16 * quarter));
        transpose4(rows);
        for (int j = 0; j < 4; ++j)
            w[4 * quarter + j] = rows[j];
    }
}

inline void store(std::uint32_t* out, V x) { vst1q_u32(out, x); }
inline V load_words(const std::uint32_t* in) { return vld1q_u32(in); }

} // namespace

#include "md5_lanes_rounds.h"

void md5_lanes_neon(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE])
{
    md5_digest_in_pairs_of_groups(messages, count, length, digests);
}

void md5_ragged_neon(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                     unsigned char digests[][DIGEST_SIZE])
{
    md5_ragged_in_pairs_of_groups(messages, lengths, count, digests);
}

#endif
