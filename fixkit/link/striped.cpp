/*
 * Deals a connection's bytes over several descriptors by handing it a table of functions, which
 * pass its reads, writes and waits on to the stripe state kept in the connection itself.
 * connection_stripe starts both stripe states before it points the connection at that table, since
 * from then on its calls go through them.
 */
#include "link/striped.h"

#include <poll.h>

#include "link/ways.h"

namespace {

ssize_t write_striped(connection& c, const unsigned char* at, std::size_t bytes)
{
    // heads comes back apart from n and is added to the count here, since the caller is told only
    // n.
    std::uint64_t heads = 0;
    const ssize_t n = stripe_write(c.out_stripes, at, bytes, heads);
    c.bytes_sent += static_cast<std::int64_t>(heads);
    return n;
}

ssize_t read_striped(connection& c, unsigned char* into, std::size_t bytes)
{
    std::uint64_t heads = 0;
    const ssize_t n = stripe_read(c.in_stripes, into, bytes, heads);
    c.bytes_received += static_cast<std::int64_t>(heads);
    return n;
}

std::size_t in_waits_striped(const connection& c, pollfd* into) { return stripe_waits(c.in_stripes, into); }

std::size_t out_waits_striped(const connection& c, pollfd* into) { return stripe_waits(c.out_stripes, into); }

// The reader takes in what the other connections bring while the segment due has not come.
bool holds_striped(const connection&) { return true; }

std::int64_t unsent_striped(const connection& c) { return unsent_in(c.out_stripes.fds); }

const descriptor_way striped{write_striped, read_striped, in_waits_striped, out_waits_striped, holds_striped,
                             unsent_striped};

} // namespace

void connection_stripe(connection& c, const std::vector<int>& more_in, const std::vector<int>& more_out)
{
    // The connection's own descriptor comes first in each list, the further ones after it in the
    // order given.
    std::vector<int> in{c.in_fd}, out{c.out_fd};
    for (int fd : more_in) {
        open_descriptor(fd);
        in.push_back(fd);
    }
    for (int fd : more_out) {
        open_descriptor(fd);
        out.push_back(fd);
    }
    stripe_start(c.in_stripes, in);
    stripe_start(c.out_stripes, out);
    c.bytes = &striped;
}
