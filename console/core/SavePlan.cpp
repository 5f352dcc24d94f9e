/*
 * Decides whether the console's list can be saved over the stored configuration, before anything
 * is done. CheckFolders and then CheckNesting look at every server's old and new folder together.
 * After that, PlanFolder runs for each changed server after the Default record, adding either a
 * move or a question. The first refusal stops the work and clears every question and move, so a
 * refused plan offers nothing to do. The same Changed test decides which folders are planned,
 * which records AddRegistryChanges writes and which names ChangedNames lists.
 */
#include "console/core/SavePlan.h"

#include "console/core/ServiceCommands.h"
#include "console/core/StorageFolder.h"
#include "console/core/TextFormat.h"
#include "platform/file/FolderTree.h"
#include "platform/registry/RegistryTransaction.h"
#include "platform/win/LastError.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

constexpr const char* kSharedFolder = "The storage folder \"%s\" of \"%s\" belongs to \"%s\".";
constexpr const char* kMissingFolder =
    "The storage folder \"%s\" of \"%s\" does not exist, so it cannot be moved to \"%s\". Put the folder back; or, "
    "if the server's data is in another folder beside it, give the server that folder's name, and the save offers "
    "to point its record there without moving anything.";
constexpr const char* kTakenFolder =
    "The storage folder of \"%s\" cannot be moved to \"%s\": that name is taken by something that is not a folder. "
    "Move that away first, or give the server another name.";
constexpr const char* kWasMissing = ", which is missing";
constexpr const char* kStaysUnnamed = " (that folder stays where it is, and no server will name it)";
constexpr const char* kNotAFolder = "The storage folder \"%s\" of \"%s\" is a file, not a folder.";
constexpr const char* kSameFolder = "The storage folder \"%s\" is given to both \"%s\" and \"%s\".";
constexpr const char* kNestedFolder = "The storage folder \"%s\" of \"%s\" lies inside the storage folder \"%s\" of "
                                      "\"%s\". Give each server a folder of its own.";
constexpr const char* kLinkFolder = "The storage folder \"%s\" of \"%s\" is a link to another folder, and a save "
                                    "moves only a folder itself. Point the server at the folder the link leads to.";
constexpr const char* kMountInside = "The storage folder \"%s\" of \"%s\" holds another file system at \"%s\", "
                                     "so it cannot be moved. Unmount it first.";
constexpr const char* kUnsearchable =
    "The storage folder \"%s\" of \"%s\" cannot be searched for other file systems mounted in it: %s";

} // namespace

CSavePlan::CSavePlan(const std::vector<std::unique_ptr<CVirtualServer>>& records, const CStoredConfiguration& stored)
    : records_(records), stored_(stored)
{
    CheckFolders();
    // Index 0 is the Default record, which is never planned; the loop stops at the first refusal.
    for (size_t i = 1; i < records_.size() && !refusal_; ++i)
        if (Changed(*records_[i])) {
            const CVirtualServer* before = StoredOf(*records_[i]);
            PlanFolder(*records_[i], before ? before->StorageFolder() : std::string());
        }
    if (refusal_) {
        questions_.clear();
        moves_.clear();
    }
}

const CVirtualServer* CSavePlan::StoredOf(const CVirtualServer& record) const
{
    // The stored record is looked up by the name it was stored under, so a renamed server still
    // finds its old record. The Default record and never-stored servers have none.
    return record.IsReadOnly() || record.StoredName().empty() ? nullptr : stored_.Find(record.StoredName());
}

bool CSavePlan::Changed(const CVirtualServer& record) const
{
    const CVirtualServer* before = StoredOf(record);
    // A record with no stored counterpart always counts as changed.
    return before == nullptr || before->Name() != record.Name() || before->Port() != record.Port() ||
           before->Description() != record.Description() || before->StorageFolder() != record.StorageFolder();
}

void CSavePlan::CheckFolders()
{
    // Where each server's data lies until the save moves it, and where it is to be.
    std::vector<std::string> data;
    for (const auto& record : records_) {
        const CVirtualServer* before = StoredOf(*record);
        // data[i] is the folder that holds server i's data now. It is the Default record's own
        // folder, the stored folder of a stored server, and "" for a new server.
        data.push_back(record->IsReadOnly() ? record->StorageFolder() : before ? before->StorageFolder() : "");
    }
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i]->IsReadOnly())
            continue; // the Default server never takes a folder
        const std::string& target = records_[i]->StorageFolder();
        for (size_t j = 0; j < records_.size(); ++j) {
            // Servers i and j clash when i's new folder equals j's new folder or the folder
            // holding j's data now. The Default record is skipped as i but still checked as j, so
            // no server can take its folder.
            if (j == i || !(SameFolder(target, records_[j]->StorageFolder()) || SameFolder(target, data[j])))
                continue;
            // The folder belongs to whichever server's data is in it now.
            const bool mine = SameFolder(target, data[i]) && !SameFolder(target, data[j]);
            const CVirtualServer& claimant = *records_[mine ? j : i];
            const CVirtualServer& owner = *records_[mine ? i : j];
            if (mine || SameFolder(target, data[j]))
                refusal_ = Format(kSharedFolder, target.c_str(), claimant.Name().c_str(), owner.Name().c_str());
            else
                refusal_ = Format(kSameFolder, target.c_str(), records_[i]->Name().c_str(),
                                  records_[j]->Name().c_str());
            // Only the first clash is reported, and nesting is not checked after it.
            return;
        }
    }
    CheckNesting(data);
}

