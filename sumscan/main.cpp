// sumscan: writes "hashlist", the MD5 digest of every 32 KiB chunk of the damaged file,
// for fixcut to compare against the intact copy.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chunk.h"
#include "chunk_reader.h"

namespace {

constexpr char HELP[] = R"(usage: sumscan infile
The first step of a repair: lists the MD5 digest of every 32 KiB chunk of infile, the
damaged copy of a file, in "hashlist" in the current directory. Carry hashlist to the
machine of the intact copy and run fixcut there. A chunk the disk cannot give back is
listed as broken, with a warning.

hashlist appears only when complete; sumscan never replaces one that exists.
FIXKIT_THREADS sets the number of reading threads (1 to 16).
A file literally named --help or --version is reached as ./--help.
The manual: man sumscan
)";

std::string damaged_name;
const std::string hash_list_name = HASH_LIST_NAME;
std::int64_t read_attempts;
std::int64_t file_size;
std::int32_t chunk_bytes;
std::int32_t at_end;
main_input damaged_input;
output_file hash_list; // whole or absent
std::array<unsigned char, DIGEST_SIZE> chunk_digest;

// Reads, digests and lists the next chunk. A chunk that cannot be read is listed as no
// digest at all, so that fixcut cuts it; any other read or write failure ends the run.
void hash_chunk()
{
    std::int64_t chunk_index = read_attempts / CHUNK_SIZE; // every chunk before it was full
    switch (next_chunk(damaged_input, chunk_bytes, chunk_digest.data(), read_attempts, at_end)) {
    case chunk_state::read:
        break;
    case chunk_state::unreadable:
        std::printf(UNREADABLE_CHUNK_FORMAT, chunk_index, damaged_name.c_str());
        chunk_digest.fill(0xFF);
        break;
    case chunk_state::failed:
        print_read_failure(damaged_input, damaged_name);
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
    if (answer_option("sumscan", argv[1], HELP))
        return finish_run(0);
    damaged_name = argv[1];

    if (name_exists(hash_list_name)) {
        print_message(ALREADY_EXISTS_FORMAT, hash_list_name);
        return EXIT_FAILED;
    }
    if (!open_main_input(damaged_input, damaged_name)) {
        print_message(CANNOT_OPEN_FORMAT, damaged_name);
        return EXIT_FAILED;
    }
    if (!create_output(hash_list, hash_list_name, 0666, CANNOT_WRITE_FORMAT))
        return EXIT_FAILED;
    measure_main_input(damaged_input);
    file_size = damaged_input.file_size;
    damaged_input.unreadable_is_broken = true;

    while (!at_end) {
        hash_chunk();
        print_progress(read_attempts, file_size);
    }

    // A list of a file that changed meanwhile would match neither version.
    if (!close_main_input(damaged_input, damaged_name))
        return EXIT_FAILED;
    if (!commit_output(hash_list))
        return EXIT_FAILED;
    return finish_run(0);
}
