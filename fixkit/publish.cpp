/*
 * Reads a file once, in batches of chunks, gathers each chunk's MD5 digest in one output and,
 * unless there are too many chunks, its weak sum in another, then renames both into place. Bytes
 * collect in a whole_output's buffer, flush_output appends them to the temporary, and commit syncs
 * and renames it; on a failure, fail drops what is still temporary. The array temp_names is shared
 * with the signal handler, so a slot is filled while its temporary exists and emptied once that is
 * renamed or removed.
 */
#include "publish.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_batch.h"
#include "md5.h"
#include "base/text.h"
#include "base/words.h"
#include "web/sums.h"
#include "wire/weak.h"

namespace {

constexpr char PUBLISH_USAGE[] = "usage: fixkit publish FILE [NAME]\n";
constexpr char PUBLISH_HELP[] = R"(Writes what a web server needs beside FILE for fixkit repair URL TARGET: NAME.hashlist,
sumscan's hash list of FILE, and NAME.sums, a weak sum of each 32 KiB chunk (4 bytes a
chunk), with which the repair finds SOURCE's chunks wherever they moved within TARGET.
NAME is FILE unless given. Each file appears only whole, and replaces the one before it.
The manual: man fixkit
)";
// Buffered output goes to disk once it reaches 1 MiB, so memory stays bounded however large FILE
// is. At 4 bytes a sum that is about 262144 chunks, or 8 GiB of FILE, between flushes of the sums.
constexpr std::size_t WRITE_BATCH = 1 << 20;

// The temporaries, removed by a signal that ends the run: never a partial file left.
char temp_names[2][4096];

// Runs as a signal handler, so it keeps to calls that are async-signal-safe and reads names from a
// fixed array, not from a std::string. An empty slot means there is nothing to remove.
void remove_temps(int signal_number)
{
    for (const char* name : temp_names)
        if (name[0])
            unlink(name);
    ::signal(signal_number, SIG_DFL);
    // Raised again under the default action, so the parent process sees a death by this signal and
    // not an ordinary exit.
    raise(signal_number);
}

// An output written under a temporary name beside its own, then flushed and renamed to it.
struct whole_output {
    std::string name, temp;
    int fd = -1;
    // Index into temp_names; two outputs open at once need different slots.
    int slot = 0;
    std::vector<unsigned char> buffer;
    // Bytes already flushed, which is also the file offset where the buffer's first byte goes.
    std::int64_t written = 0;
};

