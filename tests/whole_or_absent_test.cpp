// No run hands back a wrong output with status 0, or writes where it must not: every output
// is whole under its final name or absent, whatever stands in the way or stops the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support.h"

namespace {

// Runs sumscan, fixcut and fixweave as child processes in scratch directories and checks three
// things: the exit status, the printed text and the set of files left behind. Data goes round a
// loop: sumscan writes chunk digests of a damaged file to hashlist, fixcut compares that list with
// the intact file and cuts numbered .fix pieces, and fixweave splices the pieces into a copy
// ending in _fixed. The tests share constants and helpers but no files, so they can run in any
// order. Cases that need another user, a mount or FUSE are skipped with a reason where the machine
// does not allow them.
const std::string sumscan = SUMSCAN_PATH;
const std::string fixcut = FIXCUT_PATH;
const std::string fixweave = FIXWEAVE_PATH;
// The unit in which files are listed, cut and spliced: chunk k covers the bytes from k * 32768,
// and its piece is named after k.
constexpr std::size_t chunk = 32768;

// A directory that an unprivileged run may write in.
void open_to_nobody(const scratch_dir& dir)
{
    // A failed ASSERT ends this helper but not the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY), 0);
}

mode_t mode_of(const fs::path& path)
{
    // The mask below keeps the set-user-ID, set-group-ID and sticky bits along with the nine
    // permission bits, so a set-user-ID bit carried over from a source of mode 04755 would show.
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// What can stand under an output's name.
struct obstacle {
    const char* what;
    bool needs_nobody; // root reads and writes through any mode
    // Gets the full path of the output's name and may put a helper file beside it.
    std::function<void(const fs::path&)> make;
};

// A directory given to nobody lets that user remove or replace a file in it whatever the file's
// own mode, so the modes here do not by themselves protect the old output.
const obstacle obstacles[] = {
    {"a file of mode 000", true,
     [](const fs::path& p) {
         write_file(p, "old");
         fs::permissions(p, fs::perms::none);
     }},
    {"a file of mode 200", true,
     [](const fs::path& p) {
         write_file(p, "old");
         fs::permissions(p, fs::perms::owner_write);
     }},
    {"a directory", false, [](const fs::path& p) { fs::create_directory(p); }},
    {"a FIFO", false, [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
    {"a dangling symlink", false, [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
    {"a symlink to a file", false,
     [](const fs::path& p) {
         // The link is relative and resolves in its own directory, so the target must lie beside
         // it. Writing through the link would change the target and leave the link as it was.
         write_file(p.parent_path() / "target", "old");
         fs::create_symlink("target", p);
     }},
};

// A name and whatever it points at, as they stand.
std::string snapshot(const fs::path& dir)
{
    // names_in yields the names in sorted order, so two snapshots of an unchanged directory are
    // equal as strings.
    std::string out;
    for (const auto& name : names_in(dir)) {
        fs::path p = dir / name;
        struct stat status;
        // lstat describes a symlink itself and not what it points at, so a dangling link has an
        // entry too, and a link replaced by a regular file shows up as a different mode.
        lstat(p.c_str(), &status);
        // The modification time catches a file rewritten with the same number of bytes. Contents
        // are not part of the snapshot, which is why the caller reads the symlink's target
        // separately.
        out += name + " " + std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
               std::to_string(status.st_mtim.tv_nsec) + "\n";
    }
    return out;
}

// Mounts a tmpfs of the given size on dir; false when this machine does not let us.
bool mount_small_tmpfs(const fs::path& dir, const char* size)
{
    // The size goes to the kernel as a mount option, for example "size=64k". When mount fails,
    // errno tells the caller why.
    std::string options = std::string("size=") + size;
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

} // namespace

TEST(whole_or_absent, an_existing_output_in_any_form_stops_the_run_untouched)
{
    const reachable_copy sum(sumscan), weave(fixweave);
    const std::string nobody_reason = cannot_run_as_nobody(sum);
    struct program_case {
        std::string program;
        std::string output;
        std::string message;
    };
    const program_case programs[] = {
        {sum.path, "hashlist", "ERROR: 'hashlist' already exists\n"},
        {weave.path, "damaged.bin_fixed", "ERROR: 'damaged.bin_fixed' already exists\n"},
    };
    // Counted and reported after the loops, because GTEST_SKIP returns from the test and would
    // drop the obstacles still to come.
    int skipped = 0;
    for (const auto& p : programs) {
        for (const auto& o : obstacles) {
            if (o.needs_nobody && !nobody_reason.empty()) {
                ++skipped;
                continue;
            }
            scratch_dir dir;
            open_to_nobody(dir);
            write_file(dir / "damaged.bin", random_bytes(40000, 3));
            o.make(dir / p.output);
            // Taken after the obstacle is in place and before the run, so any file added, removed,
            // replaced or rewritten by the program makes the two snapshots differ.
            const std::string before = snapshot(dir.path);
            run_options options;
            options.as_nobody = o.needs_nobody;
            run_result r = run(p.program, dir.path, {"damaged.bin"}, options);
            EXPECT_EQ(r.status, 255) << p.output << ", " << o.what;
            // The message must be the entire output: with no progress line ahead of it, the run
            // has stopped before reporting any work on the input.
            EXPECT_EQ(r.out, p.message) << p.output << ", " << o.what;
            EXPECT_EQ(snapshot(dir.path), before) << p.output << ", " << o.what;
            // True for the symlink to a file alone, since no other obstacle creates this name.
            if (fs::exists(dir / "target")) {
                EXPECT_EQ(read_file(dir / "target"), "old") << p.output << ", " << o.what;
            }
        }
    }
    if (skipped > 0)
        GTEST_SKIP() << skipped << " cases with modes skipped: " << nobody_reason;
}

// A chunk without a piece is copied from the damaged file, so a piece that exists but cannot be
// used must not pass for a missing one: the copy would keep the damage and the run would still
// report success. Each case puts something unusable under piece 1 and expects an error, with no
// copy left.
TEST(whole_or_absent, fixweave_takes_only_no_such_file_for_no_piece)
{
    const bytes damaged = random_bytes(3 * chunk, 4);
    struct piece_case {
        const char* what;
        bool needs_nobody;
        std::function<void(const fs::path&)> make; // what stands under 00000001.fix
        // Negative in the cases that set no limit.
        int open_files_limit;
        std::string out;
    };
    // The damaged file has 3 * 32768 = 98304 bytes, and 32767 is the last offset of chunk 0. The
    // error therefore comes after the first chunk is done, when piece 1 is due.
    const std::string cannot_read_1 = "\rdone: 32767 / 98304ERROR: cannot read '00000001.fix'\n";
    const piece_case cases[] = {
        {"a piece of mode 000", true,
         [](const fs::path& p) {
             write_file(p, "piece");
             fs::permissions(p, fs::perms::none);
         },
         -1, cannot_read_1},
        {"a FIFO", false, [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, -1, cannot_read_1},
        {"a directory", false, [](const fs::path& p) { fs::create_directory(p); }, -1, cannot_read_1},
        {"a dangling symlink", false, [](const fs::path& p) { fs::create_symlink("nowhere", p); }, -1,
         cannot_read_1},
        // Followed, it would splice any file the user may read into the copy.
        {"a symlink to a readable file", false,
         [](const fs::path& p) {
             write_file(p.parent_path() / "elsewhere", bytes(chunk, 's'));
             fs::create_symlink("elsewhere", p);
         },
         -1, cannot_read_1},
        {"a device", false, [](const fs::path& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
         -1, cannot_read_1},
        // Standard descriptors, the damaged file and the copy use up five: the directory
        // cannot be listed and a piece that is there cannot be opened.
        {"the open-files limit reached", false, [](const fs::path& p) { write_file(p, "piece"); }, 5,
         cannot_read_1},
    };
    const reachable_copy weave(fixweave);
    const std::string nobody_reason = cannot_run_as_nobody(weave);
#ifdef __SANITIZE_ADDRESS__
    const bool sanitizer_runtime = true; // needs descriptors of its own to start
#else
    const bool sanitizer_runtime = false;
#endif
    for (const auto& c : cases) {
        // The sanitizer case is passed over without a word; the skip message after the loop covers
        // the piece of mode 000.
        if ((c.needs_nobody && !nobody_reason.empty()) || (c.open_files_limit >= 0 && sanitizer_runtime))
            continue;
        scratch_dir dir;
        open_to_nobody(dir);
        write_file(dir / "damaged.bin", damaged);
        c.make(dir / piece(1));
        run_options options;
        options.as_nobody = c.needs_nobody;
        options.open_files_limit = c.open_files_limit;
        run_result r = run(weave.path, dir.path, {"damaged.bin"}, options);
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_FALSE(fs::exists(dir / "damaged.bin_fixed")) << c.what;
        std::set<std::string> left = names_in(dir.path);
        // The file behind the readable symlink is part of the setup. Erasing the name does nothing
        // in the other cases.
        left.erase("elsewhere");
        // Comparing the whole set also catches a leftover temporary file under a name the test
        // does not know.
        EXPECT_EQ(left, (std::set<std::string>{"damaged.bin", piece(1)})) << c.what;
    }
    if (!nobody_reason.empty())
        GTEST_SKIP() << "the piece of mode 000 skipped: " << nobody_reason;
}

TEST(whole_or_absent, fixweave_tells_a_piece_it_may_not_open_where_the_directory_cannot_be_listed)
{
    const reachable_copy weave(fixweave);
    const std::string nobody_reason = cannot_run_as_nobody(weave);
    if (!nobody_reason.empty())
        GTEST_SKIP() << nobody_reason;
    // The pieces' directory may be searched, not listed, so each piece is looked for by name;
    // the copy is made in a directory of its own.
    scratch_dir dir;
    // Others get the search bit without the read bit: nobody can open a name it knows in here but
    // cannot list the names.
    fs::permissions(dir.path, static_cast<fs::perms>(0711));
    fs::create_directory(dir / "mine");
    // The run needs one place where it may create files, or it would fail on the copy before
    // reaching the piece.
    ASSERT_EQ(chown((dir / "mine").c_str(), NOBODY, NOBODY), 0);
    write_file(dir / "mine" / "damaged.bin", random_bytes(3 * chunk, 12));
    write_file(dir / piece(1), random_bytes(chunk, 13));
    // Opening this piece by name is refused for lack of permission, which has to be told apart
    // from the name not being there.
    fs::permissions(dir / piece(1), fs::perms::none);
    run_options options;
    options.as_nobody = true;
    run_result r = run(weave.path, dir.path, {"mine/damaged.bin"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "\rdone: 32767 / 98304ERROR: cannot read '00000001.fix'\n");
    EXPECT_EQ(names_in(dir / "mine"), std::set<std::string>{"damaged.bin"});
}

TEST(whole_or_absent, a_full_file_system_leaves_only_whole_outputs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The damaged and intact files lie outside the small file system.
    scratch_dir outside;
    // 16384 chunks at 16 bytes per MD5 digest make 262144 bytes, four times what the 64k file
    // system holds. The input itself is sparse and takes up next to no disk space.
    write_sparse_file(outside / "big.bin", 16384 * std::int64_t{chunk}); // a 256 KiB list
    const bytes intact = random_bytes(8 * chunk + 10, 5);
    write_file(outside / "intact.bin", intact);
    struct fs_case {
        const char* what;
        const char* size;
        // Runs one program inside the mounted directory and checks what is particular to it; the
        // exit status is checked in common by the loop.
        std::function<run_result(const fs::path&)> go;
    };
    const fs_case cases[] = {
        {"sumscan", "64k",
         [&](const fs::path& d) {
             run_result r = run(sumscan, d, {(outside / "big.bin").string()});
             EXPECT_EQ(names_in(d), std::set<std::string>{});
             EXPECT_TRUE(r.out.ends_with("ERROR: cannot write to 'hashlist'\n")) << r.out.substr(r.out.size() - 60);
             return r;
         }},
        {"fixcut", "64k",
         [&](const fs::path& d) {
             // An empty list matches no chunk, so fixcut tries to cut all nine pieces: eight full
             // ones and a last one of 10 bytes.
             write_file(d / "hashlist", "");
             run_result r = run(fixcut, d, {(outside / "intact.bin").string()});
             // 64 KiB cannot hold more than two full pieces, so the eighth is sure to fail. The
             // closing summary still counts nine of nine, which shows that the run goes on after a
             // piece that cannot be written.
             EXPECT_NE(r.out.find("ERROR: cannot write to '00000007.fix'\n"), std::string::npos) << r.out;
             EXPECT_TRUE(r.out.ends_with(summary(9, 9))) << r.out;
             for (const auto& name : names_in(d)) {
                 if (name == "hashlist")
                     continue;
                 // Turning the eight leading characters into a number and back through piece()
                 // rejects any other form of name, such as that of a temporary file.
                 std::int64_t index = std::stoll(name.substr(0, 8));
                 EXPECT_EQ(name, piece(index));
                 // substr stops at the end of the data, so piece 8 is compared with the final 10
                 // bytes and a truncated piece fails by its length.
                 EXPECT_TRUE(read_file(d / name) == intact.substr(static_cast<std::size_t>(index) * chunk, chunk))
                     << name;
             }
             return r;
         }},
        {"fixweave", "256k",
         [&](const fs::path& d) {
             // The damaged file takes 160 KiB of the 256 KiB, which leaves 96 KiB for a copy that
             // needs 160 KiB.
             write_file(d / "damaged.bin", intact.substr(0, 5 * chunk));
             run_result r = run(fixweave, d, {"damaged.bin"});
             EXPECT_TRUE(r.out.ends_with("ERROR: cannot write to 'damaged.bin_fixed'\n")) << r.out;
             EXPECT_EQ(names_in(d), std::set<std::string>{"damaged.bin"});
             return r;
         }},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        if (!mount_small_tmpfs(dir.path, c.size))
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        run_result r = c.go(dir.path);
        EXPECT_EQ(r.status, 255) << c.what;
        // Must come before dir goes out of scope at the end of the round, while the mount still
        // covers the directory. MNT_DETACH takes it out of the tree even if something still holds
        // it busy.
        umount2(dir.path.c_str(), MNT_DETACH);
    }
}

TEST(whole_or_absent, a_terminating_signal_in_mid_run_leaves_no_partial_output)
{
    // 2 GiB, or 65536 chunks, gives the programs enough work to be still running when the signal
    // arrives after their first output. The file is sparse, so making it is cheap.
    const std::int64_t size = std::int64_t{1} << 31;
    struct signal_case {
        const char* what;
        std::string program;
        int signal_number;
        // Set for fixcut, which reads a hashlist: an empty one makes it cut a piece for every
        // chunk. For sumscan the same name would be an output already taken.
        bool empty_list;
    };
    const signal_case cases[] = {
        {"sumscan, SIGTERM", sumscan, SIGTERM, false},
        {"sumscan, SIGINT", sumscan, SIGINT, false},
        {"fixcut, SIGTERM", fixcut, SIGTERM, true},
        {"fixcut, SIGHUP", fixcut, SIGHUP, true},
        {"fixweave, SIGINT", fixweave, SIGINT, false},
        {"fixweave, SIGTERM", fixweave, SIGTERM, false},
    };
    const bytes zero_chunk(chunk, '\0');
    for (const auto& c : cases) {
        scratch_dir dir;
        write_sparse_file(dir / "big.bin", size);
        if (c.empty_list)
            write_file(dir / "hashlist", "");
        // Pieces every 64 chunks keep fixweave's output coming while it copies.
        if (c.program == fixweave)
            for (std::int64_t k = 64; k < 64 * 64; k += 64)
                write_file(dir / piece(k), zero_chunk);
        run_options options;
        options.signal_after_output = c.signal_number;
        run_result r = run(c.program, dir.path, {"big.bin"}, options);
        // The status follows the shell's convention for a death by signal, for example 128 + 15 =
        // 143 for SIGTERM.
        EXPECT_EQ(r.status, 128 + c.signal_number) << c.what;
        std::set<std::string> left = names_in(dir.path);
        left.erase("big.bin");
        if (c.program == fixweave)
            for (std::int64_t k = 64; k < 64 * 64; k += 64)
                left.erase(piece(k));
        if (c.empty_list) {
            left.erase("hashlist");
            // Pieces completed before the signal stay, each whole.
            EXPECT_FALSE(left.empty()) << c.what;
            for (const auto& name : left) {
                EXPECT_EQ(name.substr(8), ".fix") << c.what;
                EXPECT_TRUE(read_file(dir / name) == zero_chunk) << c.what << ": " << name;
            }
        } else {
            EXPECT_EQ(left, std::set<std::string>{}) << c.what;
        }
    }
}

// With a standard stream closed, the next file opened gets its descriptor number, so progress text
// meant for descriptor 1 could end up inside an output. The cases take the whole loop from list to
// copy through such runs and compare every output byte for byte.
TEST(whole_or_absent, closed_standard_streams_change_no_output_and_a_lost_stdout_fails_the_run)
{
    const bytes intact = random_bytes(3 * chunk + 99, 6);
    bytes damaged = intact;
    // Flips one bit in chunk 1 of four, so piece 1 is the one piece that fixcut should cut.
    damaged[chunk + 1] ^= 1;
    struct stream_case {
        const char* what;
        bool stdin_closed;
        stdout_to out;
        // A stdout closed from the start is no error, while one that refuses writes makes the run
        // fail with 255. The outputs must be right in both cases.
        int status;
    };
    const stream_case cases[] = {
        {"stdout closed", false, stdout_to::closed, 0},
        {"stdin and stdout closed", true, stdout_to::closed, 0},
        {"stdout on a full device", false, stdout_to::dev_full, 255},
    };
    for (const auto& c : cases) {
        run_options options;
        options.stdin_closed = c.stdin_closed;
        options.out = c.out;
        scratch_dir damaged_side, intact_side;
        write_file(damaged_side / "data.bin", damaged);
        write_file(intact_side / "data.bin", intact);
        EXPECT_EQ(run(sumscan, damaged_side.path, {"data.bin"}, options).status, c.status) << c.what;
        EXPECT_TRUE(read_file(damaged_side / "hashlist") == reference_hash_list(damaged)) << c.what;
        // Files pass between the two sides by hand: the list goes to the intact side, and the
        // piece comes back below. A wrong output at one stage would therefore also spoil the next.
        fs::copy_file(damaged_side / "hashlist", intact_side / "hashlist");
        EXPECT_EQ(run(fixcut, intact_side.path, {"data.bin"}, options).status, c.status) << c.what;
        EXPECT_EQ(names_in(intact_side.path), (std::set<std::string>{"data.bin", "hashlist", piece(1)})) << c.what;
        fs::copy_file(intact_side / piece(1), damaged_side / piece(1));
        EXPECT_EQ(run(fixweave, damaged_side.path, {"data.bin"}, options).status, c.status) << c.what;
        EXPECT_TRUE(read_file(damaged_side / "data.bin_fixed") == intact) << c.what;
    }
}

// fixweave must know the damaged file's length before it copies, and a FIFO or pipe has none to
// give. sumscan just reads to the end and prints -1 where the total would stand.
TEST(whole_or_absent, fixweave_needs_the_damaged_files_size_and_sumscan_lists_a_pipe)
{
    const bytes data = random_bytes(2 * chunk + 500, 7);
    {
        scratch_dir dir;
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        // Held open for writing, so that the program's open for reading does not wait.
        int writer = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, data.data(), 1000), 1000);
        run_result r = run(fixweave, dir.path, {"fifo"});
        // Closed after the run, so a program that did start reading would find 1000 bytes and no
        // end of file.
        close(writer);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: cannot read 'fifo'\n");
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"fifo"});
    }
    // The damaged file is the program's standard input, a pipe.
    auto through_a_pipe = [&](const scratch_dir& dir, const std::string& program) {
        write_file(dir / "data", data);
        // /proc/self is looked up by the process that opens the link, so it leads to that
        // program's own standard input.
        fs::create_symlink("/proc/self/fd/0", dir / "piped");
        // With sh -c, the first argument after the command becomes $0, here the program's path. A
        // pipeline's status is that of its last command, so the program's exit status comes back
        // and cat's does not count.
        return run("/bin/sh", dir.path, {"-c", "cat data | exec \"$0\" piped", program});
    };
    {
        scratch_dir dir;
        run_result r = through_a_pipe(dir, fixweave);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: cannot read 'piped'\n");
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"data", "piped"}));
    }
    {
        scratch_dir dir;
        run_result r = through_a_pipe(dir, sumscan);
        EXPECT_EQ(r.status, 0);
        std::string expected = progress_lines(static_cast<std::int64_t>(data.size()));
        // Turns each " / 66036" into " / -1", where 3 is the length of " / ". The loop ends
        // because the replacement does not contain the text searched for.
        for (std::size_t at; (at = expected.find(" / " + std::to_string(data.size()))) != std::string::npos;)
            expected.replace(at, 3 + std::to_string(data.size()).size(), " / -1");
        EXPECT_EQ(r.out, expected);
        EXPECT_TRUE(read_file(dir / "hashlist") == reference_hash_list(data));
    }
}

// A private source must not turn public through its pieces or its copy. The list holds digests and
// not contents, so its mode depends on the umask alone.
TEST(whole_or_absent, pieces_and_copies_are_no_more_open_than_their_source)
{
    struct mode_case {
        mode_t source;
        int umask;
        mode_t piece;
        mode_t copy;
        mode_t list;
    };
    // A piece gets the source's mode without execute bits and umask bits, and a copy keeps the
    // execute bits: 0750 under 022 gives 0640 and 0750. For 04755 the copy is 0755, without the
    // set-user-ID bit.
    const mode_case cases[] = {
        {0600, 022, 0600, 0600, 0644}, {0750, 022, 0640, 0750, 0644}, {0644, 022, 0644, 0644, 0644},
        {0666, 077, 0600, 0600, 0600}, {0755, 077, 0600, 0700, 0600}, {04755, 022, 0644, 0755, 0644},
    };
    const bytes intact = random_bytes(chunk + 5, 8);
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "data.bin", intact);
        fs::permissions(dir / "data.bin", static_cast<fs::perms>(c.source));
        run_options options;
        options.umask = c.umask;
        EXPECT_EQ(run(sumscan, dir.path, {"data.bin"}, options).status, 0);
        EXPECT_EQ(mode_of(dir / "hashlist"), c.list) << std::oct << c.source << " " << c.umask;
        // The real list would match every chunk and leave fixcut nothing to cut. The empty one
        // forces a piece 0 whose mode can be checked.
        fs::remove(dir / "hashlist");
        write_file(dir / "hashlist", "");
        EXPECT_EQ(run(fixcut, dir.path, {"data.bin"}, options).status, 0);
        EXPECT_EQ(mode_of(dir / piece(0)), c.piece) << std::oct << c.source << " " << c.umask;
        EXPECT_EQ(run(fixweave, dir.path, {"data.bin"}, options).status, 0);
        EXPECT_EQ(mode_of(dir / "data.bin_fixed"), c.copy) << std::oct << c.source << " " << c.umask;
        EXPECT_TRUE(read_file(dir / "data.bin_fixed") == intact);
    }
}

