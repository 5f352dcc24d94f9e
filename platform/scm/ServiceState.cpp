#include "platform/scm/ServiceState.h"

#include "platform/win/StateRoot.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::scm {

namespace {

constexpr DWORD kStatusMagic = 0x53535154; // "TQSS"
constexpr DWORD kStatusVersion = 1;

struct StatusFileImage {
    DWORD magic;
    DWORD version;
    SERVICE_STATUS status;
    DWORD processId;
};

std::string LowerName(const std::string& name)
{
    std::string s = name;
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

flock WholeFileLock(short type)
{
    flock lk{};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    return lk;
}

} // namespace

bool IsValidServiceName(const char* name)
{
    if (name == nullptr)
        return false;
    size_t len = std::strlen(name);
    if (len == 0 || len > kMaxServiceNameLength)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c < 0x20)
            return false;
    }
    return true;
}

std::string ServicesFolder()
{
    return StateRoot() + "/run/services";
}

bool EnsureServicesFolder()
{
    const int folder = OpenStateFolder(ServicesFolder());
    if (folder < 0)
        return false;
    ::close(folder);
    return true;
}

std::string ServiceFilePath(const std::string& name, const char* suffix)
{
    return ServicesFolder() + "/" + LowerName(name) + suffix;
}

bool UidIsPrivileged(uid_t uid)
{
    if (uid == 0)
        return true;
    struct stat st{};
    if (::stat(StateRoot().c_str(), &st) != 0)
        return true; // nothing is installed under a state root that does not exist
    return st.st_uid == uid;
}

bool CallerIsPrivileged()
{
    return UidIsPrivileged(::geteuid());
}

bool ReadStatusFile(const std::string& name, StatusRecord* record)
{
    int fd = ::open(ServiceFilePath(name, ".status").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    // A record rewritten in place is read whole or not at all.
    flock shared = WholeFileLock(F_RDLCK);
    ::fcntl(fd, F_OFD_SETLKW, &shared);
    StatusFileImage image{};
    ssize_t n = ::read(fd, &image, sizeof image);
    char extra;
    bool exact = n == static_cast<ssize_t>(sizeof image) && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    if (!exact || image.magic != kStatusMagic || image.version != kStatusVersion)
        return false;
    record->status = image.status;
    record->processId = image.processId;
    return true;
}

bool WriteStatusFile(const std::string& name, const StatusRecord& record)
{
    // Made new and renamed within the folder checked once: a link planted in
    // it, or in place of it, leads nowhere.
    const int folder = OpenStateFolder(ServicesFolder());
    if (folder < 0)
        return false;
    const std::string file = LowerName(name) + ".status";
    const std::string temp = file + "." + std::to_string(::getpid()) + ".tmp";
    StatusFileImage image{kStatusMagic, kStatusVersion, record.status, record.processId};
    ::unlinkat(folder, temp.c_str(), 0); // left by a writer of this pid that died
    int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Every user may query, whatever the writer's umask.
        bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, &image, sizeof image) == static_cast<ssize_t>(sizeof image);
        ok = ::close(fd) == 0 && ok;
        if (ok && ::renameat(folder, temp.c_str(), folder, file.c_str()) == 0) {
            ::close(folder);
            return true;
        }
        ::unlinkat(folder, temp.c_str(), 0);
    }
    // A full disk has no block for a new file; the record's own needs none
    // to be overwritten.
    const int cause = errno;
    fd = ::openat(folder, file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(folder);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        errno = cause;
        return false;
    }
    // Readers hold it for a moment; any user may read, so one who holds it
    // longer delays the record by a second at most.
    flock exclusive = WholeFileLock(F_WRLCK);
    for (int tries = 0; tries < 100 && ::fcntl(fd, F_OFD_SETLK, &exclusive) != 0; ++tries)
        ::usleep(10000);
    bool ok = ::pwrite(fd, &image, sizeof image, 0) == static_cast<ssize_t>(sizeof image) &&
              ::ftruncate(fd, sizeof image) == 0;
    const int err = ok ? 0 : errno;
    ::close(fd);
    errno = ok ? 0 : err;
    return ok;
}

void RemoveServiceRunFiles(const std::string& name)
{
    // The lock file stays: a starter may hold it open this very moment.
    RemoveStateFile(ServiceFilePath(name, ".status"));
    RemoveStateFile(ServiceFilePath(name, ".sock"));
}

StatusRecord MakeStatus(DWORD state, DWORD exitCode, DWORD processId)
{
    StatusRecord r;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = state;
    r.status.dwWin32ExitCode = exitCode;
    r.processId = processId;
    return r;
}

int TakeServiceLock(const std::string& name, bool* heldElsewhere)
{
    *heldElsewhere = false;
    if (!EnsureServicesFolder())
        return -1;
    // No other user may open it: one who could would hold the service up.
    int fd = OpenStateFile(ServiceFilePath(name, ".lock"), O_RDWR);
    if (fd < 0)
        return -1;
    // An open-file-description lock goes with the descriptor into the service
    // process and lives exactly as long as that process keeps it.
    flock lk = WholeFileLock(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
        int err = errno;
        ::close(fd);
        *heldElsewhere = err == EAGAIN || err == EACCES;
        errno = err;
        return -1;
    }
    return fd;
}

RunLock LookAtServiceLock(const std::string& name)
{
    int fd = ::open(ServiceFilePath(name, ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == EACCES ? RunLock::Unknown : RunLock::Free;
    flock lk = WholeFileLock(F_RDLCK);
    bool held = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
    ::close(fd);
    return held ? RunLock::Held : RunLock::Free;
}

SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name)
{
    // The lock before the record: a service that stops writes its record first.
    const RunLock lock = LookAtServiceLock(name);
    StatusRecord r;
    if (!ReadStatusFile(name, &r))
        r = MakeStatus(SERVICE_STOPPED, ERROR_SERVICE_NEVER_STARTED, 0);
    // A user who may not open the lock file goes by the record's process.
    const bool held = lock == RunLock::Held ||
                      (lock == RunLock::Unknown && r.processId != 0 &&
                       (::kill(static_cast<pid_t>(r.processId), 0) == 0 || errno == EPERM));
    if (!held && r.status.dwCurrentState != SERVICE_STOPPED)
        r = MakeStatus(SERVICE_STOPPED, ERROR_PROCESS_ABORTED, 0);
    // A process that reported the stop may hold the lock a moment longer; it
    // is no service process any more.
    if (r.status.dwCurrentState == SERVICE_STOPPED) {
        r.status.dwControlsAccepted = 0;
        r.status.dwCheckPoint = 0;
        r.status.dwWaitHint = 0;
        r.processId = 0;
    }
    SERVICE_STATUS_PROCESS out{};
    out.dwServiceType = r.status.dwServiceType;
    out.dwCurrentState = r.status.dwCurrentState;
    out.dwControlsAccepted = r.status.dwControlsAccepted;
    out.dwWin32ExitCode = r.status.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = r.status.dwServiceSpecificExitCode;
    out.dwCheckPoint = r.status.dwCheckPoint;
    out.dwWaitHint = r.status.dwWaitHint;
    out.dwProcessId = r.processId;
    return out;
}

bool ServiceIsActive(const std::string& name)
{
    return CurrentStatus(name).dwCurrentState != SERVICE_STOPPED;
}

DWORD ScmTimeoutMs()
{
    const char* v = std::getenv("TQ_SCM_TIMEOUT_MS");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        unsigned long ms = std::strtoul(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0 && ms <= 3600000)
            return static_cast<DWORD>(ms);
    }
    return 30000;
}

} // namespace tq::scm
