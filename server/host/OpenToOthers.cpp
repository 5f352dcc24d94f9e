#include "server/host/OpenToOthers.h"

#include "platform/file/FileSystem.h"
#include "platform/win/StateRoot.h"

#include <cstdio>

namespace {

// A name in single quotes for a shell, as it can be pasted.
std::string Quoted(const std::string& path)
{
    std::string text = "'";
    for (char c : path)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

} // namespace

std::vector<std::string> OpenToOthers(const std::map<LONG, std::string>& folders, const std::string& registryFile)
{
    std::vector<std::string> warnings;
    FileInfo info;
    if (GetPathInfo(registryFile.c_str(), &info) && (info.permissions & ~StateFileMode() & 0777) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", StateFileMode());
        warnings.push_back("The registry file " + registryFile +
                           ", which holds the server's identity, can be read by other users; close it with: chmod " +
                           mode + " " + Quoted(registryFile) +
                           " (tqwlsetup install also closes it, and drops the identity others may have read)");
    }
    for (const auto& [port, folder] : folders) {
        if (GetPathInfo(folder.c_str(), &info) && info.directory && (info.permissions & 077) != 0)
            warnings.push_back("The storage folder " + folder + " of the virtual server on port " +
                               std::to_string(port) +
                               ", which holds its users and the directory password, can be read by other users; "
                               "close it with: chmod -R go-rwx " +
                               Quoted(folder));
    }
    return warnings;
}
