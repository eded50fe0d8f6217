/*
 * Runs the fixcut program in scratch directories and checks its exit status, its exact console
 * text and the .fix files it leaves. A test typically writes an intact file and a hashlist, often
 * made by running sumscan on a damaged copy, and starts fixcut in that directory. Each 32768-byte
 * chunk whose 16-byte entry is wrong or absent must come out as a piece named by its number.
 * Expected text is put together from progress_lines and summary, expected bytes from chunk_of, and
 * piece_files gives the names really left. Trouble with a single piece lets the run go on to its
 * summary; an input that cannot be opened or read ends it without one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "support.h"

namespace {

const std::string sumscan = SUMSCAN_PATH;
const std::string fixcut = FIXCUT_PATH;
// Must match the chunk size of the programs run here, since the tests turn byte offsets into chunk
// numbers with it: offset 65553 lies in chunk 65553 / 32768 = 2.
constexpr std::size_t chunk = 32768;

// Leaves out intact.bin, hashlist and whatever else has another extension. A set makes the
// comparison independent of the order in which the directory is listed, and an empty piece counts
// too, because only its name is looked at.
std::set<std::string> piece_files(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".fix")
            names.insert(entry.path().filename().string());
    return names;
}

// The hash list sumscan makes of damaged, in a directory of its own.
bytes hash_list_of(const bytes& damaged)
{
    // sumscan puts its hashlist into the directory it runs in, so this one keeps it apart from the
    // directory in which a test runs fixcut.
    scratch_dir side;
    write_file(side / "damaged.bin", damaged);
    run_result r = run(sumscan, side.path, {"damaged.bin"});
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns bytes.
    EXPECT_EQ(r.status, 0);
    return read_file(side / "hashlist");
}

// A start equal to the size gives the empty last chunk of a file made of whole chunks, and substr
// shortens a partial last chunk by itself. Past the end substr would throw std::out_of_range, so
// the start is compared first.
bytes chunk_of(const bytes& data, std::size_t index)
{
    return index * chunk <= data.size() ? data.substr(index * chunk, chunk) : bytes();
}

} // namespace

TEST(fixcut, writes_exactly_the_chunks_that_differ_from_a_damaged_copy)
{
    // 165074 bytes: chunks 0 to 4 are full and chunk 5 has 1234 bytes, hence the 6 in the summary.
    const bytes intact = random_bytes(5 * chunk + 1234, 11);
    struct damage_case {
        const char* what;
        std::vector<std::size_t> flipped_offsets;
        std::set<std::size_t> broken;
    };
    // The last row hits the edges: offset 0 opens chunk 0, 4 * 32768 - 1 = 131071 is the last byte
    // of chunk 3, and 5 * 32768 + 1233 = 165073 is the last byte of the file, in chunk 5. A walk
    // that is off by one would cut a neighbour instead.
    const damage_case cases[] = {
        {"none", {}, {}},
        {"one", {2 * chunk + 17}, {2}},
        {"several, first and last byte of chunks", {0, 4 * chunk - 1, 5 * chunk + 1233}, {0, 3, 5}},
    };
    for (const auto& c : cases) {
        bytes damaged = intact;
        for (std::size_t offset : c.flipped_offsets)
            damaged[offset] = static_cast<char>(damaged[offset] ^ 0x40);
        scratch_dir dir;
        write_file(dir / "intact.bin", intact);
        write_file(dir / "hashlist", hash_list_of(damaged));
        run_result r = run(fixcut, dir.path, {"intact.bin"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, progress_lines(static_cast<std::int64_t>(intact.size())) +
                             summary(6, static_cast<std::int64_t>(c.broken.size())))
            << c.what;
        std::set<std::string> expected_names;
        for (std::size_t index : c.broken) {
            expected_names.insert(piece(static_cast<std::int64_t>(index)));
            EXPECT_EQ(read_file(dir / piece(static_cast<std::int64_t>(index))), chunk_of(intact, index)) << c.what;
        }
        // Comparing the whole set makes a piece cut for an equal chunk fail the test just as a
        // missing one does.
        EXPECT_EQ(piece_files(dir.path), expected_names) << c.what;
    }
}

TEST(fixcut, walk_is_driven_by_the_intact_file_whatever_the_hash_list_holds)
{
    const bytes three_chunks = random_bytes(2 * chunk + 500, 12);
    const bytes proper = reference_hash_list(three_chunks);
    struct list_case {
        const char* what;
        bytes intact;
        bytes list;
        std::set<std::size_t> broken;
    };
    // An absent or incomplete entry counts as a difference. Three entries take 48 bytes: 5 bytes
    // fewer leave entry 2 with 11 of its 16, so chunk 2 is cut, while a list of 16 bytes covers
    // chunk 0 alone. Entries past the file's last chunk are ignored. In the third row the absent
    // entry is that of the empty chunk after the 32768 bytes, so piece 1 is an empty file.
    const list_case cases[] = {
        {"empty file, proper list", "", reference_hash_list(""), {}},
        {"empty file, empty list", "", "", {0}},
        {"one full chunk, list of its first entry",
         three_chunks.substr(0, chunk),
         reference_hash_list(three_chunks.substr(0, chunk)).substr(0, 16),
         {1}},
        {"one chunk and a byte, empty list", three_chunks.substr(0, chunk + 1), "", {0, 1}},
        {"list longer than needed", three_chunks, proper + proper, {}},
        {"list cut inside its last entry", three_chunks, proper.substr(0, proper.size() - 5), {2}},
        {"list cut at an entry", three_chunks, proper.substr(0, 16), {1, 2}},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "intact.bin", c.intact);
        write_file(dir / "hashlist", c.list);
        run_result r = run(fixcut, dir.path, {"intact.bin"});
        // The last chunk may be empty, and it is counted and can be cut like the others: 0 bytes
        // make 1 chunk, 32768 bytes make 2 and 66036 bytes make 3.
        const auto total = static_cast<std::int64_t>(c.intact.size() / chunk + 1);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, progress_lines(static_cast<std::int64_t>(c.intact.size())) +
                             summary(total, static_cast<std::int64_t>(c.broken.size())))
            << c.what;
        std::set<std::string> expected_names;
        for (std::size_t index : c.broken) {
            expected_names.insert(piece(static_cast<std::int64_t>(index)));
            EXPECT_EQ(read_file(dir / piece(static_cast<std::int64_t>(index))), chunk_of(c.intact, index)) << c.what;
        }
        EXPECT_EQ(piece_files(dir.path), expected_names) << c.what;
    }
}

TEST(fixcut, never_extends_a_piece_and_keeps_one_that_holds_the_chunk)
{
    const bytes intact = random_bytes(3 * chunk + 100, 13);
    bytes damaged = intact;
    // Chunks 1 and 3 now differ. Piece 1 will find something in its way, and piece 3 shows that
    // the run goes on after it.
    for (std::size_t offset : {chunk + 5, 3 * chunk + 1})
        damaged[offset] ^= 1;
    const bytes list = hash_list_of(damaged);
    // The rows with an error end in the same summary(4, 2): it counts the chunks that differ, not
    // the pieces written.
    const std::string clean = progress_lines(3 * chunk + 100) + summary(4, 2);
    struct existing_case {
        const char* what;
        std::function<void(const scratch_dir&)> prepare; // what stands under 00000001.fix
        int status;
        std::string out;
        bytes piece_1; // what 00000001.fix holds afterwards, read through any symlink
    };
    const std::string exists_1 = "ERROR: '00000001.fix' already exists\n";
    // A piece already there passes only if it holds exactly the chunk's bytes; then the run does
    // not mention it and ends with 0. One flipped bit at equal length or one byte more is refused,
    // and what stood there has to stay as it was. The lambdas hold references to intact and
    // damaged, so both must outlive this table.
    const existing_case cases[] = {
        {"the same chunk, from an earlier run", [&](const scratch_dir& d) { write_file(d / piece(1), chunk_of(intact, 1)); },
         0, clean, chunk_of(intact, 1)},
        {"other bytes", [&](const scratch_dir& d) { write_file(d / piece(1), "old bytes"); }, 255,
         progress_lines(3 * chunk + 100, {{1, exists_1}}) + summary(4, 2), "old bytes"},
        {"other bytes of the chunk's length", [&](const scratch_dir& d) { write_file(d / piece(1), chunk_of(damaged, 1)); },
         255, progress_lines(3 * chunk + 100, {{1, exists_1}}) + summary(4, 2), chunk_of(damaged, 1)},
        {"the chunk and more", [&](const scratch_dir& d) { write_file(d / piece(1), chunk_of(intact, 1) + "x"); }, 255,
         progress_lines(3 * chunk + 100, {{1, exists_1}}) + summary(4, 2), chunk_of(intact, 1) + "x"},
        {"a symlink to a file that holds the chunk",
         [&](const scratch_dir& d) {
             // Read through the link the bytes would match, yet the run must end with 255: a link
             // under the piece's name is refused whatever it leads to.
             write_file(d / "target", chunk_of(intact, 1));
             // A relative target is resolved from the link's own directory, so it names the file
             // just written.
             fs::create_symlink("target", d / piece(1));
         },
         255, progress_lines(3 * chunk + 100, {{1, exists_1}}) + summary(4, 2), chunk_of(intact, 1)},
        {"a symlink to a file", [&](const scratch_dir& d) {
             // A write that followed the link would change this file; reading piece 1 afterwards
             // goes through the link and must still give these bytes.
             write_file(d / "target", "target bytes");
             fs::create_symlink("target", d / piece(1));
         },
         255, progress_lines(3 * chunk + 100, {{1, exists_1}}) + summary(4, 2), "target bytes"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "intact.bin", intact);
        write_file(dir / "hashlist", list);
        c.prepare(dir);
        run_result r = run(fixcut, dir.path, {"intact.bin"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // Comparing to a bool keeps a failure from printing 32768 random bytes.
        EXPECT_TRUE(read_file(dir / piece(1)) == c.piece_1) << c.what;
        EXPECT_TRUE(read_file(dir / piece(3)) == chunk_of(intact, 3)) << c.what;
    }
    // A dangling symlink: its target is never created.
    scratch_dir dir;
    write_file(dir / "intact.bin", intact);
    write_file(dir / "hashlist", list);
    fs::create_symlink("nowhere", dir / piece(1));
    run_result r = run(fixcut, dir.path, {"intact.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, progress_lines(3 * chunk + 100, {{1, exists_1}}) + summary(4, 2));
    // A program that opened the piece's name for writing and followed the link would have created
    // this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(fixcut, a_second_run_in_the_same_directory_leaves_every_piece_as_it_was)
{
    const bytes intact = random_bytes(4 * chunk + 77, 16);
    scratch_dir dir;
    write_file(dir / "intact.bin", intact);
    write_file(dir / "hashlist", ""); // every chunk differs, the short last one too
    run_result first = run(fixcut, dir.path, {"intact.bin"});
    run_result second = run(fixcut, dir.path, {"intact.bin"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    // The counts are the same as well: a piece that is already right is no error, but its chunk
    // still differs from the list.
    EXPECT_EQ(second.out, first.out);
    for (std::size_t index = 0; index <= 4; ++index)
        EXPECT_TRUE(read_file(dir / piece(static_cast<std::int64_t>(index))) == chunk_of(intact, index)) << index;
}

TEST(fixcut, tells_every_piece_it_could_not_write_and_goes_on)
{
    // Eight full chunks are followed by an empty chunk 8, so the summary says 9. The list made by
    // sumscan has an entry for that one too; otherwise it would be a fourth difference.
    const bytes intact = random_bytes(8 * chunk, 14);
    bytes damaged = intact;
    for (std::size_t index : {2u, 5u, 6u})
        damaged[index * chunk] ^= 1;
    {
        scratch_dir dir;
        write_file(dir / "intact.bin", intact);
        write_file(dir / "hashlist", hash_list_of(damaged));
        // A directory blocks the name of piece 5, which lies between 2 and 6, so both an earlier
        // and a later piece must still be written.
        fs::create_directory(dir / "00000005.fix");
        run_result r = run(fixcut, dir.path, {"intact.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, progress_lines(8 * chunk, {{5, "ERROR: '00000005.fix' already exists\n"}}) + summary(9, 3));
        EXPECT_EQ(read_file(dir / "00000002.fix"), chunk_of(intact, 2));
        EXPECT_EQ(read_file(dir / "00000006.fix"), chunk_of(intact, 6));
    }
    {
        // A full disk: a full chunk does not fit, the short last one does.
        scratch_dir dir;
        const bytes small = intact.substr(0, 2 * chunk + 100);
        write_file(dir / "intact.bin", small);
        write_file(dir / "hashlist", "");
        run_result r = run(fixcut, dir.path, {"intact.bin"}, {.file_size_limit = 10000, .argv0 = ""});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, progress_lines(2 * chunk + 100, {{0, "ERROR: cannot write to '00000000.fix'\n"},
                                                          {1, "ERROR: cannot write to '00000001.fix'\n"}}) +
                             summary(3, 3));
        EXPECT_EQ(read_file(dir / "00000002.fix"), chunk_of(small, 2));
        // Lists everything and not only .fix files: a failed write may leave neither a partial
        // piece nor a helper file under another name.
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"intact.bin", "hashlist", "00000002.fix"}));
    }
}

TEST(fixcut, console_rows_for_arguments_and_files_that_cannot_be_opened)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool intact_exists;
        const char* hash_list; // "file", "directory" or nullptr for none
        std::string argv0;
        std::string out;
    };
    // The third row fixes the order of the checks: with both files missing, the message names the
    // intact one. A directory is told differently by its role, as a hash list that cannot be
    // opened but as an intact file that cannot be read.
    const row rows[] = {
        {"no argument", {}, true, "file", "my-fixcut", "usage: my-fixcut originalfile\n"},
        {"intact missing", {"missing.bin"}, false, "file", "", "ERROR: cannot open 'missing.bin'\n"},
        {"intact and hash list missing", {"missing.bin"}, false, nullptr, "", "ERROR: cannot open 'missing.bin'\n"},
        {"hash list missing", {"intact.bin"}, true, nullptr, "", "ERROR: cannot open 'hashlist'\n"},
        // It opens, but reads as nothing: every chunk would be cut.
        {"a directory as the hash list", {"intact.bin"}, true, "directory", "", "ERROR: cannot open 'hashlist'\n"},
        {"a directory as the intact file", {"sub"}, true, "file", "", "ERROR: cannot read 'sub'\n"},
    };
    for (const auto& r : rows) {
        scratch_dir dir;
        fs::create_directory(dir / "sub");
        if (r.intact_exists)
            write_file(dir / "intact.bin", random_bytes(40000, 1));
        // The pointer is tested first because a string_view must not be built from nullptr. The
        // file is left empty on purpose: with such a list each chunk of a readable input would be
        // cut.
        if (r.hash_list && std::string_view(r.hash_list) == "file")
            write_file(dir / "hashlist", "");
        else if (r.hash_list)
            fs::create_directory(dir / "hashlist");
        run_result result = run(fixcut, dir.path, r.args, {.file_size_limit = -1, .argv0 = r.argv0});
        EXPECT_EQ(result.status, 255) << r.what;
        EXPECT_EQ(result.out, r.out) << r.what;
        // These failures must come before the first piece is written.
        EXPECT_TRUE(piece_files(dir.path).empty()) << r.what;
    }
}

TEST(fixcut, takes_the_first_argument_and_ignores_the_rest)
{
    scratch_dir dir;
    const bytes intact = random_bytes(chunk + 7, 15);
    fs::create_directory(dir / "sub");
    write_file(dir.path / "sub" / "intact.bin", intact);
    // The list lies in the directory fixcut runs in, not beside the intact file in sub, and has to
    // be found there.
    write_file(dir / "hashlist", reference_hash_list(intact));
    run_result r = run(fixcut, dir.path, {"sub/intact.bin", "other.bin", "more"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress_lines(chunk + 7) + summary(2, 0));
}

TEST(fixcut, finds_a_difference_near_the_end_of_a_sparse_file_above_2_gib)
{
#ifdef FIXKIT_EMULATED
    GTEST_SKIP() << "above 2 GiB: left to the native run, which is many times faster than emulation";
#endif
    scratch_dir dir;
    // The short last chunk, number 65536, starts at 2147483648, one more than a signed 32-bit
    // integer can hold, so a narrow offset would show here.
    const std::int64_t size = (std::int64_t{1} << 31) + 100;
    const fs::path file = dir / "intact.bin";
    const std::int64_t changed = size - 200; // inside chunk 65535, the last full one
    write_sparse_file(file, size, {{changed, "x"}});
    // The damaged copy is all zeros: its list is the zero chunk's digest throughout.
    const bytes zero_digest = md5sum_digest(bytes(chunk, '\0'));
    bytes list;
    // Adds 65536 entries for the full chunks; the last 100 bytes get their own digest below, as
    // MD5 depends on the length too. That makes the 65537 chunks of the summary.
    for (std::int64_t i = 0; i < size / 32768; ++i)
        list += zero_digest;
    list += md5sum_digest(bytes(100, '\0'));
    write_file(dir / "hashlist", list);

    run_result r = run(fixcut, dir.path, {"intact.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress_lines(size) + summary(65537, 1));
    bytes expected(chunk, '\0');
    // The changed byte is at 2147483548, which is 32668 bytes into chunk 65535.
    expected[static_cast<std::size_t>(changed % 32768)] = 'x';
    EXPECT_EQ(piece_files(dir.path), std::set<std::string>{"00065535.fix"});
    EXPECT_EQ(read_file(dir / "00065535.fix"), expected);
}

TEST(fixcut, reads_the_intact_file_from_a_pipe_in_order)
{
#ifdef FIXKIT_EMULATED
    GTEST_SKIP() << "the pipe is made by the machine's own shell, which the emulator cannot run";
#endif
    const bytes intact = random_bytes(40 * chunk + 123, 31);
    bytes damaged = intact;
    // These offsets lie in chunks 0, 17 and 40, the last of which has only 123 bytes.
    for (std::size_t offset : {std::size_t{5}, 17 * chunk + 3, 40 * chunk + 7})
        damaged[offset] ^= 1;
    // The progress of an input that cannot be measured.
    std::string progress = progress_lines(static_cast<std::int64_t>(intact.size()));
    const std::string size_text = " / " + std::to_string(intact.size());
    // Each round rewrites one line's total of 1310843 to -1. The new text does not contain the old
    // one, so the search runs out and the loop ends.
    for (std::size_t at; (at = progress.find(size_text)) != std::string::npos;)
        progress.replace(at, size_text.size(), " / -1");
    for (int threads : {0, 1}) {
        scratch_dir dir;
        write_file(dir / "data", intact);
        write_file(dir / "hashlist", hash_list_of(damaged));
        // The program that opens this link gets its own standard input, here the pipe from cat,
        // through an ordinary file name.
        fs::create_symlink("/proc/self/fd/0", dir / "piped");
        run_options options;
        options.threads = threads;
        // The first argument after the -c script becomes $0, so the program's path needs no
        // quoting inside the script. fixcut is last in the pipeline, so the shell's status is its
        // status.
        run_result r = run("/bin/sh", dir.path, {"-c", "cat data | exec \"$0\" piped", fixcut}, options);
        EXPECT_EQ(r.status, 0) << threads;
        EXPECT_EQ(r.out, progress + summary(41, 3)) << threads;
        EXPECT_EQ(piece_files(dir.path), (std::set<std::string>{piece(0), piece(17), piece(40)})) << threads;
        for (std::int64_t k : {0, 17, 40})
            EXPECT_TRUE(read_file(dir / piece(k)) == chunk_of(intact, k)) << threads << ", " << k;
    }
}

TEST(fixcut, fails_on_an_intact_file_that_reads_as_ending_before_its_size)
{
#ifdef FIXKIT_EMULATED
    GTEST_SKIP() << "a preloaded library would go into the emulator, not the program";
#endif
    const bytes intact = random_bytes(8 * chunk + 300, 40);
    bytes damaged = intact;
    for (std::size_t index : {1u, 5u, 8u})
        damaged[index * chunk] ^= 1;
    // Made before the variables below are set, so sumscan reads the damaged file to its real end.
    const bytes list = hash_list_of(damaged);
    const auto size = static_cast<std::int64_t>(intact.size());
    struct end_case {
        const char* what;
        std::int64_t reads_end_at;
        // Equals reads_end_at / 32768. An end at 5 * 32768 + 1000 leaves chunk 5 with 1000 bytes,
        // an end at exactly 5 * 32768 leaves it with none, and both stop the run at chunk 5.
        std::int64_t short_chunk; // the first chunk that reads short: its piece would be wrong
    };
    const end_case cases[] = {
        {"in the middle of a chunk", 5 * chunk + 1000, 5},
        {"on a chunk's boundary", 5 * chunk, 5},
        {"in the short last chunk", 8 * chunk + 100, 8},
        {"in the first chunk", 10, 0},
    };
    // Variables for the programs run while it lives, put back as they were after.
    struct environment_set {
        // The value is nullopt for a variable that was not set, so that it is removed again and
        // not left as an empty string.
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        void set(const char* name, const std::string& value)
        {
            // Copied into saved before setenv runs, since setenv may make the pointer from getenv
            // invalid.
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, value.c_str(), 1);
        }
        // Puts values back in the order they were saved, so a name is to be set only once per
        // object; a second entry for it would be restored last.
        ~environment_set()
        {
            for (const auto& [name, old] : saved)
                old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str());
        }
    };
    for (const auto& c : cases) {
        // The text and the pieces must stop at the same chunk whatever the number of threads.
        for (int threads : {1, 4}) {
            const std::string what = std::string(c.what) + ", threads " + std::to_string(threads);
            scratch_dir dir;
            write_file(dir / "intact.bin", intact);
            write_file(dir / "hashlist", list);
            // Declared outside the block so that the result outlives the changed environment,
            // which is restored before the checks.
            run_result r;
            {
                // Every read by offset ends early; the hash list is read by position.
                environment_set shim;
                shim.set("LD_PRELOAD", EARLY_END_SHIM_PATH);
                shim.set("FIXKIT_TEST_READS_END_AT", std::to_string(c.reads_end_at));
                // A sanitized build wants its runtime first; the shim has none of its own.
                const char* sanitizer = std::getenv("ASAN_OPTIONS");
                // Options already set stay in force, because the new one is added after them with
                // the colon that separates options.
                shim.set("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0");
                run_options options;
                options.threads = threads;
                r = run(fixcut, dir.path, {"intact.bin"}, options);
            }
            EXPECT_EQ(r.status, 255) << what;
            std::string out;
            // One line for each chunk before the short one, giving the offset of its last byte:
            // with short_chunk 5 the last is 163839 / 262444. With 0 there is none, and in no case
            // does a summary follow.
            for (std::int64_t k = 0; k < c.short_chunk; ++k)
                out += "\rdone: " + std::to_string((k + 1) * chunk - 1) + " / " + std::to_string(size);
            EXPECT_EQ(r.out, out + "ERROR: cannot read 'intact.bin'\n") << what;
            // The pieces before the early end are whole and right; none after it.
            std::set<std::string> expected_names;
            for (std::size_t index : {1u, 5u, 8u}) {
                // The short chunk itself is left out too. An end in chunk 8 leaves pieces 1 and 5,
                // one in chunk 5 leaves piece 1, and one in chunk 0 leaves nothing.
                if (static_cast<std::int64_t>(index) >= c.short_chunk)
                    continue;
                expected_names.insert(piece(static_cast<std::int64_t>(index)));
                EXPECT_TRUE(read_file(dir / piece(static_cast<std::int64_t>(index))) == chunk_of(intact, index))
                    << what << ", " << index;
            }
            EXPECT_EQ(piece_files(dir.path), expected_names) << what;
        }
    }
}
