// A chunk's weak sum: two 16-bit sums of its bytes, the plain one and the one weighted by each
// byte's distance from the end, which roll: moving the window one byte on takes a byte out and
// one in with a few operations, where an MD5 would read the whole window again. A weak sum that
// matches is only a candidate; the MD5 decides.
#pragma once

#include <cstddef>
#include <cstdint>

struct weak_roll {
    std::uint32_t a = 0, b = 0;
    std::uint32_t length = 0;

    void start(const unsigned char* bytes, std::size_t n)
    {
        std::uint32_t plain = 0, weighted = 0;
        const auto count = static_cast<std::uint32_t>(n);
        for (std::uint32_t i = 0; i < count; ++i) {
            plain += bytes[i];
            weighted += (count - i) * bytes[i];
        }
        a = plain;
        b = weighted;
        length = count;
    }
    // The window moves on by one: out leaves it at the front, in joins it at the back.
    void roll(unsigned char out, unsigned char in)
    {
        a += static_cast<std::uint32_t>(in) - out;
        b += a - length * out;
    }
    std::uint32_t value() const { return (a & 0xffff) | (b << 16); }
};

inline std::uint32_t weak_sum(const unsigned char* bytes, std::size_t n)
{
    weak_roll r;
    r.start(bytes, n);
    return r.value();
}

// Spreads a weak sum over a table's bits: its two halves are far from uniform on text.
inline std::uint32_t weak_spread(std::uint32_t weak) { return (weak * 0x9E3779B1u) ^ (weak >> 15); }
