// MD5 of many messages of the same length at once, in the lanes of SIMD registers.
// Every digest is exactly the one md5_init / md5_update / md5_final give for that message.
#pragma once

#include <cstdint>

#include "chunk.h"

// Messages digested side by side in one call.
inline constexpr int MD5_LANES_MAX = 16;

// Digests count messages (1 to MD5_LANES_MAX), each of length bytes, a multiple of 64,
// at any address; digest i is that of messages[i].
using md5_lanes_kernel = void (*)(const unsigned char* const messages[], int count, std::int32_t length,
                                  unsigned char digests[][DIGEST_SIZE]);

// The kernels; each may be called on any processor that supports its instructions.
void md5_lanes_scalar(const unsigned char* const messages[], int count, std::int32_t length,
                      unsigned char digests[][DIGEST_SIZE]);
#if defined(__x86_64__) || defined(__i386__)
#define MD5_LANES_X86 1
void md5_lanes_sse2(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE]);
void md5_lanes_avx2(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE]);
#endif
// The lane kernels store their words as they lie in the registers, which is the digest's
// byte order only on a little-endian host; elsewhere the scalar kernel runs.
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define MD5_LANES_NEON 1
void md5_lanes_neon(const unsigned char* const messages[], int count, std::int32_t length,
                    unsigned char digests[][DIGEST_SIZE]);
#endif

// The fastest kernel this processor supports, chosen on first use.
md5_lanes_kernel md5_lanes_best();

// Digests count messages (1 to MD5_LANES_MAX) of lengths[i] bytes each, any length: a lane
// whose message has ended keeps its state while the longer ones go on, so that the short last
// chunks of many files are digested together.
using md5_ragged_kernel = void (*)(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                                   unsigned char digests[][DIGEST_SIZE]);
void md5_ragged_scalar(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                       unsigned char digests[][DIGEST_SIZE]);
#if defined(MD5_LANES_X86)
void md5_ragged_sse2(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                     unsigned char digests[][DIGEST_SIZE]);
void md5_ragged_avx2(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                     unsigned char digests[][DIGEST_SIZE]);
#endif
#if defined(MD5_LANES_NEON)
void md5_ragged_neon(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                     unsigned char digests[][DIGEST_SIZE]);
#endif
md5_ragged_kernel md5_ragged_best();
