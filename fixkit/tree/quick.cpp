#include "tree/quick.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "chunk_batch.h"

namespace {

// A buffer of one small file and a byte more, which tells a file that grew. Each thread keeps
// its own from file to file, never cleared: a fresh one per file cost more than the reading.
struct small_buffer {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[QUICK_MAX_BYTES + 1]};
    std::size_t size = 0;
};

// Reads the regular file name in dir_fd whole into bytes, at most QUICK_MAX_BYTES; fd stays
// open for the caller. False where it is anything else, or changed while it was read.
bool read_small(int dir_fd, const std::string& name, small_buffer& bytes, int& fd, struct stat& before)
{
    fd = -1;
    struct stat first, after;
    // Looked at before it is opened: a device or FIFO is never opened here.
    if (fstatat(dir_fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode) ||
        first.st_size > QUICK_MAX_BYTES)
        return false;
    fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (fstat(fd, &before) != 0 || before.st_dev != first.st_dev || before.st_ino != first.st_ino ||
        before.st_size > QUICK_MAX_BYTES)
        return false;
    const std::size_t room = static_cast<std::size_t>(QUICK_MAX_BYTES) + 1;
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, bytes.bytes.get() + got, room - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0 || (got += static_cast<std::size_t>(n)) == room)
            break;
    }
    bytes.size = got;
    return fstat(fd, &after) == 0 && static_cast<std::int64_t>(got) == before.st_size && after.st_size == before.st_size &&
           after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

void digests_of(const small_buffer& bytes, file_start_frame& out)
{
    const auto size = static_cast<std::int64_t>(bytes.size);
    const auto chunks = static_cast<std::size_t>(size / CHUNK_SIZE + 1);
    out.size = size;
    out.digests.resize(chunks);
    for (std::size_t first = 0; first < chunks; first += BATCH_CHUNKS) {
        const int count = static_cast<int>(std::min<std::size_t>(BATCH_CHUNKS, chunks - first));
        const unsigned char* data[BATCH_CHUNKS];
        std::int32_t lengths[BATCH_CHUNKS];
        unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE];
        for (int i = 0; i < count; ++i) {
            const std::int64_t at = static_cast<std::int64_t>(first + static_cast<std::size_t>(i)) * CHUNK_SIZE;
            data[i] = bytes.bytes.get() + at;
            lengths[i] = static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, size - at));
        }
        digest_chunks(data, lengths, count, digests);
        for (int i = 0; i < count; ++i)
            std::copy(digests[i], digests[i] + DIGEST_SIZE, out.digests[first + static_cast<std::size_t>(i)].begin());
    }
}

thread_local small_buffer small_bytes;

} // namespace

bool quick_start(int dir_fd, const std::string& name, file_start_frame& start)
{
    int fd = -1;
    struct stat status;
    const bool read = read_small(dir_fd, name, small_bytes, fd, status);
    if (fd >= 0)
        close(fd);
    if (!read)
        return false;
    digests_of(small_bytes, start);
    start.quick = true;
    return true;
}

quick_copy::~quick_copy()
{
    if (fd >= 0)
        close(fd);
}

void quick_read(int dir_fd, const std::string& name, quick_copy& copy)
{
    copy.read = read_small(dir_fd, name, small_bytes, copy.fd, copy.status);
    if (copy.read)
        digests_of(small_bytes, copy.digests);
}

bool quick_equal(const quick_copy& copy, const file_start_frame& start)
{
    return copy.read && copy.digests.size == start.size && copy.digests.digests == start.digests;
}
