// Which entries of a tree a run takes: the glob of the patterns, the first pattern that
// matches deciding, the hash that deals entries to shards (fixed for good: runs of one tree on
// many machines and versions must agree), and the places of paths against a list.
#include <gtest/gtest.h>

#include "tree/select.h"

TEST(select, globs_match_as_documented)
{
    struct glob_case {
        const char *glob, *text;
        bool matches;
    };
    const glob_case cases[] = {
        {"*.o", "x.o", true},          {"*.o", "a/x.o", false},      {"*", "", true},
        {"a/*", "a/b", true},          {"a/*", "a/b/c", false},      {"a/**", "a/b/c", true},
        {"**", "a/b", true},           {"a/**.o", "a/b/c.o", true},  {"a/**/c", "a/c", true},
        {"a/**/c", "a/b/d/c", true},   {"a/**/c", "ab/c", false},    {"**/b", "b", true},
        {"**/b", "a/x/b", true},       {"**/b", "ab", false},        {"?", "a", true},
        {"?", "/", false},             {"??", "a", false},           {"[ab]x", "bx", true},
        {"[!ab]x", "bx", false},       {"[^ab]x", "cx", true},       {"[a-c]", "b", true},
        {"[a-c]", "d", false},         {"[]]", "]", true},           {"[/]", "/", false},
        {"[", "[", true},              {"\\*", "*", true},           {"\\*", "x", false},
        {"a\\", "a\\", true},          {"*a*b*c*", "xaybzc", true},  {"*a*b*c*", "xaybz", false},
        {"\xff*", "\xff\xfe", true},   {"x", "X", false},
    };
    for (const glob_case& c : cases)
        EXPECT_EQ(glob_matches(c.glob, c.text), c.matches) << c.glob << " on " << c.text;
    // Stars do not make the match exponential.
    EXPECT_FALSE(glob_matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(4000, 'a')));
}

TEST(select, the_first_pattern_that_matches_decides)
{
    tree_selection s;
    for (const auto& [include, text] : std::vector<std::pair<bool, std::string>>{
             {true, "keep.o"}, {false, "*.o"}, {false, "build/"}, {false, "/top"}, {false, "docs/*.tmp"}})
        ASSERT_EQ(add_pattern(s, include, text), "");
    struct entry_case {
        const char* path;
        bool directory, left_out;
    };
    const entry_case cases[] = {
        {"x.o", false, true},         {"a/b/x.o", false, true},     {"a/keep.o", false, false},
        {"a/x.c", false, false},      {"build", true, true},        {"a/build", true, true},
        {"build", false, false},      {"top", false, true},         {"a/top", false, false},
        {"docs/a.tmp", false, true},  {"x/docs/a.tmp", false, false}, {"docs/a/b.tmp", false, false},
    };
    for (const entry_case& c : cases)
        EXPECT_EQ(excluded(s, c.path, c.directory), c.left_out) << c.path;
    EXPECT_NE(add_pattern(s, false, ""), "");
    EXPECT_NE(add_pattern(s, false, "/"), "");
}

TEST(select, shards_are_dealt_by_fnv1a_of_the_path)
{
    EXPECT_EQ(path_hash(""), 0xcbf29ce484222325u);
    EXPECT_EQ(path_hash("a"), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(path_hash("dir/file.txt"), 0xd6e3e36a87b170a1u);
    // Every path in exactly one of N shards.
    for (std::uint32_t shards : {1u, 2u, 7u}) {
        for (const char* path : {"", "a", "a/b", "dir/file.txt", "\xff"}) {
            int in = 0;
            for (std::uint32_t k = 0; k < shards; ++k)
                in += in_shard({k, shards, {}, false, {}, 0}, path) ? 1 : 0;
            EXPECT_EQ(in, 1) << path << " of " << shards;
        }
    }
}

TEST(select, a_list_leads_the_walk_to_its_paths)
{
    tree_selection s;
    s.listed = true;
    for (const char* path : {"a/b/c", "a-b", "a/b/c", "x", "a/d"})
        ASSERT_TRUE(add_listed(s, path));
    finish_listed(s);
    EXPECT_EQ(s.paths.size(), 4u);
    EXPECT_EQ(place_in_list(s, "a"), list_place::above);
    EXPECT_EQ(place_in_list(s, "a/b"), list_place::above);
    EXPECT_EQ(place_in_list(s, "a/b/c"), list_place::listed);
    EXPECT_EQ(place_in_list(s, "a-b"), list_place::listed);
    EXPECT_EQ(place_in_list(s, "a/b/c/d"), list_place::none); // beneath a listed one: the walk takes it whole
    EXPECT_EQ(place_in_list(s, "b"), list_place::none);
    EXPECT_EQ(listed_names_in(s, ""), (std::vector<std::string>{"a", "a-b", "x"}));
    EXPECT_EQ(listed_names_in(s, "a"), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(listed_names_in(s, "x").empty());
    // What TARGET alone has is taken only in a directory taken whole, of the run's shard.
    EXPECT_FALSE(target_only_taken(s, false, "a/extra", false));
    EXPECT_TRUE(target_only_taken(s, true, "x/extra", false));
}
