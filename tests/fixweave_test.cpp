/*
 * Runs the fixweave program on a damaged file with numbered .fix pieces around it and checks the
 * copy it makes, whose name is the damaged file's with _fixed added. Pieces are taken from the
 * directory the program runs in and replace the chunks with their numbers or extend the copy past
 * the damaged end. The console text is compared with weave_progress, which depends on the damaged
 * file's size alone, followed by an error line if there is one. Failed runs must end with 255 and
 * leave no unfinished copy, so several tests list the whole directory afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "support.h"

namespace {

const std::string fixweave = FIXWEAVE_PATH;
constexpr std::size_t chunk = 32768;

// The progress text of a walk bounded by the damaged file's size: one line per chunk within it.
std::string weave_progress(std::int64_t size)
{
    // A full chunk shows the offset of its last byte and a short last one the size itself: 65536
    // bytes give 32767 and 65535, 32769 bytes give 32767 and 32769. An empty file gives no line,
    // as the loop's condition fails at k = 1.
    std::string out;
    for (std::int64_t k = 1; (k - 1) * 32768 < size; ++k)
        out += "\rdone: " + std::to_string(k * 32768 <= size ? k * 32768 - 1 : size) + " / " + std::to_string(size);
    return out;
}

} // namespace

TEST(fixweave, splices_pieces_by_the_rules_for_chunks_tails_and_short_chunks)
{
    const bytes d = random_bytes(4 * chunk, 21); // damaged bytes to cut from
    const bytes p = random_bytes(6 * chunk, 22); // piece bytes to cut from
    auto part = [](const bytes& from, std::size_t offset, std::size_t size) { return from.substr(offset, size); };
    struct weave_case {
        const char* what;
        bytes damaged;
        // Keyed by chunk number, from which piece() makes the file name; a number at or past the
        // damaged file's end stands for a tail.
        std::map<std::int64_t, bytes> pieces;
        bytes fixed;
        std::string error = ""; // after the progress lines; then no copy and status 255
    };
    // A short piece ends the copy: 40 bytes for chunk 1 make it 32768 + 40 = 32808 bytes long, and
    // the damaged chunks after it are dropped. If a piece has a higher number than a short one,
    // the short one is an error. A full piece past the damaged end, or in place of a short last
    // chunk, needs a successor: a damaged file of 33068 bytes with a full piece 1 also needs
    // 00000002.fix, which may be empty. A full piece for the last of two full chunks needs none.
    const weave_case cases[] = {
        {"no pieces, empty file", "", {}, ""},
        {"no pieces, one full chunk", part(d, 0, chunk), {}, part(d, 0, chunk)},
        {"no pieces, a chunk and a byte", part(d, 0, chunk + 1), {}, part(d, 0, chunk + 1)},
        {"piece for chunk 1 of 2",
         part(d, 0, 2 * chunk),
         {{1, part(p, 0, chunk)}},
         part(d, 0, chunk) + part(p, 0, chunk)},
        {"pieces for chunks 0 and 2 of 3",
         part(d, 0, 3 * chunk),
         {{0, part(p, 0, chunk)}, {2, part(p, chunk, chunk)}},
         part(p, 0, chunk) + part(d, chunk, chunk) + part(p, chunk, chunk)},
        {"a piece longer than a chunk gives its first 32768 bytes",
         part(d, 0, 2 * chunk),
         {{0, part(p, 0, 2 * chunk + 5)}},
         part(p, 0, chunk) + part(d, chunk, chunk)},
        {"a piece for chunk 2 of 2 full chunks is a tail",
         part(d, 0, 2 * chunk),
         {{2, part(p, 0, 10)}},
         part(d, 0, 2 * chunk) + part(p, 0, 10)},
        {"empty damaged file rebuilt from pieces",
         "",
         {{0, part(p, 0, chunk)}, {1, part(p, chunk, chunk)}, {2, part(p, 0, 77)}},
         part(p, 0, 2 * chunk) + part(p, 0, 77)},
        {"truncated inside a chunk gets its tail back",
         part(d, 0, chunk + 300),
         {{1, part(p, 0, chunk)}, {2, part(p, chunk, 500)}},
         part(d, 0, chunk) + part(p, 0, chunk) + part(p, chunk, 500)},
        {"a full piece for a short last chunk, an empty tail",
         part(d, 0, chunk + 300),
         {{1, part(p, 0, chunk)}, {2, ""}},
         part(d, 0, chunk) + part(p, 0, chunk)},
        {"a full piece for a short last chunk, the tail lost", part(d, 0, chunk + 300), {{1, part(p, 0, chunk)}}, "",
         "ERROR: cannot open '00000002.fix'\n"},
        {"an empty piece ends the copy", part(d, 0, 3 * chunk), {{1, ""}}, part(d, 0, chunk)},
        {"a stale tail is dropped after a short piece",
         part(d, 0, 3 * chunk + 7),
         {{1, part(p, 0, 40)}},
         part(d, 0, chunk) + part(p, 0, 40)},
        // A piece past the copy's end means the intact file goes on: the copy may not stop.
        {"a lost tail piece", part(d, 0, chunk), {{1, part(p, 0, chunk)}, {3, part(p, 0, 9)}}, "",
         "ERROR: cannot open '00000002.fix'\n"},
        {"a lost tail piece after a cut-off copy",
         part(d, 0, 2 * chunk),
         {{2, part(p, 0, chunk)}, {4, part(p, 0, chunk)}, {5, part(p, 0, 9)}},
         "",
         "ERROR: cannot open '00000003.fix'\n"},
        {"a lost piece for a short last chunk", part(d, 0, chunk + 300), {{2, part(p, 0, 500)}}, "",
         "ERROR: cannot open '00000001.fix'\n"},
        {"a lost first piece of a copy made of pieces", "", {{1, part(p, 0, 500)}}, "",
         "ERROR: cannot open '00000000.fix'\n"},
        // fixcut always cuts the intact file's short or empty last chunk past the damaged end.
        {"a lost last piece after a tail", part(d, 0, 2 * chunk), {{2, part(p, 0, chunk)}}, "",
         "ERROR: cannot open '00000003.fix'\n"},
        {"a lost short last piece after a cut-off copy",
         part(d, 0, chunk + 300),
         {{1, part(p, 0, chunk)}, {2, part(p, chunk, chunk)}},
         "",
         "ERROR: cannot open '00000003.fix'\n"},
        {"a short piece before a later one",
         part(d, 0, 4 * chunk),
         {{1, part(p, 0, 100)}, {2, part(p, 0, chunk)}},
         "",
         "ERROR: cannot read '00000001.fix'\n"},
        {"a short piece before a tail", part(d, 0, chunk), {{0, part(p, 0, 5)}, {1, part(p, 0, chunk)}}, "",
         "ERROR: cannot read '00000000.fix'\n"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "damaged.bin", c.damaged);
        for (const auto& [index, content] : c.pieces)
            write_file(dir / piece(index), content);
        run_result r = run(fixweave, dir.path, {"damaged.bin"});
        EXPECT_EQ(r.status, c.error.empty() ? 0 : 255) << c.what;
        // One progress line for each chunk within the size that the copy got to.
        std::string progress = weave_progress(static_cast<std::int64_t>(c.damaged.size()));
        // With no error expected this holds for every output, since each string ends with the
        // empty one; the next check then covers the whole text.
        EXPECT_TRUE(r.out.ends_with(c.error)) << c.what << ": " << r.out;
        // rfind with position 0 tests for a prefix, as a copy ended early by a short piece or an
        // error prints fewer lines. Were the output shorter than the error, the subtraction would
        // wrap and substr would just take the whole text.
        EXPECT_EQ(progress.rfind(r.out.substr(0, r.out.size() - c.error.size()), 0), 0u) << c.what << ": " << r.out;
        if (c.error.empty())
            EXPECT_EQ(read_file(dir / "damaged.bin_fixed"), c.fixed) << c.what;
        else
            EXPECT_FALSE(fs::exists(dir / "damaged.bin_fixed")) << c.what;
        // The damaged file and its pieces are inputs only and must come through a good or a failed
        // run unchanged.
        EXPECT_EQ(read_file(dir / "damaged.bin"), c.damaged) << c.what;
        for (const auto& [index, content] : c.pieces)
            EXPECT_EQ(read_file(dir / piece(index)), content) << c.what;
    }
}

TEST(fixweave, progress_follows_the_damaged_file_alone)
{
    const bytes d = random_bytes(2 * chunk, 23);
    scratch_dir dir;
    write_file(dir / "damaged.bin", d);
    write_file(dir / "00000001.fix", random_bytes(chunk, 24));
    write_file(dir / "00000002.fix", random_bytes(chunk, 25));
    write_file(dir / "00000003.fix", ""); // the intact file's empty last chunk, as fixcut cuts it
    run_result r = run(fixweave, dir.path, {"damaged.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\rdone: 32767 / 65536\rdone: 65535 / 65536");
    // The copy has 98304 bytes although the progress stopped at the damaged file's 65536: the
    // chunk taken from piece 2 adds no line.
    EXPECT_EQ(read_file(dir / "damaged.bin_fixed").size(), 3 * chunk);

    scratch_dir odd;
    write_file(odd / "damaged.bin", d.substr(0, chunk + 1));
    write_file(odd / "00000001.fix", "x");
    run_result o = run(fixweave, odd.path, {"damaged.bin"});
    EXPECT_EQ(o.out, "\rdone: 32767 / 32769\rdone: 32769 / 32769");
}

TEST(fixweave, console_rows_for_arguments_and_files_that_cannot_be_opened)
{
    // The existing copy is looked for before the damaged file: with that file missing too, the
    // message still names the copy, and an empty copy is enough to stop the run.
    expect_start_up_rows(
        fixweave, "damaged.bin_fixed",
        {
            {"no argument", {}, true, nullptr, "my-fixweave", "usage: my-fixweave brokenfile\n"},
            {"copy exists", {"damaged.bin"}, true, "earlier copy", "", "ERROR: 'damaged.bin_fixed' already exists\n"},
            {"empty copy exists, damaged missing",
             {"damaged.bin"},
             false,
             "",
             "",
             "ERROR: 'damaged.bin_fixed' already exists\n"},
            {"damaged missing", {"damaged.bin"}, false, nullptr, "", "ERROR: cannot open 'damaged.bin'\n"},
        });
}

TEST(fixweave, puts_the_copy_beside_the_file_and_takes_pieces_from_here)
{
    scratch_dir dir;
    const bytes d = random_bytes(2 * chunk + 10, 26);
    const bytes p = random_bytes(chunk, 27);
    fs::create_directories(dir / "far" / "away");
    // The last part has 240 bytes, and 246 with _fixed, still within the usual limit of 255 for a
    // file name.
    const std::string far_name = "far/away/" + std::string(240, 'n');
    write_file(dir / far_name, d);
    write_file(dir / "00000001.fix", p);
    // Stands beside the damaged file and not where the program runs. Were it taken, its 12 bytes
    // would replace chunk 0 and end the copy there.
    write_file(dir.path / "far" / "away" / "00000000.fix", "not this one");
    run_result r = run(fixweave, dir.path, {far_name, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, weave_progress(2 * chunk + 10));
    EXPECT_EQ(read_file(dir / (far_name + "_fixed")), d.substr(0, chunk) + p + d.substr(2 * chunk));
    EXPECT_FALSE(fs::exists(dir / "damaged.bin_fixed"));
}

TEST(fixweave, tells_read_errors_and_a_full_disk)
{
    {
        scratch_dir dir;
        fs::create_directory(dir / "a_directory");
        run_result r = run(fixweave, dir.path, {"a_directory"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: cannot read 'a_directory'\n");
    }
    {
        scratch_dir dir;
        write_file(dir / "damaged.bin", random_bytes(3 * chunk, 28));
        // The name exists but cannot be read as a file, which must be an error and not pass for a
        // missing piece. Chunk 0 is done by then, hence the one progress line before the message.
        fs::create_directory(dir / "00000001.fix");
        run_result r = run(fixweave, dir.path, {"damaged.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "\rdone: 32767 / 98304ERROR: cannot read '00000001.fix'\n");
        EXPECT_FALSE(fs::exists(dir / "damaged.bin_fixed"));
    }
    {
        scratch_dir dir;
        write_file(dir / "damaged.bin", random_bytes(3 * chunk, 29));
        // The copy would need 98304 bytes, and its second chunk already ends at 65536, past the
        // limit of 40000.
        run_result r = run(fixweave, dir.path, {"damaged.bin"}, {.file_size_limit = 40000, .argv0 = ""});
        EXPECT_EQ(r.status, 255);
        const std::string message = "ERROR: cannot write to 'damaged.bin_fixed'\n";
        // Without this the subtraction below could wrap, and substr would throw for a start past
        // the end.
        ASSERT_GE(r.out.size(), message.size());
        // Only the end is compared, so the test does not fix how many progress lines come before
        // the failure shows.
        EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"damaged.bin"});
    }
}

TEST(fixweave, tells_a_damaged_file_that_yields_less_than_its_size)
{
    // sysfs reports a size of a page for a file of a few bytes, as a file shrinking would.
    const fs::path short_file = "/sys/devices/system/cpu/online";
    if (!fs::exists(short_file))
        GTEST_SKIP() << short_file << " is not here";
    scratch_dir dir;
    // Through the link the copy's name falls in the scratch directory; beside the real file it
    // would lie in sysfs.
    fs::create_symlink(short_file, dir / "damaged.bin");
    run_result r = run(fixweave, dir.path, {"damaged.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: cannot read 'damaged.bin'\n");
}

TEST(fixweave, refuses_at_once_an_input_without_a_size_and_a_copy_that_can_never_be_made)
{
    {
        // No writer: an open that waits for one would never return.
        scratch_dir dir;
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        run_options options;
        // Turns an open that blocks into a failed test after 20 seconds instead of a run that
        // hangs.
        options.timeout_seconds = 20;
        run_result r = run(fixweave, dir.path, {"fifo"}, options);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: cannot read 'fifo'\n");
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"fifo"});
    }
    {
        // 250 bytes and "_fixed" are more than a name may hold: told before the walk.
        scratch_dir dir;
        const std::string name(250, 'd');
        write_file(dir / name, random_bytes(3 * chunk, 30));
        run_result r = run(fixweave, dir.path, {name});
        EXPECT_EQ(r.status, 255);
        // The whole output is compared, so a single progress line before the message would fail
        // the test.
        EXPECT_EQ(r.out, "ERROR: cannot open '" + name + "_fixed'\n");
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{name});
    }
}

TEST(fixweave, leaves_a_hole_where_the_damaged_file_has_one)
{
    const std::int64_t size = 64 * std::int64_t{1024 * 1024};
    const bytes data = random_bytes(4096, 32), p = random_bytes(chunk, 33);
    struct hole_case {
        const char* what;
        std::int64_t size;
        std::int64_t data_at; // where the damaged file's one stretch of data lies
    };
    // 64 MiB are 2048 full chunks. In the first row the copy must reach its full length without
    // data at its end; in the last one that end is a chunk of 100 bytes. Piece 3 covers bytes
    // 98304 to 131071, a hole in each row, so it must be written where the damaged file has
    // nothing.
    const hole_case cases[] = {
        {"data in the middle, a hole at the end", size, size / 2},
        {"data at the end", size, size - 4096},
        {"a short last chunk in a hole", size + 100, 40 * chunk},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_sparse_file(dir / "damaged.bin", c.size, {{c.data_at, data}});
        write_file(dir / piece(3), p);
        struct stat damaged_status;
        ASSERT_EQ(stat((dir / "damaged.bin").c_str(), &damaged_status), 0);
        // st_blocks counts units of 512 bytes. The file has 4096 bytes of data, so more than 1 MiB
        // in use means that its holes were filled and the copy could not be judged.
        if (damaged_status.st_blocks * 512 > 1024 * 1024)
            GTEST_SKIP() << "this file system keeps no holes";
        run_result r = run(fixweave, dir.path, {"damaged.bin"});
        EXPECT_EQ(r.status, 0) << c.what;
        bytes expected = read_file(dir / "damaged.bin");
        expected.replace(3 * chunk, chunk, p);
        // Holes read as zeros, so this proves the bytes only; whether the holes were kept shows in
        // the block count below.
        EXPECT_TRUE(read_file(dir / "damaged.bin_fixed") == expected) << c.what;
        struct stat fixed_status;
        ASSERT_EQ(stat((dir / "damaged.bin_fixed").c_str(), &fixed_status), 0);
        // The data and the piece, in whole blocks; a copy written out would take 64 MiB.
        EXPECT_LE(fixed_status.st_blocks * 512, 256 * 1024) << c.what;
    }
}
