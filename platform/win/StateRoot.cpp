#include "platform/win/StateRoot.h"

#include "platform/win/LastError.h"
#include "platform/win/OthersCouldWrite.h"
#include "platform/win/SystemMessage.h"

#include <cerrno>
#include <cstdio>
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
    if (slash != std::string::npos && slash > 0) {
        const int folder = OpenStateFolder(full.substr(0, slash));
        if (folder >= 0)
            ::close(folder);
    }
    return full;
}

namespace {

thread_local std::string problem;

int Refuse(const std::string& path, const std::string& why)
{
    problem = path + ": " + why + "; refused";
    errno = EPERM;
    return -1;
}

int Failed(const std::string& path)
{
    const int err = errno;
    problem = path + ": " + GetSystemMessageLine(Win32ErrorFromErrno(err));
    errno = err;
    return -1;
}

void CloseKeepingErrno(int fd)
{
    const int err = errno;
    ::close(fd);
    errno = err;
}

struct StateRootLook {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t fileMode = 0600;
};

StateRootLook LookAt(const struct stat& st)
{
    StateRootLook look;
    look.owner = st.st_uid;
    look.group = st.st_gid;
    if ((st.st_mode & S_IWGRP) != 0)
        look.fileMode = 0660;
    return look;
}

StateRootLook LookAtStateRoot()
{
    struct stat st {};
    return ::stat(StateRoot().c_str(), &st) == 0 ? LookAt(st) : StateRootLook{};
}

std::string OfUid(uid_t uid)
{
    return "belongs to uid " + std::to_string(uid) + ", neither root nor the state root's owner";
}

// Who else could have written a folder ("" when only the administrators
// could). The state root's group may write it and what is under it.
std::string Untrusted(const struct stat& st, const StateRootLook& look, bool groupMayWrite)
{
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (st.st_uid != 0 && st.st_uid != look.owner)
        return OfUid(st.st_uid);
    const bool groupWrites = (st.st_mode & S_IWGRP) != 0 && !(groupMayWrite && st.st_gid == look.group);
    if ((st.st_mode & S_ISVTX) == 0 && ((st.st_mode & S_IWOTH) != 0 || groupWrites)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("others may write it (mode ") + mode + ")";
    }
    return "";
}

// Whoever may write a folder above the state root could swap the root itself.
int CheckAbove(const std::string& root, const StateRootLook& look)
{
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr)
        return Failed(root);
    std::string path = real;
    std::free(real);
    const std::string why = OthersCouldWriteAbove(path, look.owner);
    if (why.empty())
        return 0;
    problem = why + "; refused";
    errno = EPERM;
    return -1;
}

// The folder, each one on the way checked, opened from the one above it.
int OpenChecked(const std::string& folder, unsigned mode, StateRootLook* look, bool make = true)
{
    problem.clear();
    const std::string root = StateRoot();
    if (folder != root && folder.compare(0, root.size() + 1, root + "/") != 0) {
        // Not under the state root: there is no owner to check it against.
        *look = LookAtStateRoot();
        if (make && !CreateFolders(folder))
            return Failed(folder);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 ? fd : Failed(folder);
    }
    if (make && !CreateFolders(root))
        return Failed(root);
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0) {
        Failed(root);
        if (dir >= 0)
            CloseKeepingErrno(dir);
        return -1;
    }
    *look = LookAt(st);
    const std::string why = Untrusted(st, *look, true);
    if (!why.empty() || CheckAbove(root, *look) != 0) {
        if (!why.empty())
            Refuse(root, why);
        CloseKeepingErrno(dir);
        return -1;
    }
    std::string at = root;
    for (size_t pos = root.size(); pos < folder.size();) {
        size_t next = folder.find('/', pos + 1);
        if (next == std::string::npos)
            next = folder.size();
        const std::string part = folder.substr(pos + 1, next - pos - 1);
        pos = next;
        if (part.empty() || part == ".")
            continue;
        at = folder.substr(0, next);
        int sub = -1;
        if (part == "..") {
            Refuse(at, "names a parent folder");
        } else {
            // Made closed, then opened as wide as it should be.
            const bool made = make && ::mkdirat(dir, part.c_str(), 0700) == 0;
            if (made || !make || errno == EEXIST)
                sub = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat link {};
            if (sub < 0 && (errno == ELOOP || errno == ENOTDIR) &&
                ::fstatat(dir, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
                Refuse(at, "a link");
            } else if (sub < 0) {
                Failed(at);
            } else {
                if (made)
                    static_cast<void>(::fchmod(sub, next == folder.size() ? mode : 0755));
                if (::fstat(sub, &st) != 0)
                    Failed(at);
                else if (const std::string untrusted = Untrusted(st, *look, true); !untrusted.empty())
                    Refuse(at, untrusted);
                if (!problem.empty()) {
                    CloseKeepingErrno(sub);
                    sub = -1;
                }
            }
        }
        CloseKeepingErrno(dir);
        if (sub < 0)
            return -1;
        dir = sub;
    }
    return dir;
}

