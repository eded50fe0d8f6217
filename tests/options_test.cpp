// --help and --version, and nothing else, are options; every other argument is a file name.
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
