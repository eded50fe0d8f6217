// Chunks carried compressed with zstd, a frame of zstd each, so that a chunk is decoded and
// checked alone; a frame may refer to the chunks carried as bytes just before it, which both
// sides hold (its prefix). And the choice, chunk by chunk, of whether to compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk.h"

// --compress's setting: off, a zstd level, or the automatic choice.
inline constexpr int COMPRESS_OFF = 0;
inline constexpr int COMPRESS_AUTO = -1;
inline constexpr int COMPRESS_DEFAULT_LEVEL = 3; // --compress alone
inline constexpr int COMPRESS_MAX_LEVEL = 19;    // higher ones want far more memory and time
// What the automatic choice compresses with: the fastest of zstd's usual levels.
inline constexpr int COMPRESS_AUTO_LEVEL = 1;

// False where fixkit was built without libzstd: it then offers no compression to a peer.
bool compression_built();
// "zstd 1.5.4", the library this fixkit runs with; "" where it was built without.
std::string compression_library();

// The setting a side works with: the automatic choice is off between two local processes,
// where the "link" is memory and never worth a compressor's time.
int compression_for_link(int setting, bool remote);

// The setting in a request's byte, and back.
std::uint8_t compression_on_wire(int setting);
int compression_of_wire(std::uint8_t byte);

// A compressed chunk is at most this much larger than the chunk: zstd's bound, so that a
// frame of it stays within the protocol's payload limit.
std::size_t compressed_bound();

class chunk_compressor {
public:
    explicit chunk_compressor(int level);
    ~chunk_compressor();
    chunk_compressor(const chunk_compressor&) = delete;
    chunk_compressor& operator=(const chunk_compressor&) = delete;
    // Compresses bytes (at most CHUNK_SIZE) into out, which holds compressed_bound(), with the
    // prefix's bytes as what came before them. The compressed size when it is smaller than
    // bytes, else 0: the chunk then goes as it is.
    std::size_t compress(const unsigned char* data, std::size_t bytes, unsigned char* out,
                         const unsigned char* prefix = nullptr, std::size_t prefix_bytes = 0);
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }

private:
    struct context;
    std::unique_ptr<context> context_;
    int level_;
};

class chunk_decompressor {
public:
    chunk_decompressor();
    ~chunk_decompressor();
    chunk_decompressor(const chunk_decompressor&) = delete;
    chunk_decompressor& operator=(const chunk_decompressor&) = delete;
    // Decompresses packed into out, which holds length bytes (at most CHUNK_SIZE). True only
    // when it is zstd that makes exactly length bytes: never more is written, whatever packed
    // claims, and anything else (garbage, a frame cut short, bytes left over) is false.
    // prefix: the bytes the compressor had before them.
    bool decompress(const unsigned char* packed, std::size_t packed_bytes, unsigned char* out, std::size_t length,
                    const unsigned char* prefix = nullptr, std::size_t prefix_bytes = 0);

private:
    struct context;
    std::unique_ptr<context> context_;
};

// The last chunks carried as bytes, raw or packed, in order: on each side the same, so that a
// packed chunk may refer to the ones before it. Copies of TARGET's chunks and empty chunks
// are not among them.
class chunk_history {
public:
    static constexpr int MOST = 4; // MAX_PREFIX_CHUNKS
    void add(const unsigned char* data, std::size_t bytes);
    int held() const { return static_cast<int>(lengths_.size()); }
    // The last chunks (at most held()) as one run of bytes, and how many those are.
    const unsigned char* last(int chunks, std::size_t& bytes) const;

private:
    std::vector<unsigned char> bytes_;
    std::size_t end_ = 0;
    std::vector<std::size_t> lengths_; // oldest first
};

// The automatic choice: compress while the link, not this side, is what holds the repair
// back, and compressing gains more time on the link than it costs here. A chunk sent raw
// takes n / link seconds; compressed, n / compressor + r n / link, r its compressed share:
// worth it where link < compressor (1 - r). The link's rate is measured over windows of
// sends: where the sends waited for most of a window, the link was full, and its rate is
// what it took while they waited; where they did not while chunks went raw, the link is at
// least as fast as what went in that window. While off, every PROBE_EVERY-th chunk is compressed all the same, to
// keep r and the compressor's rate known; on a link FAR_SLOWER than the compressor every chunk
// is tried. r follows the data closely: neighbouring chunks
// are alike, and a run of random bytes in a file of text must not keep compression off long
// after it.
class compress_choice {
public:
    static constexpr int PROBE_EVERY = 16;
    // Sends are measured in windows of this many bytes.
    static constexpr std::int64_t LINK_WINDOW = 1 << 20;
    // A link this many times slower than the compressor has every chunk tried, and a closer level.
    static constexpr double FAR_SLOWER = 8;

    explicit compress_choice(int setting) : setting_(setting) {}
    // Whether to compress the next chunk, and at which level.
    bool wanted();
    int level() const;
    // A chunk of bytes compressed to packed bytes (bytes where it went raw) in seconds.
    void compressed(std::size_t bytes, std::size_t packed, double seconds);
    // A send of bytes took seconds, and ended at (seconds on any steady clock).
    void sent(std::size_t bytes, double seconds, double at);
    // The sender waited seconds for the other side with nothing to send: no time of the link's.
    void idle(double seconds);
    // The estimates, for the tests: bytes per second, and the compressed share.
    double link_rate() const { return link_rate_; }
    double compressor_rate() const { return compressor_rate_; }
    double ratio() const { return ratio_; }

private:
    int setting_;
    int level_ = COMPRESS_AUTO_LEVEL; // the automatic choice's
    std::int64_t chunks_ = 0;
    double link_rate_ = 0;       // 0: not measured yet
    double compressor_rate_ = 0; // 0: nothing compressed yet
    double ratio_ = 1;
    std::int64_t window_bytes_ = 0;
    double window_seconds_ = 0;
    double window_start_ = -1; // where the window began; -1 before the first send
    std::int64_t window_chunks_ = 0, window_wanted_ = 0; // chunks in the window, and of them those worth compressing
};
