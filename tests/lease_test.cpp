// Leases on the files being read: another program's open for writing shows as a broken lease,
// for each file, however the kernel's signals for them come.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file/common.h"
#include "support.h"

namespace {

// A child that opens path for writing, as another program would: its open waits until the
// lease on the file is given up.
pid_t open_for_writing(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    return pid;
}

} // namespace

// Two leases broken while the signal is held: SIGIO is no real-time signal, so the kernel
// queues it once, telling of one file. Both files must still count as broken.
TEST(leases, two_breaks_at_once_break_both)
{
    scratch_dir dir;
    const std::string a = (dir / "a").string(), b = (dir / "b").string();
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    take_lease(fa, false);
    take_lease(fb, false);
    if (fcntl(fa, F_GETLEASE) != F_RDLCK || fcntl(fb, F_GETLEASE) != F_RDLCK) {
        release_lease(fa);
        release_lease(fb);
        GTEST_SKIP() << "this file system grants no lease here";
    }
    sigset_t io, old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(SIG_BLOCK, &io, &old);
    const pid_t first = open_for_writing(a), second = open_for_writing(b);
    // A lease whose break has begun reads as the lease it is being broken to: both signals
    // have been sent once both read so.
    while (fcntl(fa, F_GETLEASE) != F_UNLCK || fcntl(fb, F_GETLEASE) != F_UNLCK)
        usleep(1000);
    pthread_sigmask(SIG_SETMASK, &old, nullptr); // the one signal queued is taken here
    EXPECT_TRUE(lease_broken(fa));
    EXPECT_TRUE(lease_broken(fb));
    release_lease(fa);
    release_lease(fb);
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, 0), first);
    EXPECT_EQ(waitpid(second, &status, 0), second);
    close(fa);
    close(fb);
}
