// fixweave: writes "<file>_fixed", the damaged file with every chunk that has a piece file
// in the current directory taken from the piece instead.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "chunk.h"
#include "chunk_reader.h"

namespace {

constexpr char HELP[] = R"(usage: fixweave brokenfile
The last step of a repair: writes brokenfile_fixed beside brokenfile, the damaged copy of a
file, with every chunk that has a piece file in the current directory (from fixcut) taken
from the piece. The copy takes the intact file's length.

The copy appears only when complete; fixweave never replaces one that exists.
A file literally named --help or --version is reached as ./--help.
The manual: man fixweave
)";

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
// The pieces here, listed once; where the directory cannot be listed, every chunk's piece
// is looked for by name instead.
std::vector<std::int64_t> pieces;
bool pieces_listed;

// The chunks from chunk_index up to the next piece, or to the end of the damaged file's size,
// that are copied from the damaged file in one go.
std::int64_t run_end()
{
    if (!pieces_listed || !damaged_input.positional)
        return chunk_index + 1;
    const std::int64_t size_end = file_size / CHUNK_SIZE + (file_size % CHUNK_SIZE != 0);
    auto next_piece = std::lower_bound(pieces.begin(), pieces.end(), chunk_index);
    return next_piece == pieces.end() ? size_end : std::min(size_end, *next_piece);
}

piece_state find_piece(std::int32_t& chunk_bytes)
{
    piece_name = piece_file_name(chunk_index);
    if (pieces_listed && !std::binary_search(pieces.begin(), pieces.end(), chunk_index))
        return piece_state::absent;
    piece_state piece = read_piece(piece_name, chunk_buffer.data(), chunk_bytes);
    // Listed but gone since is not "no piece": the listing said it was there.
    return pieces_listed && piece == piece_state::absent ? piece_state::unreadable : piece;
}

// Copies the chunks up to end from the damaged file, with each chunk's progress line; false
// after a failure, which is told.
bool copy_damaged_chunks(std::int64_t end)
{
    const std::int64_t offset = chunk_index * CHUNK_SIZE;
    const std::int64_t length = std::min((end - chunk_index) * CHUNK_SIZE, file_size - offset);
    std::int64_t copied = 0;
    copy_failure failure = copy_failure::none;
    if (damaged_input.positional) {
        failure = output_copy(fixed_copy, damaged_input.fd, offset, length, copied);
    } else {
        std::int32_t damaged_bytes = 0;
        if (!read_chunk_at(damaged_input, chunk_index, chunk_buffer.data(), damaged_bytes) || damaged_bytes < length)
            failure = copy_failure::read;
        else if (!output_write(fixed_copy, chunk_buffer.data(), static_cast<std::size_t>(damaged_bytes)))
            failure = copy_failure::write;
        copied = failure == copy_failure::none ? damaged_bytes : 0;
    }
    for (; chunk_index < end && (chunk_index + 1) * CHUNK_SIZE <= offset + copied; ++chunk_index) {
        count_chunk(CHUNK_SIZE, read_attempts, at_end);
        print_progress(read_attempts, file_size);
    }
    if (failure == copy_failure::none && chunk_index < end) { // the short last chunk
        count_chunk(expected_chunk_bytes(damaged_input, chunk_index), read_attempts, at_end);
        print_progress(read_attempts, file_size);
        ++chunk_index;
    }
    if (failure == copy_failure::read)
        print_read_failure(damaged_input, damaged_name);
    else if (failure == copy_failure::write)
        print_message(CANNOT_WRITE_FORMAT, fixed_name);
    return failure == copy_failure::none;
}

