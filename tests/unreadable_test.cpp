// A chunk the disk cannot give back is one more broken chunk: the damaged side lists it as
// no digest at all, and the usual three steps repair it. The intact side stays strict.
#include <gtest/gtest.h>

#include "unreadable_fixture.h"

namespace {

const std::string sumscan = SUMSCAN_PATH;
const std::string fixcut = FIXCUT_PATH;
const std::string fixweave = FIXWEAVE_PATH;
constexpr std::int64_t chunk = 32768;

bool unreadable(std::int64_t index, std::int64_t size)
{
    return touches_unreadable(index * chunk, std::min(size, (index + 1) * chunk), false);
}

// Chunks 0 to 8 of a file over 268 KiB are unreadable, chunk 0 from 12 KiB on (in mid-chunk)
// and chunk 8 up to 268 KiB; below 268 KiB, every chunk is, the short last one included.
const std::int64_t sizes[] = {400000, 100000};

} // namespace

TEST(unreadable, sumscan_warns_and_lists_no_digest_for_each_unreadable_chunk)
{
    for (std::int64_t size : sizes) {
        const bytes content = random_bytes(static_cast<std::size_t>(size), 31);
        unreadable_fixture fixture(content);
        if (!fixture.skip_reason.empty())
            GTEST_SKIP() << fixture.skip_reason;
        scratch_dir dir;
        run_result r = run(sumscan, dir.path, {fixture.file.string()});
        EXPECT_EQ(r.status, 0) << size;
        std::map<std::int64_t, std::string> warnings;
        const bytes reference = reference_hash_list(content);
        bytes expected_list;
        for (std::int64_t k = 0; k <= size / chunk; ++k) {
            if (unreadable(k, size)) {
                warnings[k] = "WARNING: cannot read chunk " + std::to_string(k) + " of '" + fixture.file.string() + "'\n";
                expected_list += bytes(16, '\xFF');
            } else {
                expected_list += reference.substr(static_cast<std::size_t>(16 * k), 16);
            }
        }
        EXPECT_EQ(r.out, progress_lines(size, warnings)) << size;
        EXPECT_TRUE(read_file(dir / "hashlist") == expected_list) << size;
        // The intact side must be intact: fixcut never passes over a read error.
        run_result c = run(fixcut, dir.path, {fixture.file.string()});
        EXPECT_EQ(c.status, 255) << size;
        EXPECT_EQ(c.out, "ERROR: cannot read '" + fixture.file.string() + "'\n") << size;
    }
}

TEST(unreadable, the_three_steps_repair_a_file_with_unreadable_blocks)
{
    for (std::int64_t size : sizes) {
        const bytes intact = random_bytes(static_cast<std::size_t>(size), 32);
        bytes damaged = intact;
        const std::int64_t flipped_chunk = size / chunk; // readable in the larger file only
        damaged[static_cast<std::size_t>(size - 1)] ^= 1;
        unreadable_fixture fixture(damaged);
        if (!fixture.skip_reason.empty())
            GTEST_SKIP() << fixture.skip_reason;
        scratch_dir damaged_side, intact_side;
        // The copy lands beside the name given, so the read-only file is reached by a link.
        fs::create_symlink(fixture.file, damaged_side / "data.bin");
        write_file(intact_side / "data.bin", intact);

        ASSERT_EQ(run(sumscan, damaged_side.path, {"data.bin"}).status, 0) << size;
        fs::rename(damaged_side / "hashlist", intact_side / "hashlist");
        run_result cut = run(fixcut, intact_side.path, {"data.bin"});
        std::set<std::string> expected_pieces{piece(flipped_chunk)};
        for (std::int64_t k = 0; k <= size / chunk; ++k)
            if (unreadable(k, size))
                expected_pieces.insert(piece(k));
        EXPECT_EQ(cut.status, 0) << size;
        EXPECT_TRUE(cut.out.ends_with(summary(size / chunk + 1, static_cast<std::int64_t>(expected_pieces.size()))))
            << size;
        std::set<std::string> pieces = names_in(intact_side.path);
        pieces.erase("data.bin");
        pieces.erase("hashlist");
        EXPECT_EQ(pieces, expected_pieces) << size;
        for (const auto& name : pieces)
            fs::copy_file(intact_side / name, damaged_side / name);

        run_result weave = run(fixweave, damaged_side.path, {"data.bin"});
        EXPECT_EQ(weave.status, 0) << size;
        EXPECT_EQ(weave.out, progress_lines(size).substr(0, weave.out.size())) << size;
        EXPECT_TRUE(read_file(damaged_side / "data.bin_fixed") == intact) << size;

        // Without the piece of one unreadable chunk there is no copy.
        fs::remove(damaged_side / "data.bin_fixed");
        fs::remove(damaged_side / piece(2));
        run_result missing = run(fixweave, damaged_side.path, {"data.bin"});
        EXPECT_EQ(missing.status, 255) << size;
        EXPECT_EQ(missing.out, "\rdone: 32767 / " + std::to_string(size) + "\rdone: 65535 / " + std::to_string(size) +
                                   "ERROR: cannot read 'data.bin'\n")
            << size;
        EXPECT_FALSE(fs::exists(damaged_side / "data.bin_fixed")) << size;
    }
}
