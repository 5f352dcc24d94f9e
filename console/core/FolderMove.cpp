#include "console/core/FolderMove.h"

#include "common/Names.h"
#include "console/core/RegistryValue.h"
#include "console/core/ServiceCommands.h"
#include "console/core/StoredConfiguration.h"
#include "console/core/StorageFolder.h"
#include "console/core/TextFormat.h"
#include "console/core/VirtualServer.h"
#include "platform/file/File.h"
#include "platform/file/FolderTree.h"
#include "platform/file/FolderWithin.h"
#include "platform/registry/RegistryTransaction.h"
#include "platform/win/Guid.h"
#include "platform/win/LastError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoredNameValue = "Server";
constexpr const char* kNewNameValue = "NewName";
constexpr const char* kFromValue = "From";
constexpr const char* kFromIdValue = "FromId";
constexpr const char* kToValue = "To";
constexpr const char* kScratchValue = "Scratch";
constexpr const char* kScratchIdValue = "ScratchId";
constexpr const char* kBackValue = "Back";
constexpr const char* kBackIdValue = "BackId";
constexpr const char* kScratchPrefix = ".tqsave-";

constexpr const char* kInUse = "The folder \"%s\" is in use by a running server or by another console: %s";
constexpr const char* kCannotGoBack = "The folder of %s cannot go back to \"%s\": %s";
constexpr const char* kNameTaken =
    "\"%s\", which the stored record of %s names, is another folder now, so that server's data was left in \"%s\", "
    "which no record names. Once \"%s\" is gone, the folder is put back there when the configuration is next "
    "opened.%s";
constexpr const char* kCopyStays = "\"%s\", the folder of %s, is missing, and the save's copy \"%s\" holds its data "
                                   "whole, so the data was not moved back.";
constexpr const char* kCopyKept = "The copy \"%s\" that the save made of the folder of %s holds what \"%s\", which "
                                  "the stored record names, does not hold alike, so it was kept: check both by hand.";
constexpr const char* kNewKept =
    "\"%s\", the folder the save made for %s, was written into, so it was kept, but no stored server names it: "
    "the server left the list of servers when an older copy of the registry was put back. Keep the folder, as it "
    "may be the only copy of what was written. To serve it again, add a server named \"%s\" in this console and "
    "let it use this folder as it is.";
constexpr const char* kOldWritten =
    "The old folder \"%s\" of %s is not alike its copy \"%s\", which the stored record names and which holds the "
    "server's data and every later write, so the old folder was kept: compare them, and remove the old folder by "
    "hand once nothing in it is needed.";
constexpr const char* kNewLeft = "The new folder \"%s\" of %s could not be removed: %s It holds a copy of the "
                                 "administrative password; remove it by hand.";
constexpr const char* kCopyLeft = "The copy \"%s\" of the folder of %s could not be removed: %s Remove it by hand; "
                                  "the server's data is in \"%s\".";
constexpr const char* kOldKept = "The old folder \"%s\" of %s could not be removed: %s It still holds a copy of the "
                                 "server's users and administrative password; remove it by hand.";
constexpr const char* kScratchLeft = "The unfinished copy \"%s\" could not be removed: %s Remove it by hand.";
constexpr const char* kNotOurs =
    "\"%s\" cannot be proven to be the folder the save noted there, so it was left as it is: check it by hand.";
constexpr const char* kMissing = "The stored record of \"%s\" names \"%s\", which is missing.";
constexpr const char* kLastSeen = " The save last saw that server's data in \"%s\".%s";
constexpr const char* kRenameTo = " To serve it from there, rename the server to \"%s\" in this console and let it "
                                  "use that folder as it is: nothing is moved.";
constexpr const char* kMoveBack = " To serve it from there, move that folder to \"%s\" while neither program runs.";
constexpr const char* kUnnamed = "\"%s\" holds data that no stored server names (the save moved it for %s, and "
                                 "\"%s\" holds data too): check it, and remove it by hand if nothing in it is needed.";
constexpr const char* kOnlyCopy =
    "\"%s\" holds data that no stored server names, and no other folder the save noted for %s holds any: keep it, "
    "as it may be that server's only copy, and point a record at it, or move it where one names, while neither "
    "program runs.";
