// An output file that is whole or absent. It is written under no name, or under a hidden
// temporary one beside its final name, and gets the final name only when complete, by a link
// or rename that never replaces an existing file. A run that ends any other way, by exit,
// failure or a terminating signal, leaves neither a temporary nor a partial file behind.
// Where the file system can neither link nor rename without replacing (FAT and exFAT through
// FUSE), the output is written under its final name, made exclusively, and removed the same
// way; only SIGKILL or a crash of the machine can then leave a partial one.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t OUTPUT_BUFFER_SIZE = 65536;

// How a finished output gets its final name, chosen when it is created.
enum class commit_way {
    link_unnamed, // an O_TMPFILE linked under the name
    link_named,   // a hidden temporary linked under the name, then removed
    rename_named, // a hidden temporary renamed to the name, never over one
    direct,       // the name itself, created exclusively; removed unless committed
};

struct output_file {
    int fd = -1;
    std::string name;      // the final name
    std::string temp_name; // the name removed if the run ends first; empty for an unnamed temporary
    commit_way way = commit_way::link_unnamed;
    std::array<unsigned char, OUTPUT_BUFFER_SIZE> buffer;
    std::size_t buffered = 0;
    bool failed = false; // a write failed; the output can no longer be committed
};

enum class commit_result { done, exists, failed };

// Opens any of descriptors 0, 1 and 2 that is closed on /dev/null, so that no file a program
// opens later takes a standard descriptor's number. Call first thing in main.
void open_standard_descriptors();

// True when name is there in any form: a file of any kind or mode, a directory, a FIFO, a
// symlink live or dangling. Nothing is opened.
bool name_exists(const std::string& name);

// Starts output name, created with mode less the umask and open for reading too, so that
// what was written can be checked. False when no temporary could be made,
// or when the final name could never be made (it is there, its directory is not, or it is
// longer than the directory allows), with errno set: EEXIST only where the name is there.
// Each output in progress at once has its own output_file.
bool output_create(output_file& output, const std::string& name, mode_t mode);

// Adds bytes to the output. False on a write failure (and every later call is false too).
bool output_write(output_file& output, const void* data, std::size_t bytes);

enum class copy_failure { none, read, write };

// Appends length bytes of in_fd, from offset on, to the output: inside the kernel where it
// can (copy_file_range, which shares the blocks on XFS and Btrfs), by reads and writes of
// 1 MiB otherwise or where the kernel refuses. A hole of in_fd stays a hole in the output.
// copied gets the bytes appended. An input that ends early is a read failure. in_kernel false
// takes reads and writes from the start.
copy_failure output_copy(output_file& output, int in_fd, std::int64_t offset, std::int64_t length,
                         std::int64_t& copied, bool in_kernel = true);

// Writes bytes at offset, below what was appended so far (over bytes written before).
bool output_write_at(output_file& output, const void* data, std::size_t bytes, std::int64_t offset);

// Reads bytes at offset back from what was written so far. False where they are not all
// there, or on a failure, with errno set.
bool output_read_at(output_file& output, void* data, std::size_t bytes, std::int64_t offset);

// Cuts the output to size bytes; what is appended next goes after them.
bool output_truncate(output_file& output, std::int64_t size);

// Writes what is buffered and waits for it to reach the disk (fdatasync), so that what is
// read back from the file is what the disk holds. False on a failure, with errno set.
bool output_flush(output_file& output);

// Sets the handlers that remove an unfinished output on a terminating signal, as the first
// output_create would; a program that handles some signals itself sets its own after this.
void output_install_handlers();

// Writes what is buffered and gives the output its final name. exists: that name appeared
// meanwhile and was left alone. Whatever the result, the output is no longer in progress and
// no temporary remains.
commit_result output_commit(output_file& output);

// Drops an output in progress: no temporary remains.
void output_abandon(output_file& output);

// The fallback used where the file system refuses unnamed temporaries: a hidden temporary,
// committed by link, or where links are refused by rename, or where that is refused too,
// the final name itself. Reachable on its own so that tests can drive it anywhere.
bool output_create_named(output_file& output, const std::string& name, mode_t mode);

// The fallback with its way given (link_named, rename_named or direct), not found out.
bool output_create_way(output_file& output, const std::string& name, mode_t mode, commit_way way);
