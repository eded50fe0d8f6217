// The chunk scheme shared by sumscan, fixcut and fixweave: constants, exchange-file names,
// console texts, and the one rule for reading a chunk from a program's main input.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "output.h"

inline constexpr std::int32_t CHUNK_SIZE = 32768; // bytes in every chunk but the last
inline constexpr std::int32_t DIGEST_SIZE = 16;   // bytes in one hash-list entry

inline constexpr char HASH_LIST_NAME[] = "hashlist";
// "%08d.fix" with a 64-bit index: at least 8 digits, more written in full.
inline constexpr char PIECE_NAME_FORMAT[] = "%08" PRId64 ".fix";
inline constexpr char FIXED_NAME_FORMAT[] = "%s_fixed";

inline constexpr char PROGRESS_FORMAT[] = "\rdone: %" PRId64 " / %" PRId64;
inline constexpr char CANNOT_OPEN_FORMAT[] = "ERROR: cannot open '%s'\n";
inline constexpr char ALREADY_EXISTS_FORMAT[] = "ERROR: '%s' already exists\n";
inline constexpr char CANNOT_WRITE_FORMAT[] = "ERROR: cannot write to '%s'\n";
inline constexpr char CANNOT_READ_FORMAT[] = "ERROR: cannot read '%s'\n";
inline constexpr char CHANGED_FORMAT[] = "ERROR: '%s' changed while it was read\n";
inline constexpr char UNREADABLE_CHUNK_FORMAT[] = "WARNING: cannot read chunk %" PRId64 " of '%s'\n";

inline constexpr int EXIT_FAILED = -1; // the shell sees 255

// A program's main input, read chunk by chunk.
struct main_input {
    int fd = -1;
    mode_t mode = 0600; // its type and permission bits, as fstat gives them once it is open
    // A regular file's size and modification time when it was opened, to tell at the end
    // whether it changed while it was read.
    std::int64_t opened_size = -1;
    timespec opened_mtime{};
    std::int64_t file_size = -1; // -1 where it cannot be measured (a pipe)
    // A regular file or block device of known size: chunk k is read at offset k × 32768, so
    // an unreadable chunk does not keep the chunks after it from being read.
    bool positional = false;
    std::int64_t position = 0; // otherwise the bytes read so far, in order
    // The damaged side repairs what it cannot read: a chunk of a positional input whose read
    // fails within the measured size counts as unreadable instead of ending the run.
    bool unreadable_is_broken = false;
    // How next_chunk reads it: with the shared worker threads, or by the calling thread alone
    // where another input holds them or it is too small to need them.
    std::shared_ptr<struct input_reading> reading;
};

// Opens name for reading (and writing, where writable) and takes its mode; false, with errno
// set, when it cannot be opened. never_block: a FIFO or device is opened without waiting for
// a writer or a carrier.
// no_follow: a symlink as the last component is refused (ELOOP), not followed.
bool open_main_input(main_input& input, const std::string& name, bool never_block = false, bool writable = false,
                     bool no_follow = false);

// True when a positional input is not as it was when opened: a regular file of another size
// or modification time, a block device of another size.
bool input_changed(const main_input& input);

// Tells why reading input failed: it changed meanwhile, or it cannot be read.
void print_read_failure(const main_input& input, const std::string& name);

// Takes file_size (seek to the end, back to the start) and tells whether chunks can be read
// by offset.
void measure_main_input(main_input& input);

// Reads chunk chunk_index into buffer: CHUNK_SIZE bytes, fewer only where the input ends.
// The first have bytes are there already. False on a read error, also after some bytes.
// A sequential input is read in order; chunks before chunk_index are read and passed over.
bool read_chunk_at(main_input& input, std::int64_t chunk_index, unsigned char* buffer, std::int32_t& bytes,
                   std::int32_t have = 0);

// The length chunk chunk_index has by the measured size: CHUNK_SIZE, less for the last one.
std::int32_t expected_chunk_bytes(const main_input& input, std::int64_t chunk_index);

// Moves the counters for a chunk of chunk_bytes exactly as reading it one byte per call
// would: a full chunk takes 32768 attempts and leaves at_end alone, a short one takes its
// bytes plus the read that met the end, which sets at_end.
void count_chunk(std::int32_t chunk_bytes, std::int64_t& read_attempts, std::int32_t& at_end);

// Starts output name as output_create does; on failure prints "already exists" where the name
// is there (made by another process since the program looked), else failure_format, with that
// name, and returns false.
bool create_output(output_file& output, const std::string& name, mode_t mode, const char* failure_format);

// Gives a finished output its final name; on failure prints "already exists" or "cannot write
// to" with that name and returns false.
bool commit_output(output_file& output);

enum class piece_state { absent, read, unreadable };

// Reads up to CHUNK_SIZE bytes of a piece file into buffer. Only a name that is not there at
// all is absent; one that cannot be opened or read, or is not a regular file (a symlink, live
// or dangling, a FIFO, a device), is unreadable, and only a regular file is ever opened.
piece_state read_piece(const std::string& name, unsigned char* buffer, std::int32_t& bytes);

// The indexes of the names of piece files in the current directory, in order: every name
// that piece_file_name gives for some index, whatever it is (a file, a symlink, a FIFO).
// False when the directory cannot be listed.
bool list_pieces(std::vector<std::int64_t>& indexes);

// True when name is a regular file, not a symlink, that holds exactly these bytes.
bool piece_matches(const std::string& name, const unsigned char* data, std::int32_t bytes);

// "--help" or "--version" as the one argument: prints help, or "<program> (fixkit) <version>",
// and returns true. Any other argument is a file name, and false is returned.
bool answer_option(const char* program, const char* argument, const char* help);

// Ends a run with status unless standard output lost some of what was printed.
int finish_run(int status);

void print_progress(std::int64_t read_attempts, std::int64_t file_size);
void print_message(const char* format, const std::string& name);

std::string piece_file_name(std::int64_t chunk_index);
std::string fixed_file_name(const std::string& damaged_name);
