// libFuzzer target for the segments of --streams as they come from the other side: the bytes
// of several pipes, read back with the stripe reader under ASan and UBSan. Beyond not
// crashing, it checks that the reader ends once every writer has gone, whatever the heads
// say, and that it never gives more bytes than came.
//
// Input: one byte for the number of pipes (2 to 4), then pieces, each a byte naming its pipe,
// a byte of length and that many bytes, written to the pipe as far as it holds them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/stripes.h"

namespace {

void check(bool property)
{
    if (!property)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t n = 2 + data[0] % 3;
    std::vector<int> read_ends, write_ends;
    for (std::size_t k = 0; k < n; ++k) {
        int p[2];
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
            return 0;
        read_ends.push_back(p[0]);
        write_ends.push_back(p[1]);
    }
    std::size_t came = 0;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t k = data[at] % n, length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const ssize_t written = write(write_ends[k], data + at + 2, length);
        came += written > 0 ? static_cast<std::size_t>(written) : 0;
        at += 2 + length;
    }
    for (int fd : write_ends)
        close(fd);
    stripe_in in;
    stripe_start(in, read_ends);
    std::size_t taken = 0, heads_taken = 0;
    // Each turn takes a byte or more, or ends: the writers are gone, so nothing is to come.
    for (std::size_t turn = 0;; ++turn) {
        check(turn <= came + 1);
        unsigned char buffer[4096];
        std::uint64_t heads = 0;
        const ssize_t got = stripe_read(in, buffer, sizeof buffer, heads);
        heads_taken += heads;
        if (got > 0) {
            taken += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EAGAIN && heads > 0)
            continue;
        check(got == 0 || errno == EPROTO);
        break;
    }
    check(taken + heads_taken <= came);
    for (int fd : read_ends)
        close(fd);
    return 0;
}
