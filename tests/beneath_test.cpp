// The opens below a tree's root: a directory is reached by one plain component, never through
// a symlink, and a removal takes a symlink away without touching what it points to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "beneath.h"
#include "support.h"

namespace {

// A scratch directory, by its name.
struct scratch {
    scratch_dir made;
    std::string dir = made.path.string();
};

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

TEST(beneath, a_directory_opens_by_one_plain_component_and_never_through_a_symlink)
{
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    ASSERT_EQ(mkdir((s.dir + "/root").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((s.dir + "/root/d").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((s.dir + "/outside").c_str(), 0700), 0);
    ASSERT_EQ(symlink("../outside", (s.dir + "/root/link").c_str()), 0);
    put(s.dir + "/root/file", "x");
    const int root = open((s.dir + "/root").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    struct open_case {
        const char* name;
        bool opens;
    };
    const open_case cases[] = {
        {"d", true},     {"link", false}, {"file", false}, {"..", false}, {".", false},
        {"", false},     {"d/..", false}, {"../outside", false}, {"missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open_dir_beneath(root, c.name);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(pinned_path(root, "x"), "/proc/self/fd/" + std::to_string(root) + "/x");
    close(root);
}

TEST(beneath, a_removal_takes_a_symlink_away_not_what_it_points_to)
{
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    ASSERT_EQ(mkdir((s.dir + "/root").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((s.dir + "/outside").c_str(), 0700), 0);
    put(s.dir + "/outside/keep", "kept");
    ASSERT_EQ(mkdir((s.dir + "/root/gone").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((s.dir + "/root/gone/deep").c_str(), 0700), 0);
    put(s.dir + "/root/gone/deep/f", "x");
    ASSERT_EQ(symlink("../../outside", (s.dir + "/root/gone/deep/link").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (s.dir + "/root/link").c_str()), 0);
    const int root = open((s.dir + "/root").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    EXPECT_TRUE(remove_beneath(root, "link", 8));
    EXPECT_TRUE(remove_beneath(root, "gone", 8));
    struct stat status;
    EXPECT_NE(fstatat(root, "link", &status, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_NE(fstatat(root, "gone", &status, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(stat((s.dir + "/outside/keep").c_str(), &status), 0);
    // Deeper than allowed: refused, nothing half removed below the limit's reach.
    ASSERT_EQ(mkdir((s.dir + "/root/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((s.dir + "/root/a/b").c_str(), 0700), 0);
    EXPECT_FALSE(remove_beneath(root, "a", 1));
    EXPECT_EQ(fstatat(root, "a", &status, AT_SYMLINK_NOFOLLOW), 0);
    close(root);
}
