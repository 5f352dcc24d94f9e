/*
 * Keeps a save's files in one private folder under the state root. Each file is one of three
 * kinds: a ".running" mark per save id, the kept text of a journal, or "left-" records of what
 * recovery left unsettled. A file name is built from a registry id only after IsSaveId accepts it.
 * Writes go through WriteFile and then flush the folder, so a new name is on disk before the
 * caller goes on. KeepLeft writes to a ".part" file and renames it into place. SavesFolder is
 * worked out again on every call, so the folder is checked, and made if missing, each time.
 */
#include "console/core/SaveMark.h"

#include "platform/file/File.h"
#include "platform/file/FileSystem.h"
#include "platform/win/Guid.h"
#include "platform/win/LastError.h"
#include "platform/win/StateRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The suffixes and prefix tell the kinds apart. UnmarkEverySave deletes only names ending
// ".running", and KeptLeft reads only "left-…txt". A leftover "left-…txt.part" ends in ".part", so
// KeptLeft never reads it.
constexpr const char* kMarkSuffix = ".running";
constexpr const char* kLeftPrefix = "left-";
constexpr const char* kLeftSuffix = ".txt";

// The folder of marks and kept journals, made private when missing; "" for
// one that is a link, or another account's.
std::string SavesFolder()
{
    const std::string folder = StateRoot() + "/saves";
    // Looked at before OpenStateFolder makes the folder, so the state root is flushed only when
    // its new entry has just been made.
    const bool existed = PathExists(folder.c_str());
    const int checked = OpenStateFolder(folder, 0700);
    // A negative descriptor means the folder could not be opened or made, or was refused; the
    // descriptor is used only for that check.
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
    // An id is accepted only if it parses and prints back as exactly the same text. An id with
    // braces, other letter case or any path text fails the comparison, so it never becomes part of
    // a path.
    return UuidFromString(id, &guid) == RPC_S_OK && UuidToString(guid) == id;
}

std::string MarkPath(const std::string& id)
{
    const std::string folder = SavesFolder();
    // An empty result is what MarkSave, SaveMarked and UnmarkSave all treat as "no mark".
    return folder.empty() ? "" : folder + "/" + id + kMarkSuffix;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    CFile file;
    // Stops at the first step that fails, so a false result can mean a file half written.
    return file.Create(path.c_str(), 0600) && file.Write(text.data(), text.size()) && file.Flush() && file.Close();
}

// A new file holding text, on disk before this returns.
bool WriteDurably(const std::string& path, const std::string& text)
{
    // Flushing the folder as well makes the file's name on disk, not only its contents.
    return WriteFile(path, text) && FlushFolder(SavesFolder().c_str());
}

bool EndsWith(const std::string& name, const std::string& suffix)
{
    // The length must be strictly greater, so a name that is only ".running" is not a mark.
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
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
    for (const std::string& name : names)
        if (EndsWith(name, kMarkSuffix))
            DeletePath((folder + "/" + name).c_str());
}

std::string KeepJournalText(const std::string& text)
{
    GUID guid{};
    if (UuidCreate(&guid) != RPC_S_OK) {
        // UuidCreate sets no errno, so a generic error is given for the caller to report.
        SetLastError(ERROR_GEN_FAILURE);
        return "";
    }
    const std::string folder = SavesFolder();
    if (folder.empty()) {
        SetLastErrorFromErrno();
        return "";
    }
    // A fresh GUID for each call means every kept text gets a new file and never replaces an
    // earlier one.
    const std::string path = folder + "/journal-" + UuidToString(guid) + ".txt";
    return WriteDurably(path, text) ? path : "";
}

std::string SavesFolderPath()
{
    // Built without SavesFolder, so naming the folder in a message neither makes nor checks it.
    return StateRoot() + "/saves/";
}

bool KeepLeft(const std::string& id, size_t entry, const std::string& text)
{
    GUID guid{};
    // A fresh GUID is needed only for an id IsSaveId rejects. For example, id "x" with entry 2
    // gives "left-<new guid>-2.txt", while a proper id with entry 0 always gives the same
    // "left-<id>-0.txt" and replaces what was there.
    if (!IsSaveId(id) && UuidCreate(&guid) != RPC_S_OK) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    const std::string name = IsSaveId(id) ? id : UuidToString(guid);
    const std::string path = SavesFolder() + "/" + kLeftPrefix + name + "-" + std::to_string(entry) + kLeftSuffix;
    // Whole under a name of its own first, so that a crash leaves the old text or the new one.
    const std::string part = path + ".part";
    // Clears a ".part" file that an earlier crash may have left between writing and renaming.
    DeletePath(part.c_str());
    if (!WriteFile(part, text))
        return false;
    // rename replaces any file already at the path in one step, so a reader sees either the old
    // text or the new.
    if (::rename(part.c_str(), path.c_str()) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        DeletePath(part.c_str());
        return false;
    }
    return FlushFolder(SavesFolder().c_str());
}

std::vector<std::pair<std::string, std::string>> KeptLeft(const std::string& except)
{
    // With except empty or not a save id, nothing is skipped.
    const std::string skipped = IsSaveId(except) ? kLeftPrefix + except + "-" : std::string();
    std::vector<std::pair<std::string, std::string>> kept;
    const std::string folder = SavesFolder();
    std::vector<std::string> names;
    if (!ListFolder(folder.c_str(), &names))
        return kept;
    // Sorting keeps the order the same at every open. It is by text, so for one save "-10.txt"
    // comes before "-2.txt".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.rfind(kLeftPrefix, 0) != 0 || !EndsWith(name, kLeftSuffix) ||
            (!skipped.empty() && name.rfind(skipped, 0) == 0))
            continue;
        CFile file;
        std::string text;
        std::vector<char> buffer(1 << 14);
        size_t done = 0;
        const std::string path = folder + "/" + name;
        // A file that cannot be opened as a regular file is passed over without notice.
        if (!file.OpenRegular(path.c_str(), false))
            continue;
        while (file.Read(buffer.data(), buffer.size(), &done) && done > 0)
            text.append(buffer.data(), done);
        kept.emplace_back(path, text);
    }
    return kept;
}

void RemoveKeptLeft(const std::string& path)
{
    // The folder is flushed only when something was actually deleted.
    if (DeletePath(path.c_str()))
        FlushFolder(SavesFolder().c_str());
}
