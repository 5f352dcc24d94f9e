/*
 * Finds each virtual server's storage folder that grants any permission to group or others and
 * turns it into one warning carrying a shell-quoted chmod command. Folders that are missing, are
 * not directories or are already closed add nothing, and nothing on disk is changed.
 */
#include "server/host/OpenToOthers.h"

#include "platform/file/FileSystem.h"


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

std::vector<std::string> OpenToOthers(const std::map<LONG, std::string>& folders)
{
    std::vector<std::string> warnings;
    FileInfo info;
    for (const auto& [port, folder] : folders) {
        // Mode 0755 gives 0755 & 077 = 055, which warns; 0700 gives 0 and passes, as does a failed
        // lookup.
        if (GetPathInfo(folder.c_str(), &info) && info.directory && (info.permissions & 077) != 0)
            warnings.push_back("The storage folder " + folder + " of the virtual server on port " +
                               std::to_string(port) +
                               ", which holds its users and the directory password, can be read by other users; "
                               "close it with: chmod -R go-rwx " +
                               Quoted(folder) +
                               " (a file another user opened before stays readable to them until it is replaced: "
                               "tqwlsetup install replaces them in the default server's folder)");
    }
    return warnings;
}
