// However many threads read ahead, every byte printed and written is the one a single
// thread reading from start to end gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "chunk_reader.h"
#include "unreadable_fixture.h"

namespace {

const std::string sumscan = SUMSCAN_PATH;
const std::string fixcut = FIXCUT_PATH;
constexpr std::int64_t chunk = 32768;
constexpr std::int64_t batch = 16 * chunk;

struct outcome {
    run_result sum;
    bytes list;
    run_result cut;
    std::map<std::string, bytes> files; // what fixcut left, pieces included
};

// sumscan of damaged, then fixcut of intact against that list, with the given threads.
outcome run_both(const fs::path& damaged, const fs::path& intact, int threads, run_options options = {},
                 const std::string& sum_program = sumscan, const std::string& cut_program = fixcut)
{
    outcome o;
    options.threads = threads;
    scratch_dir dir;
    if (options.as_user != 0) {
        EXPECT_EQ(chown(dir.path.c_str(), options.as_user, options.as_user), 0);
    }
    o.sum = run(sum_program, dir.path, {damaged.string()}, options);
    o.list = fs::exists(dir / "hashlist") ? read_file(dir / "hashlist") : "(none)";
    o.cut = run(cut_program, dir.path, {intact.string()}, options);
    for (const auto& name : names_in(dir.path))
        o.files[name] = read_file(dir / name);
    return o;
}

void expect_same(const outcome& one, const outcome& many, const std::string& what)
{
    EXPECT_EQ(many.sum.status, one.sum.status) << what;
    EXPECT_EQ(many.sum.out, one.sum.out) << what;
    EXPECT_TRUE(many.list == one.list) << what;
    EXPECT_EQ(many.cut.status, one.cut.status) << what;
    EXPECT_EQ(many.cut.out, one.cut.out) << what;
    EXPECT_EQ(many.files.size(), one.files.size()) << what;
    EXPECT_TRUE(many.files == one.files) << what;
}

} // namespace