TEST(whole_or_absent, an_input_that_changes_while_it_is_read_fails_the_run_whatever_the_threads)
{
    // 256 MiB, or 8192 chunks, so that plenty is left to read when the change is made after the
    // first output.
    const std::int64_t size = std::int64_t{1} << 28;
    const bytes zero_chunk(chunk, '\0');
    struct change {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const change changes[] = {
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }},
        {"rewritten",
         [](const fs::path& p) {
             int fd = open(p.c_str(), O_WRONLY);
             // The nine bytes replace the first nine and the size stays the same, so comparing
             // sizes would not reveal this change, unlike the truncation to 1 MiB.
             ASSERT_EQ(pwrite(fd, "new bytes", 9, 0), 9);
             close(fd);
         }},
    };
    const std::string programs[] = {sumscan, fixcut, fixweave};
    for (const auto& program : programs) {
        for (const auto& c : changes) {
            for (int threads : {1, 4}) {
                const std::string what = program + ", " + c.what + ", " + std::to_string(threads) + " threads";
                scratch_dir dir;
                write_sparse_file(dir / "big.bin", size);
                if (program == fixcut) { // the list of the file as it was: no piece is due
                    // All 8192 chunks are zeros and share one digest, so it is computed once and
                    // repeated. The digest of no bytes closes the list.
                    const bytes zero_digest = md5_module_digest(reinterpret_cast<const unsigned char*>(zero_chunk.data()),
                                                                static_cast<std::int32_t>(chunk));
                    bytes list;
                    for (std::int64_t k = 0; k < size / std::int64_t{chunk}; ++k)
                        list += zero_digest;
                    write_file(dir / "hashlist", list + md5_module_digest(nullptr, 0));
                }
                // Pieces every 64 chunks keep fixweave's output coming while it copies.
                if (program == fixweave)
                    for (std::int64_t k = 64; k < 64 * 64; k += 64)
                        write_file(dir / piece(k), zero_chunk);
                const std::set<std::string> before = names_in(dir.path);
                run_options options;
                options.threads = threads;
                options.after_first_output = [&](pid_t pid) {
                    // The program is held still while its input changes. kill returns before the
                    // stop has taken effect, so waitpid with WUNTRACED waits until it has; that
                    // call reports the stop and leaves the exit status to be collected later.
                    kill(pid, SIGSTOP);
                    int status = 0;
                    waitpid(pid, &status, WUNTRACED);
                    c.make(dir / "big.bin");
                    kill(pid, SIGCONT);
                };
                run_result r = run(program, dir.path, {"big.bin"}, options);
                EXPECT_EQ(r.status, 255) << what;
                EXPECT_TRUE(r.out.ends_with("ERROR: 'big.bin' changed while it was read\n")) << what << ": "
                                                                                             << r.out.substr(r.out.size() - 80);
                // A run that fails this way must not print closing totals as if it had finished.
                EXPECT_EQ(r.out.find("total chunks"), std::string::npos) << what;
                std::set<std::string> left = names_in(dir.path);
                if (program == fixcut) // a piece cut from the file as it became stays, whole
                    std::erase_if(left, [](const std::string& name) { return name.ends_with(".fix"); });
                EXPECT_EQ(left, before) << what;
            }
        }
    }
}