constexpr const char* kWasToMove = "The save was to move the folder of %s from \"%s\" to \"%s\".";
constexpr const char* kWasToMake = "The save was to make \"%s\" for %s.";
constexpr const char* kScratchThere =
    " Its scratch folder \"%s\" is still there: check it, and remove it by hand once nothing in it is needed.";

// The step that serves a server's data from folder: a folder in the install
// folder is one the console can point the record at by the server's name.
std::string PointStep(const std::string& folder, const std::string& named)
{
    const std::string path =
        WithoutTrailingSlash(ReadRegistryString(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kPathValue).value_or(""));
    const std::string leaf = folder.substr(folder.find_last_of('/') + 1);
    if (!path.empty() && ParentFolder(folder) == path && leaf.rfind(kScratchPrefix, 0) != 0)
        return Format(kRenameTo, leaf.c_str());
    return Format(kMoveBack, named.c_str());
}

// A journal value in a kept file: one line, whatever the folder's name holds.
std::string Escaped(const std::string& value)
{
    std::string out;
    for (const char c : value)
        out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

std::string Unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        out += text[i] == '\\' && i + 1 < text.size() ? (text[++i] == 'n' ? '\n' : text[i]) : text[i];
    return out;
}

HRESULT LastErrorResult()
{
    return HRESULT_FROM_WIN32(GetLastError());
}

std::string SystemText(HRESULT hr)
{
    return CServiceCommands::ErrorText(hr);
}

// The identity of the name itself: a link is never taken for what it leads to.
std::optional<PathIdentity> OwnIdentity(const std::string& path)
{
    PathIdentity id;
    if (path.empty() || !GetOwnPathIdentity(path.c_str(), &id))
        return std::nullopt;
    return id;
}

std::string IdentityText(const std::optional<PathIdentity>& id)
{
    return id ? std::to_string(id->device) + ":" + std::to_string(id->inode) + ":" + std::to_string(id->birth)
              : std::string();
}

// An identity read back from the journal: false when the text is of no known
// form. One without a birth time (a file system that keeps none) could be a
// later folder's too, so it is read as none: nothing is taken as ours by it.
bool ParseIdentity(const std::string& text, std::optional<PathIdentity>& id)
{
    id.reset();
    if (text.empty())
        return true;
    unsigned long long device = 0, inode = 0, birth = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llu:%llu:%llu%n", &device, &inode, &birth, &used) != 3 ||
        static_cast<size_t>(used) != text.size())
        return false;
    if (birth != 0)
        id = PathIdentity{device, inode, birth};
    return true;
}

// Whether a folder holds anything at all.
bool HoldsData(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec)) && !fs::is_empty(path, ec) && !ec;
}

// A name of our own beside path that nothing has, so that whatever bears it
// later is ours.
HRESULT FreshScratch(const std::string& path, std::string& scratch)
{
    const std::string parent = ParentFolder(path);
    do {
        GUID guid{};
        if (UuidCreate(&guid) != RPC_S_OK)
            return E_FAIL;
        scratch = (parent.empty() ? "" : parent == "/" ? "/" : parent + "/") + kScratchPrefix + UuidToString(guid);
    } while (NameTaken(scratch));
    return S_OK;
}

void MakeParents(const std::string& path)
{
    std::error_code ignored;
    if (const std::string parent = ParentFolder(path); !parent.empty())
        fs::create_directories(parent, ignored);
}

// A new folder, taken at once; private until what is built in it is complete.
HRESULT MakeLockedFolder(const std::string& path, CFolderLock& lock, std::optional<PathIdentity>& id)
{
    MakeParents(path);
    if (::mkdir(path.c_str(), 0700) != 0)
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
    if (!lock.TryLock(path.c_str(), CFolderLock::Mode::Exclusive))
        return LastErrorResult();
    id = lock.Identity();
    return S_OK;
}

