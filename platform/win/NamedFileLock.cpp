#include "platform/win/NamedFileLock.h"

#include "platform/win/LastError.h"
#include "platform/win/Process.h"

#include <algorithm>
#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A name that leads elsewhere after every lock is given up on rather than
// chased for ever.
constexpr int kAttempts = 8;

} // namespace

bool LockWithin(int fd, int operation, DWORD waitMs)
{
    const unsigned long long deadline = GetTickCount64() + waitMs;
    // A blocking flock cannot be given up on; short naps that grow cost a
    // waiter little and let it stop at the deadline.
    DWORD nap = 1;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        const unsigned long long now = GetTickCount64();
        if (now >= deadline)
            return false;
        ::Sleep(static_cast<DWORD>(std::min<unsigned long long>(nap, deadline - now)));
        nap = std::min<DWORD>(nap * 2, 16);
    }
}

int LockNamedFile(const char* path, const std::function<int()>& open, int operation, DWORD busy,
                  struct stat* locked, DWORD waitMs)
{
    const unsigned long long deadline = GetTickCount64() + waitMs;
    for (int misses = 0;;) {
        const int fd = open();
        if (fd < 0)
            return -1;
        const unsigned long long now = GetTickCount64();
        if (!LockWithin(fd, operation, now < deadline ? static_cast<DWORD>(deadline - now) : 0)) {
            SetLastError(errno == EWOULDBLOCK ? busy : Win32ErrorFromErrno(errno));
            ::close(fd);
            return -1;
        }
        if (::fstat(fd, locked) != 0) {
            SetLastErrorFromErrno();
            ::close(fd);
            return -1;
        }
        struct stat named {};
        if (::stat(path, &named) == 0 && named.st_dev == locked->st_dev && named.st_ino == locked->st_ino)
            return fd;
        ::close(fd);
        if ((waitMs == 0 || GetTickCount64() >= deadline) && ++misses == kAttempts) {
            SetLastError(busy);
            return -1;
        }
    }
}
