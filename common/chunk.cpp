#include "chunk.h"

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

bool write_block(std::FILE* stream, const unsigned char* data, std::size_t bytes)
{
    return std::fwrite(data, 1, bytes, stream) == bytes;
}

bool close_written(std::FILE* stream)
{
    bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
    bool closed = std::fclose(stream) == 0;
    return flushed && closed;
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
