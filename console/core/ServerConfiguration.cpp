/*
 * Keeps the console's in-memory list of virtual servers and carries it to and from the registry.
 * Load clears the list and, if no other console holds the save mutex, lets the save journal
 * recover a save that did not end. It then reads the registry into stored_ and rebuilds the
 * records, with the Default record first. NewServer and Delete edit records_ and mark the list
 * modified. SaveConfiguration checks the records with Refusal, takes the save mutex, compares the
 * registry with stored_, asks the plan's questions and stops the service, and then Write moves the
 * folders and commits the registry change. Each WhileStillStored compares the registry against
 * stored_, so a change by another program is caught before anything is overwritten.
 */
#include "console/core/ServerConfiguration.h"

#include "common/Names.h"
#include "console/core/RegistryValue.h"
#include "console/core/SaveJournal.h"
#include "console/core/SaveMark.h"
#include "console/core/SavePlan.h"
#include "console/core/ServiceCommands.h"
#include "console/core/StorageFolder.h"
#include "console/core/TextFormat.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryLock.h"
#include "platform/registry/RegistryText.h"
#include "platform/registry/RegistryTransaction.h"
#include "platform/win/LastError.h"
#include "platform/win/NamedMutex.h"

#include <algorithm>
#include <strings.h>
#include <vector>

