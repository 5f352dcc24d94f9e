/*
 * Keeps a registry journal of a configuration save's folder moves, so that a save cut short can be
 * undone or finished later. Begin plans every move, marks the save under a fresh id and stores the
 * journal in state moving; Apply records each scratch folder before anything is built in it;
 * Commit lets the caller's transaction that stores the new list switch the state to finishing in
 * the same change. Finish, Undo and recovery all go through Settle, which reads the stored list
 * under the registry lock, settles moves last first, keeps what is left in files and removes the
 * journal and its mark together. A journal without its mark, or a damaged one, is listed with its
 * text kept, and kept leftovers are settled again by SettleLeft.
 */
#include "console/core/SaveJournal.h"

#include "common/Names.h"
#include "console/core/RegistryValue.h"
#include "console/core/SaveMark.h"
#include "console/core/ServiceCommands.h"
#include "console/core/StorageFolder.h"
#include "console/core/StoredConfiguration.h"
#include "console/core/TextFormat.h"
#include "console/core/VirtualServer.h"
#include "platform/registry/RegistryLock.h"
#include "platform/registry/RegistryText.h"
#include "platform/registry/RegistryTransaction.h"
#include "platform/win/Guid.h"
#include "platform/win/LastError.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

constexpr const char* kStateValue = "State";
constexpr const char* kIdValue = "Id";
constexpr const char* kCountValue = "Count";
// Folders are being moved; the registry still holds the old list.
constexpr const char* kMoving = "moving";
// The registry holds the new list; what the moves left behind is to be removed.
constexpr const char* kFinishing = "finishing";

// How a kept move is settled again, the first line of its file.
constexpr const char* kHowUnsaved = "unsaved";
// A kept move marked records is settled again by what the stored list names; one marked named came
// from a settling that acted on no folder, so only its leftovers are looked at again.
constexpr const char* kHowRecords = "records";
constexpr const char* kHowNamed = "named";
// A record that named a missing folder no journal entry accounts for: server and folder follow.
constexpr const char* kHowMissing = "missing";

constexpr const char* kNotRemoved = "The record of an unfinished save cannot be removed from the registry.";
constexpr const char* kFollowed = " Its data stays in \"%s\", and the configuration now names that folder.";
constexpr const char* kListUnreadable =
    "The stored list of servers cannot be read, and a save that did not end is settled only by what it names: ";
constexpr const char* kDamaged =
    "The record of the save that did not end is damaged (%s), so nothing was taken from it but the folders it "
    "names, each settled by what the stored list names.";
constexpr const char* kDamagedToo = "The record is damaged, too: %s.";
constexpr const char* kEntryDamaged = "Entry %s of the record of the save cannot be read whole, so its folders were "
                                      "left as they are: check them by hand. %s";
constexpr const char* kKept = "The text of that record is kept in \"%s\".";
constexpr const char* kNotKept =
    "The text of the record of the save cannot be kept in a file under the state root, so the record stays in the "
    "registry: %s";
constexpr const char* kLeftNotKept =
    "What the save left cannot be kept in \"%s\" under the state root, so its record stays in the registry: %s";
constexpr const char* kUntilSettled =
    "Until that is settled, it is said whenever the configuration is opened; what can be proven is finished then.";
constexpr const char* kStillLeft =
    "What a save left is not settled yet (this is said whenever the configuration is opened, until it is):\n\n";
constexpr const char* kNowSettled = "What a save had left is settled now:\n\n";
constexpr const char* kSettledAt = "%s: its data is in \"%s\", which its stored record names.";
constexpr const char* kSettledGone = "%s: no stored record names its folders, and none of them holds data.";
constexpr const char* kLeftDamaged = "\"%s\", which keeps what a save left, cannot be read whole: check it by hand, "
                                     "and remove it once nothing in it is needed.";
constexpr const char* kBlocked = "A save that did not end cannot be put right yet:\n\n";
constexpr const char* kBlockedEnd =
    "\n\nNo configuration can be saved until it is; that is tried again whenever the configuration is opened or "
    "saved.";
