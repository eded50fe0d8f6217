#include "web/roll.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "chunk_batch.h"
#include "md5.h"
#include "wire/weak.h"

namespace {

constexpr std::size_t READ_BLOCK = 4 << 20;
// Weak sums that match where the MD5 does not, beyond one for each chunk of TARGET and these:
// sums made to match everywhere would have TARGET's every byte offset hashed.
constexpr std::int64_t SPARE_MISSES = 4096;
// The prefilter's bits, 64 for each chunk sought within bounds: a miss costs a load from it
// alone, and one offset in a thousand or so passes it to the lookup, from 128 KiB of it.
constexpr std::size_t LEAST_BITS = std::size_t{1} << 20, MOST_BITS = std::size_t{1} << 25;

using digest = std::array<unsigned char, DIGEST_SIZE>;

digest md5_of(const unsigned char* bytes, std::int32_t n)
{
    md5_context context;
    md5_init(context);
    md5_update(context, bytes, n);
    digest d;
    md5_final(context, d.data());
    return d;
}

struct finder {
    std::vector<sought_chunk>& full;
    std::int64_t most_ahead;
    std::vector<std::uint64_t> bits;
    std::uint32_t mask = 0;
    std::int64_t misses_left = 0;
    std::size_t left = 0; // chunks not found yet
    roll_outcome out;

    bool may_hold(std::uint32_t weak) const
    {
        const std::uint32_t bit = weak_spread(weak) & mask;
        return (bits[bit >> 6] >> (bit & 63)) & 1;
    }

    bool takes(const sought_chunk& c, std::int64_t at) const
    {
        return most_ahead < 0 || c.index - at / CHUNK_SIZE <= most_ahead;
    }

    // The first of this weak sum's run, or null.
    sought_chunk* run_of(std::uint32_t weak)
    {
        const auto run = std::lower_bound(full.begin(), full.end(), weak,
                                          [](const sought_chunk& c, std::uint32_t w) { return c.weak < w; });
        return run == full.end() || run->weak != weak ? nullptr : &*run;
    }

    // True where a chunk of this weak sum, not found yet, may come from at: the window is worth
    // its MD5.
    bool wants(std::int64_t at, std::uint32_t weak)
    {
        if (!may_hold(weak))
            return false;
        const sought_chunk* head = run_of(weak);
        // A run is in the order of the chunks, and head->next its first not found.
        return head && head->next < full.size() && full[head->next].weak == weak && takes(full[head->next], at);
    }

