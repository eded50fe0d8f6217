// libFuzzer target for the decompressor of packed chunks, under ASan and UBSan: what a packed
// chunk from the other side holds goes to it as it came. Beyond not crashing, it checks that:
//  - nothing is written past the chunk's length, whatever the frame claims (the output is a
//    buffer exactly that long);
//  - the same bytes give the same answer from a decompressor that has refused others before;
//  - the input, taken as a chunk's bytes, compresses to a frame smaller than it or to none, and
//    a frame made unpacks to exactly those bytes.
//
// Input: two bytes, the chunk's length (big-endian, up to CHUNK_SIZE + 1); a byte n, the prefix:
// the first 256 n bytes of a fixed text; then the packed bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/packed.h"

namespace {

void check(bool property)
{
    if (!property)
        __builtin_trap();
}

// Text whose words a frame made after it may refer to.
const std::vector<unsigned char>& text()
{
    static const std::vector<unsigned char> made = [] {
        std::vector<unsigned char> t;
        for (unsigned i = 0; t.size() < 256 * 255; ++i)
            for (char ch : "row of a table, number " + std::to_string(i * 7919 % 1000) + "\n")
                t.push_back(static_cast<unsigned char>(ch));
        return t;
    }();
    return made;
}

chunk_decompressor& used_one()
{
    static chunk_decompressor unpacker;
    return unpacker;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::size_t length = (std::size_t{data[0]} << 8 | data[1]) % (CHUNK_SIZE + 2);
    const std::size_t prefix_bytes = std::size_t{data[2]} * 256;
    const unsigned char* prefix = text().data();
    const std::vector<unsigned char> packed(data + 3, data + size);
    std::vector<unsigned char> out(std::min<std::size_t>(length, CHUNK_SIZE));
    chunk_decompressor fresh;
    const bool taken = fresh.decompress(packed.data(), packed.size(), out.data(), length, prefix, prefix_bytes);
    check(!taken || length <= CHUNK_SIZE);
    std::vector<unsigned char> again(out.size());
    check(used_one().decompress(packed.data(), packed.size(), again.data(), length, prefix, prefix_bytes) == taken);
    check(!taken || again == out);

    if (packed.size() > CHUNK_SIZE)
        return 0;
    static chunk_compressor packer(1);
    std::vector<unsigned char> made(compressed_bound());
    const std::size_t n = packer.compress(packed.data(), packed.size(), made.data(), prefix, prefix_bytes);
    check(n < packed.size() || n == 0);
    if (n > 0) {
        std::vector<unsigned char> back(packed.size());
        check(fresh.decompress(made.data(), n, back.data(), back.size(), prefix, prefix_bytes) && back == packed);
    }
    return 0;
}
