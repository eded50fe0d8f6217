// Digest speed per kernel on 32 KiB chunks, in bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "md5.h"
#include "md5_lanes.h"

namespace {

// Room for MD5_LANES_MAX chunks at any stride up to two chunks.
std::vector<unsigned char> chunks()
{
    // The cast makes the product a std::size_t calculation before the chunk size is multiplied in.
    std::vector<unsigned char> data(static_cast<std::size_t>(MD5_LANES_MAX) * 2 * CHUNK_SIZE);
    // The fixed seed gives the same bytes on each run, so the input does not vary between
    // measurements.
    std::mt19937 generator(1);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(generator());
    return data;
}

// Arguments: lanes per call, and the distance between the lanes' chunks in memory.
void lanes(benchmark::State& state, md5_lanes_kernel kernel)
{
    const int count = static_cast<int>(state.range(0));
    const auto stride = static_cast<std::size_t>(state.range(1));
    const auto data = chunks();
    const unsigned char* messages[MD5_LANES_MAX];
    // All MD5_LANES_MAX pointers are set, even where count is smaller. The last chunk ends at
    // (MD5_LANES_MAX - 1) * stride + CHUNK_SIZE, which stays inside the buffer while stride is at
    // most 2 * CHUNK_SIZE.
    for (int lane = 0; lane < MD5_LANES_MAX; ++lane)
        messages[lane] = data.data() + static_cast<std::size_t>(lane) * stride;
    unsigned char digests[MD5_LANES_MAX][DIGEST_SIZE];
    for (auto _ : state) {
        kernel(messages, count, CHUNK_SIZE, digests);
        // Without this the compiler could drop the digests, and the work behind them, as unused.
        benchmark::DoNotOptimize(digests);
    }
    // One iteration with 16 lanes counts 16 * 32768 = 524288 bytes, so rates compare across lane
    // counts.
    state.SetBytesProcessed(state.iterations() * count * CHUNK_SIZE);
}

void md5_module(benchmark::State& state)
{
    const auto data = chunks();
    unsigned char digest[DIGEST_SIZE];
    for (auto _ : state) {
        // A fresh context in each iteration puts the cost of md5_init and md5_final into the
        // measured time.
        md5_context context;
        md5_init(context);
        md5_update(context, data.data(), CHUNK_SIZE);
        md5_final(context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * CHUNK_SIZE);
}

} // namespace

BENCHMARK(md5_module);
constexpr std::int64_t packed = CHUNK_SIZE, staggered = CHUNK_SIZE + 64;
BENCHMARK_CAPTURE(lanes, scalar, md5_lanes_scalar)->Args({16, packed});
#if defined(MD5_LANES_X86)
BENCHMARK_CAPTURE(lanes, sse2, md5_lanes_sse2)->Args({4, staggered})->Args({8, staggered})->Args({16, staggered});
BENCHMARK_CAPTURE(lanes, avx2, md5_lanes_avx2)->Args({8, staggered})->Args({16, packed})->Args({16, staggered});
#endif
BENCHMARK_CAPTURE(lanes, chosen, md5_lanes_best())->Args({16, staggered});

BENCHMARK_MAIN();