// Root's new file goes to the state root's owner and group; another
// administrator's to the group of a shared root.
void HandOver(int fd, const StateRootLook& look)
{
    if (::geteuid() == 0)
        static_cast<void>(::fchown(fd, look.owner, look.group));
    else if (look.fileMode == 0660)
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), look.group));
    // After the owner, whose change clears set-id bits; and not under the umask.
    static_cast<void>(::fchmod(fd, look.fileMode));
}

// An existing file of the administrators takes the mode of the root, and a
// shared root's group; what has another name elsewhere is left alone.
std::string Adjust(int fd, const StateRootLook& look)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return GetSystemMessageLine(Win32ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode))
        return "not a file";
    if (st.st_nlink > 1)
        return "it has another name (a hard link)";
    if (st.st_uid != 0 && st.st_uid != look.owner)
        return ""; // a group member's, which only that member may change
    if (look.fileMode == 0660 && st.st_gid != look.group)
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), look.group));
    if ((st.st_mode & 07777) != look.fileMode)
        static_cast<void>(::fchmod(fd, look.fileMode));
    return "";
}

struct Split {
    std::string folder, name;
};

Split SplitPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

unsigned StateFileMode()
{
    return LookAtStateRoot().fileMode;
}

std::string StatePathProblem()
{
    return problem;
}

int OpenStateFolder(const std::string& folder, unsigned mode)
{
    StateRootLook look;
    return OpenChecked(folder, mode, &look);
}

int OpenStateFile(const std::string& path, int flags)
{
    const Split split = SplitPath(path);
    StateRootLook look;
    const int dir = OpenChecked(split.folder, 0755, &look);
    if (dir < 0)
        return -1;
    const int open = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::openat(dir, split.name.c_str(), open | O_CREAT | O_EXCL, look.fileMode);
    if (fd >= 0) {
        HandOver(fd, look);
    } else if (errno == EEXIST) {
        fd = ::openat(dir, split.name.c_str(), open);
        if (fd < 0 && errno == ELOOP) {
            Refuse(path, "a link");
        } else if (fd >= 0) {
            if (const std::string why = Adjust(fd, look); !why.empty()) {
                ::close(fd);
                fd = Refuse(path, why);
            } else if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
                CloseKeepingErrno(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0 && problem.empty())
        Failed(path);
    CloseKeepingErrno(dir);
    return fd;
}

bool RemoveStateFile(const std::string& path)
{
    const Split split = SplitPath(path);
    StateRootLook look;
    const int dir = OpenChecked(split.folder, 0755, &look, false);
    if (dir < 0)
        return errno == ENOENT;
    const bool gone = ::unlinkat(dir, split.name.c_str(), 0) == 0 || errno == ENOENT;
    CloseKeepingErrno(dir);
    return gone;
}

void MakeStateFilePrivate(int fd)
{
    HandOver(fd, LookAtStateRoot());
}

void MakeStatePathPrivate(const std::string& path)
{
    // The socket itself, not what a link put in its place would name.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    const StateRootLook look = LookAtStateRoot();
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (::geteuid() == 0)
            static_cast<void>(::fchownat(fd, "", look.owner, look.group, AT_EMPTY_PATH));
        else if (look.fileMode == 0660)
            static_cast<void>(::fchownat(fd, "", static_cast<uid_t>(-1), look.group, AT_EMPTY_PATH));
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        static_cast<void>(::chmod(self.c_str(), look.fileMode));
    }
    ::close(fd);
}

std::string StorageFolderProblem(const std::string& folder)
{
    const StateRootLook look = LookAtStateRoot();
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return ""; // a missing folder is said where it is looked for
    if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != look.owner)
        return "is named by a link that " + OfUid(st.st_uid);
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != look.owner)
        return OfUid(st.st_uid);
    return "";
}