TEST(threads, any_number_of_workers_gives_the_single_threads_output)
{
    const std::int64_t sizes[] = {0,         chunk - 1,     batch - 1, batch, batch + 1, 2 * batch,
                                  5 * batch + 3 * chunk + 7, 40 * batch};
    for (std::int64_t size : sizes) {
        scratch_dir files;
        const bytes intact = random_bytes(static_cast<std::size_t>(size), static_cast<std::uint64_t>(size) + 3);
        bytes damaged = intact;
        for (std::int64_t at = 5; at < size; at += 7 * chunk + 11)
            damaged[static_cast<std::size_t>(at)] ^= 1;
        write_file(files / "intact", intact);
        write_file(files / "damaged", damaged);
        const outcome one = run_both(files / "damaged", files / "intact", 1);
        EXPECT_EQ(one.sum.out, progress_lines(size)) << size;
        for (int threads : {2, 3, 16})
            expect_same(one, run_both(files / "damaged", files / "intact", threads),
                        std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
    }
}

TEST(threads, a_file_that_yields_less_than_its_size_ends_where_one_thread_ends)
{
    // sysfs reports a size of a page for a file of a few bytes.
    const fs::path short_file = "/sys/devices/system/cpu/online";
    if (!fs::exists(short_file))
        GTEST_SKIP() << short_file << " is not here";
    const outcome one = run_both(short_file, short_file, 1);
    EXPECT_EQ(one.sum.status, 0);
    for (int threads : {2, 16})
        expect_same(one, run_both(short_file, short_file, threads), std::to_string(threads) + " threads");
}

TEST(threads, unreadable_chunks_in_two_batches_come_out_in_order)
{
    const std::int64_t size = 1000000;
    const bytes content = random_bytes(static_cast<std::size_t>(size), 41);
    unreadable_fixture fixture(content, true);
    if (!fixture.skip_reason.empty())
        GTEST_SKIP() << fixture.skip_reason;
    scratch_dir files;
    write_file(files / "intact", content);
    const outcome one = run_both(fixture.file, files / "intact", 1);
    std::map<std::int64_t, std::string> warnings;
    for (std::int64_t k = 0; k <= size / chunk; ++k)
        if (touches_unreadable(k * chunk, std::min(size, (k + 1) * chunk), true))
            warnings[k] = "WARNING: cannot read chunk " + std::to_string(k) + " of '" + fixture.file.string() + "'\n";
    ASSERT_TRUE(warnings.contains(3) && warnings.contains(17)) << "both batches have unreadable chunks";
    EXPECT_EQ(one.sum.status, 0);
    EXPECT_EQ(one.sum.out, progress_lines(size, warnings));
    for (int threads : {2, 16})
        expect_same(one, run_both(fixture.file, files / "intact", threads), std::to_string(threads) + " threads");
    // The intact side's strict reading fails at the same chunk whatever the threads.
    scratch_dir dir;
    write_file(dir / "hashlist", one.list);
    run_options options;
    for (int threads : {1, 16}) {
        options.threads = threads;
        run_result r = run(fixcut, dir.path, {fixture.file.string()}, options);
        EXPECT_EQ(r.status, 255) << threads;
        EXPECT_EQ(r.out, "ERROR: cannot read '" + fixture.file.string() + "'\n") << threads;
    }
}

TEST(threads, workers_the_system_refuses_to_start_are_done_without)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as a user of its own";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's runtime needs a thread of its own";
#endif
#ifdef FIXKIT_EMULATED
    GTEST_SKIP() << "the emulator needs threads of its own, which the limit refuses";
#endif
    // A user of this test's own, with no other process: the limit counts the run's threads.
    const auto user = static_cast<std::uint32_t>(61000 + getpid() % 4000);
    const reachable_copy sum(sumscan), cut(fixcut);
    if (const std::string reason = cannot_run_as(sum, user); !reason.empty())
        GTEST_SKIP() << reason;
    const std::int64_t size = 5 * batch + 3 * chunk + 7;
    scratch_dir files;
    fs::permissions(files.path, fs::perms::owner_all | fs::perms::others_exec);
    const bytes intact = random_bytes(static_cast<std::size_t>(size), 51);
    bytes damaged = intact;
    damaged[static_cast<std::size_t>(2 * batch + 5)] ^= 1;
    write_file(files / "intact", intact);
    write_file(files / "damaged", damaged);
    fs::permissions(files / "intact", static_cast<fs::perms>(0644));
    fs::permissions(files / "damaged", static_cast<fs::perms>(0644));
    const outcome one = run_both(files / "damaged", files / "intact", 1, {}, sum.path, cut.path);
    ASSERT_EQ(one.sum.status, 0);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit needs a thread of its own, which the limit refuses too.
    const std::string sanitizer_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (sanitizer_options + ":detect_leaks=0").c_str(), 1);
#endif
    // 1: no worker can start; 4: three can.
    for (int limit : {1, 4}) {
        run_options options;
        options.as_user = user;
        options.process_limit = limit;
        expect_same(one, run_both(files / "damaged", files / "intact", 16, options, sum.path, cut.path),
                    "a process limit of " + std::to_string(limit));
    }
#if defined(__SANITIZE_ADDRESS__)
    setenv("ASAN_OPTIONS", sanitizer_options.c_str(), 1);
#endif
}

TEST(threads, only_a_plain_number_from_1_to_16_sets_the_workers)
{
    unsetenv("FIXKIT_THREADS");
    const int by_default = reading_threads();
    ASSERT_GE(by_default, 1);
    const std::pair<const char*, int> settings[] = {
        {"1", 1},           {"4", 4},           {"16", 16}, {"17", by_default}, {"1000000", by_default},
        {"0", by_default},  {"-2", by_default}, {" 4", by_default}, {"4 ", by_default}, {"+3", by_default},
        {"4x", by_default}, {"", by_default},   {"99999999999999999999", by_default},
    };
    for (const auto& [setting, threads] : settings) {
        setenv("FIXKIT_THREADS", setting, 1);
        EXPECT_EQ(reading_threads(), threads) << '"' << setting << '"';
    }
    unsetenv("FIXKIT_THREADS");
}