// A piece of an index past the copy's last chunk means the copy ended early: the piece it
// needed next is lost, or too short. That is the last chunk's own piece where that chunk was
// short (the intact file goes on, so it is full), else the next one. So does a copy that
// ends on a full piece at or past the damaged file's last chunk: the intact file goes on
// past the damaged one there and ends with a short or empty chunk, for which the hash list
// has no entry, so fixcut cut it too. True when told.
bool tell_lost_piece(bool last_short, bool full_piece_at_end)
{
    const bool piece_beyond = pieces_listed && !pieces.empty() && pieces.back() >= chunk_index;
    if (!piece_beyond && !full_piece_at_end)
        return false;
    const std::int64_t needed = last_short ? chunk_index - 1 : chunk_index;
    print_message(std::binary_search(pieces.begin(), pieces.end(), needed) ? CANNOT_READ_FORMAT : CANNOT_OPEN_FORMAT,
                  piece_file_name(needed));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    if (argc < 2) {
        std::printf("usage: %s brokenfile\n", argc > 0 ? argv[0] : "fixweave");
        return EXIT_FAILED;
    }
    if (answer_option("fixweave", argv[1], HELP))
        return finish_run(0);
    damaged_name = argv[1];
    fixed_name = fixed_file_name(damaged_name);

    if (name_exists(fixed_name)) {
        print_message(ALREADY_EXISTS_FORMAT, fixed_name);
        return EXIT_FAILED;
    }
    if (!open_main_input(damaged_input, damaged_name, true)) {
        print_message(CANNOT_OPEN_FORMAT, damaged_name);
        return EXIT_FAILED;
    }
    // The copy gets the damaged file's permission bits, as cp gives a new file.
    if (!create_output(fixed_copy, fixed_name, damaged_input.mode & 0777, CANNOT_OPEN_FORMAT))
        return EXIT_FAILED;
    // Without a size there is no telling how much of the copy is the damaged file's.
    measure_main_input(damaged_input);
    file_size = damaged_input.file_size;
    if (file_size < 0) {
        print_message(CANNOT_READ_FORMAT, damaged_name);
        return EXIT_FAILED;
    }
    pieces_listed = list_pieces(pieces);

    // Chunks within the damaged file's size come from it or from their piece; after those,
    // pieces alone go on as long as they exist, so a truncated copy gets its tail back.
    // The intact file ends with its only short chunk, so a short chunk ends the copy.
    // A damaged chunk that has a piece is never read, so a chunk the disk cannot give back
    // costs nothing once its piece is here. The runs between pieces are copied whole.
    bool last_short = false; // the copy's last chunk is shorter than a chunk
    bool full_piece_at_end = false; // the copy's last chunk, at or past the damaged file's last, is a full piece
    for (;;) {
        bool within_size = read_attempts < file_size;
        std::int32_t chunk_bytes = 0;
        piece_state piece = find_piece(chunk_bytes);
        if (piece == piece_state::unreadable) {
            print_message(CANNOT_READ_FORMAT, piece_name);
            return EXIT_FAILED;
        }
        if (piece == piece_state::absent) {
            if (!within_size)
                break;
            if (!copy_damaged_chunks(run_end()))
                return EXIT_FAILED;
            last_short = at_end;
            full_piece_at_end = false;
            if (at_end)
                break;
            continue;
        }
        if (!output_write(fixed_copy, chunk_buffer.data(), static_cast<std::size_t>(chunk_bytes))) {
            print_message(CANNOT_WRITE_FORMAT, fixed_name);
            return EXIT_FAILED;
        }
        if (within_size) {
            count_chunk(expected_chunk_bytes(damaged_input, chunk_index), read_attempts, at_end);
            print_progress(read_attempts, file_size);
        }
        full_piece_at_end = chunk_bytes == CHUNK_SIZE && chunk_index >= file_size / CHUNK_SIZE;
        ++chunk_index;
        last_short = chunk_bytes < CHUNK_SIZE;
        if (last_short)
            break;
    }
    if (tell_lost_piece(last_short, full_piece_at_end))
        return EXIT_FAILED;

    if (!close_main_input(damaged_input, damaged_name))
        return EXIT_FAILED;
    if (!commit_output(fixed_copy))
        return EXIT_FAILED;
    return finish_run(0);
}