// One file to a new name, synced, its owner's alone: it holds the
// administrative password.
bool CopyOneFile(const std::string& from, const std::string& to)
{
    CFile in, out;
    if (!in.OpenRegular(from.c_str(), false) || !out.Create(to.c_str(), 0600))
        return false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        size_t done = 0;
        if (!in.Read(buffer.data(), buffer.size(), &done))
            return false;
        if (done == 0)
            break;
        if (!out.Write(buffer.data(), done))
            return false;
    }
    return out.Flush() && out.Close();
}

} // namespace

CFolderMove::CFolderMove(std::string storedName, std::string newName, std::string from, std::string to)
    : storedName_(std::move(storedName)), newName_(std::move(newName)),
      from_(from.empty() ? from : WithoutTrailingSlash(from)), to_(WithoutTrailingSlash(to))
{
}

std::string CFolderMove::Named(bool stored) const
{
    if (stored && storedName_.empty())
        return "the new server \"" + newName_ + "\"";
    return "\"" + (stored ? storedName_ : newName_) + "\"";
}

CFolderMove::Outcome CFolderMove::Say(Outcome outcome, const std::string& problem)
{
    problem_ += (problem_.empty() ? "" : "\n") + problem;
    return outcome;
}

CFolderMove::Outcome CFolderMove::InUse(const std::string& path)
{
    return Say(Outcome::InUse,
               Format(kInUse, path.c_str(), SystemText(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)).c_str()));
}

CFolderMove::Taken CFolderMove::Take(const std::string& path, const std::optional<PathIdentity>& id,
                                     CFolderLock& lock)
{
    if (!id || OwnIdentity(path) != id)
        return Taken::NotOurs;
    if (lock.Held() && lock.Identity() == *id)
        return Taken::Ours;
    if (!lock.TryLock(path.c_str(), CFolderLock::Mode::Exclusive))
        return GetLastError() == ERROR_SHARING_VIOLATION ? Taken::InUse : Taken::NotOurs;
    if (lock.Identity() == *id)
        return Taken::Ours;
    lock.Unlock();
    return Taken::NotOurs;
}

HRESULT CFolderMove::Plan()
{
    if (!from_.empty()) {
        if (!fromLock_.TryLock(from_.c_str(), CFolderLock::Mode::Exclusive))
            return LastErrorResult();
        fromId_ = fromLock_.Identity();
        if (OwnIdentity(from_) != fromId_)
            return HRESULT_FROM_WIN32(ERROR_DIRECTORY); // a link: only a folder itself moves
    }
    return FreshScratch(to_, scratch_);
}

HRESULT CFolderMove::MakeScratch()
{
    return MakeLockedFolder(scratch_, scratchLock_, scratchId_);
}

HRESULT CFolderMove::Apply(const std::string& settingsFolder)
{
    if (from_.empty()) {
        // The administrative settings (the password among them) come from the
        // Default server's folder only; without one the folder starts without them.
        const std::string settings = JoinFolder(settingsFolder, CVirtualServer::kAdminSettingsFile);
        if (!settingsFolder.empty() && PathExists(settings) &&
            !CopyOneFile(settings, JoinFolder(scratch_, CVirtualServer::kAdminSettingsFile)))
            return LastErrorResult();
        // Complete; it stays private, as it was made, whatever the Default
        // server's folder allows.
        if (!MovePath(scratch_.c_str(), to_.c_str()))
            return LastErrorResult();
    } else if (MovePath(from_.c_str(), to_.c_str())) {
        FlushFolder(ParentFolder(from_).c_str());
    } else {
        if (GetLastError() != ERROR_NOT_SAME_DEVICE)
            return LastErrorResult();
        if (!CopyFolderTree(from_.c_str(), scratch_.c_str()) || !MovePath(scratch_.c_str(), to_.c_str()))
            return LastErrorResult();
    }
    FlushFolder(ParentFolder(to_).c_str());
    return S_OK;
}

void CFolderMove::NotOurs(const std::string& path)
{
    if (HoldsData(path))
        Say(Outcome::Left, Format(kNotOurs, path.c_str()));
}

