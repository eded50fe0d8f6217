// sums_fuzz: the header of a web server's sums under libFuzzer, read for a SOURCE whose size
// is the input's first 8 bytes (big-endian, within what a web server may give). Whatever the
// bytes, a header taken is one that fixkit publish would write for that size, and one refused
// fills nothing in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/plan.h"
#include "web/sums.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::uint64_t source = 0;
    for (int i = 0; i < 8; ++i)
        source = source << 8 | data[i];
    const auto source_size = static_cast<std::int64_t>(source % static_cast<std::uint64_t>(MAX_WEB_SIZE + 1));
    sums_header out;
    const std::string why = read_sums_header(data + 8, size - 8, source_size, "'f'", out);
    if (!why.empty()) {
        if (out.chunks != 0 || out.size != 0)
            std::abort();
        return 0;
    }
    unsigned char again[SUMS_HEADER];
    encode_sums_header(again, source_size, out.list_digest.data());
    if (size - 8 < SUMS_HEADER || out.size != source_size || out.chunks != source_size / CHUNK_SIZE + 1 ||
        out.chunks > MAX_SUMS_CHUNKS || std::memcmp(again, data + 8, SUMS_HEADER) != 0 ||
        sums_length(source_size) != static_cast<std::int64_t>(SUMS_HEADER) + 4 * out.chunks)
        std::abort();
    return 0;
}
