/*
 * Finds whole chunks of TARGET at other offsets in SOURCE, so that a chunk of SOURCE can be given
 * as copies from TARGET and bytes of its own. table_digest puts a chunk into the table, and
 * table_sum then makes it findable through a bucket and a filter. match_cover goes forward through
 * SOURCE: it tries the shift found last, else rolls a weak sum and confirms by digest, until the
 * chunk's end is decided. Pieces reaching past that end stay for the next chunk, and match_pass
 * steps over a chunk not to be matched.
 */
#include "file/shift.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "chunk_batch.h"
#include "md5.h"
#include "wire/weak.h"

namespace {

// In 64 bits, so that products such as chunk * C are reckoned in 64 bits too.
constexpr std::int64_t C = CHUNK_SIZE;
// SOURCE's bytes held at once: a digest call's windows, and a search's two chunks.
constexpr std::size_t BUFFER_BYTES = 18 * static_cast<std::size_t>(CHUNK_SIZE);
// Chunks digested in one call by predicted; they have to fit in BUFFER_BYTES, here 16 of 18.
constexpr int PREDICTED = 16;
// Chunks searched in a row in vain before the search thins out.
constexpr std::int64_t FRUITLESS_SEARCHED = 64;

// The mask needs a power of two as the number of heads. It takes the low bits of the spread sum,
// while filter_bit takes the high ones.
std::uint32_t bucket_of(const shift_table& t, std::uint32_t weak)
{
    return weak_spread(weak) & static_cast<std::uint32_t>(t.heads.size() - 1);
}

std::uint32_t filter_bit(std::uint32_t weak) { return weak_spread(weak) >> (32 - shift_table::FILTER_BITS); }

bool filtered_in(const shift_table& t, std::uint32_t weak)
{
    const std::uint32_t bit = filter_bit(weak);
    // The word is bit / 64 and the place in it the remainder: bit 130 is place 2 of word 2. A set
    // bit may be stale or another sum's; a clear one means no summed slot has this sum.
    return (t.filter[bit >> 6] >> (bit & 63)) & 1;
}

void unlink(shift_table& t, std::int32_t s)
{
    shift_table::slot& e = t.slots[static_cast<std::size_t>(s)];
    if (!e.summed)
        return;
    // at points to the link itself, so that the first slot of a bucket and a later one are taken
    // out alike.
    std::int32_t* at = &t.heads[bucket_of(t, e.weak)];
    while (*at >= 0 && *at != s)
        at = &t.slots[static_cast<std::size_t>(*at)].next;
    if (*at == s)
        *at = e.next;
    e.summed = false;
    e.next = -1;
    // The filter keeps its bit; once many are stale it is made again from what is left.
    if (++t.stale > shift_table::WINDOW) {
        // A bit cannot be cleared on its own, since another slot may have set the same one.
        std::fill(t.filter.begin(), t.filter.end(), 0);
        for (const shift_table::slot& kept : t.slots)
            if (kept.summed) {
                const std::uint32_t bit = filter_bit(kept.weak);
                t.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
            }
        t.stale = 0;
    }
}

// SOURCE's bytes [at, at + length), length at most BUFFER_BYTES; nullptr where they cannot be read.
const unsigned char* window(shift_match& m, std::int64_t at, std::size_t length)
{
    // Bytes already held are not read again. The pointer is good until the next call, which may
    // move or overwrite the buffer.
    if (at >= m.buffer_at && at + static_cast<std::int64_t>(length) <= m.buffer_at + static_cast<std::int64_t>(m.buffer_length))
        return m.buffer.data() + (at - m.buffer_at);
    std::size_t kept = 0;
    const std::int64_t held_end = m.buffer_at + static_cast<std::int64_t>(m.buffer_length);
    if (at >= m.buffer_at && at < held_end) {
        // The tail already read moves to the front, and only the rest is read: with 18 chunks held
        // and at 16 chunks on, 2 are kept. The two ranges may overlap, hence memmove.
        kept = static_cast<std::size_t>(held_end - at);
        std::memmove(m.buffer.data(), m.buffer.data() + (at - m.buffer_at), kept);
    }
    // Reads ahead to fill the buffer, whatever length was asked for.
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(BUFFER_BYTES, m.source_size - at));
    std::size_t got = kept;
    int error = EIO; // a SOURCE that came to an end early
    while (got < wanted) {
        const ssize_t n = pread(m.fd, m.buffer.data() + got, wanted - got, at + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    m.buffer_at = at;
    m.buffer_length = got;
    // A failure beyond the bytes asked for is let pass; it comes up again when those are wanted.
    if (got < length) {
        m.error = error;
        return nullptr;
    }
    return m.buffer.data();
}

// Whether TARGET's chunk may be copied while SOURCE's chunk covering is made: it is whole, still
// in the table, and available, where given, agrees. In a TARGET of 10 chunks and 5 bytes, index 10
// is refused.
bool matchable(shift_match& m, std::int64_t chunk, std::int64_t covering)
{
    return chunk >= 0 && chunk < m.table.full_chunks && table_slot(m.table, chunk) &&
           (!m.available || m.available(chunk, covering));
}

// Whether SOURCE at at holds TARGET's chunk chunk, tried with the next ones of the same shift
// in one digest call.
bool predicted(shift_match& m, std::int64_t at, std::int64_t chunk, std::int64_t covering)
{
    if (at + C > m.source_size || !matchable(m, chunk, covering))
        return false;
    // Answers from the last batch where both offsets went on equally: after a batch at 100 from
    // chunk 7, offset 100 + 3 * C and chunk 10 give k = 3. For another shift a new batch is made.
    if (m.predicted_at >= 0 && at >= m.predicted_at && (at - m.predicted_at) % C == 0) {
        const std::int64_t k = (at - m.predicted_at) / C;
        if (k < m.predicted_count && chunk == m.predicted_chunk + k)
            return m.predicted_ok[static_cast<std::size_t>(k)];
    }
    int count = 1;
    // The batch ends at SOURCE's end or the first chunk not in the table. Whether the later ones
    // are available is asked only when their turn comes, by the test at the top.
    while (count < PREDICTED && at + (count + 1) * C <= m.source_size && chunk + count < m.table.full_chunks &&
           table_slot(m.table, chunk + count))
        ++count;
    const unsigned char* bytes = window(m, at, static_cast<std::size_t>(count * C));
    // False stands for a failed read too; window has then set m.error, which match_cover looks at.
    if (!bytes)
        return false;
    const unsigned char* data[PREDICTED];
    std::int32_t lengths[PREDICTED];
    unsigned char made[PREDICTED][DIGEST_SIZE];
    for (int k = 0; k < count; ++k) {
        data[k] = bytes + k * C;
        lengths[k] = CHUNK_SIZE;
    }
    digest_chunks(data, lengths, count, made);
    for (int k = 0; k < count; ++k)
        m.predicted_ok[static_cast<std::size_t>(k)] =
            std::memcmp(made[k], table_slot(m.table, chunk + k)->digest.data(), DIGEST_SIZE) == 0;
    m.predicted_at = at;
    m.predicted_chunk = chunk;
    m.predicted_count = count;
    return m.predicted_ok[0];
}

// The first offset from from to last where SOURCE holds a whole chunk of TARGET, found by
// rolling the weak sum over SOURCE, within the time the search may take.
bool search(shift_match& m, std::int64_t from, std::int64_t last, std::int64_t covering, std::int64_t& found_at,
            std::int64_t& found_chunk)
{
    // A chunk found has to lie wholly within SOURCE, so no start after source_size - C counts.
    last = std::min(last, m.source_size - C);
    // The time is looked at only before a search, so one that has begun runs to its end.
    if (last < from || m.search_spent_s >= m.search_allowed_s)
        return false;
    const auto since = std::chrono::steady_clock::now();
    // match_cover starts at most C - 1 before its chunk, so for a chunk of at most C bytes this
    // stays below 3 * C and fits the buffer.
    const unsigned char* p = window(m, from, static_cast<std::size_t>(last - from + C));
    if (!p)
        return false;
    shift_table& t = m.table;
    weak_roll roll;
    roll.start(p, static_cast<std::size_t>(C));
    bool found = false;
    std::int64_t q = from;
    for (;; ++q) {
        const std::uint32_t weak = roll.value();
        if (filtered_in(t, weak)) {
            bool digested = false;
            unsigned char made[DIGEST_SIZE];
            for (std::int32_t s = t.heads[bucket_of(t, weak)]; s >= 0 && !found;
                 s = t.slots[static_cast<std::size_t>(s)].next) {
                const shift_table::slot& e = t.slots[static_cast<std::size_t>(s)];
                if (e.weak != weak || !matchable(m, e.index, covering))
                    continue;
                // The weak sum is only a hint and the digest decides. It is made at most once for
                // an offset, however many slots share the sum.
                if (!digested) {
                    md5_context context;
                    md5_init(context);
                    md5_update(context, p + (q - from), CHUNK_SIZE);
                    md5_final(context, made);
                    digested = true;
                    ++m.confirmed;
                }
                if (std::memcmp(made, e.digest.data(), DIGEST_SIZE) == 0) {
                    found = true;
                    found_chunk = e.index;
                }
            }
        }
        // Left before rolling at the last offset, since the next byte would lie outside the
        // window.
        if (found || q == last)
            break;
        roll.roll(p[q - from], p[q - from + C]);
    }
    m.rolled += q - from + 1;
    m.search_spent_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    found_at = q;
    return found;
}

// Notes where SOURCE's bytes from at on come from: from is an offset in TARGET, or -1 for SOURCE's
// own bytes. A copy joins the piece before only where it goes on in TARGET as well: C bytes from 0
// and then C bytes from C become one piece.
void add_piece(shift_match& m, std::int64_t at, std::int64_t length, std::int64_t from)
{
    if (!m.pieces.empty()) {
        shift_piece& last = m.pieces.back();
        if (last.at + last.length == at &&
            ((from < 0 && last.from < 0) || (from >= 0 && last.from >= 0 && last.from + last.length == from))) {
            last.length += length;
            return;
        }
    }
    m.pieces.push_back({at, length, from});
}

} // namespace

void table_start(shift_table& t, std::int64_t target_size)
{
    t.slots.assign(static_cast<std::size_t>(shift_table::WINDOW), {});
    t.heads.assign(std::size_t{1} << shift_table::BUCKET_BITS, -1);
    t.filter.assign((std::size_t{1} << shift_table::FILTER_BITS) / 64, 0);
    // The division drops a shorter last chunk, which is thus never matched.
    t.full_chunks = target_size / C;
    t.stale = 0;
}

shift_table::slot* table_slot(shift_table& t, std::int64_t index)
{
    if (t.slots.empty() || index < 0)
        return nullptr;
    // WINDOW must be a power of two for the mask. Indexes WINDOW apart share a slot and the later
    // one put in replaces the other, so the index is compared before the slot is used.
    shift_table::slot& e = t.slots[static_cast<std::size_t>(index & (shift_table::WINDOW - 1))];
    return e.index == index ? &e : nullptr;
}

void table_digest(shift_table& t, std::int64_t index, const unsigned char* digest)
{
    const auto s = static_cast<std::int32_t>(index & (shift_table::WINDOW - 1));
    shift_table::slot& e = t.slots[static_cast<std::size_t>(s)];
    // Before the slot is altered: unlink finds the bucket by the old weak sum.
    unlink(t, s);
    e.index = index;
    std::memcpy(e.digest.data(), digest, DIGEST_SIZE);
    e.rewritten = -1;
}

void table_sum(shift_table& t, std::int64_t index, std::uint32_t weak)
{
    shift_table::slot* e = table_slot(t, index);
    // Nothing happens for a chunk already replaced in its slot, nor for one summed before: linking
    // it twice would close the bucket's list into a ring.
    if (!e || e->summed)
        return;
    const auto s = static_cast<std::int32_t>(index & (shift_table::WINDOW - 1));
    e->weak = weak;
    e->summed = true;
    std::int32_t& head = t.heads[bucket_of(t, weak)];
    e->next = head;
    head = s;
    const std::uint32_t bit = filter_bit(weak);
    t.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

void match_start(shift_match& m, int fd, std::int64_t source_size, std::int64_t target_size)
{
    m.fd = fd;
    m.source_size = source_size;
    table_start(m.table, target_size);
    m.buffer.resize(BUFFER_BYTES);
}

void match_pass(shift_match& m, std::int64_t index, std::int64_t length)
{
    const std::int64_t end = index * C + length;
    // Where decided is already past this chunk, the piece that reaches into the next one still
    // holds and is kept.
    if (m.decided < end) {
        m.decided = end;
        m.pieces.clear();
    }
}

covered match_cover(shift_match& m, std::int64_t index, std::uint32_t length, chunk_frame& out,
                    const unsigned char** data)
{
    const std::int64_t start = index * C;
    const std::int64_t end = start + length;
    // Where the match starts, a piece of TARGET that began in the chunk before, sent already,
    // may still make the start of this one.
    if (m.decided < start) {
        // The earliest start that still reaches into this chunk: for start 10 * C it is 9 * C + 1,
        // whose chunk ends one byte inside. One byte earlier it would end right at start.
        m.decided = std::max<std::int64_t>(0, start - C + 1);
        m.pieces.clear();
    }
    std::erase_if(m.pieces, [&](const shift_piece& p) { return p.at + p.length <= start; });
    while (m.decided < end) {
        const std::int64_t d = m.decided;
        // The shift found last, first: TARGET's next chunk where that shift puts it.
        if (m.shift_known && d + m.shift >= 0) {
            // Rounded up to TARGET's next chunk start. If C were 1000, d 5000 and the shift -300,
            // TARGET's 4700 leads to chunk 5, which stands at 5300 in SOURCE; the 300 bytes before
            // it go as SOURCE's own.
            const std::int64_t chunk = (d + m.shift + C - 1) / C;
            const std::int64_t at = chunk * C - m.shift;
            if (at < end && predicted(m, at, chunk, index)) {
                m.fruitless = 0;
                if (at > d)
                    add_piece(m, d, at - d, -1);
                add_piece(m, at, C, chunk * C);
                // May lie past end, so that the next call finds the start of its chunk decided
                // already.
                m.decided = at + C;
                continue;
            }
        }
        std::int64_t at = 0, chunk = 0;
        // Where chunk after chunk holds nothing of TARGET's, only every 16th is searched: new
        // data costs little more than its carrying, and where TARGET's resumes, at most 15
        // chunks go before it is found again.
        const bool searched = m.fruitless < FRUITLESS_SEARCHED || m.fruitless % 16 == 0;
        if (searched && search(m, d, end - 1, index, at, chunk)) {
            m.fruitless = 0;
            if (at > d)
                add_piece(m, d, at - d, -1);
            add_piece(m, at, C, chunk * C);
            m.decided = at + C;
            // TARGET's offset less SOURCE's, negative where SOURCE has the bytes further on.
            m.shift = chunk * C - at;
            m.shift_known = true;
            continue;
        }
        // search says false for nothing found, for time used up and for a failed read; the error
        // tells the last apart.
        if (m.error != 0)
            return covered::failed;
        ++m.fruitless;
        add_piece(m, d, end - d, -1);
        m.decided = end;
    }
    // The pieces within the chunk, merged where they meet; a piece of TARGET that may no
    // longer be copied goes as SOURCE's bytes.
    std::vector<shift_piece> within;
    for (const shift_piece& p : m.pieces) {
        const std::int64_t from = std::max(p.at, start), to = std::min(p.at + p.length, end);
        if (from >= to)
            continue;
        // A piece cut at the front moves its TARGET offset equally: 1000 bytes at 5300 from 5000,
        // cut to start at 6000, leave 300 bytes from 5700.
        shift_piece cut{from, to - from, p.from < 0 ? -1 : p.from + (from - p.at)};
        if (cut.from >= 0 && m.available && !m.available(cut.from / C, index))
            cut.from = -1;
        if (!within.empty()) {
            shift_piece& last = within.back();
            // Joined once more, since a copy just turned into SOURCE's bytes may now stand beside
            // others of that kind.
            if ((cut.from < 0 && last.from < 0) || (cut.from >= 0 && last.from >= 0 && last.from + last.length == cut.from)) {
                last.length += cut.length;
                continue;
            }
        }
        within.push_back(cut);
    }
    std::erase_if(m.pieces, [&](const shift_piece& p) { return p.at + p.length <= end; });
    // Fetched only now, because the searching above may have moved the buffer.
    const unsigned char* bytes = window(m, start, length);
    if (!bytes)
        return covered::failed;
    std::size_t payload = 45;
    bool copies = false;
    for (const shift_piece& p : within) {
        // A copy adds 13 bytes, SOURCE's own bytes 5 and their length: 300 own bytes and one copy
        // make 45 + 305 + 13 = 363.
        payload += 5 + (p.from >= 0 ? 8 : static_cast<std::size_t>(p.length));
        copies = copies || p.from >= 0;
    }
    // Plain bytes where nothing is copied or the pieces would not fit a frame. data points into
    // the buffer, so it has to be used before the next call on m.
    if (!copies || within.size() > MAX_SEGMENTS || payload > MAX_PAYLOAD) {
        *data = bytes;
        return covered::bytes;
    }
    out.length = length;
    out.segment_count = static_cast<std::uint8_t>(within.size());
    // Segments of SOURCE's bytes point into the buffer too, and a copy has no bytes, just its
    // TARGET offset.
    for (std::size_t i = 0; i < within.size(); ++i)
        out.segments[i] = {static_cast<std::uint32_t>(within[i].length), within[i].from,
                           within[i].from >= 0 ? nullptr : bytes + (within[i].at - start)};
    return covered::pieces;
}
