// fixweave: writes "<file>_fixed", the damaged file with every chunk that has a piece file
// in the current directory taken from the piece instead.
#include <sys/stat.h>
#include <unistd.h>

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
main_input damaged_input;
output_file fixed_copy; // whole or absent

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    if (argc < 2) {
        std::printf("usage: %s brokenfile\n", argc > 0 ? argv[0] : "fixweave");
        return EXIT_FAILED;
    }
    damaged_name = argv[1];
    fixed_name = fixed_file_name(damaged_name);

    if (name_exists(fixed_name)) {
        print_message(ALREADY_EXISTS_FORMAT, fixed_name);
        return EXIT_FAILED;
    }
    if (!open_main_input(damaged_input, damaged_name)) {
        print_message(CANNOT_OPEN_FORMAT, damaged_name);
        return EXIT_FAILED;
    }
    // The copy gets the damaged file's permission bits, as cp gives a new file.
    struct stat damaged_status;
    mode_t fixed_mode = fstat(damaged_input.fd, &damaged_status) == 0 ? damaged_status.st_mode & 0777 : 0600;
    if (!output_create(fixed_copy, fixed_name, fixed_mode)) {
        print_message(CANNOT_OPEN_FORMAT, fixed_name);
        return EXIT_FAILED;
    }
    // Without a size there is no telling how much of the copy is the damaged file's.
    measure_main_input(damaged_input);
    file_size = damaged_input.file_size;
    if (file_size < 0) {
        print_message(CANNOT_READ_FORMAT, damaged_name);
        return EXIT_FAILED;
    }

    // Chunks within the damaged file's size come from it or from their piece; after those,
    // pieces alone go on as long as they exist, so a truncated copy gets its tail back.
    // The intact file ends with its only short chunk, so a short chunk ends the copy.
    // A damaged chunk that has a piece is never read, so a chunk the disk cannot give back
    // costs nothing once its piece is here.
    for (;;) {
        bool within_size = read_attempts < file_size;
        std::int32_t chunk_bytes = 0;
        piece_name = piece_file_name(chunk_index);
        piece_state piece = read_piece(piece_name, chunk_buffer.data(), chunk_bytes);
        if (piece == piece_state::unreadable) {
            print_message(CANNOT_READ_FORMAT, piece_name);
            return EXIT_FAILED;
        }
        if (!within_size && piece == piece_state::absent)
            break;
        if (within_size) {
            std::int32_t expected = expected_chunk_bytes(damaged_input, chunk_index);
            std::int32_t damaged_bytes = expected;
            if (piece == piece_state::absent &&
                (!read_chunk_at(damaged_input, chunk_index, chunk_buffer.data(), damaged_bytes) ||
                 damaged_bytes < expected)) {
                print_message(CANNOT_READ_FORMAT, damaged_name);
                return EXIT_FAILED;
            }
            if (piece == piece_state::absent)
                chunk_bytes = damaged_bytes;
            count_chunk(piece == piece_state::absent ? damaged_bytes : expected, read_attempts, at_end);
        }
        if (!output_write(fixed_copy, chunk_buffer.data(), static_cast<std::size_t>(chunk_bytes))) {
            print_message(CANNOT_WRITE_FORMAT, fixed_name);
            return EXIT_FAILED;
        }
        if (within_size)
            print_progress(read_attempts, file_size);
        ++chunk_index;
        if (chunk_bytes < CHUNK_SIZE)
            break;
    }

    close(damaged_input.fd);
    if (!commit_output(fixed_copy))
        return EXIT_FAILED;
    return finish_run(0);
}
