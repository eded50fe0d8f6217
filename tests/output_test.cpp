// An output is whole under its final name or not there at all, on both ways of making it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "output.h"
#include "support.h"

namespace {

using create_function = bool (*)(output_file&, const std::string&, mode_t);

// The loops over ways run the same steps on each entry. hidden_until_committed sets whether the
// final name may exist before the commit, and it leaves the exclusive way out of the test of a
// name that appears meanwhile.
struct way {
    const char* what;
    create_function create;
    bool hidden_until_committed;
};
const way ways[] = {
    {"unnamed temporary", output_create, true},
    {"named temporary", output_create_named, true},
    {"named temporary, renamed",
     [](output_file& o, const std::string& name, mode_t mode) {
         // A lambda without captures converts to the plain pointer create_function, so the extra
         // commit_way argument is fixed here and the loops call every way alike.
         return output_create_way(o, name, mode, commit_way::rename_named);
     },
     true},
    // FAT through FUSE can neither link nor rename without replacing.
    {"the final name, made exclusively",
     [](output_file& o, const std::string& name, mode_t mode) {
         return output_create_way(o, name, mode, commit_way::direct);
     },
     false},
};

// Shared by the tests of this process; a forked child works on its own copy, so what in_child's
// body does to it leaves the parent's as it was.
output_file output; // large: one for the whole test

// Runs body in a child process and gives its wait status.
int in_child(const std::function<void()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // Reached where body returns. _exit skips the exit handlers and the stdio buffers
        // inherited from the test runner, which the parent still runs and flushes itself; status 0
        // here means that body did not end the process.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(output, appears_only_when_committed_and_whole)
{
    for (const auto& w : ways) {
        scratch_dir dir;
        const std::string name = (dir / "out").string();
        ASSERT_TRUE(w.create(output, name, 0644)) << w.what;
        const bytes first = random_bytes(100, 1), big = random_bytes(3 * OUTPUT_BUFFER_SIZE + 5, 2);
        ASSERT_TRUE(output_write(output, first.data(), first.size())) << w.what;
        ASSERT_TRUE(output_write(output, big.data(), big.size())) << w.what;
        EXPECT_EQ(fs::exists(dir / "out"), !w.hidden_until_committed) << w.what;
        EXPECT_EQ(commit_result::done, output_commit(output)) << w.what;
        EXPECT_EQ(read_file(dir / "out"), first + big) << w.what;
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"out"}) << w.what;
    }
}

TEST(output, named_temporary_is_hidden_beside_the_final_name)
{
    scratch_dir dir;
    // A link or a rename works within one filesystem, so the temporary has to lie in the final
    // name's own directory; the subdirectory shows one that is made in dir or elsewhere instead.
    fs::create_directory(dir / "sub");
    ASSERT_TRUE(output_create_named(output, (dir / "sub" / "out").string(), 0644));
    auto names = names_in(dir / "sub");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->rfind(".fixkit-", 0), 0u) << *names.begin();
    output_abandon(output);
    EXPECT_TRUE(names_in(dir / "sub").empty());
}

TEST(output, never_replaces_a_name_that_appeared_meanwhile)
{
    for (const auto& w : ways) {
        if (!w.hidden_until_committed)
            continue; // the name is the output's from the start
        // A dangling symlink takes the name although a check that follows links finds nothing
        // there.
        for (bool dangling : {false, true}) {
            scratch_dir dir;
            const std::string name = (dir / "out").string();
            ASSERT_TRUE(w.create(output, name, 0644)) << w.what;
            ASSERT_TRUE(output_write(output, "new", 3));
            if (dangling)
                fs::create_symlink(dir / "target", dir / "out");
            else
                write_file(dir / "out", "first");
            EXPECT_EQ(commit_result::exists, output_commit(output)) << w.what;
            EXPECT_EQ(names_in(dir.path), std::set<std::string>{"out"}) << w.what;
            // Nothing may be written through the link: its target must still be absent.
            if (dangling)
                EXPECT_FALSE(fs::exists(dir / "target")) << w.what;
            else
                EXPECT_EQ(read_file(dir / "out"), "first") << w.what;
        }
    }
}

TEST(output, tells_a_name_that_is_taken_apart_from_one_that_can_never_be_made)
{
    struct name_case {
        const char* name;
        bool taken; // EEXIST, for the programs' "already exists"
    };
    const name_case names[] = {{"file", true}, {"dangling", true}, {"missing/out", false}, {"file/out", false}};
    for (const auto& w : ways) {
        scratch_dir dir;
        write_file(dir / "file", "theirs");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        for (const auto& n : names) {
            // The value opposite to the one expected is put in first, so create has to set errno
            // itself: "missing/out" starts from EEXIST and passes once another error replaces it.
            errno = n.taken ? 0 : EEXIST; // a value left from before tells nothing
            EXPECT_FALSE(w.create(output, (dir / n.name).string(), 0644)) << w.what << ", " << n.name;
            EXPECT_EQ(errno == EEXIST, n.taken) << w.what << ", " << n.name << ": " << std::strerror(errno);
        }
        EXPECT_EQ(read_file(dir / "file"), "theirs") << w.what;
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"file", "dangling"})) << w.what;
    }
}

