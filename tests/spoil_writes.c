// Preloaded by spoiled_write_test.sh: a disk that lies about one file, as failing hardware
// and buggy drivers do, while every call reports success. The file is the one whose link in
// /proc/self/fd matches the pattern (fnmatch) FIXKIT_TEST_SPOIL_PATH; an unnamed temporary's
// link reads DIR/#INODE (deleted).
//   FIXKIT_TEST_SPOIL_AT=OFFSET  every write that covers that byte of the file puts it there
//                                inverted (write, pwrite, copy_file_range: each way fixkit writes)
//   FIXKIT_TEST_SPOIL_TRUNCATE=1 ftruncate of the file does nothing and returns 0
//   FIXKIT_TEST_SPOIL_LOG=FILE   a line appended for each lie, so that a test knows one was told
//   FIXKIT_TEST_STALL_MS=N       every read of the file by offset (pread, preadv) waits N ms first,
//                                as a failing or far disk does, and every read() N ms after it
//                                has read, so that a change lands between the read and what
//                                follows it, for the first
//   FIXKIT_TEST_STALL_COUNT=K    K reads (every one where it is not set); each stall is logged
//   FIXKIT_TEST_SYNC_LOG=FILE    tells no lie, but logs each write of the file ("write"), each
//                                fsync or fdatasync of it ("sync") and each read of it while what
//                                was written to it since the last one is not yet on the disk
//                                ("unsynced read")
#define _GNU_SOURCE
// The fortified headers define pread and friends inline: these definitions take their place.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*real_copy_file_range)(int, off64_t*, int, off64_t*, size_t, unsigned);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off64_t);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off64_t);
static ssize_t (*real_preadv)(int, const struct iovec*, int, off_t);
static ssize_t (*real_preadv64)(int, const struct iovec*, int, off64_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

// A function pointer from dlsym without the cast ISO C forbids.
static void find(void* slot, const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(slot, &found, sizeof found);
}

// At load, or at the first call where one comes before that.
__attribute__((constructor)) static void find_real(void)
{
    if (real_write)
        return;
    find(&real_write, "write");
    find(&real_pwrite, "pwrite");
    find(&real_pwrite64, "pwrite64");
    find(&real_copy_file_range, "copy_file_range");
    find(&real_ftruncate, "ftruncate");
    find(&real_ftruncate64, "ftruncate64");
    find(&real_read, "read");
    find(&real_pread, "pread");
    find(&real_pread64, "pread64");
    find(&real_preadv, "preadv");
    find(&real_preadv64, "preadv64");
    find(&real_fsync, "fsync");
    find(&real_fdatasync, "fdatasync");
}

// Whether fd is the file to lie about; errno as it was.
static int spoiled(int fd)
{
    find_real();
    const char* pattern = getenv("FIXKIT_TEST_SPOIL_PATH");
    if (!pattern || !*pattern)
        return 0;
    int saved = errno;
    struct stat status;
    char link[64], path[4096];
    int match = 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            match = fnmatch(pattern, path, 0) == 0;
        }
    }
    errno = saved;
    return match;
}

static void note(const char* what, off64_t at)
{
    const char* log = getenv("FIXKIT_TEST_SPOIL_LOG");
    int saved = errno;
    int fd = log && *log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
        char line[96];
        int n = snprintf(line, sizeof line, "%s %lld\n", what, (long long)at);
        if (real_write(fd, line, (size_t)n) < 0)
            n = 0;
        close(fd);
    }
    errno = saved;
}

// FIXKIT_TEST_SYNC_LOG: the file was written to since it was last synced.
static int unsynced;

static void sync_note(const char* what)
{
    const char* log = getenv("FIXKIT_TEST_SYNC_LOG");
    if (!log || !*log)
        return;
    int saved = errno;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[32];
        int n = snprintf(line, sizeof line, "%s\n", what);
        if (real_write(fd, line, (size_t)n) < 0)
            n = 0;
        close(fd);
    }
    errno = saved;
}

static void written(int fd)
{
    if (spoiled(fd)) {
        __atomic_store_n(&unsynced, 1, __ATOMIC_RELAXED);
        sync_note("write");
    }
}

static void synced(int fd)
{
    if (spoiled(fd)) {
        __atomic_store_n(&unsynced, 0, __ATOMIC_RELAXED);
        sync_note("sync");
    }
}

static void reading(int fd)
{
    if (__atomic_load_n(&unsynced, __ATOMIC_RELAXED) && spoiled(fd))
        sync_note("unsynced read");
}

int fsync(int fd)
{
    find_real();
    int n = real_fsync(fd);
    if (n == 0)
        synced(fd);
    return n;
}

int fdatasync(int fd)
{
    find_real();
    int n = real_fdatasync(fd);
    if (n == 0)
        synced(fd);
    return n;
}

