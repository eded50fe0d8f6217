/*
 * Checks the MD5 module in both its forms: md5_module_digest over a whole buffer, and the sequence
 * md5_init, any number of md5_update calls, then md5_final. Results are held against the published
 * test strings, against md5sum_digest and against each other. Further tests look into md5_context
 * itself, at its bit count after md5_final and at its bytes after calls that must leave it alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "md5.h"
#include "support.h"

namespace {

// The length is narrowed to 32 signed bits, so data must stay below 2 GiB.
bytes digest_of(const bytes& data)
{
    return md5_module_digest(reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<std::int32_t>(data.size()));
}

std::string hex(const bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up give an index of 0 to 15: 0xd4 becomes 13
    // and 4, written "d4". A negative char would index before the table.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(md5, gives_the_rfc_1321_test_suite_digests)
{
    struct vector_case {
        const char* message;
        const char* digest;
    };
    // The last two messages, 62 and 80 bytes long, need a second block; the others fit in one with
    // their padding.
    const vector_case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(digest_of(c.message)), c.digest) << '"' << c.message << '"';
}

TEST(md5, pads_every_length_to_whole_blocks_and_matches_md5sum)
{
    struct padding_case {
        std::int32_t length;
        std::uint32_t padding;
    };
    // Padding is at least one byte and is followed by 8 bytes of length. 55 + 1 + 8 fills one
    // block of 64; at 56 the length no longer fits, so 64 bytes of padding lead to 128.
    const padding_case cases[] = {{0, 56}, {55, 1}, {56, 64}, {63, 57}, {64, 56}, {65, 55}, {32768, 56}};
    for (const auto& c : cases) {
        bytes data = random_bytes(static_cast<std::size_t>(c.length), 55);
        md5_context context;
        md5_init(context);
        md5_update(context, reinterpret_cast<const unsigned char*>(data.data()), c.length);
        unsigned char digest[16];
        md5_final(context, digest);
        // Relies on md5_final counting the padding and the length field in bit_count too. For 65
        // bytes the count is 1024 bits, so fed is 128 and 128 - 65 - 8 leaves 55.
        std::uint32_t fed = context.bit_count[0] >> 3;
        EXPECT_EQ(fed - static_cast<std::uint32_t>(c.length) - 8, c.padding) << c.length;
        EXPECT_EQ(fed % 64, 0u) << c.length;
        EXPECT_EQ(bytes(reinterpret_cast<char*>(digest), 16), md5sum_digest(data)) << c.length;
    }
}

TEST(md5, digest_does_not_depend_on_split_or_address)
{
    const bytes data = random_bytes(1000, 7);
    const bytes whole = digest_of(data);
    // Every split must add up to 1000, the size of data. They include empty parts, a block
    // completed by a single byte (63, 1) and parts that end exactly on a block.
    const std::vector<std::vector<std::int32_t>> splits = {
        {1000}, {0, 1000, 0}, {1, 999}, {63, 1, 936}, {64, 64, 872}, {3, 0, 61, 500, 0, 435, 1}, {999, 1},
    };
    // Offsets 0 to 3 cover each position within a 4-byte word; the 4 spare bytes in storage make
    // room for the shift.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        std::vector<unsigned char> storage(data.size() + 4);
        unsigned char* moved = storage.data() + offset;
        std::memcpy(moved, data.data(), data.size());
        EXPECT_EQ(md5_module_digest(moved, 1000), whole) << "offset " << offset;
        for (const auto& split : splits) {
            md5_context context;
            md5_init(context);
            const unsigned char* p = moved;
            for (std::int32_t part : split) {
                md5_update(context, p, part);
                p += part;
            }
            unsigned char digest[16];
            md5_final(context, digest);
            EXPECT_EQ(bytes(reinterpret_cast<char*>(digest), 16), whole)
                << "offset " << offset << ", split of " << split.size();
        }
    }
}

TEST(md5, negative_count_changes_nothing)
{
    const bytes data = random_bytes(100, 3);
    md5_context context;
    md5_init(context);
    // 37 bytes leave a block partly filled, so the context holds pending input that a wrong update
    // could disturb.
    md5_update(context, reinterpret_cast<const unsigned char*>(data.data()), 37);
    md5_context before = context;
    md5_update(context, reinterpret_cast<const unsigned char*>(data.data()), -1);
    // INT32_MIN has no positive counterpart in 32 bits, so code that negated the count would not
    // catch it.
    md5_update(context, reinterpret_cast<const unsigned char*>(data.data()), INT32_MIN);
    EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0);
}

TEST(md5, agrees_with_md5sum_on_random_data)
{
    // The sizes include whole blocks (4096), one byte short of two blocks (127) and both
    // neighbours of 32768.
    for (std::size_t size : {1u, 17u, 127u, 4096u, 32767u, 32769u, 100000u, 1u << 20}) {
        bytes data = random_bytes(size, size);
        EXPECT_EQ(digest_of(data), md5sum_digest(data)) << size;
    }
}
