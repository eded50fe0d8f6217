#include "chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

std::int64_t measure_size(std::FILE* stream)
{
    std::fseek(stream, 0, SEEK_END);
    std::int64_t size = ftello(stream);
    std::fseek(stream, 0, SEEK_SET);
    return size;
}

bool read_block(std::FILE* stream, unsigned char* buffer, std::int32_t& bytes)
{
    bytes = static_cast<std::int32_t>(std::fread(buffer, 1, CHUNK_SIZE, stream));
    return bytes == CHUNK_SIZE || !std::ferror(stream);
}

void count_chunk(std::int32_t chunk_bytes, std::int64_t& read_attempts, std::int32_t& at_end)
{
    read_attempts += chunk_bytes;
    if (chunk_bytes < CHUNK_SIZE) {
        ++read_attempts;
        at_end = 1;
    }
}

bool read_chunk(std::FILE* stream, unsigned char* chunk_buffer, std::int32_t& chunk_bytes, std::int64_t& read_attempts,
                std::int32_t& at_end)
{
    if (!read_block(stream, chunk_buffer, chunk_bytes))
        return false;
    count_chunk(chunk_bytes, read_attempts, at_end);
    return true;
}

void print_progress(std::int64_t read_attempts, std::int64_t file_size)
{
    std::printf(PROGRESS_FORMAT, read_attempts - 1, file_size);
}

void print_message(const char* format, const std::string& name) { std::printf(format, name.c_str()); }

std::string piece_file_name(std::int64_t chunk_index)
{
    char name[32];
    std::snprintf(name, sizeof name, PIECE_NAME_FORMAT, chunk_index);
    return name;
}

std::string fixed_file_name(const std::string& damaged_name)
{
    int length = std::snprintf(nullptr, 0, FIXED_NAME_FORMAT, damaged_name.c_str());
    std::string name(static_cast<std::size_t>(length), '\0');
    std::snprintf(name.data(), name.size() + 1, FIXED_NAME_FORMAT, damaged_name.c_str());
    return name;
}

bool commit_output(output_file& output)
{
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

namespace {

// Reads until bytes are in or the file ends; -1 on a read error.
ssize_t read_up_to(int fd, unsigned char* buffer, std::size_t bytes)
{
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = read(fd, buffer + got, bytes - got);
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

piece_state read_piece(const std::string& name, unsigned char* buffer, std::int32_t& bytes)
{
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT && !name_exists(name) ? piece_state::absent : piece_state::unreadable;
    struct stat status;
    ssize_t got = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        got = read_up_to(fd, buffer, CHUNK_SIZE);
    close(fd);
    if (got < 0)
        return piece_state::unreadable;
    bytes = static_cast<std::int32_t>(got);
    return piece_state::read;
}

bool piece_matches(const std::string& name, const unsigned char* data, std::int32_t bytes)
{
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

int finish_run(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return EXIT_FAILED;
    return status;
}