void CSavePlan::CheckNesting(const std::vector<std::string>& data)
{
    const auto refuse = [this](const std::string& inner, size_t i, const std::string& outer, size_t j) {
        refusal_ = Format(kNestedFolder, inner.c_str(), records_[i]->Name().c_str(), outer.c_str(),
                          records_[j]->Name().c_str());
    };
    for (size_t i = 0; i < records_.size(); ++i)
        for (size_t j = 0; j < records_.size(); ++j) {
            if (i == j)
                continue;
            const std::string& target = records_[i]->StorageFolder();
            if (FolderInside(target, records_[j]->StorageFolder()))
                return refuse(target, i, records_[j]->StorageFolder(), j);
            // A folder that moves would carry along what lies inside it.
            if (data[j].empty() || SameFolder(data[j], records_[j]->StorageFolder()))
                continue;
            for (const std::string& inner : {data[i], target})
                if (FolderInside(inner, data[j]))
                    return refuse(inner, i, data[j], j);
        }
}

std::optional<std::string> CSavePlan::Unmovable(const std::string& folder, const std::string& server)
{
    if (IsLink(folder))
        return Format(kLinkFolder, folder.c_str(), server.c_str());
    std::string mount;
    if (FolderHoldsMount(WithoutTrailingSlash(folder).c_str(), &mount))
        return Format(kMountInside, folder.c_str(), server.c_str(), mount.c_str());
    // FolderHoldsMount returning false with a last error set is taken as a search that failed, not
    // as a folder with no mount in it.
    if (GetLastError() != ERROR_SUCCESS)
        return Format(kUnsearchable, folder.c_str(), server.c_str(),
                      CServiceCommands::ErrorText(HRESULT_FROM_WIN32(GetLastError())).c_str());
    return std::nullopt;
}

void CSavePlan::PlanFolder(const CVirtualServer& record, const std::string& data)
{
    const std::string& target = record.StorageFolder();
    const std::string& name = record.Name();
    if (!data.empty()) {
        // A server whose folder does not change needs no move, even when its name or port changed.
        if (SameFolder(data, target))
            return;
        // A folder that is there already is never moved onto; the record may
        // be pointed at it as it is (the folder a recovery named, say).
        if (NameTaken(target) && std::filesystem::is_directory(target))
            questions_.push_back(Format(kPointAt, target.c_str(), name.c_str(), data.c_str(),
                            PathExists(data) ? kStaysUnnamed : kWasMissing));
        else if (NameTaken(target))
            refusal_ = Format(kTakenFolder, name.c_str(), target.c_str());
        else if (!PathExists(data))
            refusal_ = Format(kMissingFolder, data.c_str(), name.c_str(), target.c_str());
        else if (auto why = Unmovable(data, name))
            refusal_ = why;
        else
            moves_.emplace_back(record.StoredName(), name, data, target);
        return;
    }
    // A new server, or a stored one that never had a folder.
    if (target.empty())
        return;
    // An empty "from" folder tells the move to make the folder rather than move one.
    if (!NameTaken(target))
        moves_.emplace_back(record.StoredName(), name, "", target);
    else if (!std::filesystem::is_directory(target))
        refusal_ = Format(kNotAFolder, target.c_str(), name.c_str());
    else
        questions_.push_back(Format(kTakeOver, target.c_str(), name.c_str()));
}

void CSavePlan::AddRegistryChanges(CRegistryTransaction& registry) const
{
    // Subkey names ignore case: every subkey that goes is gone before any is made.
    for (const CVirtualServer& before : stored_.Servers()) {
        // A stored subkey survives only when a non-Default record keeps both its stored name and
        // its current name unchanged. A renamed server's old subkey is therefore deleted. For
        // example, renaming "alpha" to "Alpha" deletes the "alpha" tree first and then writes
        // "Alpha", so the delete cannot erase the new key.
        const bool kept = std::any_of(records_.begin(), records_.end(), [&before](const auto& record) {
            return !record->IsReadOnly() && record->StoredName() == before.Name() && record->Name() == before.Name();
        });
        if (!kept)
            registry.DeleteTree(HKEY_LOCAL_MACHINE, CVirtualServer::KeyPath(before.Name()));
    }
    for (const auto& record : records_)
        if (!record->IsReadOnly() && Changed(*record))
            record->Save(registry, StoredOf(*record));
}

std::string CSavePlan::ChangedNames() const
{
    std::string names;
    for (const auto& record : records_)
        if (!record->IsReadOnly() && Changed(*record))
            names += (names.empty() ? "" : ", ") + record->Name();
    return names;
}