// The directory whose entry a rename to name changes: "a" gives ".", "/a" gives "/", "d/a" gives
// "d".
std::string directory_of(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// The reason it could not be made, or "".
std::string make_output(whole_output& out, const std::string& name, int slot)
{
    out.name = name;
    out.slot = slot;
    // The temporary shares the directory of the final name, because rename cannot cross file
    // systems: "d/a.hashlist" gives "d/.a.hashlist.XXXXXX".
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string pattern = (slash == std::string::npos ? "" : name.substr(0, slash + 1)) + "." + base + ".XXXXXX";
    // Equality is refused too, since the terminating NUL must also fit in the slot that the memcpy
    // below fills.
    if (pattern.size() >= sizeof temp_names[0])
        return "cannot write " + quoted(name) + ": its name is too long";
    // umask can only be read by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before); // the name is known to the handler once it is there
    out.fd = mkostemp(text.data(), O_CLOEXEC);
    if (out.fd >= 0)
        std::memcpy(temp_names[slot], text.data(), text.size());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (out.fd < 0)
        return system_error("cannot write in the directory of", name, errno);
    out.temp = text.data();
    // mkostemp creates the file readable by its owner alone. This gives it the mode of an
    // ordinarily created file, such as 0644 under a umask of 022, so that a web server under
    // another user may read it.
    if (fchmod(out.fd, 0666 & ~mask) != 0)
        return system_error("cannot write", out.temp, errno);
    return "";
}

// Writes at an explicit offset and leaves the descriptor's position alone, which lets the sums
// header be written over the file's start after the rest. Short writes are continued and
// interrupted ones retried.
bool write_all(int fd, const unsigned char* bytes, std::size_t n, std::int64_t offset)
{
    while (n > 0) {
        const ssize_t done = pwrite(fd, bytes, n, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        n -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

std::string flush_output(whole_output& out)
{
    if (!write_all(out.fd, out.buffer.data(), out.buffer.size(), out.written))
        return system_error("cannot write", out.temp, errno);
    out.written += static_cast<std::int64_t>(out.buffer.size());
    out.buffer.clear();
    return "";
}

// Works on an output in any state: one never made, or already committed, has no descriptor and no
// temporary name, so nothing is closed or unlinked.
void drop_output(whole_output& out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    if (!out.temp.empty())
        unlink(out.temp.c_str());
    temp_names[out.slot][0] = '\0';
}

// On the disk, then under its name; the reason it could not be, or "".
std::string commit(whole_output& out)
{
    if (std::string why = flush_output(out); !why.empty())
        return why;
    // Synced before the rename, so that a crash cannot leave the final name on a file whose data
    // never reached the disk.
    if (fsync(out.fd) != 0)
        return system_error("cannot write", out.temp, errno);
    if (rename(out.temp.c_str(), out.name.c_str()) != 0)
        return system_error("cannot rename " + quoted(out.temp) + " to", out.name, errno);
    // The temporary name is gone after the rename; clearing the slot, temp and fd keeps the
    // handler and a later drop_output from acting on it.
    temp_names[out.slot][0] = '\0';
    out.temp.clear();
    close(out.fd);
    out.fd = -1;
    return "";
}

int fail(const std::string& why, whole_output& list, whole_output& sums)
{
    drop_output(list);
    drop_output(sums);
    std::fprintf(stderr, "fixkit: %s\n", printable(why).c_str());
    return EXIT_REPAIR_FAILED;
}

// Reads n bytes at offset of fd, fewer only where it ends; -1 on a failure.
ssize_t read_full(int fd, unsigned char* into, std::size_t n, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, into + done, n - done, offset + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

int publish(int argc, char** argv)
{
    if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
        std::fputs(PUBLISH_USAGE, stdout);
        std::fputs(PUBLISH_HELP, stdout);
        return 0;
    }
    if (argc < 3 || argc > 4 || argv[2][0] == '\0' || (argc == 4 && argv[3][0] == '\0')) {
        std::fputs(argc > 4 ? "fixkit: publish takes FILE and at most a NAME\n" : "fixkit: publish needs a FILE\n", stderr);
        std::fputs(PUBLISH_USAGE, stderr);
        return EXIT_USAGE;
    }
    // argv still holds the program's name and the subcommand, so FILE is argv[2] and an argc of 3
    // means no NAME.
    const std::string file = argv[2], name = argc == 4 ? argv[3] : argv[2];
    whole_output list, sums;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat before;
    if (fd < 0 || fstat(fd, &before) != 0)
        return fail(system_error("cannot open", file, errno), list, sums);
    if (!S_ISREG(before.st_mode)) {
        close(fd);
        return fail(quoted(file) + " is not a regular file: a web server serves files", list, sums);
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The last chunk is always shorter than CHUNK_SIZE, possibly empty. With 32 KiB chunks, 70000
    // bytes make 3 chunks, the last of 4464 bytes; 65536 bytes make 3, the last empty; an empty
    // file makes 1.
    const std::int64_t size = before.st_size, chunks = size / CHUNK_SIZE + 1;
    const bool with_sums = chunks <= MAX_SUMS_CHUNKS;
    // Installed before the first temporary is made, so none exists without its handler.
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        ::signal(s, remove_temps);
    std::string why = make_output(list, name + ".hashlist", 0);
    if (why.empty() && with_sums)
        why = make_output(sums, name + ".sums", 1);
    if (!why.empty()) {
        close(fd);
        return fail(why, list, sums);
    }
    // The header, once the list's digest is known, goes over these.
    sums.buffer.assign(with_sums ? SUMS_HEADER : 0, 0);

    // Fed the same digests that go into the list, in the same order, so it ends as the MD5 of the
    // whole .hashlist file.
    md5_context list_md5;
    md5_init(list_md5);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BATCH_CHUNKS) * CHUNK_SIZE);
    std::int64_t offset = 0;
    for (std::int64_t index = 0; index < chunks;) {
        const ssize_t got = read_full(fd, bytes.data(), bytes.size(), offset);
        if (got < 0) {
            why = system_error("cannot read", file, errno);
            break;
        }
        // A read may stop short only at the size seen at the start. As the last chunk is never
        // full, the final read asks for bytes past that size, so a file that grew shows up here as
        // well as one that shrank.
        if (offset + got > size || (got < static_cast<ssize_t>(bytes.size()) && offset + got != size)) {
            why = quoted(file) + " changed while it was read: nothing was published";
            break;
        }
        const unsigned char* data[BATCH_CHUNKS];
        std::int32_t lengths[BATCH_CHUNKS];
        int n = 0;
        // A file of whole chunks ends with an empty one, as its hash list does.
        for (std::int64_t at = 0; n < BATCH_CHUNKS && index + n < chunks; at += CHUNK_SIZE, ++n) {
            data[n] = bytes.data() + at;
            // Clamped at both ends: with got at 70000 the lengths are 32768, 32768 and 4464; with
            // got at 65536 the third start equals got and the length is 0.
            lengths[n] = static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, std::max<std::int64_t>(got - at, 0)));
            if (lengths[n] < CHUNK_SIZE) {
                // The break skips the loop's own increment, so the short chunk is counted here.
                ++n;
                break;
            }
        }
        unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE];
        digest_chunks(data, lengths, n, digests);
        for (int k = 0; k < n; ++k) {
            list.buffer.insert(list.buffer.end(), digests[k], digests[k] + DIGEST_SIZE);
            md5_update(list_md5, digests[k], DIGEST_SIZE);
            if (with_sums) {
                unsigned char sum[SUM_BYTES];
                put_sum(sum, weak_sum(data[k], static_cast<std::size_t>(lengths[k])));
                sums.buffer.insert(sums.buffer.end(), sum, sum + SUM_BYTES);
            }
        }
        index += n;
        offset += got;
        if (list.buffer.size() >= WRITE_BATCH && !(why = flush_output(list)).empty())
            break;
        if (sums.buffer.size() >= WRITE_BATCH && !(why = flush_output(sums)).empty())
            break;
    }
    struct stat after;
    // Catches a rewrite during the read that kept the size but moved the modification time, which
    // the checks in the loop cannot see.
    if (why.empty() && (fstat(fd, &after) != 0 || after.st_size != before.st_size ||
                        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
        why = quoted(file) + " changed while it was read: nothing was published";
    close(fd);
    if (!why.empty())
        return fail(why, list, sums);
    unsigned char list_digest[DIGEST_SIZE];
    md5_final(list_md5, list_digest);
    if (with_sums) {
        unsigned char header[SUMS_HEADER];
        encode_sums_header(header, size, list_digest);
        // The flush comes first: if nothing was flushed before, the zeros reserved for the header
        // are still in the buffer and would otherwise overwrite it.
        if (!(why = flush_output(sums)).empty() || !write_all(sums.fd, header, SUMS_HEADER, 0))
            return fail(why.empty() ? system_error("cannot write", sums.temp, errno) : why, list, sums);
    }
    // The list first: sums that are not of the list beside them are refused by a repair.
    if (!(why = commit(list)).empty() || (with_sums && !(why = commit(sums)).empty()))
        return fail(why, list, sums);
    // Syncing the directory makes the renames themselves last through a crash. It is a best
    // effort: a failure here does not change the result.
    const int directory = open(directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    const std::string shown = printable(name);
    std::printf("fixkit: published %s as %s.hashlist%s: %lld %s of %s\n", printable(file).c_str(), shown.c_str(),
                with_sums ? (" and " + shown + ".sums").c_str() : ", without sums, which a file this large goes without",
                static_cast<long long>(chunks), chunks == 1 ? "chunk" : "chunks", size_text(size).c_str());
    return std::fflush(stdout) == 0 ? 0 : EXIT_REPAIR_FAILED;
}
