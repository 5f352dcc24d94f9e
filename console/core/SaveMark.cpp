#include "console/core/SaveMark.h"

#include "platform/file/File.h"
#include "platform/file/FileSystem.h"
#include "platform/win/Guid.h"
#include "platform/win/LastError.h"
#include "platform/win/StateRoot.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kMarkSuffix = ".running";

// The folder of marks and kept journals, made private when missing; "" for
// one that is a link, or another account's.
std::string SavesFolder()
{
    const std::string folder = StateRoot() + "/saves";
    const bool existed = PathExists(folder.c_str());
    const int checked = OpenStateFolder(folder, 0700);
    if (checked < 0)
        return "";
    ::close(checked);
    if (!existed)
        FlushFolder(StateRoot().c_str());
    return folder;
}

// An id read from the registry makes a file name only in the form a save gives it.
bool IsSaveId(const std::string& id)
{
    GUID guid{};
    return UuidFromString(id, &guid) == RPC_S_OK && UuidToString(guid) == id;
}

std::string MarkPath(const std::string& id)
{
    const std::string folder = SavesFolder();
    return folder.empty() ? "" : folder + "/" + id + kMarkSuffix;
}

// A new file holding text, on disk before this returns.
bool WriteDurably(const std::string& path, const std::string& text)
{
    CFile file;
    if (!file.Create(path.c_str(), 0600) || !file.Write(text.data(), text.size()) || !file.Flush() || !file.Close())
        return false;
    return FlushFolder(SavesFolder().c_str());
}

} // namespace

bool MarkSave(const std::string& id)
{
    const std::string path = IsSaveId(id) ? MarkPath(id) : "";
    return !path.empty() && WriteDurably(path, id + "\n");
}

bool SaveMarked(const std::string& id)
{
    const std::string path = IsSaveId(id) ? MarkPath(id) : "";
    return !path.empty() && PathExists(path.c_str());
}

void UnmarkSave(const std::string& id)
{
    if (const std::string path = IsSaveId(id) ? MarkPath(id) : ""; !path.empty())
        DeletePath(path.c_str());
}

void UnmarkEverySave()
{
    const std::string folder = SavesFolder();
    std::vector<std::string> names;
    if (folder.empty() || !ListFolder(folder.c_str(), &names))
        return;
    const std::string suffix = kMarkSuffix;
    for (const std::string& name : names)
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            DeletePath((folder + "/" + name).c_str());
}

std::string KeepJournalText(const std::string& text)
{
    GUID guid{};
    if (UuidCreate(&guid) != RPC_S_OK) {
        SetLastError(ERROR_GEN_FAILURE);
        return "";
    }
    const std::string folder = SavesFolder();
    if (folder.empty()) {
        SetLastErrorFromErrno();
        return "";
    }
    const std::string path = folder + "/journal-" + UuidToString(guid) + ".txt";
    return WriteDurably(path, text) ? path : "";
}