constexpr const char* kPutRight = "A save that did not end was put right, but:\n\n";
constexpr const char* kNotLive =
    "The registry held the record of a save that had ended already (it came back with an older copy of the "
    "registry), or one whose id is damaged, so nothing was moved or removed by it, and the record was removed:\n\n";

// A count or an entry's number as the journal writes it: 0 for anything else.
unsigned long Number(const std::string& text)
{
    // At most nine digits, so strtoul cannot overflow: "007" reads as 7, while "", "-1", "1a" and
    // "0" all read as 0, which callers treat as no number.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::strtoul(text.c_str(), nullptr, 10);
}

// The journal's id as the registry holds it: nothing when there is none.
std::optional<std::string> StoredId()
{
    // Nothing only when the key cannot be opened; a key whose Id is missing or not text gives "",
    // which matches the id RecoverJournal takes from such a key.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CSaveJournal::kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::string id = ReadRegistryString(key, kIdValue).value_or("");
    RegCloseKey(key);
    return id;
}

// The names of a key's subkeys, in the registry's order.
std::vector<std::string> SubkeyNames(HKEY key)
{
    std::vector<std::string> names;
    char name[kMaxKeyNameLength + 1];
    // Enumeration stops at the first error, which after the last subkey is the end of the list;
    // size is reset each time because the call overwrites it with the name's length.
    for (DWORD index = 0;; ++index) {
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, index, name, &size) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, size);
    }
}

