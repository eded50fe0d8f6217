// Preloaded into a program under test (LD_PRELOAD): every read by offset ends at the offset in
// FIXKIT_TEST_READS_END_AT, as a file system does that gives back fewer bytes than the size it
// tells, whatever the file holds. Reads by position go through untouched.
#undef _FORTIFY_SOURCE // fortified reads are inline wrappers that would clash with the ones here
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

std::int64_t reads_end_at()
{
    static const std::int64_t end = [] {
        const char* setting = std::getenv("FIXKIT_TEST_READS_END_AT");
        return setting ? std::strtoll(setting, nullptr, 10) : -1;
    }();
    return end;
}

// How many of count bytes from offset lie before the end.
std::size_t before_end(std::size_t count, std::int64_t offset)
{
    const std::int64_t end = reads_end_at();
    if (end < 0)
        return count;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(end - offset, 0, static_cast<std::int64_t>(count)));
}

template <typename function>
function next(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// The vectors cut to the bytes before the end, in cut; their count.
int cut_vectors(const iovec* vectors, int count, std::int64_t offset, iovec* cut)
{
    int kept = 0;
    for (int i = 0; i < count && i < IOV_MAX; ++i) {
        const std::size_t length = before_end(vectors[i].iov_len, offset);
        if (length == 0)
            break;
        cut[kept++] = {vectors[i].iov_base, length};
        offset += static_cast<std::int64_t>(length);
    }
    return kept;
}

using pread_function = ssize_t (*)(int, void*, std::size_t, off_t);
using preadv2_function = ssize_t (*)(int, const iovec*, int, off_t, int);

ssize_t cut_pread(const char* name, int fd, void* buffer, std::size_t count, off_t offset)
{
    return next<pread_function>(name)(fd, buffer, before_end(count, offset), offset);
}

ssize_t cut_preadv(const char* name, int fd, const iovec* vectors, int count, off_t offset, int flags)
{
    iovec cut[IOV_MAX];
    const int kept = cut_vectors(vectors, count, offset, cut);
    if (kept == 0)
        return 0;
    return next<preadv2_function>(name)(fd, cut, kept, offset, flags);
}

} // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    return cut_pread("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset)
{
    return cut_pread("pread64", fd, buffer, count, offset);
}

ssize_t preadv(int fd, const iovec* vectors, int count, off_t offset)
{
    return cut_preadv("preadv2", fd, vectors, count, offset, 0);
}

ssize_t preadv64(int fd, const iovec* vectors, int count, off_t offset)
{
    return cut_preadv("preadv64v2", fd, vectors, count, offset, 0);
}

ssize_t preadv2(int fd, const iovec* vectors, int count, off_t offset, int flags)
{
    return cut_preadv("preadv2", fd, vectors, count, offset, flags);
}

ssize_t preadv64v2(int fd, const iovec* vectors, int count, off_t offset, int flags)
{
    return cut_preadv("preadv64v2", fd, vectors, count, offset, flags);
}
}
