/*
 * Opens a main input, reads it in 32768-byte chunks, keeps the progress counters, and handles the
 * output and piece files around it. open_main_input records mode, size and modification time;
 * measure_main_input must follow it, because it uses that mode to decide whether the input is
 * positional. From then on read_chunk_at either reads at an offset, leaving the input's state
 * alone, or moves forward through a stream and advances position. input_changed compares the
 * recorded values with the present ones, which lets a failed read be reported as a change.
 */
#include "chunk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <string_view>

namespace {

// Reads until bytes are in or the file ends, at offset where that is not negative and from
// the file's position otherwise; -1 on a read error, also after some bytes.
ssize_t read_up_to(int fd, unsigned char* buffer, std::size_t bytes, std::int64_t offset = -1)
{
    std::size_t got = 0;
    // One call may return fewer bytes than asked for, as a pipe often does, so only a return of 0
    // counts as the end.
    while (got < bytes) {
        ssize_t n = offset < 0 ? read(fd, buffer + got, bytes - got)
                               : pread(fd, buffer + got, bytes - got, offset + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

bool open_main_input(main_input& input, const std::string& name, bool never_block, bool writable, bool no_follow)
{
    input.fd = open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | (never_block ? O_NONBLOCK : 0) |
                                      (no_follow ? O_NOFOLLOW : 0));
    if (input.fd < 0)
        return false;
    // The flag is wanted for the open alone. Left on, a read from an empty FIFO would fail with
    // EAGAIN instead of waiting for data.
    if (never_block)
        fcntl(input.fd, F_SETFL, fcntl(input.fd, F_GETFL) & ~O_NONBLOCK);
    struct stat status;
    // If fstat fails the defaults stay, and mode 0600 has no file type, so measure_main_input then
    // treats the input as sequential.
    if (fstat(input.fd, &status) == 0) {
        input.mode = status.st_mode;
        input.opened_size = status.st_size;
        input.opened_mtime = status.st_mtim;
    }
    return true;
}

bool input_changed(const main_input& input)
{
    if (!input.positional)
        return false;
    // A block device's st_size does not give its capacity, so the end is sought again. That moves
    // the file position, which positional reads do not use.
    if (S_ISBLK(input.mode))
        return lseek(input.fd, 0, SEEK_END) != input.file_size;
    struct stat status;
    if (fstat(input.fd, &status) != 0)
        return false;
    return status.st_size != input.opened_size || status.st_mtim.tv_sec != input.opened_mtime.tv_sec ||
           status.st_mtim.tv_nsec != input.opened_mtime.tv_nsec;
}

void print_read_failure(const main_input& input, const std::string& name)
{
    print_message(input_changed(input) ? CHANGED_FORMAT : CANNOT_READ_FORMAT, name);
}

void measure_main_input(main_input& input)
{
    // On a pipe lseek fails, and its -1 stays in file_size as the mark for an unknown size.
    input.file_size = lseek(input.fd, 0, SEEK_END);
    lseek(input.fd, 0, SEEK_SET);
    // Being seekable is not enough: a character device may accept lseek and is still read in
    // order.
    input.positional = input.file_size >= 0 && (S_ISREG(input.mode) || S_ISBLK(input.mode));
    if (input.positional)
        posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool read_chunk_at(main_input& input, std::int64_t chunk_index, unsigned char* buffer, std::int32_t& bytes,
                   std::int32_t have)
{
    const std::int64_t offset = chunk_index * CHUNK_SIZE;
    if (!input.positional) {
        // Pass over what lies before the chunk, as a sequential reader must.
        while (input.position < offset) {
            // The caller's buffer serves as scratch space here. With position 40000 and chunk 3
            // wanted (offset 98304), the first pass completes chunk 1 from have = 7232 and the
            // second reads chunk 2. The inner call starts at or before position, so it skips this
            // loop and the recursion is one level deep.
            std::int32_t passed = 0;
            std::int64_t index = input.position / CHUNK_SIZE;
            if (!read_chunk_at(input, index, buffer, passed, static_cast<std::int32_t>(input.position % CHUNK_SIZE)))
                return false;
            if (passed < CHUNK_SIZE)
                break;
        }
    }
    // Reading resumes behind the bytes already held: chunk 2 with have = 1000 continues at offset
    // 66536.
    ssize_t got = read_up_to(input.fd, buffer + have, static_cast<std::size_t>(CHUNK_SIZE - have),
                             input.positional ? offset + have : -1);
    if (got < 0)
        return false;
    bytes = have + static_cast<std::int32_t>(got);
    if (!input.positional) // read by offset, the input is shared by the reading threads
        input.position += got;
    return true;
}

std::int32_t expected_chunk_bytes(const main_input& input, std::int64_t chunk_index)
{
    // With a file_size of 100000, chunk 3 starts at 98304 and gets 1696 bytes, and chunk 4 gets 0.
    // An unknown size of -1 gives 0 too.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(input.file_size - chunk_index * CHUNK_SIZE, 0, CHUNK_SIZE));
}

void count_chunk(std::int32_t chunk_bytes, std::int64_t& read_attempts, std::int32_t& at_end)
{
    read_attempts += chunk_bytes;
    // An input whose size is a multiple of CHUNK_SIZE ends with an empty chunk, which adds just
    // the one attempt that met the end.
    if (chunk_bytes < CHUNK_SIZE) {
        ++read_attempts;
        at_end = 1;
    }
}

void print_progress(std::int64_t read_attempts, std::int64_t file_size)
{
    // The attempt that met the end is not a byte: a 100000-byte file takes 100001 attempts and
    // finishes at 100000. Before the end the figure is one below the bytes read, such as 32767
    // after one full chunk.
    std::printf(PROGRESS_FORMAT, read_attempts - 1, file_size);
}

void print_message(const char* format, const std::string& name) { std::printf(format, name.c_str()); }

std::string piece_file_name(std::int64_t chunk_index)
{
    // The longest 64-bit index takes 20 characters with its sign, so with ".fix" and the
    // terminator 25 are enough.
    char name[32];
    std::snprintf(name, sizeof name, PIECE_NAME_FORMAT, chunk_index);
    return name;
}

std::string fixed_file_name(const std::string& damaged_name)
{
    // The first call only measures. The second is given size() + 1 because snprintf also writes
    // the terminator, for which the string has room.
    int length = std::snprintf(nullptr, 0, FIXED_NAME_FORMAT, damaged_name.c_str());
    std::string name(static_cast<std::size_t>(length), '\0');
    std::snprintf(name.data(), name.size() + 1, FIXED_NAME_FORMAT, damaged_name.c_str());
    return name;
}

bool create_output(output_file& output, const std::string& name, mode_t mode, const char* failure_format)
{
    if (output_create(output, name, mode))
        return true;
    // errno must still be the one output_create left, so nothing may come between the two.
    print_message(errno == EEXIST ? ALREADY_EXISTS_FORMAT : failure_format, name);
    return false;
}

bool commit_output(output_file& output)
{
    // Copied first, so that the messages do not depend on what output_commit leaves in output.
    std::string name = output.name;
    switch (output_commit(output)) {
    case commit_result::done:
        return true;
    case commit_result::exists:
        print_message(ALREADY_EXISTS_FORMAT, name);
        return false;
    case commit_result::failed:
        break;
    }
    print_message(CANNOT_WRITE_FORMAT, name);
    return false;
}

piece_state read_piece(const std::string& name, unsigned char* buffer, std::int32_t& bytes)
{
    // Looked at before it is opened: a symlink could splice any file the user may read into
    // the copy, and opening a device can do things of its own.
    struct stat status;
    if (fstatat(AT_FDCWD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? piece_state::absent : piece_state::unreadable;
    if (!S_ISREG(status.st_mode))
        return piece_state::unreadable;
    // The name may have been replaced since fstatat: O_NOFOLLOW refuses a symlink, and O_NONBLOCK
    // keeps a FIFO from waiting for a writer.
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return piece_state::unreadable;
    ssize_t got = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) // not swapped for another meanwhile
        got = read_up_to(fd, buffer, CHUNK_SIZE);
    close(fd);
    if (got < 0)
        return piece_state::unreadable;
    bytes = static_cast<std::int32_t>(got);
    return piece_state::read;
}

bool list_pieces(std::vector<std::int64_t>& indexes)
{
    indexes.clear();
    DIR* directory = opendir(".");
    if (!directory)
        return false;
    // readdir returns null both at the end and on an error, and only an error sets errno, so it
    // has to be zero beforehand.
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        constexpr std::string_view suffix = ".fix";
        // The name format pads to 8 digits, and the largest 64-bit index has 19.
        if (name.size() < 8 + suffix.size() || name.size() > 19 + suffix.size() || !name.ends_with(suffix))
            continue;
        const std::string_view digits = name.substr(0, name.size() - suffix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::int64_t index = 0;
        // Formatting the index again accepts only the exact spelling: "000000001" parses as 1,
        // whose name is "00000001.fix". A 19-digit number beyond the 64-bit range already fails in
        // from_chars.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), index).ec != std::errc() ||
            piece_file_name(index) != name)
            continue; // "000000001.fix" names no chunk
        indexes.push_back(index);
        errno = 0;
    }
    // Taken before closedir, which may change errno.
    bool listed = errno == 0;
    closedir(directory);
    std::sort(indexes.begin(), indexes.end());
    return listed;
}

bool piece_matches(const std::string& name, const unsigned char* data, std::int32_t bytes)
{
    // The extra byte reveals a file that grew after fstat, as the read then returns more than
    // bytes. Being static, the buffer is shared by all calls, so they must not overlap.
    static std::array<unsigned char, CHUNK_SIZE + 1> held;
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    bool same = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == bytes &&
                read_up_to(fd, held.data(), held.size()) == bytes &&
                std::equal(data, data + bytes, held.data());
    close(fd);
    return same;
}

bool answer_option(const char* program, const char* argument, const char* help)
{
    if (std::strcmp(argument, "--help") == 0) {
        std::fputs(help, stdout);
        return true;
    }
    if (std::strcmp(argument, "--version") == 0) {
        std::printf("%s (fixkit) %s\n", program, FIXKIT_VERSION);
        return true;
    }
    return false;
}

int finish_run(int status)
{
    // Flushing brings out write errors still hidden in the buffer, and ferror catches those from
    // earlier output.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return EXIT_FAILED;
    return status;
}
