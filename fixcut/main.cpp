// fixcut: compares the intact file's chunks with "hashlist" and writes every chunk whose
// digest differs to its piece file, for fixweave to splice into the damaged copy.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chunk.h"
#include "chunk_reader.h"

namespace {

constexpr char HELP[] = R"(usage: fixcut originalfile
The second step of a repair: compares every 32 KiB chunk of originalfile, the intact copy
of a file, with "hashlist" from sumscan in the current directory, and writes each chunk that
differs to a piece file here, 00000007.fix for chunk 7. Carry the pieces back to the damaged
copy's machine and run fixweave there. Prints how many chunks there were and how many
differed.

A piece appears only when complete, and an existing one is never changed: one that holds
the chunk already is kept, so running fixcut again is safe.
FIXKIT_THREADS sets the number of reading threads (1 to 16).
A file literally named --help or --version is reached as ./--help.
The manual: man fixcut
)";

std::string intact_name;
const std::string hash_list_name = HASH_LIST_NAME;
std::string piece_name;
std::int64_t read_attempts;
std::int64_t file_size;
std::int32_t chunk_bytes;
std::int32_t at_end;
std::int64_t chunk_index;
std::int64_t broken_count;
std::FILE* hash_list_stream;
main_input intact_input; // read strictly: the intact side must be intact
std::array<unsigned char, DIGEST_SIZE> chunk_digest;
mode_t piece_mode;  // the intact file's read and write bits: a piece is no more readable than it
output_file piece;  // the piece being written, whole or absent
bool piece_failed; // a missing piece must not pass for success

// Writes the current chunk's piece. exists: the name is taken, found at once or by the
// exclusive create or link where another process made it meanwhile.
commit_result make_piece(const unsigned char* chunk)
{
    if (name_exists(piece_name))
        return commit_result::exists;
    if (!output_create(piece, piece_name, piece_mode))
        return errno == EEXIST ? commit_result::exists : commit_result::failed;
    if (!output_write(piece, chunk, static_cast<std::size_t>(chunk_bytes))) {
        output_abandon(piece);
        return commit_result::failed;
    }
    return output_commit(piece);
}

// Compares the next chunk with its hash-list entry and writes it out when they differ.
void cut_chunk()
{
    // An input read by offset that ends before its size is not read whole: its short chunk
    // would make a wrong piece.
    if (next_chunk(intact_input, chunk_bytes, chunk_digest.data(), read_attempts, at_end) != chunk_state::read ||
        (intact_input.positional && chunk_bytes < expected_chunk_bytes(intact_input, chunk_index))) {
        print_read_failure(intact_input, intact_name);
        std::exit(EXIT_FAILED);
    }

    // Past the end of the list, or after a read error on it, an entry reads as 0xFF bytes:
    // that can only make more pieces, never fewer.
    std::array<unsigned char, DIGEST_SIZE> list_entry;
    std::size_t entry_bytes = std::fread(list_entry.data(), 1, list_entry.size(), hash_list_stream);
    std::fill(list_entry.begin() + static_cast<std::ptrdiff_t>(entry_bytes), list_entry.end(), 0xFF);
    bool differs = list_entry != chunk_digest;
    if (!differs)
        return;

    ++broken_count;
    piece_name = piece_file_name(chunk_index);
    const unsigned char* chunk = chunk_data(intact_input);
    if (!chunk) {
        print_read_failure(intact_input, intact_name);
        std::exit(EXIT_FAILED);
    }
    // A piece left by an earlier run of the same repair is kept; any other is never touched.
    switch (make_piece(chunk)) {
    case commit_result::done:
        break;
    case commit_result::exists:
        if (!piece_matches(piece_name, chunk, chunk_bytes)) {
            print_message(ALREADY_EXISTS_FORMAT, piece_name);
            piece_failed = true;
        }
        break;
    case commit_result::failed:
        print_message(CANNOT_WRITE_FORMAT, piece_name);
        piece_failed = true;
        break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    if (argc < 2) {
        std::printf("usage: %s originalfile\n", argc > 0 ? argv[0] : "fixcut");
        return EXIT_FAILED;
    }
    if (answer_option("fixcut", argv[1], HELP))
        return finish_run(0);
    intact_name = argv[1];

    if (!open_main_input(intact_input, intact_name)) {
        print_message(CANNOT_OPEN_FORMAT, intact_name);
        return EXIT_FAILED;
    }
    hash_list_stream = std::fopen(hash_list_name.c_str(), "rb");
    // A directory opens, but reads as nothing: every chunk would pass for broken.
    struct stat list_status;
    if (hash_list_stream && (fstat(fileno(hash_list_stream), &list_status) != 0 || S_ISDIR(list_status.st_mode))) {
        std::fclose(hash_list_stream);
        hash_list_stream = nullptr;
    }
    if (!hash_list_stream) {
        print_message(CANNOT_OPEN_FORMAT, hash_list_name);
        return EXIT_FAILED;
    }
    measure_main_input(intact_input);
    file_size = intact_input.file_size;
    piece_mode = intact_input.mode & 0666;

    while (!at_end) {
        cut_chunk();
        print_progress(read_attempts, file_size);
        ++chunk_index;
    }
    // Pieces of a file that changed meanwhile may come from either version; those made stay,
    // each whole, but the run has failed.
    if (!close_main_input(intact_input, intact_name))
        return EXIT_FAILED;
    std::printf("\ntotal chunks: %" PRId64 "\nbroken chunks: %" PRId64 "\n\n", chunk_index, broken_count);

    std::fclose(hash_list_stream);
    return finish_run(piece_failed ? EXIT_FAILED : 0);
}
