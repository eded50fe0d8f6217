// --help and --version, and nothing else, are options of the three programs; fixkit repair's
// --bwlimit and its rates.
#include <gtest/gtest.h>

#include "support.h"

TEST(options, help_and_version_answer_on_stdout_with_status_0)
{
    struct program_case {
        std::string path, name, argument;
    };
    const program_case programs[] = {
        {SUMSCAN_PATH, "sumscan", "infile"}, {FIXCUT_PATH, "fixcut", "originalfile"},
        {FIXWEAVE_PATH, "fixweave", "brokenfile"}};
    for (const auto& p : programs) {
        scratch_dir dir;
        run_result help = run(p.path, dir.path, {"--help"});
        EXPECT_EQ(help.status, 0) << p.name;
        EXPECT_EQ(help.out.rfind("usage: " + p.name + " " + p.argument + "\n", 0), 0u) << help.out;
        EXPECT_TRUE(help.out.ends_with("The manual: man " + p.name + "\n")) << help.out;
        run_result version = run(p.path, dir.path, {"--version"});
        EXPECT_EQ(version.status, 0) << p.name;
        EXPECT_EQ(version.out, p.name + " (fixkit) " FIXKIT_VERSION "\n");
        EXPECT_TRUE(names_in(dir.path).empty()) << p.name;

        // Anything else is a file: here one that is not there, and one literally named --help.
        run_result other = run(p.path, dir.path, {"--helpx"});
        EXPECT_EQ(other.status, 255) << p.name;
        EXPECT_EQ(other.out, "ERROR: cannot open '--helpx'\n") << p.name;
    }
    scratch_dir dir;
    const bytes data = random_bytes(40000, 2);
    write_file(dir / "--help", data);
    run_result r = run(SUMSCAN_PATH, dir.path, {"./--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir / "hashlist") == reference_hash_list(data));
}

// fixkit repair --bwlimit RATE: bytes a second, K and M as 1024 and 1048576, at least 1K. A
// local repair has no link to limit: a rate it takes is no error, and the repair is made.
TEST(options, bwlimit_takes_a_rate_of_at_least_1k_and_refuses_anything_else)
{
    struct rate_case {
        std::string rate;
        bool taken;
    };
    const rate_case cases[] = {
        {"1K", true},         {"1k", true},          {"1024", true},       {"5M", true},
        {"5m", true},         {"1048576M", true},    {"0", false},         {"0K", false},
        {"1023", false},      {"", false},           {"K", false},         {"1.5M", false},
        {"1KB", false},       {"1G", false},         {"-1K", false},       {"+1K", false},
        {" 1K", false},       {"1K ", false},        {"1048577M", false},  {"99999999999999999999", false},
        {"9223372036854775807K", false},
    };
    scratch_dir dir;
    const bytes data = random_bytes(100000, 3);
    write_file(dir / "source", data);
    run_options with_stderr;
    with_stderr.out = stdout_to::pipe_with_stderr;
    const std::string refused = "fixkit: --bwlimit needs a rate in bytes a second, at least 1K: a whole number, with K "
                                "(1024) or M (1048576) after it where wanted\n";
    for (const rate_case& c : cases) {
        write_file(dir / "target", random_bytes(50000, 4));
        // Both spellings of a value; standard error with the output, where the usage goes.
        const std::vector<std::vector<std::string>> forms = {{"--bwlimit=" + c.rate}, {"--bwlimit", c.rate}};
        for (const std::vector<std::string>& given : forms) {
            const std::string form = given.size() == 1 ? given[0] : given[0] + " '" + given[1] + "'";
            std::vector<std::string> args = {"repair", "-q"};
            args.insert(args.end(), given.begin(), given.end());
            args.insert(args.end(), {"source", "target"});
            run_result r = run(FIXKIT_PATH, dir.path, args, with_stderr);
            if (c.taken) {
#ifdef FIXKIT_EMULATED
                // The other side, a process of its own, is not started under emulation.
                EXPECT_NE(r.status, 2) << form << ": " << r.out;
                EXPECT_EQ(r.out.find(refused), std::string::npos) << form << ": " << r.out;
#else
                EXPECT_EQ(r.status, 0) << form << ": " << r.out;
                EXPECT_TRUE(read_file(dir / "target") == data) << form;
#endif
            } else {
                EXPECT_EQ(r.status, 2) << form << ": " << r.out;
                EXPECT_EQ(r.out.rfind(refused + "usage: fixkit repair ", 0), 0u) << form << ": " << r.out;
                EXPECT_FALSE(read_file(dir / "target") == data) << form;
            }
        }
    }
    // The option needs its value.
    run_result r = run(FIXKIT_PATH, dir.path, {"repair", "source", "target", "--bwlimit"}, with_stderr);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.rfind(refused, 0), 0u) << r.out;
    // --help says what RATE is, and that a local repair is not limited.
    r = run(FIXKIT_PATH, dir.path, {"repair", "--help"});
    EXPECT_NE(r.out.find("--bwlimit RATE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("K (1024) or\n                    M (1048576)"), std::string::npos) << r.out;
}