// The journal's key and what lies below it, each text value as it is, for a
// person to read.
std::string JournalText(const std::string& path)
{
    std::string text = "[" + path + "]\n";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return text;
    std::vector<char> name(kMaxValueNameLength + 1);
    for (DWORD index = 0;; ++index) {
        DWORD size = static_cast<DWORD>(name.size());
        if (RegEnumValueA(key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const std::string value(name.data(), size);
        const auto data = ReadRegistryString(key, value.c_str());
        // A value that is not text is still listed by name, as (not text).
        text += "\"" + value + "\"=" + (data ? "\"" + *data + "\"" : std::string("(not text)")) + "\n";
    }
    const std::vector<std::string> subkeys = SubkeyNames(key);
    RegCloseKey(key);
    for (const std::string& subkey : subkeys)
        text += "\n" + JournalText(path + "\\" + subkey);
    return text;
}

} // namespace

CSaveJournal::CSaveJournal(std::vector<CFolderMove> moves) : moves_(std::move(moves)) {}

std::string CSaveJournal::EntryKey(size_t index)
{
    // Entries are numbered from 1, so the first move is under kKey\1; RecoverJournal treats a name
    // that reads as 0 as no entry number.
    return std::string(kKey) + "\\" + std::to_string(index + 1);
}

bool CSaveJournal::IsStored() const
{
    // True only while the registry's journal bears this journal's id, so a journal that was
    // removed or written by another save is never deleted on this one's behalf.
    return StoredId() == id_;
}

HRESULT CSaveJournal::Begin(const CFolderMove*& failed)
{
    failed = nullptr;
    // Every move takes its folder before anything is written, so a folder held by a running server
    // stops the save with failed pointing at that move and no journal stored.
    for (CFolderMove& move : moves_)
        if (HRESULT hr = move.Plan(); FAILED(hr)) {
            failed = &move;
            return hr;
        }
    GUID guid{};
    if (UuidCreate(&guid) != RPC_S_OK)
        return E_FAIL;
    const std::string id = UuidToString(guid);
    // No journal is stored: a mark left is of a save that ended.
    UnmarkEverySave();
    // markRefused_ tells the caller that the mark, not a folder, stopped the save; the journal is
    // written only after its mark exists.
    if (!MarkSave(id)) {
        markRefused_ = true;
        return HRESULT_FROM_WIN32(GetLastError());
    }
    // State, id, count and every entry land in one transaction, so the journal is stored whole or
    // not at all.
    CRegistryTransaction journal;
    journal.CreateKey(HKEY_LOCAL_MACHINE, kKey);
    journal.SetText(HKEY_LOCAL_MACHINE, kKey, kStateValue, kMoving);
    journal.SetText(HKEY_LOCAL_MACHINE, kKey, kIdValue, id);
    journal.SetText(HKEY_LOCAL_MACHINE, kKey, kCountValue, std::to_string(moves_.size()));
    for (size_t i = 0; i < moves_.size(); ++i)
        moves_[i].Write(journal, EntryKey(i));
    if (const LONG rc = journal.Commit(); rc != ERROR_SUCCESS) {
        // No journal was stored, so its mark is taken back with it.
        UnmarkSave(id);
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    }
    // id_ is set only once the journal is stored; Settle keeps leftovers and deletes the journal
    // only when it is set.
    id_ = id;
    return S_OK;
}

HRESULT CSaveJournal::Apply(const std::string& settingsFolder, const CFolderMove*& failed)
{
    failed = nullptr;
    CRegistryTransaction scratch;
    for (CFolderMove& move : moves_) {
        // A failure here returns before the transaction commits, so no identity of any scratch
        // folder made so far reaches the journal.
        if (HRESULT hr = move.MakeScratch(); FAILED(hr)) {
            failed = &move;
            return hr;
        }
        move.WriteScratchIdentity(scratch);
    }
    // Until the journal knows them, nothing may be built in them.
    if (const LONG rc = scratch.Commit(); rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    for (CFolderMove& move : moves_)
        if (HRESULT hr = move.Apply(settingsFolder); FAILED(hr)) {
            failed = &move;
            return hr;
        }
    return S_OK;
}

void CSaveJournal::Commit(CRegistryTransaction& registry) const
{
    // The state change rides in the caller's transaction, so the new list and finishing are stored
    // together; with no moves nothing is added.
    if (!moves_.empty())
        registry.SetText(HKEY_LOCAL_MACHINE, kKey, kStateValue, kFinishing);
}

std::string CSaveJournal::Finish()
{
    // Finish settles each move by what the stored list now names; Undo settles as unsaved, so a
    // new folder that no record names goes too.
    return moves_.empty() ? std::string() : Settle(Settling::ByRecords).problem;
}

std::string CSaveJournal::Undo()
{
    return moves_.empty() ? std::string() : Settle(Settling::Unsaved).problem;
}

CSaveJournal::Recovery CSaveJournal::Settle(Settling how, const std::string& keep)
{
    Recovery recovery;
    // The stored list is read, and the folders settled by it, with no other
    // change of the registry in between.
    CRegistryLock lock;
    CStoredConfiguration stored;
    // The lock's error comes first, otherwise the read's; either failure leaves the journal and
    // every folder untouched and the recovery blocked.
    if (LONG rc = lock.Error() != ERROR_SUCCESS ? lock.Error() : stored.Read(); rc != ERROR_SUCCESS) {
        recovery.problem = kListUnreadable + CServiceCommands::ErrorText(HRESULT_FROM_WIN32(static_cast<DWORD>(rc)));
        recovery.blocked = true;
        return recovery;
    }
    // Leave and Named only report: no folder is moved or removed by them.
    const bool acts = how != Settling::Leave && how != Settling::Named;
    std::vector<size_t> stranded;
    std::vector<bool> left(moves_.size(), false);
    // Put back last first.
    for (size_t i = moves_.size(); acts && i-- > 0;) {
        switch (moves_[i].Settle(stored, how == Settling::Unsaved)) {
        case CFolderMove::Outcome::Done:
            break;
        case CFolderMove::Outcome::Stranded:
            stranded.push_back(i);
            break;
        // InUse blocks the whole recovery and is then reported like Left.
        case CFolderMove::Outcome::InUse:
            recovery.blocked = true;
            [[fallthrough]];
        case CFolderMove::Outcome::Left:
            left[i] = true;
            AppendParagraph(recovery.problem, moves_[i].Problem());
            break;
        }
    }
    // While anything is in use the journal stays as it is, to be run again.
    if (recovery.blocked)
        return recovery;
    // keep is the text of a damaged or dead journal; unless it is written to a file first, the
    // journal stays in the registry.
    if (!keep.empty() && (kept_ = KeepJournalText(keep)).empty()) {
        const std::string why = CServiceCommands::ErrorText(HRESULT_FROM_WIN32(GetLastError()));
        AppendParagraph(recovery.problem, Format(kNotKept, why.c_str()));
        recovery.blocked = true;
        return recovery;
    }
    // One registry change: where a folder cannot go back, its stored record
    // follows its data, only away from the missing old folder; and the journal goes.
    CRegistryTransaction registry;
    for (const size_t i : stranded) {
        const CFolderMove& move = moves_[i];
        std::string text = move.Problem();
        const auto named = stored.FolderOf(move.StoredName());
        // A stranded copy's record follows it only while it still names exactly the old folder and
        // NameTaken does not hold for it; a new server, or a record already changed, leaves the
        // move on record as left.
        if (!move.StoredName().empty() && named && WithoutTrailingSlash(*named) == move.From() &&
            !NameTaken(*named)) {
            const std::string folder = WithTrailingSlash(move.To());
            registry.SetText(HKEY_LOCAL_MACHINE, CVirtualServer::KeyPath(move.StoredName()), tq::kStorageFolderValue,
                             folder);
            // The list read here is updated too, so Leftovers and SettledText below see the record
            // naming the copy.
            stored.Follow(move.StoredName(), folder);
            text += Format(kFollowed, move.To().c_str());
        } else {
            left[i] = true;
        }
        AppendParagraph(recovery.problem, text);
    }
    std::string said;
    std::vector<bool> keptLeft;
    for (size_t i = 0; i < moves_.size(); ++i) {
        const std::string leftover = moves_[i].Leftovers(stored);
        // A move stays on record when its settling left something or it still has leftovers.
        keptLeft.push_back(left[i] || !leftover.empty());
        if (how == Settling::Leave)
            AppendParagraph(said, moves_[i].Listed());
        AppendParagraph(said, leftover);
    }
    // What the journal no longer says may have moved any server's folder.
    std::vector<std::string> missing;
    // Only for a damaged or dead journal, whose entries may not cover every move, each stored
    // folder that is missing is reported once, unless a line already says the same.
    if (how == Settling::Damaged || how == Settling::Leave)
        for (const auto& [server, folder] : stored.Folders())
            if (const std::string line = CFolderMove::Missing(server, folder);
                !folder.empty() && !PathExists(folder) && (recovery.problem + said).find(line) == std::string::npos) {
                AppendParagraph(said, line);
                missing.push_back(std::string(kHowMissing) + "\n" + server + "\n" + folder);
            }
    // What is left stays on record, with the journal's proof, before the journal goes.
    bool keptNow = false;
    // The first line of each kept file: unsaved and records replay the same settling later, and a
    // settling that did not act is kept as named.
    const char* const kept = how == Settling::Unsaved ? kHowUnsaved : acts ? kHowRecords : kHowNamed;
    // Without an id nothing is kept again; moves and missing folders share one index, moves first,
    // so with two moves the first missing folder is kept as number 2.
    for (size_t i = 0; id_ && i < moves_.size() + missing.size(); ++i) {
        if (i < moves_.size() && !keptLeft[i])
            continue;
        if (!KeepLeft(*id_, i, i < moves_.size() ? kept + ("\n" + moves_[i].Text()) : missing[i - moves_.size()])) {
            const std::string why = CServiceCommands::ErrorText(HRESULT_FROM_WIN32(GetLastError()));
            AppendParagraph(recovery.problem, Format(kLeftNotKept, SavesFolderPath().c_str(), why.c_str()));
            recovery.blocked = true;
            // Returning before the commit leaves the journal in the registry, so the whole
            // settling runs again next time.
            return recovery;
        }
        keptNow = true;
    }
    // Deleted only while the registry still holds this id's journal, not one a later save wrote.
    if (id_ && IsStored())
        registry.DeleteTree(HKEY_LOCAL_MACHINE, kKey);
    // With nothing to change (no record followed, no journal to delete) nothing is committed, and
    // the mark is still dropped.
    if (!registry.Empty() && registry.Commit() != ERROR_SUCCESS) {
        AppendParagraph(recovery.problem, kNotRemoved);
        recovery.blocked = true;
    } else if (id_) {
        UnmarkSave(*id_); // the mark ends with the journal
    }
    AppendParagraph(recovery.problem, said);
    if (keptNow)
        AppendParagraph(recovery.problem, kUntilSettled);
    // leftFile_ is set only for a move replayed from its kept file; once that move leaves nothing,
    // the file goes and settled_ says where its data ended up.
    if (!leftFile_.empty() && !keptLeft.front()) {
        RemoveKeptLeft(leftFile_);
        settled_ = SettledText(stored);
    }
    moves_.clear(); // and with them the folders' locks
    return recovery;
}

std::string CSaveJournal::SettledText(const CStoredConfiguration& stored) const
{
    const CFolderMove& move = moves_.front();
    // The server whose record names the target is named when the list names the target at all,
    // otherwise the one naming the source.
    for (const auto& [server, folder] : stored.Folders())
        if (stored.Names(move.To()) ? WithoutTrailingSlash(folder) == move.To()
                                    : !move.From().empty() && WithoutTrailingSlash(folder) == move.From())
            return Format(kSettledAt, ("\"" + server + "\"").c_str(), folder.c_str());
    // No record names either folder, so the server is named by its name after the save.
    return Format(kSettledGone, move.Named(false).c_str());
}

std::string CSaveJournal::NameMissing(const std::string& path, const std::string& server, const std::string& folder,
                                      std::string& settled)
{
    CStoredConfiguration stored;
    {
        // The lock is held only while the list is read; the checks below use the list as read
        // then.
        CRegistryLock lock;
        if (lock.Error() != ERROR_SUCCESS || stored.Read() != ERROR_SUCCESS)
            return CFolderMove::Missing(server, folder);
    }
    const auto named = stored.FolderOf(server);
    // Still named and still missing: the line is said again and its file stays.
    if (named && *named == folder && !PathExists(folder))
        return CFolderMove::Missing(server, folder);
    // Otherwise the record has changed or gone, so the file is removed, and a settled line is
    // added only where the folder now named exists.
    RemoveKeptLeft(path);
    if (named && PathExists(*named))
        AppendParagraph(settled, Format(kSettledAt, ("\"" + server + "\"").c_str(), named->c_str()));
    return "";
}

std::string CSaveJournal::SettleLeft(const std::string& id)
{
    std::string left, settled;
    for (const auto& [path, text] : KeptLeft(id)) {
        const size_t line = text.find('\n');
        const std::string how = text.substr(0, line);
        if (how == kHowMissing) {
            // A missing-folder file holds the server and then the folder; with no third line the
            // folder is empty.
            const size_t end = text.find('\n', line + 1);
            AppendParagraph(left, NameMissing(path, text.substr(line + 1, end - line - 1),
                                              end == std::string::npos ? "" : text.substr(end + 1), settled));
            continue;
        }
        CSaveJournal journal;
        journal.moves_.push_back(CFolderMove::FromText(line == std::string::npos ? "" : text.substr(line + 1)));
        // A file not read whole, or with an unknown first line, is reported and kept, never acted
        // on.
        if (!journal.moves_.front().Whole() || (how != kHowUnsaved && how != kHowRecords && how != kHowNamed)) {
            AppendParagraph(left, Format(kLeftDamaged, path.c_str()));
            continue;
        }
        // With leftFile_ set, Settle removes this file once the move has nothing left; id_ is not
        // set here, so nothing is kept again and no journal is deleted.
        journal.leftFile_ = path;
        AppendParagraph(left, journal.Settle(how == kHowUnsaved   ? Settling::Unsaved
                                             : how == kHowRecords ? Settling::ByRecords
                                                                  : Settling::Named)
                                  .problem);
        AppendParagraph(settled, journal.settled_);
    }
    // Unsettled leftovers come first under their heading, newly settled ones after under theirs.
    std::string text = left.empty() ? std::string() : kStillLeft + left;
    AppendParagraph(text, settled.empty() ? std::string() : kNowSettled + settled);
    return text;
}

CSaveJournal::Recovery CSaveJournal::Recover(bool left)
{
    Recovery recovery = RecoverJournal();
    // Kept leftovers are settled only when no journal blocks, under the id RecoverJournal returns,
    // which is empty when no journal key exists.
    if (left && !recovery.blocked)
        AppendParagraph(recovery.problem, SettleLeft(recovery.id));
    return recovery;
}

CSaveJournal::Recovery CSaveJournal::RecoverJournal()
{
    HKEY key = nullptr;
    // No journal key: an empty, unblocked result with nothing to recover.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    const auto state = ReadRegistryString(key, kStateValue);
    const auto id = ReadRegistryString(key, kIdValue);
    const auto count = ReadRegistryString(key, kCountValue);
    CSaveJournal journal;
    // id_ is set even to "", so Settle still keeps leftovers for the journal and checks it against
    // the registry before deleting it.
    journal.id_ = id.value_or("");
    const std::vector<std::string> names = SubkeyNames(key);
    RegCloseKey(key);

    // What is wrong with the journal as a whole; nothing is taken from its state then.
    std::string damage;
    if (!state || (*state != kMoving && *state != kFinishing))
        damage = state ? "its state \"" + *state + "\" is unknown" : "its state is missing";
    else if (!id || id->empty())
        damage = "its id is missing";
    else if (!count || (*count != "0" && Number(*count) == 0) || Number(*count) != names.size())
        damage = Format("it lists %zu entries where it noted %s", names.size(), count ? count->c_str() : "none");
    // In the order they were made.
    std::vector<std::pair<unsigned long, std::string>> entries;
    for (const std::string& entry : names)
        entries.emplace_back(Number(entry), entry);
    // Sorting by number puts entry 10 after 9 in whatever order the registry lists them; a name
    // that reads as 0 sorts first and is reported unread.
    std::sort(entries.begin(), entries.end());
    std::string unread;
    for (const auto& [number, entry] : entries) {
        CFolderMove move = CFolderMove::Read(std::string(kKey) + "\\" + entry);
        // A damaged entry is skipped, so its folders stay as they are while the other entries
        // still settle.
        if (number == 0 || !move.Whole()) {
            AppendParagraph(unread, Format(kEntryDamaged, entry.c_str(), move.Listed().c_str()));
            continue;
        }
        journal.moves_.push_back(std::move(move));
    }
    // Without its mark, the journal came back with an older copy of the
    // registry: its save had ended.
    const bool live = id && SaveMarked(*id);
    const bool whole = damage.empty() && unread.empty();
    // Only a whole, live journal follows its state: moving means the new list was never stored, so
    // the save is undone, and finishing means it was, so each move settles by records. A live
    // damaged journal settles by records too, a dead one is only listed, and both keep the
    // journal's text first.
    Recovery recovery = whole && live ? journal.Settle(*state == kMoving ? Settling::Unsaved : Settling::ByRecords)
                                      : journal.Settle(live ? Settling::Damaged : Settling::Leave, JournalText(kKey));
    // For a dead journal its damage comes second, after the heading that says it had ended.
    std::string text = damage.empty() ? std::string() : Format(live ? kDamaged : kDamagedToo, damage.c_str());
    AppendParagraph(text, recovery.problem);
    AppendParagraph(text, unread);
    if (!journal.kept_.empty())
        AppendParagraph(text, Format(kKept, journal.kept_.c_str()));
    recovery.problem = text;
    // Blocked takes the first heading, then a dead journal, then any other problem; a recovery
    // with nothing to say stays empty.
    if (recovery.blocked)
        recovery.problem = kBlocked + recovery.problem + kBlockedEnd;
    else if (!live)
        recovery.problem = kNotLive + recovery.problem;
    else if (!recovery.problem.empty())
        recovery.problem = kPutRight + recovery.problem;
    recovery.id = journal.id_.value_or("");
    return recovery;
}
