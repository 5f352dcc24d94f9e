// Named mutexes between objects and processes, and their release when a holder is killed.
#include "platform/win/LastError.h"
#include "platform/win/NamedMutex.h"
#include "platform/win/StateRoot.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using NamedMutexTest = tqtest::StateRootTest;

// A child's exit code: 0 when it could not take the mutex, and for the reason expected.
int ChildTries(const char* name)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        CNamedMutex other(name);
        ::_exit(!other.TryLock() && GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NamedMutexTest, HeldItExcludesOtherObjectsAndProcesses)
{
    CNamedMutex bad("a/b");
    EXPECT_FALSE(bad.TryLock());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    CNamedMutex second("one");
    {
        CNamedMutex first("one");
        ASSERT_TRUE(first.TryLock());
        EXPECT_TRUE(first.TryLock());
        EXPECT_FALSE(second.TryLock());
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(ChildTries("one"), 0);
        CNamedMutex unrelated("two");
        EXPECT_TRUE(unrelated.TryLock());
    }
    EXPECT_TRUE(second.TryLock());
    EXPECT_TRUE(second.Held());

    // In a root shared with its group, a lock file made 0600 before is
    // widened to the group's 0660 when it is next taken.
    const std::string made = Root() + "/locks/three.lock";
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    const int fd = ::open(made.c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(made.c_str(), 0600), 0);
    ASSERT_EQ(::chown(Root().c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(Root().c_str(), 0770), 0);
    {
        CNamedMutex shared("three");
        EXPECT_TRUE(shared.TryLock());
    }
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);

    // A link in place of a folder on the way is refused, and named.
    tqtest::TempFolder elsewhere;
    ASSERT_EQ(::rename((Root() + "/locks").c_str(), (Root() + "/held").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (Root() + "/locks").c_str()), 0);
    CNamedMutex linked("four");
    EXPECT_FALSE(linked.TryLock());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(StatePathProblem(), Root() + "/locks: a link; refused");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "four.lock"));
}

TEST_F(NamedMutexTest, AKilledHolderReleasesIt)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        CNamedMutex mine("killed");
        char held = mine.TryLock() ? 1 : 0;
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 1);
    CNamedMutex mine("killed");
    EXPECT_FALSE(mine.TryLock());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(mine.TryLock());
}

} // namespace

// A cleaner that removes the file only while it holds it (so never under a
// holder) races the open of one that is about to lock: that one must not then
// hold the removed file while a third holds the new one.
TEST_F(NamedMutexTest, ACleanerRemovingTheFileNeverLetsTwoHoldIt)
{
    const std::string path = CNamedMutex("cleaned").Path();
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        while (!done) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                ::unlink(path.c_str());
            if (fd >= 0)
                ::close(fd);
        }
    });
    std::atomic<int> holders{0}, overlaps{0}, holds{0};
    auto contend = [&] {
        for (int i = 0; i < 5000; ++i) {
            CNamedMutex mutex("cleaned");
            if (!mutex.TryLock())
                continue;
            ++holds;
            if (++holders > 1)
                ++overlaps;
            // Held a while, so that a second holder would meet this one.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            --holders;
        }
    };
    std::thread a(contend), b(contend);
    a.join();
    b.join();
    done = true;
    cleaner.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(holds, 0);
}
