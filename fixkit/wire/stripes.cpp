#include "wire/stripes.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A segment is cut to the room its descriptor has, but no shorter than this: when every
// descriptor is nearly full, tiny ones would cost a head and a write each.
constexpr std::uint32_t LEAST_SEGMENT = 64 * 1024;

// Bytes a write to fd could take now without waiting, where the kind of descriptor tells it;
// else 1 where it can take some, 0 where none.
std::int64_t room_of(int fd, bool fifo)
{
    int queued = 0;
    if (fifo) {
        const int size = fcntl(fd, F_GETPIPE_SZ);
        if (size > 0 && ioctl(fd, FIONREAD, &queued) == 0)
            return size - queued;
    }
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) ? 1 : 0;
}

std::uint64_t number_of(const unsigned char* at, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | at[i];
    return v;
}

} // namespace

void stripe_start(stripe_out& s, std::vector<int> fds)
{
    s = {};
    for (int fd : fds) {
        struct stat status;
        s.fifo.push_back(fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode));
    }
    s.fds = std::move(fds);
}

void stripe_start(stripe_in& s, std::vector<int> fds)
{
    s = {};
    s.heads.resize(fds.size());
    s.aheads.resize(fds.size());
    s.fds = std::move(fds);
}

namespace {

// Reads from descriptor k, what it brought ahead first.
ssize_t take(stripe_in& s, std::size_t k, unsigned char* into, std::size_t bytes)
{
    stripe_in::ahead& a = s.aheads[k];
    if (a.at < a.bytes.size()) {
        const std::size_t n = std::min(bytes, a.bytes.size() - a.at);
        std::memcpy(into, a.bytes.data() + a.at, n);
        a.at += n;
        if (a.at == a.bytes.size()) {
            a.bytes.clear();
            a.at = 0;
        }
        return static_cast<ssize_t>(n);
    }
    if (a.ended)
        return 0;
    return read(s.fds[k], into, bytes);
}

// Takes in what each descriptor but skip has brought, up to MOST_AHEAD each.
void read_ahead(stripe_in& s, std::size_t skip)
{
    unsigned char buffer[64 * 1024];
    for (std::size_t k = 0; k < s.fds.size(); ++k) {
        stripe_in::ahead& a = s.aheads[k];
        while (k != skip && !a.ended && a.bytes.size() < MOST_AHEAD) {
            const ssize_t n = read(s.fds[k], buffer, std::min(sizeof buffer, MOST_AHEAD - a.bytes.size()));
            if (n <= 0) {
                // Its end, or its failure, is told when its turn comes and it has no more.
                a.ended = n == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            a.bytes.insert(a.bytes.end(), buffer, buffer + n);
        }
    }
}

} // namespace

ssize_t stripe_write(stripe_out& s, const unsigned char* data, std::size_t bytes, std::uint64_t& head_bytes)
{
    if (bytes == 0)
        return 0;
    if (s.left == 0) {
        // In turn, to the next that takes a whole segment without a wait: a pipe that ssh
        // empties at once tells nothing of how far behind that connection is. Where none
        // would take one, the one with the most room.
        const auto whole = static_cast<std::int64_t>(std::min<std::size_t>(bytes, MOST_SEGMENT) + SEGMENT_HEAD);
        std::int64_t most = 0;
        std::size_t best = 0;
        for (std::size_t i = 1; i <= s.fds.size(); ++i) {
            const std::size_t k = (s.at + i) % s.fds.size();
            const std::int64_t room = room_of(s.fds[k], s.fifo[k]);
            if (room > most) {
                most = room;
                best = k;
            }
            if (room >= whole)
                break;
        }
        s.at = best;
        if (most <= 0) {
            errno = EAGAIN;
            return -1;
        }
        const auto fits = static_cast<std::uint32_t>(std::max<std::int64_t>(most - static_cast<std::int64_t>(SEGMENT_HEAD), LEAST_SEGMENT));
        s.left = static_cast<std::uint32_t>(std::min<std::size_t>({bytes, MOST_SEGMENT, fits}));
        for (int i = 0; i < 8; ++i)
            s.head[static_cast<std::size_t>(i)] = static_cast<unsigned char>(s.next >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i)
            s.head[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(s.left >> (24 - 8 * i));
        s.head_done = 0;
        ++s.next;
    }
    for (;;) {
        iovec parts[2] = {{s.head.data() + s.head_done, SEGMENT_HEAD - s.head_done},
                          {const_cast<unsigned char*>(data), std::min<std::size_t>(bytes, s.left)}};
        const ssize_t n = writev(s.fds[s.at], parts, 2);
        if (n < 0)
            return n;
        const std::size_t of_head = std::min<std::size_t>(static_cast<std::size_t>(n), SEGMENT_HEAD - s.head_done);
        s.head_done += of_head;
        head_bytes += of_head;
        const std::size_t of_data = static_cast<std::size_t>(n) - of_head;
        s.left -= static_cast<std::uint32_t>(of_data);
        if (of_data > 0)
            return static_cast<ssize_t>(of_data);
    }
}

ssize_t stripe_read(stripe_in& s, unsigned char* into, std::size_t bytes, std::uint64_t& head_bytes)
{
    if (bytes == 0)
        return 0;
    while (s.left == 0) {
        bool came = false, waiting = false;
        for (std::size_t k = 0; k < s.fds.size(); ++k) {
            stripe_in::head& h = s.heads[k];
            if (h.got < SEGMENT_HEAD) {
                const ssize_t n = take(s, k, h.bytes.data() + h.got, SEGMENT_HEAD - h.got);
                if (n == 0)
                    return 0;
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return n;
                if (n > 0) {
                    h.got += static_cast<std::size_t>(n);
                    head_bytes += static_cast<std::uint64_t>(n);
                }
                if (h.got < SEGMENT_HEAD) {
                    waiting = true;
                    continue;
                }
            }
            const std::uint64_t number = number_of(h.bytes.data(), 8);
            const auto length = static_cast<std::uint32_t>(number_of(h.bytes.data() + 8, 4));
            // Each descriptor's segments come in order: one behind is a lie, as is one of no bytes.
            if (number < s.next || length == 0 || length > MOST_SEGMENT) {
                errno = EPROTO;
                return -1;
            }
            if (number == s.next) {
                s.at = k;
                s.left = length;
                h.got = 0;
                ++s.next;
                came = true;
                break;
            }
        }
        if (came) {
            // Once a segment: the others' pipes emptied, so that their ssh goes on meanwhile.
            read_ahead(s, s.at);
            break;
        }
        // Every descriptor's next segment is known, and none is the one due.
        if (!waiting) {
            errno = EPROTO;
            return -1;
        }
        read_ahead(s, s.fds.size());
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = take(s, s.at, into, std::min<std::size_t>(bytes, s.left));
    if (n > 0)
        s.left -= static_cast<std::uint32_t>(n);
    else if (n < 0 && errno == EAGAIN)
        read_ahead(s, s.at);
    return n;
}

std::size_t stripe_waits(const stripe_out& s, pollfd* into)
{
    if (s.left > 0) {
        into[0] = {s.fds[s.at], POLLOUT, 0};
        return 1;
    }
    for (std::size_t k = 0; k < s.fds.size(); ++k)
        into[k] = {s.fds[k], POLLOUT, 0};
    return s.fds.size();
}

std::size_t stripe_waits(const stripe_in& s, pollfd* into)
{
    // The descriptors that may bring what is due, and those with room to take more ahead.
    std::size_t n = 0;
    for (std::size_t k = 0; k < s.fds.size(); ++k) {
        const stripe_in::ahead& a = s.aheads[k];
        if (a.ended || a.at < a.bytes.size())
            continue; // what it holds is read without a wait
        if (s.left > 0 ? k == s.at : s.heads[k].got < SEGMENT_HEAD)
            into[n++] = {s.fds[k], POLLIN, 0};
        else if (a.bytes.size() < MOST_AHEAD)
            into[n++] = {s.fds[k], POLLIN, 0};
    }
    return n;
}
