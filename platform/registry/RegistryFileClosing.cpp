/*
 * Narrows the registry file when group or others could read it, after first deleting the secret
 * key tree under root. The result records the mode before and after and which step failed.
 */
#include "platform/registry/RegistryFileClosing.h"

#include "platform/win/LastError.h"
#include "platform/win/StateRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegistryFileClosing CloseRegistryFile(HKEY root, const char* secretKey)
{
    RegistryFileClosing result;
    const std::string file = RegistryFilePath();
    struct stat st {};
    // lstat does not follow a link, so a link, a missing file or a non-regular file returns the
    // defaults with wasOpen false.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return result;
    const unsigned allowed = StateFileMode();
    result.before = result.after = st.st_mode & 07777;
    // Only permission bits are tested: mode 0644 against an allowed 0600 leaves 044, so the file
    // counts as open.
    if ((result.before & 0777 & ~allowed) == 0)
        return result;
    result.wasOpen = true;
    const LONG rc = RegDeleteTreeA(root, secretKey);
    // A key already gone, as after a try that a crash cut short, is no failure.
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        result.error = rc;
        result.failure =
            "cannot drop the key " + std::string(secretKey) + " from " + file + ", which other users could read";
        return result;
    }
    // The writer replaced the file keeping its mode: the new one is narrowed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || ::fchmod(fd, (st.st_mode & 07777) & allowed) != 0) {
        result.error = static_cast<LONG>(Win32ErrorFromErrno(errno));
        result.failure = "cannot close " + file + " to other users";
    } else {
        // On failure after stays equal to before.
        result.after = (st.st_mode & 07777) & allowed;
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}
