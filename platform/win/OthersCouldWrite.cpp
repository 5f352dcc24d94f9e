#include "platform/win/OthersCouldWrite.h"

#include "platform/win/StateRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

// The chain of names as given, each checked without following it;
// childTrusted when what the first name holds was checked already.
std::string CheckChain(const std::string& path, unsigned trustedOwner, bool childTrusted = false)
{
    std::string name = std::filesystem::path(path).lexically_normal().string();
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    for (;; childTrusted = true) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0)
            return name + ": " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != trustedOwner)
            return name + " belongs to uid " + std::to_string(st.st_uid) + ", not to root" +
                   (trustedOwner != 0 ? " or uid " + std::to_string(trustedOwner) : std::string());
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && childTrusted;
        if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0 && !sticky) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return name + " may be written by its group or other users (mode " + mode + ")";
        }
        const size_t slash = name.rfind('/');
        if (name == "/" || slash == std::string::npos)
            return {};
        name = slash == 0 ? "/" : name.substr(0, slash);
    }
}

} // namespace

std::string OthersCouldWrite(const std::string& path, unsigned trustedOwner)
{
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec)
        return path + ": " + ec.message();
    std::string reason = CheckChain(absolute, trustedOwner);
    if (!reason.empty())
        return reason;
    char* real = ::realpath(absolute.c_str(), nullptr);
    if (real == nullptr)
        return absolute + ": " + std::strerror(errno);
    const std::string resolved = real;
    std::free(real);
    return resolved == absolute ? std::string() : CheckChain(resolved, trustedOwner);
}

std::string OthersCouldWriteAbove(const std::string& folder, unsigned trustedOwner)
{
    const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    return path == path.root_path() ? std::string() : CheckChain(path.parent_path().string(), trustedOwner, true);
}

std::string OthersThanAdministratorsCouldWrite(const std::string& path)
{
    struct stat st {};
    return OthersCouldWrite(path, ::stat(StateRoot().c_str(), &st) == 0 ? st.st_uid : 0);
}
