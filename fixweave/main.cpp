// fixweave: writes "<file>_fixed", the damaged file with every chunk that has a piece file
// in the current directory taken from the piece instead.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "chunk.h"

namespace {

std::string damaged_name;
std::string fixed_name;
std::string piece_name;
std::array<unsigned char, CHUNK_SIZE> chunk_buffer;
std::int64_t read_attempts;
std::int64_t file_size;
std::int64_t chunk_index;
std::int32_t at_end;
std::FILE* damaged_stream;
std::FILE* fixed_stream;
std::FILE* piece_stream;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: %s brokenfile\n", argc > 0 ? argv[0] : "fixweave");
        return EXIT_FAILED;
    }
    damaged_name = argv[1];
    fixed_name = fixed_file_name(damaged_name);

    if (std::FILE* probe = std::fopen(fixed_name.c_str(), "r")) {
        std::fclose(probe);
        print_message(ALREADY_EXISTS_FORMAT, fixed_name);
        return EXIT_FAILED;
    }
    damaged_stream = std::fopen(damaged_name.c_str(), "rb");
    if (!damaged_stream) {
        print_message(CANNOT_OPEN_FORMAT, damaged_name);
        return EXIT_FAILED;
    }
    fixed_stream = std::fopen(fixed_name.c_str(), "ab");
    if (!fixed_stream) {
        print_message(CANNOT_OPEN_FORMAT, fixed_name);
        return EXIT_FAILED;
    }
    // Whole chunks go straight to the file: through the stream's small buffer each one would
    // cost two system calls.
    std::setvbuf(fixed_stream, nullptr, _IONBF, 0);
    file_size = measure_size(damaged_stream);

    // Chunks within the damaged file's size come from it or from their piece; after those,
    // pieces alone go on as long as they exist, so a truncated copy gets its tail back.
    // The intact file ends with its only short chunk, so a short chunk ends the copy.
    for (;;) {
        bool within_size = read_attempts < file_size;
        std::int32_t chunk_bytes = 0;
        if (within_size) {
            std::int64_t expected = std::min<std::int64_t>(CHUNK_SIZE, file_size - read_attempts);
            if (!read_chunk(damaged_stream, chunk_buffer.data(), chunk_bytes, read_attempts, at_end) ||
                chunk_bytes < expected) {
                print_message(CANNOT_READ_FORMAT, damaged_name);
                return EXIT_FAILED;
            }
        }
        piece_name = piece_file_name(chunk_index);
        piece_stream = std::fopen(piece_name.c_str(), "rb");
        if (!within_size && !piece_stream)
            break;
        if (piece_stream) {
            if (!read_block(piece_stream, chunk_buffer.data(), chunk_bytes)) {
                print_message(CANNOT_READ_FORMAT, piece_name);
                return EXIT_FAILED;
            }
            std::fclose(piece_stream);
        }
        if (!write_block(fixed_stream, chunk_buffer.data(), static_cast<std::size_t>(chunk_bytes))) {
            print_message(CANNOT_WRITE_FORMAT, fixed_name);
            return EXIT_FAILED;
        }
        if (within_size)
            print_progress(read_attempts, file_size);
        ++chunk_index;
        if (chunk_bytes < CHUNK_SIZE)
            break;
    }

    std::fclose(damaged_stream);
    if (!close_written(fixed_stream)) {
        print_message(CANNOT_WRITE_FORMAT, fixed_name);
        return EXIT_FAILED;
    }
    return 0;
}
