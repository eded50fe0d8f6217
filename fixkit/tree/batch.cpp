#include "tree/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "chunk_batch.h"
#include "md5.h"
#include "file/common.h"
#include "link/connection.h"

namespace {

void pool_run(small_pool& pool)
{
    for (;;) {
        // A batch comes every few dozen microseconds while a tree is walked: a worker that
        // looks for the next one a while before it sleeps spares the poster a wake-up each.
        for (int i = 0; i < 200 && pool.queued.load(std::memory_order_relaxed) == 0; ++i)
            std::this_thread::yield();
        std::function<void()> task;
        {
            std::unique_lock held(pool.lock);
            ++pool.sleeping;
            pool.wake.wait(held, [&] { return pool.stop || !pool.tasks.empty(); });
            --pool.sleeping;
            if (pool.stop)
                return;
            task = std::move(pool.tasks.front());
            pool.tasks.pop_front();
            pool.queued = pool.tasks.size();
        }
        task();
    }
}

// Threads of a pool: the cores, but no more than the lanes of reading a disk keep busy.
std::size_t pool_size()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, 8);
}

// Where a thread reads a group of files: as many as fit, and one file whole at any time.
constexpr std::size_t ARENA_GROUP = std::size_t{1} << 20;
constexpr std::size_t ARENA_BYTES = ARENA_GROUP + QUICK_MAX_BYTES + 64;

struct arena {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[ARENA_BYTES]};
};
thread_local arena reading;

// Reads want's file into at, at most QUICK_MAX_BYTES; its size, or -1 where it is not a
// regular file so small, or changed while it was read.
std::int64_t read_one(int dir_fd, const small_want& want, unsigned char* at, struct stat& status)
{
    const char* name = want.name.c_str();
    // Looked at before it is opened: a device or FIFO is never opened here.
    if (want.looked)
        status = want.seen;
    else if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISREG(status.st_mode) || status.st_size > QUICK_MAX_BYTES)
        return -1;
    // An empty file has nothing to read: its digest is that of no bytes, and a file that
    // grew since it was looked at is another's to find, as after any read.
    if (status.st_size == 0)
        return 0;
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // As many bytes as it held when looked at; a file that shrank meanwhile is left to the
    // exchange, and one that changed otherwise, where the walk looked, is seen below.
    const auto size = static_cast<std::size_t>(status.st_size);
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = read(fd, at + have, size + 1 - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have >= size)
            break;
    }
    const bool whole = have == size && (!want.looked || !want.recheck || same_identity(fd, identity_of(status), false));
    close(fd);
    return whole ? static_cast<std::int64_t>(size) : -1;
}

struct chunk_ref {
    const unsigned char* data;
    std::int32_t length;
    std::size_t file, index;
};

// Digests the files of a group read into the arena: their chunks, longest first, so that
// every kernel call holds lengths alike.
void digest_group(const std::vector<std::int64_t>& sizes, const std::vector<std::size_t>& offsets,
                  const std::vector<std::size_t>& files, std::vector<small_read>& out)
{
    std::vector<chunk_ref> chunks;
    std::vector<std::vector<std::array<unsigned char, DIGEST_SIZE>>> digests(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::int64_t size = sizes[k];
        const auto count = static_cast<std::size_t>(size / CHUNK_SIZE + 1);
        digests[k].resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto at = static_cast<std::int64_t>(i) * CHUNK_SIZE;
            chunks.push_back({reading.bytes.get() + offsets[k] + static_cast<std::size_t>(at),
                              static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, size - at)), k, i});
        }
    }
    std::stable_sort(chunks.begin(), chunks.end(), [](const chunk_ref& a, const chunk_ref& b) { return a.length > b.length; });
    for (std::size_t first = 0; first < chunks.size(); first += BATCH_CHUNKS) {
        const int count = static_cast<int>(std::min<std::size_t>(BATCH_CHUNKS, chunks.size() - first));
        const unsigned char* data[BATCH_CHUNKS];
        std::int32_t lengths[BATCH_CHUNKS];
        unsigned char got[BATCH_CHUNKS][DIGEST_SIZE];
        for (int i = 0; i < count; ++i) {
            data[i] = chunks[first + static_cast<std::size_t>(i)].data;
            lengths[i] = chunks[first + static_cast<std::size_t>(i)].length;
        }
        digest_chunks(data, lengths, count, got);
        for (int i = 0; i < count; ++i) {
            const chunk_ref& c = chunks[first + static_cast<std::size_t>(i)];
            std::copy_n(got[i], DIGEST_SIZE, digests[c.file][c.index].begin());
        }
    }
    for (std::size_t k = 0; k < files.size(); ++k)
        out[files[k]].digest = small_digest(digests[k]);
}

} // namespace

bool pool_post(small_pool& pool, std::function<void()> task)
{
    std::lock_guard held(pool.lock);
    if (pool.threads.empty()) {
        try {
            for (std::size_t i = 0; i < pool_size(); ++i)
                pool.threads.push_back(thread_without_signals(pool_run, std::ref(pool)));
        } catch (const std::system_error&) {
            if (pool.threads.empty())
                return false;
        }
    }
    pool.tasks.push_back(std::move(task));
    pool.queued = pool.tasks.size();
    if (pool.sleeping > 0)
        pool.wake.notify_one();
    return true;
}

void pool_stop(small_pool& pool)
{
    {
        std::lock_guard held(pool.lock);
        pool.stop = true;
        pool.tasks.clear();
        pool.wake.notify_all();
    }
    for (auto& t : pool.threads)
        if (t.joinable())
            t.join();
    pool.threads.clear();
}

std::array<unsigned char, DIGEST_SIZE> small_digest(const std::vector<std::array<unsigned char, DIGEST_SIZE>>& chunks)
{
    if (chunks.size() == 1)
        return chunks.front();
    std::array<unsigned char, DIGEST_SIZE> out;
    md5_context context;
    md5_init(context);
    for (const auto& d : chunks)
        md5_update(context, d.data(), DIGEST_SIZE);
    md5_final(context, out.data());
    return out;
}

void read_small_files(int dir_fd, const std::vector<small_want>& want, std::vector<small_read>& out)
{
    out.assign(want.size(), {});
    std::vector<std::int64_t> sizes;
    std::vector<std::size_t> offsets, files;
    std::size_t used = 0;
    for (std::size_t i = 0; i <= want.size(); ++i) {
        if (i == want.size() || used >= ARENA_GROUP) {
            digest_group(sizes, offsets, files, out);
            sizes.clear();
            offsets.clear();
            files.clear();
            used = 0;
            if (i == want.size())
                break;
        }
        const std::int64_t size = read_one(dir_fd, want[i], reading.bytes.get() + used, out[i].status);
        if (size < 0)
            continue;
        out[i].read = true;
        sizes.push_back(size);
        offsets.push_back(used);
        files.push_back(i);
        used += (static_cast<std::size_t>(size) + 64) & ~std::size_t{63};
    }
}
