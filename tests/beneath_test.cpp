// The opens below a tree's root: a directory is reached by one plain component, never through
// a symlink, and a removal takes a symlink away without touching what it points to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <fstream>
#include <string>

#include <linux/openat2.h>

#include "tree/beneath.h"
#include "support.h"

namespace {

// A scratch directory, by its name.
struct scratch {
    scratch_dir made;
    std::string dir = made.path.string();
};

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

// The opens of the first test, each as it should come out; the number of those that did not.
int wrong_opens(const std::string& dir)
{
    const int root = open((dir + "/root").c_str(), O_RDONLY | O_DIRECTORY);
    if (root < 0)
        return 100;
    struct open_case {
        const char* name;
        bool opens;
    };
    const open_case cases[] = {
        {"d", true},     {"link", false}, {"inner", false}, {"file", false}, {"..", false}, {".", false},
        {"", false},     {"d/..", false}, {"../outside", false}, {"missing", false},
    };
    int wrong = 0;
    for (const auto& c : cases) {
        const int fd = open_dir_beneath(root, c.name);
        if ((fd >= 0) != c.opens) {
            ADD_FAILURE() << c.name;
            ++wrong;
        }
        if (fd >= 0)
            close(fd);
    }
    close(root);
    return wrong;
}

void make_tree(const std::string& dir)
{
    ASSERT_EQ(mkdir((dir + "/root").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/root/d").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/outside").c_str(), 0700), 0);
    ASSERT_EQ(symlink("../outside", (dir + "/root/link").c_str()), 0);
    ASSERT_EQ(symlink("d", (dir + "/root/inner").c_str()), 0); // a symlink that stays inside is refused too
    put(dir + "/root/file", "x");
}

TEST(beneath, a_directory_opens_by_one_plain_component_and_never_through_a_symlink)
{
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    make_tree(s.dir);
    EXPECT_EQ(wrong_opens(s.dir), 0);
    EXPECT_EQ(pinned_path(7, "x"), "/proc/self/fd/7/x");
}

// A kernel without openat2 (or a seccomp filter that refuses it): the walk by O_NOFOLLOW
// refuses the same names. A child with a filter that makes openat2 fail with ENOSYS shows it.
TEST(beneath, without_openat2_the_same_names_are_refused)
{
#ifndef SYS_openat2
    GTEST_SKIP() << "openat2 is not known to these headers: the fallback is the only way here";
#else
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    make_tree(s.dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(101);
        // The filter holds: openat2 itself is refused now.
        open_how how{};
        if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != ENOSYS)
            _exit(102);
        _exit(wrong_opens(s.dir));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Under an emulator the filter sees the host's calls, not ours: nothing can be shown there.
    if (WEXITSTATUS(status) == 101 || WEXITSTATUS(status) == 102)
        GTEST_SKIP() << (WEXITSTATUS(status) == 101 ? "no seccomp filter could be set here"
                                                    : "the seccomp filter did not refuse openat2 here (an emulator?)");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "names opened or refused wrongly without openat2";
#endif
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
