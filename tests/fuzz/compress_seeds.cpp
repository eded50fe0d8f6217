// Writes compress_fuzz's seed inputs into the directory it is given: chunks packed by the
// compressor itself, each after the two bytes of its length and a byte of no prefix, so that the fuzzer starts from
// zstd frames as fixkit makes them.
#include <cstdio>
#include <string>
#include <vector>

#include "compress.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: compress_seeds directory\n", stderr);
        return 2;
    }
    std::vector<std::vector<unsigned char>> chunks;
    chunks.emplace_back(CHUNK_SIZE, 0);
    std::string text;
    for (int i = 0; text.size() < 5000; ++i)
        text += "row " + std::to_string(i) + " of a table\n";
    chunks.emplace_back(text.begin(), text.end());
    chunks.emplace_back(300, 'a');
    int written = 0;
    for (int level : {1, 19})
        for (const auto& chunk : chunks) {
            chunk_compressor packer(level);
            std::vector<unsigned char> seed(3 + compressed_bound());
            const std::size_t n = packer.compress(chunk.data(), chunk.size(), seed.data() + 3);
            if (n == 0)
                continue;
            seed[0] = static_cast<unsigned char>(chunk.size() >> 8);
            seed[1] = static_cast<unsigned char>(chunk.size());
            seed[2] = 0; // no prefix
            seed.resize(3 + n);
            const std::string name = std::string(argv[1]) + "/packed_" + std::to_string(written++);
            std::FILE* f = std::fopen(name.c_str(), "wb");
            if (!f || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
                std::perror(name.c_str());
                return 1;
            }
        }
    return written > 0 ? 0 : 1;
}
