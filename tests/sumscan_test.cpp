/*
 * Runs the sumscan program as a real process and checks that it writes a file named hashlist with
 * one 16-byte MD5 digest per 32768-byte chunk of its input. The tests put input in a scratch
 * directory, start the program there and compare its output and the list with values worked out
 * separately by the helpers. The walk ends at the first chunk shorter than 32768 bytes, which may
 * be empty, so n bytes give n / 32768 + 1 digests. Failures are expected as a message on stdout.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support.h"

namespace {

// The child changes directory before it executes this path, so a relative path would be looked up
// from the scratch directory.
const std::string sumscan = SUMSCAN_PATH;

} // namespace

TEST(sumscan, lists_one_digest_per_chunk_for_sizes_around_chunk_boundaries)
{
    // Sizes sit one below, on and one above a multiple of 32768. For 32768 the list is 32 bytes:
    // the full chunk's digest, then that of an empty chunk.
    for (std::size_t size : {0u, 1u, 32767u, 32768u, 32769u, 65535u, 65536u, 65537u, 98304u, 200000u}) {
        scratch_dir dir;
        bytes data = random_bytes(size, size + 1);
        write_file(dir / "damaged.bin", data);
        run_result r = run(sumscan, dir.path, {"damaged.bin"});
        EXPECT_EQ(r.status, 0) << size;
        EXPECT_EQ(r.out, progress_lines(static_cast<std::int64_t>(size))) << size;
        EXPECT_EQ(read_file(dir / "hashlist"), reference_hash_list(data)) << size;
    }
}

TEST(sumscan, console_table_rows)
{
    // A null existing output means no file, while an empty text creates an empty one, which must
    // block the run too. The row with both an old list and a missing input fixes the order of
    // checks: the list is looked at first.
    expect_start_up_rows(
        sumscan, "hashlist",
        {
            {"no argument", {}, true, nullptr, "my-sumscan", "usage: my-sumscan infile\n"},
            {"empty hash list exists", {"damaged.bin"}, true, "", "", "ERROR: 'hashlist' already exists\n"},
            {"hash list exists", {"damaged.bin"}, true, "old list", "", "ERROR: 'hashlist' already exists\n"},
            {"hash list exists, damaged missing",
             {"missing.bin"},
             false,
             "old list",
             "",
             "ERROR: 'hashlist' already exists\n"},
            {"damaged missing", {"missing.bin"}, false, nullptr, "", "ERROR: cannot open 'missing.bin'\n"},
        });
}

TEST(sumscan, writes_the_hash_list_in_the_current_directory_and_ignores_extra_arguments)
{
    scratch_dir dir;
    fs::create_directories(dir / "sub" / "deeper");
    bytes data = random_bytes(70000, 9);
    write_file(dir.path / "sub" / "deeper" / "damaged.bin", data);
    run_result r = run(sumscan, dir.path, {"sub/deeper/damaged.bin", "extra", "missing.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress_lines(70000));
    EXPECT_EQ(read_file(dir / "hashlist"), reference_hash_list(data));
    EXPECT_FALSE(fs::exists(dir.path / "sub" / "deeper" / "hashlist"));
}

TEST(sumscan, takes_a_name_longer_than_254_bytes_whole)
{
    // The path is 200 + 1 + 200 = 401 bytes, yet each component stays below the usual limit of
    // 255, so the file can be created.
    scratch_dir dir;
    std::string long_dir(200, 'd');
    std::string long_file(200, 'f');
    fs::create_directory(dir / long_dir);
    bytes data = random_bytes(33000, 4);
    write_file(dir.path / long_dir / long_file, data);
    run_result r = run(sumscan, dir.path, {long_dir + "/" + long_file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress_lines(33000));
    EXPECT_EQ(read_file(dir / "hashlist"), reference_hash_list(data));

    scratch_dir other;
    std::string missing = std::string(300, 'm');
    run_result m = run(sumscan, other.path, {missing});
    EXPECT_EQ(m.out, "ERROR: cannot open '" + missing + "'\n");
}

TEST(sumscan, tells_a_read_error_apart_from_end_of_file)
{
    scratch_dir dir;
    // On Linux a directory opens for reading but the read itself fails, which must not pass for an
    // empty input.
    fs::create_directory(dir / "a_directory");
    run_result r = run(sumscan, dir.path, {"a_directory"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: cannot read 'a_directory'\n");
}

TEST(sumscan, tells_a_full_disk_and_leaves_no_partial_list)
{
    // Small list: the failure shows when the list is committed at the end.
    {
        scratch_dir dir;
        write_file(dir / "damaged.bin", random_bytes(20 * 32768, 2));
        // 20 full chunks and the empty one need 21 * 16 = 336 bytes, more than the 100 allowed.
        run_result r = run(sumscan, dir.path, {"damaged.bin"}, {.file_size_limit = 100, .argv0 = ""});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, progress_lines(20 * 32768) + "ERROR: cannot write to 'hashlist'\n");
        // The listing includes hidden names, so a leftover temporary file would fail this as well.
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"damaged.bin"});
    }
    // Long list: the failure shows in the middle of the walk, and the walk stops there.
    {
        scratch_dir dir;
        const std::int64_t size = 10000 * 32768;
        write_sparse_file(dir / "damaged.bin", size);
        run_result r = run(sumscan, dir.path, {"damaged.bin"}, {.file_size_limit = 0, .argv0 = ""});
        EXPECT_EQ(r.status, 255);
        const std::string message = "ERROR: cannot write to 'hashlist'\n";
        // Without this guard the subtraction below would wrap around for output shorter than the
        // message.
        ASSERT_GE(r.out.size(), message.size());
        EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
        EXPECT_LT(r.out.size(), progress_lines(size).size());
        // The last progress line shows the full size as done, so its absence proves the walk did
        // not reach the end.
        EXPECT_EQ(r.out.find("\rdone: " + std::to_string(size)), std::string::npos);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"damaged.bin"});
    }
}

TEST(sumscan, handles_a_sparse_file_above_2_gib)
{
#ifdef FIXKIT_EMULATED
    GTEST_SKIP() << "above 2 GiB: left to the native run, which is many times faster than emulation";
#endif
    scratch_dir dir;
    // 2147483748 bytes make 65536 full chunks and a trailing one of 100 bytes, so byte offsets no
    // longer fit in 32 signed bits.
    const std::int64_t size = (std::int64_t{1} << 31) + 100;
    const fs::path file = dir / "big.bin";
    write_sparse_file(file, size, {{size - 40000, "near the end"}, {size - 10, "last bytes"}});
    run_result r = run(sumscan, dir.path, {"big.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress_lines(size));

    const bytes list = read_file(dir / "hashlist");
    const std::int64_t chunks = size / 32768 + 1;
    ASSERT_EQ(static_cast<std::int64_t>(list.size()), 16 * chunks);
    std::ifstream in(file, std::ios::binary);
    auto chunk_at = [&](std::int64_t index) {
        bytes chunk(32768, '\0');
        in.seekg(index * 32768);
        in.read(chunk.data(), 32768);
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        // The short read of the trailing chunk sets the fail bit, and a later seek would do
        // nothing until it is cleared.
        in.clear();
        return chunk;
    };
    EXPECT_EQ(list.substr(0, 16), md5sum_digest(bytes(32768, '\0')));
    // The first text lies in chunk 65534 and the second in the trailing chunk 65536; chunk 65535
    // between them is all zeros.
    for (std::int64_t index : {chunks - 3, chunks - 2, chunks - 1})
        EXPECT_EQ(list.substr(static_cast<std::size_t>(16 * index), 16), md5sum_digest(chunk_at(index))) << index;
}
