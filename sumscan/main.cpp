// sumscan: writes "hashlist", the MD5 digest of every 32 KiB chunk of the damaged file,
// for fixcut to compare against the intact copy.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chunk.h"
#include "chunk_batch.h"

namespace {

std::string damaged_name;
const std::string hash_list_name = HASH_LIST_NAME;
chunk_batch batch;          // chunks read and digested together
const unsigned char* chunk; // the current chunk, in batch
std::int64_t read_attempts;
std::int64_t file_size;
std::int32_t chunk_bytes;
std::int32_t at_end;
std::FILE* damaged_stream;
output_file hash_list; // whole or absent
std::array<unsigned char, DIGEST_SIZE> chunk_digest;

// Reads, digests and lists the next chunk; a read or write failure ends the run.
void hash_chunk()
{
    if (!next_chunk(batch, damaged_stream, chunk, chunk_bytes, chunk_digest.data(), read_attempts, at_end)) {
        print_message(CANNOT_READ_FORMAT, damaged_name);
        std::exit(EXIT_FAILED);
    }
    if (!output_write(hash_list, chunk_digest.data(), chunk_digest.size())) {
        print_message(CANNOT_WRITE_FORMAT, hash_list_name);
        std::exit(EXIT_FAILED);
    }
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    if (argc < 2) {
        std::printf("usage: %s infile\n", argc > 0 ? argv[0] : "sumscan");
        return EXIT_FAILED;
    }
    damaged_name = argv[1];

    if (name_exists(hash_list_name)) {
        print_message(ALREADY_EXISTS_FORMAT, hash_list_name);
        return EXIT_FAILED;
    }
    damaged_stream = std::fopen(damaged_name.c_str(), "rb");
    if (!damaged_stream) {
        print_message(CANNOT_OPEN_FORMAT, damaged_name);
        return EXIT_FAILED;
    }
    if (!output_create(hash_list, hash_list_name, 0666)) {
        print_message(CANNOT_WRITE_FORMAT, hash_list_name);
        return EXIT_FAILED;
    }
    file_size = measure_size(damaged_stream);

    while (!at_end) {
        hash_chunk();
        print_progress(read_attempts, file_size);
    }

    std::fclose(damaged_stream);
    if (!commit_output(hash_list))
        return EXIT_FAILED;
    return finish_run(0);
}
