// Picks the multi-lane kernel once, from what the processor supports.
#include "md5_lanes.h"

#include "md5.h"

void md5_lanes_scalar(const unsigned char* const messages[], int count, std::int32_t length,
                      unsigned char digests[][DIGEST_SIZE])
{
    for (int lane = 0; lane < count; ++lane) {
        md5_context context;
        md5_init(context);
        md5_update(context, messages[lane], length);
        md5_final(context, digests[lane]);
    }
}

// Gives each message its own context, so lengths need not be alike; a length of 0 yields the
// digest of the empty message.
void md5_ragged_scalar(const unsigned char* const messages[], const std::int32_t lengths[], int count,
                       unsigned char digests[][DIGEST_SIZE])
{
    for (int lane = 0; lane < count; ++lane) {
        md5_context context;
        md5_init(context);
        md5_update(context, messages[lane], lengths[lane]);
        md5_final(context, digests[lane]);
    }
}

namespace {

// Tests run from the widest lanes down, since a processor with AVX2 has SSE2 too.
md5_lanes_kernel pick_kernel()
{
#if defined(MD5_LANES_NEON)
    return md5_lanes_neon;
#endif
#if defined(MD5_LANES_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return md5_lanes_avx2;
#if defined(__x86_64__)
    return md5_lanes_sse2; // every x86-64 has SSE2
#else
    // 32-bit x86 does not guarantee SSE2, so here it is asked for, and the scalar kernel is the
    // fallback.
    if (__builtin_cpu_supports("sse2"))
        return md5_lanes_sse2;
#endif
#endif
    return md5_lanes_scalar;
}

} // namespace

md5_lanes_kernel md5_lanes_best()
{
    // A static local is initialised once even when several reading threads arrive together; later
    // calls just return the pointer.
    static const md5_lanes_kernel kernel = pick_kernel();
    return kernel;
}

md5_ragged_kernel md5_ragged_best()
{
    // The same choice as the kernel of equal lengths, read off it.
    static const md5_ragged_kernel kernel = [] {
        // Comparing the chosen pointer keeps both kernels on the same instruction set without
        // testing the processor again. A new kernel in pick_kernel needs its branch here, or
        // ragged batches fall through to the scalar one.
        const md5_lanes_kernel lanes = md5_lanes_best();
#if defined(MD5_LANES_NEON)
        if (lanes == md5_lanes_neon)
            return md5_ragged_neon;
#endif
#if defined(MD5_LANES_X86)
        if (lanes == md5_lanes_avx2)
            return md5_ragged_avx2;
        if (lanes == md5_lanes_sse2)
            return md5_ragged_sse2;
#endif
        (void)lanes;
        return md5_ragged_scalar;
    }();
    return kernel;
}
