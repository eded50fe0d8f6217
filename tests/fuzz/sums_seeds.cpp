// Writes sums_fuzz's seed inputs into the directory it is given: headers made by the encoder
// itself, each after the size it is read for, and sums after some.
#include <cstdio>
#include <string>
#include <vector>

#include "web/sums.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sums_seeds DIR\n");
        return 2;
    }
    const std::int64_t sizes[] = {0, 1, CHUNK_SIZE, 96 * CHUNK_SIZE + 1000, (MAX_SUMS_CHUNKS - 1) * CHUNK_SIZE};
    int n = 0;
    for (const std::int64_t size : sizes) {
        std::vector<unsigned char> bytes;
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(size >> shift));
        const unsigned char list_digest[DIGEST_SIZE] = {0xd4, 0x1d, 0x8c, 0xd9};
        unsigned char header[SUMS_HEADER];
        encode_sums_header(header, size, list_digest);
        bytes.insert(bytes.end(), header, header + SUMS_HEADER);
        if (size < 4 * CHUNK_SIZE)
            bytes.resize(bytes.size() + 4 * static_cast<std::size_t>(size / CHUNK_SIZE + 1), 0x5a);
        std::FILE* f = std::fopen((std::string(argv[1]) + "/sums_" + std::to_string(n++)).c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            return 1;
    }
    return 0;
}
