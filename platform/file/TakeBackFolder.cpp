/*
 * Narrows a folder tree to its owner and replaces each regular file in it by a fresh copy.
 * TakeBackFolder takes the folder lock and makes the spare folder anew. ReplaceFolder then narrows
 * each folder before its entries, and ReplaceFile copies each file into the spare folder and
 * renames it over the original. The TakeBack record carries the spare descriptor, the copy counter
 * and the outputs through the recursion, and Fail turns errno into the failure text and last
 * error. FolderOpenToOthers reports whether that work is still needed.
 */
#include "platform/file/TakeBackFolder.h"

#include "platform/file/FolderLock.h"
#include "platform/win/LastError.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// O_NOFOLLOW and O_DIRECTORY make a link or a non-folder at the name fail to open instead of
// leading elsewhere.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes the descriptor when it goes out of scope.
using Fd = std::unique_ptr<int, void (*)(int*)>;

Fd Own(int fd)
{
    // Own(-1) is accepted and closes nothing, so callers test *fd instead of checking the open
    // call.
    return Fd(new int(fd), [](int* p) {
        if (*p >= 0)
            ::close(*p);
        delete p;
    });
}

// The names in an open folder, without "." and "..".
std::vector<std::string> Names(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given, so a duplicate keeps the caller's folder
    // open after closedir.
    const int fd = ::dup(folder);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            ::close(fd);
        // An unreadable folder yields no names, so callers treat it as empty.
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

bool OpenTree(int folder)
{
    for (const std::string& name : Names(folder)) {
        struct stat st {};
        // Links and entries that cannot be looked at are passed over.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue;
        // Any group or other bit counts: mode 0750 masks to 050, so the tree is open.
        if ((st.st_mode & 077) != 0)
            return true;
        const Fd sub = Own(S_ISDIR(st.st_mode) ? ::openat(folder, name.c_str(), kFolderFlags) : -1);
        if (*sub >= 0 && OpenTree(*sub))
            return true;
    }
    return false;
}

// The extended attributes other than the access lists, which could let
// others in again.
bool CopyAttributes(int from, int to)
{
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    // No attributes, or a file system without them, counts as copied.
    if (size <= 0)
        return size == 0 || errno == ENOTSUP;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    // The names come as one buffer of NUL-terminated strings; each step moves past one name and
    // its terminator.
    for (size_t at = 0; got > 0 && at < static_cast<size_t>(got); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        // Skips every name with this 17-character prefix, covering the access list and the default
        // list.
        if (std::strncmp(name, "system.posix_acl_", 17) == 0)
            continue;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        std::string value(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        // A value whose length changed between the two reads fails the copy.
        if (length < 0 || ::fgetxattr(from, name, value.data(), value.size()) != length ||
            ::fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            return false;
    }
    return true;
}

// Where the copies are made, and what was done.
struct TakeBack {
    // Descriptor of the spare folder in which copies are made.
    int spare;
    // Counts the copies made; each copy is named by its count, so the third is "3".
    unsigned copies;
    std::vector<std::string>* replaced;
    std::string* failure;
};

bool Fail(TakeBack& t, const std::string& path, const char* step)
{
    // Taken first, since building the message may change errno.
    const int error = errno;
    *t.failure = path + ": " + step + ": " + std::strerror(error);
    SetLastError(Win32ErrorFromErrno(error));
    return false;
}

// A copy beside the original, then renamed over it.
bool ReplaceFile(TakeBack& t, int folder, const std::string& name, const std::string& path)
{
    // O_NONBLOCK keeps a FIFO put at the name from blocking the open; the S_ISREG check then
    // rejects it.
    const Fd from = Own(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (*from < 0 || ::fstat(*from, &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(t, path, "cannot open it");
    const std::string copy = std::to_string(++t.copies);
    // O_EXCL with mode 0600 makes the copy owner-only from its creation and fails on a name
    // already present.
    const Fd to = Own(::openat(t.spare, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (*to < 0)
        return Fail(t, path, "cannot make its copy");
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(*from, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 || ::write(*to, buffer, static_cast<size_t>(n)) != n)
            return Fail(t, path, "cannot copy it");
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // The mode keeps only the owner's bits, so 0644 becomes 0600. fsync comes before the rename,
    // so a crash cannot leave a renamed copy that is only partly written.
    if (::fchown(*to, st.st_uid, st.st_gid) != 0 || ::fchmod(*to, st.st_mode & 0700) != 0 ||
        !CopyAttributes(*from, *to) || ::futimens(*to, times) != 0 || ::fsync(*to) != 0)
        return Fail(t, path, "cannot give its copy the file's owner, mode and attributes");
    // The rename swaps in the copy atomically; a descriptor opened on the original still refers to
    // the old file.
    if (::renameat(t.spare, copy.c_str(), folder, name.c_str()) != 0)
        return Fail(t, path, "cannot put its copy in its place");
    t.replaced->push_back(path);
    return true;
}

bool ReplaceFolder(TakeBack& t, int folder, const std::string& path, bool top)
{
    struct stat st {};
    // The folder is narrowed before its entries are copied, so no one can newly open them
    // meanwhile.
    if (::fstat(folder, &st) != 0 || ::fchmod(folder, st.st_mode & 0700) != 0)
        return Fail(t, path, "cannot make it owner-only");
    for (const std::string& name : Names(folder)) {
        // The spare folder sits only at the top and is not itself taken back.
        if (top && name == kTakeBackFolder)
            continue;
        const std::string child = path + "/" + name;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(t, child, "cannot look at it");
        if (S_ISDIR(st.st_mode)) {
            const Fd sub = Own(::openat(folder, name.c_str(), kFolderFlags));
            if (*sub < 0)
                return Fail(t, child, "cannot open the folder");
            if (!ReplaceFolder(t, *sub, child, false))
                return false;
        } else if (S_ISREG(st.st_mode) && !ReplaceFile(t, folder, name, child)) {
            return false;
        }
    }
    // Flushing the folder makes the renames of its files durable.
    return ::fsync(folder) == 0 || Fail(t, path, "cannot flush the folder");
}

// The copies a crash left: the originals are whole, so they go.
bool ClearSpare(int folder)
{
    const Fd spare = Own(::openat(folder, kTakeBackFolder, kFolderFlags));
    // A missing spare folder means nothing was left, which is success.
    if (*spare < 0)
        return errno == ENOENT;
    for (const std::string& name : Names(*spare))
        if (::unlinkat(*spare, name.c_str(), 0) != 0)
            return false;
    return ::unlinkat(folder, kTakeBackFolder, AT_REMOVEDIR) == 0;
}

} // namespace

bool FolderOpenToOthers(const std::string& folder)
{
    const Fd top = Own(::open(folder.c_str(), kFolderFlags));
    struct stat st {};
    // A take-back that a crash ended narrowed the folders before all of the
    // files were replaced: its copies folder says so.
    return *top >= 0 && ::fstat(*top, &st) == 0 &&
           ((st.st_mode & 077) != 0 || ::fstatat(*top, kTakeBackFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            OpenTree(*top));
}

bool TakeBackFolder(const std::string& folder, std::vector<std::string>* replaced, std::string* failure)
{
    CFolderLock lock;
    if (!lock.TryLock(folder.c_str(), CFolderLock::Mode::Exclusive)) {
        const DWORD error = GetLastError();
        *failure = folder + ": " +
                   (error == ERROR_SHARING_VIOLATION ? std::string("a server holds it") : "cannot lock it");
        SetLastError(error);
        return false;
    }
    const Fd top = Own(::open(folder.c_str(), kFolderFlags));
    const std::string spare = folder + "/" + kTakeBackFolder;
    // Cleared so the message does not show an errno left over from earlier calls.
    errno = 0;
    if (*top < 0 || !ClearSpare(*top) || ::mkdirat(*top, kTakeBackFolder, 0700) != 0) {
        *failure = spare + ": cannot make it afresh: " + std::strerror(errno);
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    const Fd spareFd = Own(::openat(*top, kTakeBackFolder, kFolderFlags));
    TakeBack takeBack{*spareFd, 0, replaced, failure};
    const bool done = *spareFd >= 0 ? ReplaceFolder(takeBack, *top, folder, true)
                                    : Fail(takeBack, spare, "cannot open the folder");
    // Kept because ClearSpare may change errno; it is restored so the caller sees the errno of the
    // failing step.
    const int error = errno;
    // A failed removal is reported only when the take-back succeeded; otherwise the take-back's
    // own failure text stands.
    if (!ClearSpare(*top) && done) {
        *failure = spare + ": cannot remove it: " + std::strerror(errno);
        return false;
    }
    errno = error;
    return done;
}
