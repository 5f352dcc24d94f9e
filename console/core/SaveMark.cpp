#include "console/core/SaveMark.h"

#include "platform/file/File.h"
#include "platform/file/FileSystem.h"
#include "platform/win/Guid.h"
#include "platform/win/LastError.h"
#include "platform/win/StateRoot.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* kMarkSuffix = ".running";

// The folder of marks and kept journals, made private when missing.
std::string SavesFolder()
{
    const std::string folder = StateRoot() + "/saves";
    if (CreateFolders(StateRoot()) && ::mkdir(folder.c_str(), 0700) == 0)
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
    return SavesFolder() + "/" + id + kMarkSuffix;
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
    return IsSaveId(id) && WriteDurably(MarkPath(id), id + "\n");
}

bool SaveMarked(const std::string& id)
{
    return IsSaveId(id) && PathExists(MarkPath(id).c_str());
}

void UnmarkSave(const std::string& id)
{
    if (IsSaveId(id))
        DeletePath(MarkPath(id).c_str());
}

void UnmarkEverySave()
{
    const std::string folder = SavesFolder();
    std::vector<std::string> names;
    if (!ListFolder(folder.c_str(), &names))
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
    const std::string path = SavesFolder() + "/journal-" + UuidToString(guid) + ".txt";
    return WriteDurably(path, text) ? path : "";
}
