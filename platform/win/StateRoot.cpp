#include "platform/win/StateRoot.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string StateRoot()
{
    const char* v = std::getenv("TQ_STATE_ROOT");
    if (v != nullptr && *v != '\0')
        return v;
    return "/var/lib/tqwl";
}

bool CreateFolders(const std::string& path)
{
    if (path.empty())
        return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) == 0)
                ::chmod(part.c_str(), 0755); // others find what they may query, whatever the umask
            else if (errno != EEXIST)
                return false;
        }
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StatePath(const std::string& relative)
{
    std::string full = StateRoot() + "/" + relative;
    auto slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0)
        CreateFolders(full.substr(0, slash));
    return full;
}

namespace {

struct StateRootLook {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t fileMode = 0600;
};

StateRootLook LookAtStateRoot()
{
    StateRootLook look;
    struct stat st {};
    if (::stat(StateRoot().c_str(), &st) == 0) {
        look.owner = st.st_uid;
        look.group = st.st_gid;
        if ((st.st_mode & S_IWGRP) != 0)
            look.fileMode = 0660;
    }
    return look;
}

// Root's own file goes to the state root's owner and group; the mode loses
// every bit beyond the administrators'.
template <typename Stat, typename Chown, typename Chmod>
void Narrow(Stat stat, Chown chown, Chmod chmod)
{
    struct stat st {};
    if (stat(&st) != 0 || S_ISLNK(st.st_mode))
        return;
    const StateRootLook look = LookAtStateRoot();
    if (::geteuid() == 0 && st.st_uid == 0 && (look.owner != 0 || look.group != st.st_gid))
        static_cast<void>(chown(look.owner, look.group));
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~look.fileMode) != 0)
        static_cast<void>(chmod(mode & look.fileMode));
}

} // namespace

unsigned StateFileMode()
{
    return LookAtStateRoot().fileMode;
}

void MakeStateFilePrivate(int fd)
{
    Narrow([fd](struct stat* st) { return ::fstat(fd, st); },
           [fd](uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); },
           [fd](mode_t mode) { return ::fchmod(fd, mode); });
}

void MakeStatePathPrivate(const std::string& path)
{
    const char* p = path.c_str();
    Narrow([p](struct stat* st) { return ::lstat(p, st); },
           [p](uid_t uid, gid_t gid) { return ::lchown(p, uid, gid); },
           [p](mode_t mode) { return ::chmod(p, mode); });
}

int OpenStateFile(const std::string& path, int flags)
{
    const mode_t mode = StateFileMode();
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
        // Whatever the umask: a shared root's group must be able to open it.
        static_cast<void>(::fchmod(fd, mode));
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd >= 0) {
        const int err = errno;
        MakeStateFilePrivate(fd);
        errno = err;
    }
    return fd;
}