bool CFolderMove::ClearScratch(const CStoredConfiguration& stored, const std::string& path, CFolderLock& lock)
{
    if (path.empty() || !NameTaken(path) || stored.Protects(path))
        return true;
    // A fresh name the journal noted before the folder was made: whatever
    // bears it is the save's, on any file system.
    const bool held = (lock.Held() && lock.At(path.c_str())) || lock.TryLock(path.c_str(), CFolderLock::Mode::Exclusive);
    if (!held && GetLastError() == ERROR_SHARING_VIOLATION)
        return false;
    if (!held || !RemoveFolderTree(path.c_str()))
        Say(Outcome::Left, Format(kScratchLeft, path.c_str(), SystemText(LastErrorResult()).c_str()));
    return true;
}

bool CFolderMove::ClearScratches(const CStoredConfiguration& stored)
{
    // What a killed copy left half made goes first.
    for (auto [path, lock] : {std::pair{&scratch_, &scratchLock_}, std::pair{&back_, &backLock_}})
        if (!ClearScratch(stored, *path, *lock)) {
            InUse(*path);
            return false;
        }
    return true;
}

CFolderMove::Outcome CFolderMove::Settle(const CStoredConfiguration& stored, bool unsaved)
{
    problem_.clear();
    const bool old = !from_.empty() && stored.Names(from_);
    const bool now = stored.Names(to_);
    if (old && !now)
        return Undo(stored);
    if (now && !old)
        return Finish(stored);
    if (from_.empty() && !now && unsaved)
        return Undo(stored);
    if (!ClearScratches(stored))
        return Outcome::InUse;
    return problem_.empty() ? Outcome::Done : Outcome::Left;
}

bool CFolderMove::HoldsOnlyWhatWasPut(const CStoredConfiguration& stored) const
{
    if (!from_.empty())
        return FolderWithin(to_.c_str(), from_.c_str());
    std::vector<std::string> names;
    if (!ListFolder(to_.c_str(), &names))
        return false;
    const bool settingsOnly = std::all_of(names.begin(), names.end(), [](const std::string& name) {
        return name == "." || name == ".." || name == CVirtualServer::kAdminSettingsFile;
    });
    return settingsOnly && (names.size() == 2 || (!stored.DefaultFolder().empty() &&
                                                  FolderWithin(to_.c_str(), stored.DefaultFolder().c_str())));
}

CFolderMove::Outcome CFolderMove::Undo(const CStoredConfiguration& stored)
{
    // Held since it was made (this save's own undo): nothing else wrote into it.
    const bool heldAlong = scratchLock_.Held();
    if (!ClearScratches(stored))
        return Outcome::InUse;
    const auto settled = [this] { return problem_.empty() ? Outcome::Done : Outcome::Left; };
    // Only to a name that nothing bears can the data not go back.
    const auto stranded = [this](HRESULT hr) {
        if (NameTaken(from_))
            return Say(Outcome::Left, Format(kNameTaken, from_.c_str(), Named(true).c_str(), to_.c_str(), from_.c_str(),
                                             PointStep(to_, from_).c_str()));
        return Say(Outcome::Stranded, Format(kCannotGoBack, Named(true).c_str(), from_.c_str(), SystemText(hr).c_str()));
    };
    if (stored.Protects(to_))
        return settled();

    switch (Take(to_, fromId_, fromLock_)) {
    case Taken::InUse:
        return InUse(to_);
    case Taken::Ours:
        // The original was renamed into place.
        if (!MovePath(to_.c_str(), from_.c_str()))
            return stranded(LastErrorResult());
        FlushFolder(ParentFolder(from_).c_str());
        FlushFolder(ParentFolder(to_).c_str());
        return settled();
    case Taken::NotOurs:
        break;
    }
    switch (Take(to_, scratchId_, scratchLock_)) {
    case Taken::InUse:
        return InUse(to_);
    case Taken::NotOurs:
        NotOurs(to_);
        return settled();
    case Taken::Ours:
        break;
    }
    // Our copy, or the new folder, is in place. Where the original is gone the
    // copy is all there is of the server's data, and whole: it stays, and the
    // record follows it, so no restore moves data back to where it was. An
    // original that is there stays as it is, recognised or not (a server may
    // serve it again already).
    if (!from_.empty() && !NameTaken(from_))
        return Say(Outcome::Stranded, Format(kCopyStays, from_.c_str(), Named(true).c_str(), to_.c_str()));
    if (!heldAlong && !HoldsOnlyWhatWasPut(stored)) {
        if (from_.empty())
            return Say(Outcome::Left, Format(kNewKept, to_.c_str(), Named(true).c_str(), newName_.c_str()));
        return Say(Outcome::Left, Format(kCopyKept, to_.c_str(), Named(true).c_str(), from_.c_str()));
    }
    if (!RemoveFolderTree(to_.c_str())) {
        const std::string why = SystemText(LastErrorResult());
        if (from_.empty())
            return Say(Outcome::Left, Format(kNewLeft, to_.c_str(), Named(true).c_str(), why.c_str()));
        return Say(Outcome::Left, Format(kCopyLeft, to_.c_str(), Named(true).c_str(), why.c_str(), from_.c_str()));
    }
    FlushFolder(ParentFolder(to_).c_str());
    return settled();
}

