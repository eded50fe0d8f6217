#include "wire/packed.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "wire/frames.h"

#if FIXKIT_ZSTD
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getCParams and the estimates of a context's size, in every libzstd since 1.3
#include <zstd.h>
#endif

static_assert(COMPRESS_MAX_LEVEL == REQUEST_COMPRESS_MAX);
static_assert(chunk_history::MOST == MAX_PREFIX_CHUNKS);

bool compression_built() { return FIXKIT_ZSTD != 0; }

std::string compression_library()
{
#if FIXKIT_ZSTD
    return std::string("zstd ") + ZSTD_versionString();
#else
    return "";
#endif
}

int compression_for_link(int setting, bool remote)
{
    if (!compression_built())
        return COMPRESS_OFF;
    return setting == COMPRESS_AUTO && !remote ? COMPRESS_OFF : setting;
}

std::uint8_t compression_on_wire(int setting)
{
    return setting == COMPRESS_AUTO ? REQUEST_COMPRESS_AUTO : static_cast<std::uint8_t>(setting);
}

int compression_of_wire(std::uint8_t byte) { return byte == REQUEST_COMPRESS_AUTO ? COMPRESS_AUTO : byte; }

#if FIXKIT_ZSTD

// What the contexts compressing at once may take: each holds its level's tables, from 0.2 MiB
// at level 1 to 5 MiB at 19, and a tree's lanes compress at once.
constexpr std::size_t COMPRESSOR_MEMORY = 16 << 20;
constexpr int MOST_COMPRESSORS = 16;

// The contexts, made as they are first wanted and kept for every compressor after.
struct compressor_pool {
    std::mutex lock;
    std::condition_variable freed;
    std::vector<ZSTD_CCtx*> idle;
    int busy = 0;
    ~compressor_pool()
    {
        for (ZSTD_CCtx* c : idle)
            ZSTD_freeCCtx(c);
    }
};

compressor_pool& compressors()
{
    static compressor_pool pool;
    return pool;
}

// How many may compress at level at once within COMPRESSOR_MEMORY: a chunk with the longest
// prefix before it is all any frame holds.
int compressors_at_once(int level)
{
    const ZSTD_compressionParameters p = ZSTD_getCParams(level, CHUNK_SIZE, std::size_t{MAX_PREFIX_CHUNKS} * CHUNK_SIZE);
    const std::size_t each = std::max<std::size_t>(ZSTD_estimateCCtxSize_usingCParams(p), 1);
    return static_cast<int>(std::clamp<std::size_t>(COMPRESSOR_MEMORY / each, 1, MOST_COMPRESSORS));
}

// A context to compress with at level, alone, until it is given back; nullptr where none can
// be made.
ZSTD_CCtx* take_compressor(int level)
{
    compressor_pool& p = compressors();
    const int most = compressors_at_once(level);
    std::unique_lock held(p.lock);
    p.freed.wait(held, [&] { return p.busy < most; });
    ++p.busy;
    if (!p.idle.empty()) {
        ZSTD_CCtx* c = p.idle.back();
        p.idle.pop_back();
        return c;
    }
    held.unlock();
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (!c) {
        held.lock();
        --p.busy;
        p.freed.notify_one();
    }
    return c;
}

void give_back(ZSTD_CCtx* c)
{
    compressor_pool& p = compressors();
    {
        std::lock_guard held(p.lock);
        --p.busy;
        p.idle.push_back(c);
    }
    p.freed.notify_one();
}

struct chunk_compressor::context {};

struct chunk_decompressor::context {}; // each frame makes its own

std::size_t compressed_bound() { return ZSTD_COMPRESSBOUND(CHUNK_SIZE); }

std::size_t chunk_compressor::compress(const unsigned char* data, std::size_t bytes, unsigned char* out,
                                       const unsigned char* prefix, std::size_t prefix_bytes)
{
    if (bytes == 0)
        return 0;
    ZSTD_CCtx* cctx = take_compressor(level_);
    if (!cctx)
        return 0;
    // What another compressor set is forgotten: each frame is made as by a fresh context.
    std::size_t made = 0;
    if (!ZSTD_isError(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level_)) &&
        (prefix_bytes == 0 || !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix, prefix_bytes))))
        made = ZSTD_compress2(cctx, out, compressed_bound(), data, bytes);
    give_back(cctx);
    return ZSTD_isError(made) || made >= bytes ? 0 : made;
}

bool chunk_decompressor::decompress(const unsigned char* packed, std::size_t packed_bytes, unsigned char* out,
                                    std::size_t length, const unsigned char* prefix, std::size_t prefix_bytes)
{
    // zstd's own frames alone: no skippable frame, no frame of its older formats.
    if (length > CHUNK_SIZE || packed_bytes < 4 || packed[0] != 0x28 || packed[1] != 0xb5 || packed[2] != 0x2f ||
        packed[3] != 0xfd)
        return false;
    // One frame, which the sender always makes: its size found from its headers alone, so
    // that bytes after it, or a frame that claims more than there is, are refused.
    if (ZSTD_findFrameCompressedSize(packed, packed_bytes) != packed_bytes)
        return false;
    // Each frame gets a context of its own: a context used before was seen to answer other
    // than a fresh one on bytes not of our making, after a frame that failed, after one that
    // made nothing, after one whose prefix ended where this one's does, and after others that
    // fuzzing keeps finding. Only a hostile peer sends such frames, but the answer must not
    // depend on what came before. It costs some 7 us a chunk, beside a link slow enough to
    // compress for.
    struct fresh {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        ~fresh() { ZSTD_freeDCtx(dctx); }
    } own;
    // Decompressing into out, which holds length bytes, bounds what is made whatever the frame
    // claims: a frame that makes more is an error, not a write past out. The prefix holds for
    // this frame alone.
    if (!own.dctx || (prefix_bytes > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(own.dctx, prefix, prefix_bytes))))
        return false;
    const std::size_t made = ZSTD_decompressDCtx(own.dctx, out, length, packed, packed_bytes);
    return !ZSTD_isError(made) && made == length;
}