    // The chunks of this weak sum not found yet, that may come from at, against the window's
    // MD5; true where one is found there.
    bool take(std::int64_t at, std::uint32_t weak, const unsigned char* md5)
    {
        sought_chunk* head = run_of(weak);
        if (!head)
            return false;
        bool any = false;
        for (std::size_t k = head->next; k < full.size() && full[k].weak == weak; ++k) {
            sought_chunk& c = full[k];
            if (c.from >= 0)
                continue;
            if (!takes(c, at))
                break; // the further ones are further from at
            if (std::memcmp(c.digest.data(), md5, DIGEST_SIZE) == 0) {
                c.from = at;
                ++out.found;
                out.found_bytes += CHUNK_SIZE;
                --left;
                any = true;
            }
        }
        while (head->next < full.size() && full[head->next].weak == weak && full[head->next].from >= 0)
            ++head->next;
        if (!any)
            --misses_left;
        return any;
    }
};

// Reads n bytes at offset; the reason it could not, or "".
std::string read_at(int fd, unsigned char* into, std::size_t n, std::int64_t offset)
{
    while (n > 0) {
        const ssize_t got = pread(fd, into, n, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::string("TARGET could not be read at byte ") + std::to_string(offset) + ": " + std::strerror(errno);
        if (got == 0)
            return "TARGET ended at byte " + std::to_string(offset) + ", before the size it had";
        into += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return "";
}

} // namespace

roll_outcome find_moved(const roll_request& request, std::vector<sought_chunk>& full, sought_chunk* last,
                        std::int32_t last_length)
{
    finder f{full, request.most_ahead, {}, 0, 0, full.size(), {}};
    std::sort(full.begin(), full.end(), [](const sought_chunk& a, const sought_chunk& b) {
        return a.weak != b.weak ? a.weak < b.weak : a.index < b.index;
    });
    std::size_t bit_count = LEAST_BITS;
    while (bit_count < MOST_BITS && bit_count < 64 * full.size())
        bit_count *= 2;
    f.bits.assign(bit_count / 64, 0);
    f.mask = static_cast<std::uint32_t>(bit_count - 1);
    for (std::size_t k = 0; k < full.size(); ++k) {
        if (k == 0 || full[k - 1].weak != full[k].weak)
            full[k].next = static_cast<std::uint32_t>(k);
        const std::uint32_t bit = weak_spread(full[k].weak) & f.mask;
        f.bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    f.misses_left = request.size / CHUNK_SIZE + SPARE_MISSES;

    // buffer holds TARGET's bytes from base on, have of them; the window starts at at. Where
    // rolled, r holds the window's sum and the window has been looked up.
    std::vector<unsigned char> buffer(full.empty() ? 0 : READ_BLOCK + CHUNK_SIZE);
    std::int64_t base = 0, at = 0;
    std::size_t have = 0;
    weak_roll r;
    bool rolled = false;
    // A window worth its MD5 at at, with this weak sum. Where chunks were found, the next ones
    // are most likely just after them: the windows after it that are worth theirs too are
    // hashed with it, together in the lanes of one kernel call. From the first that matches
    // nothing, the sum rolls on; else the window after the last is the next.
    const auto confirm = [&](std::int64_t first, std::uint32_t weak) {
        std::int64_t places[BATCH_CHUNKS] = {first};
        std::uint32_t weaks[BATCH_CHUNKS] = {weak};
        const unsigned char* data[BATCH_CHUNKS] = {buffer.data() + (first - base)};
        std::int32_t lengths[BATCH_CHUNKS] = {CHUNK_SIZE};
        int n = 1;
        for (weak_roll next; n < BATCH_CHUNKS; ++n) {
            const std::int64_t place = places[n - 1] + CHUNK_SIZE;
            if (place + CHUNK_SIZE > base + static_cast<std::int64_t>(have))
                break;
            next.start(buffer.data() + (place - base), CHUNK_SIZE);
            if (!f.wants(place, next.value()))
                break;
            places[n] = place;
            weaks[n] = next.value();
            data[n] = buffer.data() + (place - base);
            lengths[n] = CHUNK_SIZE;
        }
        unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE];
        digest_chunks(data, lengths, n, digests);
        for (int k = 0; k < n; ++k) {
            if (!f.take(places[k], weaks[k], digests[k])) {
                f.misses_left -= n - k - 1; // hashed for nothing, as a miss is
                at = places[k];
                if (k > 0)
                    r.start(data[k], CHUNK_SIZE);
                rolled = true;
                return;
            }
        }
        at = places[n - 1] + CHUNK_SIZE; // a chunk found is not looked into for others
        rolled = false;
    };
    while (f.left > 0 && f.misses_left > 0) {
        const std::int64_t end = base + static_cast<std::int64_t>(have);
        // The window, and once it is rolled the byte after it.
        if (at + CHUNK_SIZE + (rolled ? 1 : 0) > end) {
            if (end >= request.size || at + CHUNK_SIZE > request.size)
                break;
            if (at >= end) {
                base = at;
                have = 0;
            } else {
                const auto keep = static_cast<std::size_t>(end - at);
                std::memmove(buffer.data(), buffer.data() + (have - keep), keep);
                base = at;
                have = keep;
            }
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size() - have), request.size - base - static_cast<std::int64_t>(have)));
            f.out.stopped = read_at(request.fd, buffer.data() + have, want, base + static_cast<std::int64_t>(have));
            if (!f.out.stopped.empty())
                break;
            have += want;
            f.out.read += static_cast<std::int64_t>(want);
            if (request.read)
                *request.read = f.out.read;
            continue;
        }
        auto o = static_cast<std::size_t>(at - base);
        if (!rolled) {
            r.start(buffer.data() + o, CHUNK_SIZE);
            rolled = true;
            if (f.wants(at, r.value())) {
                confirm(at, r.value());
                continue;
            }
        }
        // The hot loop, on copies the compiler keeps in registers: a byte in, a byte out, and
        // the prefilter's bit.
        weak_roll sum = r;
        const std::uint64_t* bits = f.bits.data();
        const std::uint32_t mask = f.mask;
        const unsigned char* bytes = buffer.data();
        const std::size_t end_at = have - CHUNK_SIZE;
        bool hit = false;
        while (o < end_at) {
            sum.roll(bytes[o], bytes[o + CHUNK_SIZE]);
            ++o;
            const std::uint32_t bit = weak_spread(sum.value()) & mask;
            if (((bits[bit >> 6] >> (bit & 63)) & 1) && f.wants(base + static_cast<std::int64_t>(o), sum.value())) {
                hit = true;
                break;
            }
        }
        at = base + static_cast<std::int64_t>(o);
        r = sum;
        if (hit)
            confirm(at, r.value());
    }
    if (f.misses_left <= 0)
        f.out.stopped = "the weak sums matched TARGET in more places than their digests did: the search ended there";

    // The short last chunk: where TARGET ends, or after the chunk before it.
    if (last && last_length > 0 && last->from < 0) {
        std::vector<std::int64_t> places = {request.size - last_length};
        for (const sought_chunk& c : full)
            if (c.index == last->index - 1 && c.from >= 0)
                places.push_back(c.from + CHUNK_SIZE);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(last_length));
        for (const std::int64_t place : places) {
            if (place < 0 || place + last_length > request.size || !f.takes(*last, place))
                continue;
            if (!read_at(request.fd, bytes.data(), bytes.size(), place).empty())
                continue;
            f.out.read += last_length;
            if (md5_of(bytes.data(), last_length) == last->digest) {
                last->from = place;
                ++f.out.found;
                f.out.found_bytes += last_length;
                break;
            }
        }
    }
    return f.out;
}