namespace {

// An exFAT file system through FUSE, as a USB stick is: no unnamed temporaries, no links, no
// renames that refuse to replace. Unmounted when the object goes.
struct exfat_mount {
    // Holds both the image and the mount point. Members are destroyed after the destructor's body
    // has run, so the directory is removed once the file system is detached.
    scratch_dir holder;
    fs::path path;
    // Empty when the stick is usable; otherwise the first requirement found missing. Tests must
    // look at it before using path.
    std::string skip_reason;
    exfat_mount()
    {
        path = holder / "stick";
        fs::create_directory(path);
        if (geteuid() != 0)
            skip_reason = "mounting needs root";
        else if (access("/dev/fuse", R_OK | W_OK) != 0)
            skip_reason = "FUSE is not available here (/dev/fuse)";
        else if (!fs::exists("/usr/sbin/mkfs.exfat") || !fs::exists("/usr/sbin/mount.exfat-fuse"))
            skip_reason = "exfatprogs and exfat-fuse are not installed";
        if (!skip_reason.empty())
            return;
        const std::string image = (holder / "stick.img").string();
        write_file(image, "");
        // Extends the empty file to 64 MiB without writing data, which gives mkfs.exfat a device
        // of fixed size.
        fs::resize_file(image, 64 << 20);
        // The paths stand in single quotes for the shell, so they must not contain one themselves.
        // The && keeps an image that failed to format from being mounted.
        const std::string commands = "mkfs.exfat '" + image + "' >/dev/null 2>&1 && mount -t exfat-fuse -o loop '" +
                                     image + "' '" + path.string() + "' 2>/dev/null";
        if (std::system(commands.c_str()) != 0)
            skip_reason = "cannot mount an exFAT image through FUSE here";
        mounted = skip_reason.empty();
    }
    ~exfat_mount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    // A copy would detach the same mount a second time.
    exfat_mount(const exfat_mount&) = delete;
    exfat_mount& operator=(const exfat_mount&) = delete;
    // Stays false when the constructor returns early, so the destructor leaves alone a path where
    // nothing was mounted.
    bool mounted = false;
};

} // namespace

