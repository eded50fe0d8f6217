/*
 * Checks MD5 kernels that digest several messages, one to a lane, in a single call. Most tests
 * compare each lane with md5_module_digest of the same bytes; one uses written-down digests
 * instead, so that it does not depend on that reference. Two tables pair the kernels with whether
 * this CPU can run them: one for kernels with a single length for the whole call, one for kernels
 * with a length for each lane. The tests look at that flag before they call a kernel, since the
 * kernels are called without a further check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "md5_lanes.h"
#include "support.h"

namespace {

struct kernel_case {
    const char* name;
    md5_lanes_kernel kernel;
    bool supported;
};

// The preprocessor decides which kernels exist in this build, and the CPU is then asked which of
// them it can run. An unsupported one stays in the list with its flag false, so a test can tell
// that it was skipped.
std::vector<kernel_case> kernels()
{
    std::vector<kernel_case> all{{"scalar", md5_lanes_scalar, true}};
#if defined(MD5_LANES_X86)
    __builtin_cpu_init();
    // The builtin returns an int, and the comparison makes it a bool: braces do not allow the
    // narrowing from int.
    all.push_back({"sse2", md5_lanes_sse2, __builtin_cpu_supports("sse2") != 0});
    all.push_back({"avx2", md5_lanes_avx2, __builtin_cpu_supports("avx2") != 0});
#endif
#if defined(MD5_LANES_NEON)
    all.push_back({"neon", md5_lanes_neon, true});
#endif
    return all;
}

// Runs kernel over count lanes and checks each digest against the scalar module.
void expect_lanes_agree(const kernel_case& k, const std::vector<const unsigned char*>& lanes, std::int32_t length,
                        const std::string& what)
{
    // There is room for the full number of lanes whatever the count, so a kernel that writes too
    // many lanes stays inside the array and is caught by the fill value.
    unsigned char digests[MD5_LANES_MAX][DIGEST_SIZE];
    std::memset(digests, 0xAB, sizeof digests);
    // The caller must give at most MD5_LANES_MAX lanes, each with length readable bytes, and a
    // kernel this CPU supports.
    k.kernel(lanes.data(), static_cast<int>(lanes.size()), length, digests);
    for (std::size_t lane = 0; lane < lanes.size(); ++lane)
        EXPECT_EQ(bytes(reinterpret_cast<char*>(digests[lane]), 16), md5_module_digest(lanes[lane], length))
            << k.name << ", " << what << ", lane " << lane << " of " << lanes.size();
    // Lanes past count are not written.
    for (std::size_t lane = lanes.size(); lane < MD5_LANES_MAX; ++lane)
        EXPECT_EQ(digests[lane][0], 0xAB) << k.name << ", " << what << ", lane " << lane;
}

} // namespace

TEST(md5_lanes, every_kernel_agrees_with_the_scalar_module_for_1_to_16_lanes)
{
    const bytes data = random_bytes(MD5_LANES_MAX * CHUNK_SIZE + 64, 31);
    for (const auto& k : kernels()) {
        if (!k.supported) {
            std::printf("kernel %s not supported here, skipped\n", k.name);
            continue;
        }
        // Lengths 0, 64 and 128 are zero, one and two whole MD5 blocks, so the padding takes a
        // block of its own. Running through the counts also covers registers that are partly
        // filled: five lanes are one more than the four 32-bit words of an SSE2 register.
        for (std::int32_t length : {0, 64, 128, CHUNK_SIZE})
            for (int count = 1; count <= MD5_LANES_MAX; ++count) {
                std::vector<const unsigned char*> lanes;
                for (int lane = 0; lane < count; ++lane)
                    lanes.push_back(reinterpret_cast<const unsigned char*>(data.data()) + lane * CHUNK_SIZE);
                expect_lanes_agree(k, lanes, length, "length " + std::to_string(length));
            }
    }
}

TEST(md5_lanes, every_kernel_agrees_at_unaligned_addresses_and_on_lanes_a_byte_apart)
{
    const bytes base = random_bytes(CHUNK_SIZE, 32);
    // Sixteen copies of one chunk, each at its own odd offset, each with one byte changed,
    // and one unchanged: a lane mixed up with another gives a wrong digest.
    std::vector<unsigned char> storage(MD5_LANES_MAX * (CHUNK_SIZE + 64));
    std::vector<const unsigned char*> lanes;
    for (int lane = 0; lane < MD5_LANES_MAX; ++lane) {
        // Each lane has a slot of CHUNK_SIZE + 64 bytes and starts 1 + 3 * lane into it. For lane
        // 15 that is 46, below the 64 spare bytes, so the copy does not reach the next slot.
        unsigned char* p = storage.data() + lane * (CHUNK_SIZE + 64) + 1 + lane * 3;
        std::memcpy(p, base.data(), CHUNK_SIZE);
        // XOR with a lane number that is not zero always changes the byte: lane 3 has 3 XORed into
        // byte 6159 % CHUNK_SIZE. Lane 0 keeps the base chunk.
        if (lane > 0)
            p[(lane * 2053) % CHUNK_SIZE] ^= static_cast<unsigned char>(lane);
        lanes.push_back(p);
    }
    for (const auto& k : kernels())
        if (k.supported) {
            expect_lanes_agree(k, lanes, CHUNK_SIZE, "unaligned, a byte apart");
            // The same pointer in every lane must give the same digest in every lane, so a result
            // that depends on the lane's position shows.
            std::vector<const unsigned char*> same(MD5_LANES_MAX, lanes[5]);
            expect_lanes_agree(k, same, CHUNK_SIZE, "one message in every lane");
        }
}

TEST(md5_lanes, the_chosen_kernel_agrees_too)
{
    const bytes data = random_bytes(3 * CHUNK_SIZE, 33);
    std::vector<const unsigned char*> lanes;
    for (int lane = 0; lane < 3; ++lane)
        lanes.push_back(reinterpret_cast<const unsigned char*>(data.data()) + lane * CHUNK_SIZE);
    // The flag is true without a test of the CPU: md5_lanes_best() has to return a kernel that
    // runs here.
    expect_lanes_agree({"chosen", md5_lanes_best(), true}, lanes, CHUNK_SIZE, "chosen");
}

// Known digests, written down from another implementation: on a big-endian host they fail if
// any kernel takes the words, the length field or the stored digest in the host's order.
TEST(md5_lanes, every_kernel_gives_the_standard_digests_on_any_byte_order)
{
    // The second message starts 64 bytes in, so a full chunk from there needs 64 bytes more.
    std::vector<unsigned char> data(CHUNK_SIZE + 64);
    // The pattern repeats after 251 bytes, not 256, so it does not line up with the 64-byte
    // blocks: byte 256 is 5, not 0. A block read from the wrong place then has other contents.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i % 251);
    struct known {
        std::int32_t length;
        const char* digests[2]; // of the messages at offsets 0 and 64
    };
    const known cases[] = {
        {64, {"b2d3f56bc197fd985d5965079b5e7148", "9a0ce05359b502c207c4e8ff83610b40"}},
        {CHUNK_SIZE, {"a9ab613dcfcd605013eccd686ace8922", "7d5d01feff6b792f4cfbe12e2f142915"}},
    };
    auto hex = [](const unsigned char* digest) {
        std::string out;
        for (int i = 0; i < DIGEST_SIZE; ++i) {
            // Two hex digits and the NUL that snprintf adds.
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            out += pair;
        }
        return out;
    };
    std::vector<kernel_case> all = kernels();
    all.push_back({"chosen", md5_lanes_best(), true});
    for (const auto& k : all) {
        if (!k.supported)
            continue;
        for (const auto& c : cases) {
            // The two messages overlap in memory, which does no harm as the lanes are only read.
            const unsigned char* lanes[2] = {data.data(), data.data() + 64};
            unsigned char digests[MD5_LANES_MAX][DIGEST_SIZE];
            k.kernel(lanes, 2, c.length, digests);
            EXPECT_EQ(hex(digests[0]), c.digests[0]) << k.name << ", " << c.length;
            EXPECT_EQ(hex(digests[1]), c.digests[1]) << k.name << ", " << c.length;
        }
    }
}

namespace {

// Like kernel_case, but its kernels take an array of lengths, one for each lane.
struct ragged_case {
    const char* name;
    md5_ragged_kernel kernel;
    bool supported;
};

std::vector<ragged_case> ragged_kernels()
{
    // The chosen kernel is in the table itself, so the test below covers it without a case of its
    // own.
    std::vector<ragged_case> all{{"scalar", md5_ragged_scalar, true}, {"chosen", md5_ragged_best(), true}};
#if defined(MD5_LANES_X86)
    __builtin_cpu_init();
    all.push_back({"sse2", md5_ragged_sse2, __builtin_cpu_supports("sse2") != 0});
    all.push_back({"avx2", md5_ragged_avx2, __builtin_cpu_supports("avx2") != 0});
#endif
#if defined(MD5_LANES_NEON)
    all.push_back({"neon", md5_ragged_neon, true});
#endif
    return all;
}

} // namespace

// Lengths around the padding's edges (55 and 56 bytes need one final block and two), empty
// messages, a full chunk, and mixes in which one lane runs far past the others.
TEST(md5_lanes, every_ragged_kernel_agrees_with_the_scalar_module_for_any_lengths)
{
    const bytes data = random_bytes(MD5_LANES_MAX * (CHUNK_SIZE + 3), 34);
    // Padding adds at least nine bytes, a marker and the eight-byte length: 55 + 9 is 64, one
    // block, and 56 + 9 is 65, two. In the same way 119 bytes take two blocks and 120 take three.
    // The third row fills sixteen lanes. In the last, 200 and 201 bytes both take four blocks, so
    // only the tail of the one longer lane differs in layout.
    const std::vector<std::vector<std::int32_t>> cases = {
        {0},
        {55, 56},
        {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4095, 32767, CHUNK_SIZE},
        {CHUNK_SIZE, 3, CHUNK_SIZE, 0, 100, CHUNK_SIZE - 1, 64, 5, 7, 9, 11, 13, 17, 19, 23},
        {200, 200, 200, 200, 200, 200, 200, 200, 200, 201},
    };
    for (const auto& k : ragged_kernels()) {
        if (!k.supported)
            continue;
        for (const auto& lengths : cases) {
            std::vector<const unsigned char*> lanes;
            // The starts are CHUNK_SIZE + 3 apart and shifted by 0 to 2 bytes, which varies the
            // alignment. Even a full chunk shifted by 2 ends before the next lane's slot.
            for (std::size_t lane = 0; lane < lengths.size(); ++lane)
                lanes.push_back(reinterpret_cast<const unsigned char*>(data.data()) + lane * (CHUNK_SIZE + 3) + lane % 3);
            unsigned char digests[MD5_LANES_MAX][DIGEST_SIZE];
            std::memset(digests, 0xAB, sizeof digests);
            // lanes and lengths are matched by index, so both must keep the same order and size.
            k.kernel(lanes.data(), lengths.data(), static_cast<int>(lanes.size()), digests);
            for (std::size_t lane = 0; lane < lanes.size(); ++lane)
                EXPECT_EQ(bytes(reinterpret_cast<char*>(digests[lane]), 16), md5_module_digest(lanes[lane], lengths[lane]))
                    << k.name << ", lane " << lane << " of " << lanes.size() << ", " << lengths[lane] << " bytes";
            for (std::size_t lane = lanes.size(); lane < MD5_LANES_MAX; ++lane)
                EXPECT_EQ(digests[lane][0], 0xAB) << k.name << ", lane " << lane << " written";
        }
    }
}