TEST(output, leaves_nothing_when_the_process_ends_before_the_commit)
{
    // Every way a process ends but SIGKILL: exit, and each signal whose default action ends it.
    const int signals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,      SIGALRM,
                           SIGVTALRM, SIGPROF, SIGABRT, SIGTRAP, SIGPIPE, SIGRTMIN + 3};
    for (const auto& w : ways) {
        // e is 0 for exit and 1 for a signal: one child for exit and 13 for the signals, 14 for
        // each way.
        for (int e : {0, 1}) {
            for (int signal_number : signals) {
                if (e == 0 && signal_number != SIGTERM)
                    continue; // exit: once for each way
                const std::string what = std::string(w.what) + ", " + (e == 0 ? "exit" : strsignal(signal_number));
                scratch_dir dir;
                const std::string name = (dir / "out").string();
                int status = in_child([&] {
                    // Whoever started the tests may have it ignored; a handler already set stays.
                    if (auto old = signal(signal_number, SIG_DFL); old != SIG_IGN)
                        signal(signal_number, old);
                    rlimit no_core{0, 0}; // none wanted of SIGQUIT, SIGABRT and SIGTRAP
                    setrlimit(RLIMIT_CORE, &no_core);
                    // 99 is neither the exit status 3 nor a death by signal, so a failed setup
                    // cannot pass for the end under test.
                    if (!w.create(output, name, 0644) || !output_write(output, "partial", 7))
                        _exit(99);
                    // std::exit runs exit handlers and static destructors, which _exit would skip.
                    // raise on the other path has to end the process: if it returned, in_child
                    // would report exit status 0 and the check of the signal would fail.
                    if (e == 0)
                        std::exit(3);
                    raise(signal_number);
                });
                if (e == 0) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << what;
                } else {
                    // The parent has to see the same signal as the cause of death, so a handler
                    // that cleans up must still let the signal end the process.
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << what;
                }
                EXPECT_TRUE(names_in(dir.path).empty()) << what;
            }
        }
    }
}

TEST(output, a_name_in_any_form_exists)
{
    scratch_dir dir;
    write_file(dir / "file", "");
    fs::permissions(dir / "file", fs::perms::none);
    fs::create_directory(dir / "directory");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const char* name : {"file", "directory", "dangling", "fifo"})
        EXPECT_TRUE(name_exists((dir / name).string())) << name;
    EXPECT_FALSE(name_exists((dir / "absent").string()));
}

TEST(output, a_copy_in_the_kernel_and_one_by_reads_and_writes_give_the_same_bytes)
{
    scratch_dir dir;
    const bytes source = random_bytes(3 * 1024 * 1024 + 12345, 9);
    write_file(dir / "source", source);
    int in = open((dir / "source").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    struct range {
        std::int64_t offset, length;
    };
    // An empty range, one at the start, one of 2 MiB from 32768, one with odd offset and length,
    // and the whole file. They overlap and go back, so each copy has to go by its own offset, not
    // by where the last one ended.
    const range ranges[] = {{0, 0}, {0, 32768}, {32768, 2 * 1024 * 1024}, {7, 1234567},
                            {0, static_cast<std::int64_t>(source.size())}};
    for (bool in_kernel : {true, false}) {
        const std::string name = (dir / (in_kernel ? "kernel" : "reads")).string();
        ASSERT_TRUE(output_create(output, name, 0644));
        ASSERT_TRUE(output_write(output, "head", 4)); // buffered bytes go first
        bytes expected = "head";
        for (const auto& r : ranges) {
            // -1 is no possible result, so a copied that the call left alone shows, for the empty
            // range too.
            std::int64_t copied = -1;
            EXPECT_EQ(output_copy(output, in, r.offset, r.length, copied, in_kernel), copy_failure::none);
            EXPECT_EQ(copied, r.length);
            expected += source.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
        }
        // Past the end of the input: what is there, then a read failure.
        std::int64_t copied = -1;
        // 1000 bytes are asked from offset 3157973, where 100 are left: copied must be 100, and
        // those bytes stay in the output, which can still be committed.
        EXPECT_EQ(output_copy(output, in, static_cast<std::int64_t>(source.size()) - 100, 1000, copied, in_kernel),
                  copy_failure::read);
        EXPECT_EQ(copied, 100);
        expected += source.substr(source.size() - 100);
        ASSERT_EQ(output_commit(output), commit_result::done);
        EXPECT_TRUE(read_file(name) == expected) << (in_kernel ? "in the kernel" : "by reads and writes");
    }
    close(in);
}