CFolderMove::Outcome CFolderMove::Finish(const CStoredConfiguration& stored)
{
    // Only the original of a copy goes, only while the complete copy is in
    // place where the stored list names it, and never while a record names it.
    if (!from_.empty() && scratchId_ && NameTaken(from_) && !stored.Protects(from_)) {
        if (OwnIdentity(to_) != scratchId_) {
            if (OwnIdentity(to_) != fromId_)
                NotOurs(to_);
        } else {
            const bool heldAlong = fromLock_.Held(); // by this save since before the copy
            switch (Take(from_, fromId_, fromLock_)) {
            case Taken::InUse:
                return InUse(from_);
            case Taken::Ours:
                // A server may have written into it since the copy was made.
                if (!heldAlong && !FolderWithin(from_.c_str(), to_.c_str()))
                    Say(Outcome::Left, Format(kOldWritten, from_.c_str(), Named(false).c_str(), to_.c_str()));
                else if (RemoveFolderTree(from_.c_str()))
                    FlushFolder(ParentFolder(from_).c_str());
                else
                    Say(Outcome::Left, Format(kOldKept, from_.c_str(), Named(false).c_str(),
                                              SystemText(LastErrorResult()).c_str()));
                break;
            case Taken::NotOurs:
                NotOurs(from_);
                break;
            }
        }
    }
    if (!ClearScratches(stored))
        return Outcome::InUse;
    return problem_.empty() ? Outcome::Done : Outcome::Left;
}

std::string CFolderMove::Missing(const std::string& server, const std::string& folder)
{
    return Format(kMissing, server.c_str(), folder.c_str());
}

std::string CFolderMove::Leftovers(const CStoredConfiguration& stored) const
{
    std::string text;
    // Where the data of this server was last seen: the target, else the original.
    std::string seen;
    for (const std::string& folder : {to_, from_, back_})
        if (!folder.empty() && HoldsData(folder)) {
            seen = folder;
            break;
        }
    for (const auto& [server, named] : stored.Folders()) {
        const std::string folder = WithoutTrailingSlash(named);
        if (named.empty() || (folder != from_ && folder != to_) || PathExists(named))
            continue;
        std::string line = Missing(server, named);
        if (!seen.empty() && !SameFolder(seen, folder))
            line += Format(kLastSeen, seen.c_str(), PointStep(seen, folder).c_str());
        AppendParagraph(text, line);
    }
    // A folder the settling named already is not named twice. Where no other
    // folder of the move holds data, this one may be the only copy.
    for (const std::string& folder : {from_, to_}) {
        if (folder.empty() || !HoldsData(folder) || stored.Protects(folder) ||
            (problem_ + text).find("\"" + folder + "\"") != std::string::npos)
            continue;
        std::string another;
        for (const std::string& other : {from_, to_, back_})
            if (another.empty() && !other.empty() && other != folder && HoldsData(other))
                another = other;
        AppendParagraph(text, another.empty() ? Format(kOnlyCopy, folder.c_str(), Named(false).c_str())
                                              : Format(kUnnamed, folder.c_str(), Named(false).c_str(), another.c_str()));
    }
    return text;
}