#else

struct chunk_compressor::context {};
struct chunk_decompressor::context {};

std::size_t compressed_bound() { return CHUNK_SIZE; }

std::size_t chunk_compressor::compress(const unsigned char*, std::size_t, unsigned char*, const unsigned char*,
                                       std::size_t)
{
    return 0;
}

bool chunk_decompressor::decompress(const unsigned char*, std::size_t, unsigned char*, std::size_t,
                                    const unsigned char*, std::size_t)
{
    return false;
}

#endif

chunk_compressor::chunk_compressor(int level) : context_(std::make_unique<context>()), level_(level) {}
chunk_compressor::~chunk_compressor() = default;
chunk_decompressor::chunk_decompressor() : context_(std::make_unique<context>()) {}
chunk_decompressor::~chunk_decompressor() = default;

void chunk_history::add(const unsigned char* data, std::size_t bytes)
{
    if (bytes == 0)
        return;
    if (static_cast<int>(lengths_.size()) == MOST)
        lengths_.erase(lengths_.begin());
    // Room at the end: the chunks kept move to the front, about once every MOST chunks.
    if (end_ + bytes > bytes_.size()) {
        std::size_t kept = 0;
        for (std::size_t n : lengths_)
            kept += n;
        if (kept > 0)
            std::memmove(bytes_.data(), bytes_.data() + end_ - kept, kept);
        end_ = kept;
    }
    // Grown as the chunks come, to twice MOST chunks at most: a tree's small file, whose
    // history is a few KiB, would otherwise map, clear and unmap a quarter of a MiB.
    if (end_ + bytes > bytes_.size())
        bytes_.resize(std::max(end_ + bytes, std::min(2 * bytes_.size(), 2 * MOST * std::size_t{CHUNK_SIZE})));
    std::memcpy(bytes_.data() + end_, data, bytes);
    end_ += bytes;
    lengths_.push_back(bytes);
}

const unsigned char* chunk_history::last(int chunks, std::size_t& bytes) const
{
    bytes = 0;
    for (int i = 0; i < chunks && i < held(); ++i)
        bytes += lengths_[lengths_.size() - 1 - static_cast<std::size_t>(i)];
    return bytes_.data() + end_ - bytes;
}

bool compress_choice::wanted()
{
    if (setting_ == COMPRESS_OFF)
        return false;
    if (setting_ != COMPRESS_AUTO)
        return true;
    // On a link far slower than the compressor every chunk is tried: what does not compress
    // costs little beside its time on the link, and what does is not missed.
    // The closer level is slower by itself: far slower counts half as far there, so that the
    // choice does not swing back with the level.
    const double far = FAR_SLOWER / (level_ == COMPRESS_AUTO_LEVEL ? 1 : 2);
    const bool far_slower = link_rate_ > 0 && link_rate_ * far < compressor_rate_;
    const bool worth = far_slower || (link_rate_ > 0 && link_rate_ < compressor_rate_ * (1 - ratio_));
    // A link far slower than the fastest level leaves time for a closer one, which looks
    // further back too.
    level_ = far_slower ? COMPRESS_DEFAULT_LEVEL : COMPRESS_AUTO_LEVEL;
    ++window_chunks_;
    window_wanted_ += worth ? 1 : 0;
    return worth || chunks_++ % PROBE_EVERY == 0;
}

int compress_choice::level() const { return setting_ != COMPRESS_AUTO ? setting_ : level_; }

void compress_choice::compressed(std::size_t bytes, std::size_t packed, double seconds)
{
    if (bytes == 0)
        return;
    constexpr double keep = 0.5; // the last few chunks alone
    const double share = static_cast<double>(std::min(packed, bytes)) / static_cast<double>(bytes);
    const double rate = static_cast<double>(bytes) / std::max(seconds, 1e-9);
    ratio_ = compressor_rate_ == 0 ? share : keep * ratio_ + (1 - keep) * share;
    compressor_rate_ = compressor_rate_ == 0 ? rate : keep * compressor_rate_ + (1 - keep) * rate;
}

void compress_choice::idle(double seconds)
{
    if (window_start_ >= 0)
        window_start_ += seconds;
}

void compress_choice::sent(std::size_t bytes, double seconds, double at)
{
    if (window_start_ < 0)
        window_start_ = at - seconds;
    window_bytes_ += static_cast<std::int64_t>(bytes);
    window_seconds_ += seconds;
    if (window_bytes_ < LINK_WINDOW)
        return;
    const double wall = std::max(at - window_start_, 1e-9);
    const double bytes_in = static_cast<double>(window_bytes_);
    // A full link shows its rate. One that was not full while chunks went raw takes at least
    // what went; while they were compressed, it tells nothing new: what was compressed took
    // less of it, or the buffers on the way had room. Nor does it where no rate is known yet:
    // the sender was busy elsewhere (reading ahead, say), and the link may be as fast as any.
    if (window_seconds_ >= wall / 2)
        link_rate_ = bytes_in / std::max(window_seconds_, 1e-9);
    else if (window_wanted_ * 2 <= window_chunks_ && link_rate_ > 0)
        link_rate_ = std::max(link_rate_, bytes_in / wall);
    window_bytes_ = 0;
    window_seconds_ = 0;
    window_start_ = at;
    window_chunks_ = window_wanted_ = 0;
}
