// The whole repair, as a user runs it on two sides, must give back the intact file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "support.h"

namespace {

const std::string sumscan = SUMSCAN_PATH;
const std::string fixcut = FIXCUT_PATH;
const std::string fixweave = FIXWEAVE_PATH;
// Must equal the chunk size the three programs use, since the expected piece names are worked out
// from it.
constexpr std::size_t chunk = 32768;

// Runs the three programs on two sides, carrying files between them as a user would; gives
// the names of the pieces carried back.
std::set<std::string> repair(const fs::path& damaged_side, const fs::path& intact_side, const std::string& name)
{
    // The order matters: the cut reads the hash list made on the damaged side, and the weave needs
    // the pieces carried back. Without options copy_file throws where the target exists, so both
    // directories must be fresh for each call.
    EXPECT_EQ(run(sumscan, damaged_side, {name}).status, 0);
    fs::copy_file(damaged_side / "hashlist", intact_side / "hashlist");
    EXPECT_EQ(run(fixcut, intact_side, {name}).status, 0);
    std::set<std::string> pieces;
    for (const auto& entry : fs::directory_iterator(intact_side))
        if (entry.path().extension() == ".fix") {
            pieces.insert(entry.path().filename().string());
            fs::copy_file(entry.path(), damaged_side / entry.path().filename());
        }
    EXPECT_EQ(run(fixweave, damaged_side, {name}).status, 0);
    return pieces;
}

// The piece names a correct cut gives: chunks whose digests differ, over the intact walk.
std::set<std::string> differing_chunks(const bytes& intact, const bytes& damaged)
{
    std::set<std::string> names;
    // The bound is inclusive, so a file of an exact multiple ends in an empty chunk: 65536 bytes
    // give k = 0, 1 and 2, the last with no bytes.
    for (std::size_t k = 0; k <= intact.size() / chunk; ++k) {
        // The guard is needed because substr throws once its start is past the end; a start
        // exactly at the end gives an empty string.
        auto part = [&](const bytes& b) { return k * chunk <= b.size() ? b.substr(k * chunk, chunk) : bytes(); };
        // A chunk past the damaged file's list needs a piece even when both parts are empty. With
        // 65536 intact bytes and an empty damaged file, chunk 2 compares equal but is still named.
        bool listed = k <= damaged.size() / chunk;
        if (!listed || part(intact) != part(damaged)) {
            char name[32];
            std::snprintf(name, sizeof name, "%08zu.fix", k);
            names.insert(name);
        }
    }
    return names;
}

} // namespace

TEST(repair_cycle, gives_back_the_intact_file_for_every_kind_of_damage)
{
    // The fixed seed repeats the same cases on each run; a new draw anywhere shifts all those
    // after it.
    std::mt19937_64 random(2026);
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    enum kind {
        flips,
        zeroed_run,
        cut_at_chunk,
        cut_inside_chunk,
        cut_to_zero,
        garbage_appended,
        longer_by_a_chunk,
        both_multiples,
        // Not a kind but their count, which bounds the loop, so new kinds go before it.
        kinds
    };
    for (int round = 0; round < 3; ++round)
        for (int k = 0; k < kinds; ++k) {
            // From 1 to 262144 bytes, never empty, so below(size) always has an index to give.
            std::size_t size = below(8 * chunk) + 1;
            if (k == both_multiples || k == longer_by_a_chunk)
                size = (below(7) + 1) * chunk;
            const bytes intact = random_bytes(size, random());
            bytes damaged = intact;
            switch (k) {
            case flips:
                for (int n = 0, count = static_cast<int>(below(4)) + 1; n < count; ++n)
                    damaged[below(size)] ^= static_cast<char>(1 << below(8));
                break;
            case zeroed_run: {
                // Across the end of chunk 0 where there is a chunk 1.
                std::size_t start = size > chunk ? chunk - below(100) - 1 : below(size);
                // At least 101 bytes from a start at most 100 before the boundary, so the run
                // reaches chunk 1; the minimum keeps it inside the file.
                std::size_t length = std::min(size - start, below(200) + 101);
                std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(start), length, '\0');
                break;
            }
            // Rounds down, 100000 to 98304; an exact multiple stays undamaged and must then yield
            // no pieces.
            case cut_at_chunk: damaged.resize(size / chunk * chunk); break;
            case cut_inside_chunk: damaged.resize(below(size)); break;
            case cut_to_zero: damaged.clear(); break;
            case garbage_appended: damaged += random_bytes(below(3 * chunk) + 1, random()); break;
            case longer_by_a_chunk: damaged += random_bytes(chunk, random()); break;
            case both_multiples:
                // The length is drawn apart from the intact one, so the damaged file may be
                // shorter, equal or longer.
                damaged.resize((below(8) + 1) * chunk, 'z');
                damaged[below(damaged.size())] ^= 1;
                break;
            }
            scratch_dir damaged_side, intact_side;
            write_file(damaged_side / "data.bin", damaged);
            write_file(intact_side / "data.bin", intact);
            std::set<std::string> pieces = repair(damaged_side.path, intact_side.path, "data.bin");
            EXPECT_TRUE(read_file(damaged_side / "data.bin_fixed") == intact)
                << "kind " << k << ", round " << round << ", sizes " << size << " and " << damaged.size();
            // A repair could succeed with needless pieces, so the set carried is checked too.
            EXPECT_EQ(pieces, differing_chunks(intact, damaged)) << "kind " << k << ", round " << round;
        }
}

// Reads and writes over 4 GiB; labelled "large" for ctest.
TEST(repair_cycle, large_sparse_file_above_4_gib)
{
    const std::int64_t size = (std::int64_t{1} << 32) + 12345;
    scratch_dir damaged_side, intact_side;
    if (fs::space(damaged_side.path).available < static_cast<std::uintmax_t>(size) + (1u << 30))
        GTEST_SKIP() << "needs over 5 GiB of free disk";
    write_sparse_file(intact_side / "big.bin", size);
    // The last two bytes share chunk 131072, which starts at 4 GiB and holds 12345 bytes, so four
    // changes give three pieces.
    write_sparse_file(
        damaged_side / "big.bin", size,
        {{5, "a"}, {(std::int64_t{1} << 31) + 7, "b"}, {(std::int64_t{1} << 32) + 3, "c"}, {size - 1, "d"}});
    EXPECT_EQ(repair(damaged_side.path, intact_side.path, "big.bin"),
              (std::set<std::string>{"00000000.fix", "00065536.fix", "00131072.fix"}));
    EXPECT_EQ(fs::file_size(damaged_side / "big.bin_fixed"), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(std::system(("cmp -s '" + (damaged_side / "big.bin_fixed").string() + "' '" +
                           (intact_side / "big.bin").string() + "'")
                              .c_str()),
              0);
}