std::string CFolderMove::Listed() const
{
    std::string text = from_.empty() ? Format(kWasToMake, to_.c_str(), Named(true).c_str())
                                     : Format(kWasToMove, Named(true).c_str(), from_.c_str(), to_.c_str());
    for (const std::string& scratch : {scratch_, back_})
        if (!scratch.empty() && NameTaken(scratch))
            text += Format(kScratchThere, scratch.c_str());
    return text;
}

void CFolderMove::Write(CRegistryTransaction& journal, const std::string& keyPath)
{
    keyPath_ = keyPath;
    journal.CreateKey(HKEY_LOCAL_MACHINE, keyPath);
    // Those noted later are there from the start, empty, so that a missing one is damage.
    for (const auto& [name, text] : Values())
        journal.SetText(HKEY_LOCAL_MACHINE, keyPath, name, text);
}

std::vector<std::pair<const char*, std::string>> CFolderMove::Values() const
{
    return {{kStoredNameValue, storedName_}, {kNewNameValue, newName_},     {kFromValue, from_},
            {kFromIdValue, IdentityText(fromId_)}, {kToValue, to_},       {kScratchValue, scratch_},
            {kScratchIdValue, IdentityText(scratchId_)}, {kBackValue, back_}, {kBackIdValue, IdentityText(backId_)}};
}

std::string CFolderMove::Text() const
{
    std::string text;
    for (const auto& [name, value] : Values())
        text += std::string(name) + "=" + Escaped(value) + "\n";
    return text;
}

CFolderMove CFolderMove::FromText(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> values;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (const size_t equals = line.find('='); equals != std::string::npos)
            values.emplace_back(line.substr(0, equals), Unescaped(line.substr(equals + 1)));
        at = end + 1;
    }
    return FromValues([&values](const char* name) -> std::optional<std::string> {
        for (const auto& [key, value] : values)
            if (key == name)
                return value;
        return std::nullopt;
    });
}

void CFolderMove::WriteScratchIdentity(CRegistryTransaction& journal) const
{
    journal.SetText(HKEY_LOCAL_MACHINE, keyPath_, kScratchIdValue, IdentityText(scratchId_));
}

CFolderMove CFolderMove::Read(const std::string& keyPath)
{
    CFolderMove move = FromValues([&keyPath](const char* name) {
        return ReadRegistryString(HKEY_LOCAL_MACHINE, keyPath.c_str(), name);
    });
    move.keyPath_ = keyPath;
    return move;
}

CFolderMove CFolderMove::FromValues(const std::function<std::optional<std::string>(const char*)>& read)
{
    bool whole = true;
    const auto text = [&read, &whole](const char* name) {
        auto value = read(name);
        whole = whole && value.has_value();
        return value.value_or("");
    };
    // Only a folder of our own naming is ever removed as a scratch folder.
    const auto scratchName = [&whole](const std::string& path) {
        const std::string leaf = path.substr(path.find_last_of('/') + 1);
        if (leaf.rfind(kScratchPrefix, 0) == 0)
            return path;
        whole = whole && path.empty();
        return std::string();
    };
    const auto identity = [&whole](const std::string& value, std::optional<PathIdentity>& id) {
        whole = ParseIdentity(value, id) && whole;
    };
    CFolderMove move(text(kStoredNameValue), text(kNewNameValue), text(kFromValue), text(kToValue));
    identity(text(kFromIdValue), move.fromId_);
    move.scratch_ = scratchName(text(kScratchValue));
    identity(text(kScratchIdValue), move.scratchId_);
    move.back_ = scratchName(text(kBackValue));
    identity(text(kBackIdValue), move.backId_);
    // Every move has a target and a scratch folder, and an original exactly when it has a name.
    whole = whole && !move.to_.empty() && !move.scratch_.empty() && !move.newName_.empty() &&
            move.from_.empty() == move.storedName_.empty();
    if (move.scratch_.empty())
        move.scratchId_.reset();
    if (move.back_.empty())
        move.backId_.reset();
    move.whole_ = whole;
    return move;
}