// The byte to spoil, or -1.
static off64_t spoil_at(void)
{
    const char* at = getenv("FIXKIT_TEST_SPOIL_AT");
    return at && *at ? strtoll(at, NULL, 10) : -1;
}

// The bytes to write at offset, the spoiled byte inverted where they cover it; NULL where
// they do not (or no copy could be made: then they go as they are).
static unsigned char* spoiled_copy(const void* data, size_t bytes, off64_t offset)
{
    const off64_t at = spoil_at();
    if (at < offset || at >= offset + (off64_t)bytes)
        return NULL;
    unsigned char* copy = malloc(bytes);
    if (copy) {
        memcpy(copy, data, bytes);
        copy[at - offset] ^= 0xff;
        note("write", at);
    }
    return copy;
}

ssize_t write(int fd, const void* data, size_t bytes)
{
    off64_t offset;
    unsigned char* copy = NULL;
    if (spoiled(fd) && (offset = lseek64(fd, 0, SEEK_CUR)) >= 0)
        copy = spoiled_copy(data, bytes, offset);
    ssize_t n = real_write(fd, copy ? copy : data, bytes);
    free(copy);
    if (n > 0)
        written(fd);
    return n;
}

ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset)
{
    unsigned char* copy = spoiled(fd) ? spoiled_copy(data, bytes, offset) : NULL;
    ssize_t n = real_pwrite64(fd, copy ? copy : data, bytes, offset);
    free(copy);
    if (n > 0)
        written(fd);
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset)
{
    unsigned char* copy = spoiled(fd) ? spoiled_copy(data, bytes, offset) : NULL;
    ssize_t n = real_pwrite(fd, copy ? copy : data, bytes, offset);
    free(copy);
    if (n > 0)
        written(fd);
    return n;
}

// Inside the kernel the bytes cannot be changed on their way: the one byte is turned after.
ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset, size_t bytes,
                        unsigned flags)
{
    const off64_t start = !spoiled(out_fd) ? -1 : out_offset ? *out_offset : lseek64(out_fd, 0, SEEK_CUR);
    ssize_t n = real_copy_file_range(in_fd, in_offset, out_fd, out_offset, bytes, flags);
    const off64_t at = spoil_at();
    unsigned char byte;
    if (start >= 0 && n > 0 && at >= start && at < start + n) {
        int saved = errno;
        if (pread64(out_fd, &byte, 1, at) == 1) {
            byte ^= 0xff;
            if (real_pwrite64(out_fd, &byte, 1, at) == 1)
                note("copy_file_range", at);
        }
        errno = saved;
    }
    if (n > 0)
        written(out_fd);
    return n;
}

static int truncate_lies(int fd)
{
    find_real();
    const char* lie = getenv("FIXKIT_TEST_SPOIL_TRUNCATE");
    if (!lie || strcmp(lie, "1") != 0 || !spoiled(fd))
        return 0;
    note("ftruncate", -1);
    return 1;
}

int ftruncate(int fd, off_t size)
{
    if (truncate_lies(fd))
        return 0;
    written(fd);
    return real_ftruncate(fd, size);
}

int ftruncate64(int fd, off64_t size)
{
    if (truncate_lies(fd))
        return 0;
    written(fd);
    return real_ftruncate64(fd, size);
}

// A read of the file waits first, while reads are left to stall.
static void stall(int fd)
{
    const char* ms = getenv("FIXKIT_TEST_STALL_MS");
    if (!ms || !*ms || !spoiled(fd))
        return;
    static int stalled; // a test's counts are small; threads may race past one more
    const char* count = getenv("FIXKIT_TEST_STALL_COUNT");
    if (count && *count && __atomic_fetch_add(&stalled, 1, __ATOMIC_RELAXED) >= atoi(count))
        return;
    note("stall", -1); // so that a test can act while the read waits
    const long wait = atol(ms);
    struct timespec pause = {wait / 1000, (wait % 1000) * 1000000};
    int saved = errno;
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
        ;
    errno = saved;
}

ssize_t read(int fd, void* buffer, size_t bytes)
{
    find_real(); // other libraries' constructors may read before ours has run
    const ssize_t n = real_read(fd, buffer, bytes);
    stall(fd);
    return n;
}

ssize_t pread(int fd, void* buffer, size_t bytes, off_t offset)
{
    stall(fd);
    reading(fd);
    return real_pread(fd, buffer, bytes, offset);
}

ssize_t pread64(int fd, void* buffer, size_t bytes, off64_t offset)
{
    stall(fd);
    reading(fd);
    return real_pread64(fd, buffer, bytes, offset);
}

ssize_t preadv(int fd, const struct iovec* slots, int count, off_t offset)
{
    stall(fd);
    reading(fd);
    return real_preadv(fd, slots, count, offset);
}

ssize_t preadv64(int fd, const struct iovec* slots, int count, off64_t offset)
{
    stall(fd);
    reading(fd);
    return real_preadv64(fd, slots, count, offset);
}