namespace {

// Registry key names compare without regard to case.
bool SameKeyName(const std::string& a, const std::string& b)
{
    // Refusal uses this, so two names that differ only in letter case count as the same name.
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The system's wording for hr is added only when ErrorText knows it; a kUnknownError answer would
// add nothing useful.
std::string RecordError(const std::string& names, HRESULT hr)
{
    std::string text = Format(CServerConfiguration::kSaveRecordFailed, names.c_str());
    std::string system = CServiceCommands::ErrorText(hr);
    if (system != CServiceCommands::kUnknownError)
        text += system;
    return text;
}

// Registry calls return a Win32 code; wrapping it turns ERROR_SUCCESS into S_OK and lets any other
// code be tested with FAILED.
HRESULT FromRegistry(LONG rc)
{
    return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// Used only when TryLock failed for a reason other than the mutex being held: names the mutex path
// and the system text of that error.
std::string LockProblem(const CNamedMutex& mutex, DWORD error)
{
    return Format(CServerConfiguration::kSaveLockFailed, mutex.Path().c_str()) +
           CServiceCommands::ErrorText(HRESULT_FROM_WIN32(error));
}

// When RegistryFileError has something to say, it is added in parentheses as the place of the
// fault.
std::string Unreadable(HRESULT hr)
{
    std::string text = CServerConfiguration::kUnreadable + CServiceCommands::ErrorText(hr);
    if (const std::string where = RegistryFileError(); !where.empty())
        text += " (" + where + ")";
    return text;
}

} // namespace

void CServerConfiguration::Clear()
{
    records_.clear();
}

std::string CServerConfiguration::Load()
{
    // Clearing first means a failed read still leaves just the Default record below, not the old
    // list.
    Clear();
    std::string problem;
    {
        // The mutex is released at the end of this block, before the registry is read, so recovery
        // runs only while no save can start.
        CNamedMutex saving(kSaveMutex);
        // Failing with ERROR_ALREADY_EXISTS means another console holds the mutex; recovery is
        // then skipped and nothing is reported.
        if (saving.TryLock()) {
            // What recovery left is named at every open, and settled once it can be proven.
            problem = CSaveJournal::Recover(true).problem;
        } else if (const DWORD error = GetLastError(); error != ERROR_ALREADY_EXISTS) {
            problem = LockProblem(saving, error);
        }
    }
    LONG read = ERROR_SUCCESS;
    {
        // The registry lock is held only around the read, so stored_ is one consistent snapshot.
        CRegistryLock lock;
        read = stored_.Read();
    }
    // A read failure is added after any recovery text, and the list still gets its Default record,
    // built from stored_'s default folder.
    if (read != ERROR_SUCCESS)
        AppendParagraph(problem, Unreadable(FromRegistry(read)) + kNothingSaved);
    records_.push_back(std::make_unique<CVirtualServer>(CVirtualServer::kDefaultName, stored_.DefaultFolder(),
                                                        CVirtualServer::kDefaultDescription,
                                                        CVirtualServer::kDefaultPort, true));
    // Each stored server is copied into a record of its own, so edits change records_ but never
    // stored_, which later saves compare against.
    for (const CVirtualServer& server : stored_.Servers())
        records_.push_back(std::make_unique<CVirtualServer>(server));
    // A fresh load matches the registry, so the list is unmodified even when the read failed.
    modified_ = false;
    return problem;
}

std::optional<size_t> CServerConfiguration::NewServer(IPrompt& prompt)
{
    const std::string installFolder =
        ReadRegistryString(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kPathValue).value_or("");
    // Example: records on 35002 and 35007 leave port at 35007, so the first try below is 35008;
    // with no port above the floor, the first try is 35001.
    DWORD port = kNewPortFloor;
    // A port no server can have (a hand-edited 70000, say) does not use up the range.
    for (const auto& record : records_)
        if (record->Port() >= CVirtualServer::kMinPort && record->Port() <= CVirtualServer::kMaxPort)
            port = std::max(port, record->Port());
    std::string name;
    std::string folder;
    // Each pass takes the next port and moves on when a folder of that name already exists. The
    // check before the increment keeps the port at most kMaxPort.
    do {
        if (port >= CVirtualServer::kMaxPort) {
            prompt.Message("There is no free port left for a new Virtual Server.", kTitle, PromptButtons::Ok,
                           PromptIcon::Error);
            return std::nullopt;
        }
        ++port;
        name = Format(kNewNameFormat, static_cast<unsigned>(port));
        folder = JoinFolder(installFolder, name);
    } while (PathExists(folder));
    // Added as not read-only, with the name also as its description, so Refusal and the save plan
    // will check it.
    records_.push_back(std::make_unique<CVirtualServer>(name, WithTrailingSlash(folder), name, port, false));
    SetModified();
    return records_.size() - 1;
}

void CServerConfiguration::ShowNewServerNotice(IPrompt& prompt, const CVirtualServer& server)
{
    prompt.NoticeWithCheck(Format(kNewServerNotice, server.Name().c_str()), kTitle, PromptIcon::Information,
                           kNewServerNoticeKey);
}

std::optional<size_t> CServerConfiguration::Delete(size_t index)
{
    // An out-of-range index or a read-only record is refused with nothing, and the list stays
    // unmodified.
    if (index >= records_.size() || records_[index]->IsReadOnly())
        return std::nullopt;
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
    SetModified();
    if (records_.empty())
        return std::nullopt;
    // Example: deleting index 2 of 3 records leaves 2, so the selection moves to index 1; deleting
    // index 0 keeps index 0.
    return std::min(index, records_.size() - 1);
}

bool CServerConfiguration::HasPort(DWORD port) const
{
    // Every record counts, read-only ones included.
    return std::any_of(records_.begin(), records_.end(),
                       [port](const auto& record) { return record->Port() == port; });
}

std::optional<std::string> CServerConfiguration::Refusal() const
{
    // The checks run in order and the first failure is returned, so the user sees one reason at a
    // time.
    for (size_t i = 0; i < records_.size(); ++i) {
        const CVirtualServer& record = *records_[i];
        // Read-only records are not checked themselves, but later records are still compared with
        // them in the inner loop.
        if (record.IsReadOnly())
            continue;
        const std::string& name = record.Name();
        if (name.empty())
            return Format("The Virtual Server on port %u has no name.", static_cast<unsigned>(record.Port()));
        if (name.find_first_of("\\/") != std::string::npos)
            return Format("The name \"%s\" cannot hold \\ or /.", name.c_str());
        if (name == "." || name == "..")
            return Format("The name \"%s\" cannot be the name of a folder.", name.c_str());
        // %.40s cuts the shown name to 40 characters.
        if (name.size() > kMaxKeyNameLength)
            return Format("The name \"%.40s...\" is longer than %u characters.", name.c_str(),
                          static_cast<unsigned>(kMaxKeyNameLength));
        if (!IsValidRegistryKeyName(name))
            return Format("The name \"%s\" cannot hold control characters.", name.c_str());
        if (record.Port() == 0)
            return Format("The Virtual Server \"%s\" has no port.", name.c_str());
        if (record.Port() < CVirtualServer::kMinPort || record.Port() > CVirtualServer::kMaxPort)
            return Format("Port %u of \"%s\" is not from %u to %u.", static_cast<unsigned>(record.Port()),
                          name.c_str(), static_cast<unsigned>(CVirtualServer::kMinPort),
                          static_cast<unsigned>(CVirtualServer::kMaxPort));
        // The Default port is refused even though the Default record itself is skipped above.
        if (record.Port() == CVirtualServer::kDefaultPort)
            return Format("Port %u of \"%s\" belongs to the Default server.", static_cast<unsigned>(record.Port()),
                          name.c_str());
        // Each pair is compared once, each record against those before it.
        for (size_t j = 0; j < i; ++j) {
            const CVirtualServer& other = *records_[j];
            if (SameKeyName(name, other.Name()))
                return Format("The name \"%s\" is given to more than one Virtual Server.", name.c_str());
            if (record.Port() == other.Port())
                return Format("Port %u is given to both \"%s\" and \"%s\".", static_cast<unsigned>(record.Port()),
                              other.Name().c_str(), name.c_str());
        }
    }
    return std::nullopt;
}

CServerConfiguration::SaveResult CServerConfiguration::SaveConfiguration(CServiceCommands& service, IPrompt& prompt,
                                                                         const std::function<void()>& afterStop)
{
    // Every refusal shows its reason plus kNotSaved and returns Refused before anything is stopped
    // or written.
    const auto refuse = [&prompt](const std::string& why) {
        prompt.Message(why + kNotSaved, kTitle, PromptButtons::Ok, PromptIcon::Error);
        return SaveResult::Refused;
    };
    if (auto refusal = Refusal())
        return refuse(*refusal);
    // The mutex stays held for the whole save, across the stop, the write and the restart, and is
    // released when this function returns.
    CNamedMutex saving(kSaveMutex);
    if (!saving.TryLock()) {
        const DWORD error = GetLastError();
        return refuse(error == ERROR_ALREADY_EXISTS ? std::string(kAnotherSave) : LockProblem(saving, error));
    }
    // With the lock held, a journal left by a killed save is recovered first; blocked means it
    // could not be, so saving over it is refused.
    const CSaveJournal::Recovery recovery = CSaveJournal::Recover();
    if (recovery.blocked)
        return refuse(recovery.problem);
    if (!recovery.problem.empty())
        prompt.Message(recovery.problem, kTitle, PromptButtons::Ok, PromptIcon::Warning);
    Stored stored = Stored::Same;
    // A journal that has not begun has no record, so JournalChanged here means the registry holds
    // another save's unfinished record.
    if (HRESULT hr = WhileStillStored(CSaveJournal(), stored); FAILED(hr))
        return refuse(Unreadable(hr));
    if (stored == Stored::JournalChanged)
        return refuse(kAnotherSave);
    if (stored == Stored::ListChanged)
        return OfferReload(prompt);
    // The plan compares the records with stored_; it may refuse, or raise yes/no questions, and
    // any answer but Yes refuses the whole save.
    CSavePlan plan(records_, stored_);
    if (plan.Refusal())
        return refuse(*plan.Refusal());
    for (const std::string& question : plan.Questions())
        if (prompt.Message(question, kTitle, PromptButtons::YesNo, PromptIcon::Question) != PromptAnswer::Yes)
            return SaveResult::Refused;

    // The server reads the list only when it starts, and its folders must not
    // move under it: nothing changes until it has stopped.
    const HRESULT stopped = service.StopServerService();
    service.SetStatusLine(kSaving);
    // When the service does not stop, Failed is returned with nothing written and no restart
    // attempted here.
    if (!service.WaitUntilStopped(stopped)) {
        std::string text = kNotStopped;
        if (FAILED(stopped))
            text += std::string(" ") + CServiceCommands::kStopError + CServiceCommands::ErrorText(stopped);
        prompt.Message(text, kTitle, PromptButtons::Ok, PromptIcon::Error);
        return SaveResult::Failed;
    }
    // afterStop runs only once the service has stopped, before any folder moves.
    if (afterStop)
        afterStop();

    std::vector<SaveError> errors;
    // Errors are only collected here and are shown after the restart below.
    const Written written = Write(plan, errors);
    // The service runs again before anything is said, and nothing is said
    // before the registry and the folders agree.
    if (HRESULT hr = service.StartServerService(); FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST))
        errors.push_back({CServiceCommands::kStartError + CServiceCommands::ErrorText(hr), PromptIcon::Error});
    // A start failure is added last, unless the service does not exist at all; then every
    // collected box is shown in order.
    for (const SaveError& error : errors)
        prompt.Message(error.text, kTitle, PromptButtons::Ok, error.icon);
    // Changed means another program stored a list meanwhile, so the user is offered that list
    // instead of keeping these edits.
    if (written == Written::Changed)
        return OfferReload(prompt);
    // Whatever could not be stored is still unsaved.
    modified_ = written != Written::Saved;
    return written == Written::Saved ? SaveResult::Saved : SaveResult::Failed;
}

HRESULT CServerConfiguration::WhileStillStored(const CSaveJournal& journal, Stored& stored,
                                               const std::function<HRESULT()>& then) const
{
    stored = Stored::Same; // also when it cannot be read: the failure says the rest
    CRegistryLock lock;
    if (lock.Error() != ERROR_SUCCESS)
        return FromRegistry(lock.Error());
    CStoredConfiguration now;
    if (LONG rc = now.Read(); rc != ERROR_SUCCESS)
        return FromRegistry(rc);
    // The list is compared first, so a changed list outranks a changed journal record.
    if (!(now == stored_))
        stored = Stored::ListChanged;
    else if (!journal.IsStored())
        stored = Stored::JournalChanged;
    // then runs only when both match; without a then, S_OK reports only the check.
    return stored == Stored::Same && then ? then() : S_OK;
}

CServerConfiguration::SaveResult CServerConfiguration::OfferReload(IPrompt& prompt)
{
    // Answering No keeps the edits and the modified flag.
    if (prompt.Message(kChangedElsewhere, kTitle, PromptButtons::YesNo, PromptIcon::Warning) != PromptAnswer::Yes)
        return SaveResult::Refused;
    // Load replaces records_ and stored_ and clears the modified flag; its problem text is shown
    // as an error.
    if (std::string problem = Load(); !problem.empty())
        prompt.Message(problem, kTitle, PromptButtons::Ok, PromptIcon::Error);
    return SaveResult::Reloaded;
}

CServerConfiguration::Written CServerConfiguration::Write(CSavePlan& plan, std::vector<SaveError>& errors)
{
    // Empty names means no record can be named, so the delete message is used; otherwise the
    // per-record text with the system error.
    const auto fail = [&](const std::string& names, HRESULT hr) {
        errors.push_back(names.empty() ? SaveError{kDeleteFailed, PromptIcon::Error}
                                       : SaveError{RecordError(names, hr), PromptIcon::Information});
        return Written::Failed;
    };
    // The journal takes the plan's folder moves; with none it is empty, and the folder phase is
    // skipped.
    CSaveJournal journal(plan.TakeMoves());
    const auto undo = [&] {
        if (std::string problem = journal.Undo(); !problem.empty())
            errors.push_back({problem, PromptIcon::Error});
    };
    Stored stored = Stored::Same;
    if (!journal.Empty()) {
        const CFolderMove* failed = nullptr;
        // Begin runs only while the registry matches stored_ and holds no other save's record;
        // failed points at the move it stopped at, when there is one.
        HRESULT hr = WhileStillStored(journal, stored, [&] { return journal.Begin(failed); });
        if (stored == Stored::ListChanged)
            return Written::Changed;
        if (stored == Stored::JournalChanged) {
            errors.push_back({kAnotherSave, PromptIcon::Error});
            return Written::Failed;
        }
        // A sharing violation on a named move means a running server holds that folder.
        if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) && failed != nullptr) {
            errors.push_back({Format(kFolderInUse, failed->NewName().c_str(), failed->From().c_str()) +
                                  CServiceCommands::ErrorText(hr),
                              PromptIcon::Error});
            return Written::Failed;
        }
        // The place that refused it is named: the state root for the mark, the target's disk for a folder.
        if (FAILED(hr) && journal.MarkRefused()) {
            errors.push_back({Format(kMarkFailed, plan.ChangedNames().c_str(), SavesFolderPath().c_str()) +
                                  CServiceCommands::ErrorText(hr),
                              PromptIcon::Error});
            return Written::Failed;
        }
        if (FAILED(hr))
            return fail(failed != nullptr ? failed->NewName() : plan.ChangedNames(), hr);
        // Apply makes the moves, given the first record's storage folder; on failure, undo puts
        // back whatever it had moved.
        if (hr = journal.Apply(records_.front()->StorageFolder(), failed); FAILED(hr)) {
            if (failed != nullptr)
                errors.push_back({Format(kFolderFailed, failed->NewName().c_str(), failed->To().c_str()) +
                                      CServiceCommands::ErrorText(hr),
                                  PromptIcon::Information});
            else
                fail(plan.ChangedNames(), hr);
            // If the undo itself fails, that is added as a further error.
            undo();
            return Written::Failed;
        }
    }

    // The plan's registry changes and the journal's end go into one transaction, so the new list
    // and the end of the save are stored together or not at all.
    CRegistryTransaction registry;
    plan.AddRegistryChanges(registry);
    journal.Commit(registry);
    const HRESULT hr = WhileStillStored(journal, stored, [&] {
        // An empty transaction is not committed and counts as success; after a commit, stored_ is
        // reread so the next save compares with what was written.
        const LONG rc = registry.Empty() ? static_cast<LONG>(ERROR_SUCCESS) : registry.Commit();
        if (rc == ERROR_SUCCESS)
            stored_.Read();
        return FromRegistry(rc);
    });
    if (FAILED(hr) || stored != Stored::Same) {
        // The registry still names the old folders: put them back.
        undo();
        if (stored == Stored::JournalChanged) {
            errors.push_back({kJournalChanged, PromptIcon::Error});
            return Written::Failed;
        }
        // A failed commit is reported against the changed names; otherwise the list changed
        // elsewhere and the caller offers a reload.
        return FAILED(hr) ? fail(plan.ChangedNames(), hr) : Written::Changed;
    }
    // What Finish could not tidy after the commit is a warning only; the save still counts as
    // Saved.
    if (std::string left = journal.Finish(); !left.empty())
        errors.push_back({left, PromptIcon::Warning});
    // Only editable records are marked saved; read-only ones are left as they are.
    for (const auto& record : records_)
        if (!record->IsReadOnly())
            record->MarkSaved();
    return Written::Saved;
}

void CServerConfiguration::SetModified()
{
    modified_ = true;
}

std::string CServerConfiguration::Title() const
{
    return modified_ ? std::string(kTitle) + kModifiedSuffix : std::string(kTitle);
}