TEST(whole_or_absent, an_exfat_stick_takes_every_output_whole_and_a_signal_leaves_none)
{
    exfat_mount stick;
    if (!stick.skip_reason.empty())
        GTEST_SKIP() << stick.skip_reason;
    const fs::path& m = stick.path;
    const bytes intact = random_bytes(5 * chunk + 77, 14);
    // The damaged file is cut short as well as altered: chunk 1 has a flipped bit, chunk 3 has 10
    // bytes left, and chunks 4 and 5 are gone. Of the intact file's six chunks four need pieces,
    // hence summary(6, 4).
    bytes damaged = intact.substr(0, 3 * chunk + 10);
    damaged[chunk + 9] ^= 1;
    fs::create_directory(m / "intact side");
    write_file(m / "damaged.bin", damaged);
    write_file(m / "intact side" / "intact.bin", intact);

    run_result sum = run(sumscan, m, {"damaged.bin"});
    EXPECT_EQ(sum.status, 0) << sum.out;
    fs::copy_file(m / "hashlist", m / "intact side" / "hashlist");
    run_result cut = run(fixcut, m / "intact side", {"intact.bin"});
    EXPECT_EQ(cut.status, 0) << cut.out;
    EXPECT_TRUE(cut.out.ends_with(summary(6, 4))) << cut.out;
    for (std::int64_t k : {1, 3, 4, 5})
        fs::copy_file(m / "intact side" / piece(k), m / piece(k));
    run_result weave = run(fixweave, m, {"damaged.bin"});
    EXPECT_EQ(weave.status, 0) << weave.out;
    EXPECT_TRUE(read_file(m / "damaged.bin_fixed") == intact);
    // The exact set shows that no temporary name is left on a file system where the programs
    // cannot use unnamed files.
    EXPECT_EQ(names_in(m), (std::set<std::string>{"damaged.bin", "damaged.bin_fixed", "hashlist", "intact side",
                                                  piece(1), piece(3), piece(4), piece(5)}));
    EXPECT_EQ(names_in(m / "intact side"),
              (std::set<std::string>{"hashlist", "intact.bin", piece(1), piece(3), piece(4), piece(5)}));

    // Written under its final name here, the output is removed by the signal all the same.
    scratch_dir outside;
    // The 2 GiB input cannot lie on the 64 MiB stick. The run's working directory is on the stick,
    // so the list is still written there.
    write_sparse_file(outside / "big.bin", std::int64_t{1} << 31);
    fs::create_directory(m / "signalled");
    run_options options;
    options.signal_after_output = SIGTERM;
    run_result r = run(sumscan, m / "signalled", {(outside / "big.bin").string()}, options);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(names_in(m / "signalled"), std::set<std::string>{});
}
