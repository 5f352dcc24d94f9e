/*
 * Routes numbered calls to the settings, file, user-list and computer-list handlers, or to
 * snap-ins listed in the registry. Initialize fixes the storage folder, takes a shared hold on it,
 * sets up the handlers, reads or makes the server GUID, loads the snap-ins and opens both lists.
 * Shutdown closes the lists, unloads the snap-ins and drops the hold last. The snap-in list is an
 * immutable shared list swapped through snapins_, so calls read it without a lock. Install and
 * unload serialise on snapinChange_ and publish a fresh copy.
 */
#include "server/dispatch/ServerImpl.h"

#include "common/Names.h"
#include "server/dispatch/CallItems.h"
#include "platform/file/File.h"
#include "platform/file/FileSystem.h"
#include "platform/win/OthersCouldWrite.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValueData.h"
#include "platform/win/LastError.h"
#include "platform/win/StateRoot.h"
#include "platform/win/StringCompare.h"
#include "platform/win/Time.h"

#include "platform/win/Process.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// The storage folder is cut to this many characters, one short of MAX_PATH.
constexpr size_t kFolderCapacity = MAX_PATH - 1;
// Size of the buffers that names popped from a call are read into.
constexpr DWORD kNameBuffer = 260;

// Code 1005's refusal is logged from a fixed site.
constexpr int kDeleteRefusedLine = 192;

// Inclusive at both ends: InRange(799, 1, 799) is true.
bool InRange(DWORD code, DWORD low, DWORD high)
{
    return code >= low && code <= high;
}

} // namespace

// Reads the 16-byte REG_BINARY default value of the identity key. When it is missing or of another
// type, a new UUID is made and stored, and its error code is returned if storing fails.
DWORD GetServerGuid(BYTE guid[16])
{
    // Zeroed first, so a short value or a failure leaves zeros in the bytes not filled.
    std::memset(guid, 0, 16);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, tq::kServerIdentityKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = REG_NONE;
        BYTE value[16] = {};
        DWORD size = sizeof value;
        LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, value, &size);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS && type == REG_BINARY) {
            // A value of 10 bytes fills guid[0..9]; the other 6 stay zero.
            std::memcpy(guid, value, size < 16 ? size : 16);
            return ERROR_SUCCESS;
        }
    }
    GUID fresh{};
    const RPC_STATUS status = UuidCreate(&fresh);
    // A UUID unique only to this machine is still accepted.
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY)
        return static_cast<DWORD>(status);
    BYTE bytes[16];
    GuidToBytes(fresh, bytes);
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, tq::kServerIdentityKey, KEY_READ | KEY_WRITE, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExA(key, nullptr, 0, REG_BINARY, bytes, 16);
        RegCloseKey(key);
    }
    // guid is filled only once the value is stored, so on failure it stays zeroed.
    if (rc == ERROR_SUCCESS)
        std::memcpy(guid, bytes, 16);
    return static_cast<DWORD>(rc);
}

CServerImpl::CServerImpl(LONG port) : log_(static_cast<DWORD>(port)), port_(port) {}

std::string CServerImpl::DefaultStorageFolder()
{
    return StateRoot() + "/tqc/winserver/";
}

// Dispatches a call carrying one file name to a list handler. The handler's own result replaces hr
// only when the dispatch itself succeeded. The outcome is logged, e.g. "Opened userlist.fdb:
// 0x00000000".
template <typename Handlers>
HRESULT CServerImpl::InternalListCall(Handlers& handlers, DWORD code, const char* fileName)
{
    CInvokeData call(code);
    call.PushInString(fileName);
    HRESULT hr = handlers.Dispatch(&call);
    if (SUCCEEDED(hr))
        hr = call.result;
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s %s: 0x%08X", SUCCEEDED(hr) ? "Opened" : "Failed to open", fileName,
                  static_cast<unsigned>(hr));
    log_.LogMessage(line);
    return hr;
}

HRESULT CServerImpl::Initialize(const char* folder, size_t length)
{
    try {
        // A null folder or a zero length means the default folder under the state root.
        std::string text = folder == nullptr || length == 0 ? DefaultStorageFolder() : std::string(folder, length);
        storageFolder_ = text.substr(0, std::min(text.size(), kFolderCapacity));
        // A folder that is missing or cannot be opened is served unlocked, as
        // it always was; only a save's hold keeps the server out.
        if (!folderLock_.TryLock(storageFolder_.c_str(), CFolderLock::Mode::Shared) &&
            GetLastError() == ERROR_SHARING_VIOLATION)
            return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
        // The file handler is pointed at the folder only after the hold is taken or found
        // unneeded.
        files_.SetFolder(&log_, storageFolder_.c_str());

        userList_.SetUp(&log_, &files_, 2);
        settings_.SetUp(&log_, &files_);
        computerList_.SetUp(&log_, &files_);

        BYTE guid[16];
        // Its return is ignored: on failure the server runs with the zeroed GUID.
        GetServerGuid(guid);
        serverGuid_ = GuidFromBytes(guid);

        LoadSnapins();

        // A list that fails to open leaves the server serving all the same.
        InternalListCall(userList_, 2001, "userlist.fdb");
        // Opened by calling the handler directly; a client's 2001 or 4001 goes to the snap-ins
        // instead (see InvokeFunction).
        InternalListCall(computerList_, 4001, "complist.fdb");
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Exceptions while closing the lists or unloading are swallowed, so the folder hold is always
// released; always returns 0.
HRESULT CServerImpl::Shutdown()
{
    try {
        InternalListCall(userList_, 2002, "userlist.fdb");
        InternalListCall(computerList_, 4002, "complist.fdb");
        UnloadSnapins();
    } catch (...) {
    }
    // Last: the service reports stopped after this, and a save waiting for
    // that must find the folder free.
    folderLock_.Unlock();
    return 0;
}

// Order matters. 1006 and 1005 are tested before the 1000-1999 range, and 7, 8 and 9 before the
// 1-799 range, so that those codes take their own paths. 2001 and 4001 are left out of the list
// ranges and fall through to RouteToSnapin, which gives E_NOTIMPL unless a snap-in claims them.
HRESULT CServerImpl::InvokeFunction(CInvokeData* record)
{
    try {
        const DWORD code = record->functionCode;
        if (code == 1006) {
            if (OnCheckinHook(record))
                return S_OK;
            return files_.Dispatch(record);
        }
        if (code == 7)
            return OnQuerySnapinCode(record);
        if (code == 8)
            return OnInstallSnapin(record);
        if (code == 9)
            return E_NOTIMPL;
        if (InRange(code, 1, 799))
            return settings_.Dispatch(record);
        if (code == 1005) {
            if (!FileDeletesAllowed())
                return RefuseFileDelete(record);
            return files_.Dispatch(record);
        }
        if (InRange(code, 1000, 1999))
            return files_.Dispatch(record);
        if (InRange(code, 2000, 2999) && code != 2001)
            return userList_.Dispatch(record);
        if (InRange(code, 4000, 4999) && code != 4001)
            return computerList_.Dispatch(record);
        return RouteToSnapin(record);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// True only for a 4-byte REG_DWORD that is not zero; a missing key or value refuses deletes.
bool CServerImpl::FileDeletesAllowed() const
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = REG_NONE, value = 0, size = sizeof value;
    LONG rc = RegQueryValueExA(key, tq::kAllowFileDeletesValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value != 0;
}

// Consumes the file name, then puts the denial in the record's result. Returning S_OK means the
// call itself went through, and the client reads E_ACCESSDENIED from the result.
HRESULT CServerImpl::RefuseFileDelete(CInvokeData* record)
{
    char name[kNameBuffer];
    record->PopString(name, sizeof name);
    record->result = E_ACCESSDENIED;
    char message[kNameBuffer + 16];
    std::snprintf(message, sizeof message, "DeleteFile(%s)", name);
    log_.LogCall(LogCallEnd, static_cast<int>(record->functionCode), GetCallerGuidText(*record).c_str(), message,
                 E_ACCESSDENIED, "ServerImpl", "CServerImpl::InvokeFunction_CServerImpl", kDeleteRefusedLine);
    return S_OK;
}

// A name containing ".checkin" is a computer's check-in: "PC1.checkin" records "PC1". The text
// before the first ".checkin" is the computer. Any other name is pushed back and false returned,
// so the file handler gets the call.
bool CServerImpl::OnCheckinHook(CInvokeData* record)
{
    char name[kNameBuffer];
    record->PopString(name, sizeof name);
    const char* suffix = std::strstr(name, ".checkin");
    if (suffix == nullptr) {
        record->PushInString(name);
        return false;
    }
    std::string computer(name, static_cast<size_t>(suffix - name));

    SYSTEMTIME now{};
    GetLocalTime(&now);
    char timeText[64];
    // Local time as year-month-day hour:minute:second, with zero padding.
    std::snprintf(timeText, sizeof timeText, "%.4u-%.2u-%.2u %.2u:%.2u:%.2u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);

    // Code 4010 goes back through InvokeFunction to the computer list; its result is not checked,
    // and the client gets the time either way.
    CInvokeData checkin(4010);
    checkin.PushInString(computer.c_str());
    checkin.PushInDword(4);
    checkin.PushInDword(9);
    checkin.PushInString(timeText);
    InvokeFunction(&checkin);

    record->PushOutBytes(&now, sizeof now);
    record->result = S_OK;
    return true;
}

// Each value of the Snapins key is a snap-in name mapped to a library path. Records that load are
// appended to a copy of the current list, which is published once at the end. Each entry that does
// not load is logged with its reason.
void CServerImpl::LoadSnapins()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, tq::kSnapinsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    auto list = std::make_shared<SnapinList>(*snapins_.load());
    for (DWORD index = 0;; ++index) {
        char name[SnapinRecord::kNameCapacity + 1] = {};
        char path[MAX_PATH] = {};
        DWORD nameSize = sizeof name, pathSize = sizeof path, type = REG_NONE;
        const LONG rc =
            RegEnumValueA(key, index, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(path), &pathSize);
        // One entry too long to read must not hide the entries after it.
        if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_MORE_DATA))
            break;
        // Registry strings need not be terminated, and a too-long entry leaves its buffers
        // unterminated.
        path[sizeof path - 1] = 0;
        name[sizeof name - 1] = 0;
        std::shared_ptr<SnapinRecord> record;
        HRESULT hr = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
        // Root runs what it loads: a library another account could have
        // replaced is not loaded.
        const std::string untrusted = rc == ERROR_SUCCESS && PathExists(path) ? UntrustedSnapin(path) : "";
        try {
            if (rc == ERROR_SUCCESS && untrusted.empty())
                hr = SnapinRecord::Load(path, name, &log_, &files_, &record);
        } catch (...) {
            hr = E_UNEXPECTED;
        }
        if (SUCCEEDED(hr)) {
            list->push_back(record);
            continue;
        }
        char reason[64];
        std::snprintf(reason, sizeof reason, "it cannot be loaded (0x%08X)", static_cast<unsigned>(hr));
        // The first matching reason wins: a read error, then the trust check, then the missing
        // file, then the load code.
        const std::string why = rc != ERROR_SUCCESS ? "its name or path is too long"
                                : !untrusted.empty() ? untrusted
                                : !PathExists(path)  ? "the file does not exist"
                                                     : reason;
        log_.ReportError("Not loading the snap-in \"" + std::string(name) + "\" from \"" + path + "\": " + why);
    }
    RegCloseKey(key);
    snapins_.store(list);
}

void CServerImpl::UnloadSnapins()
{
    std::lock_guard<std::mutex> guard(snapinChange_);
    // owned is a copy: a call that loaded the old list keeps its records alive until it returns,
    // so a reset here need not be the last.
    SnapinList owned = *snapins_.exchange(std::make_shared<const SnapinList>());
    // In list order: each record's last reference shuts its object down.
    for (auto& record : owned)
        record.reset();
}

// The first snap-in in list order that handles the code gets the call. Callers other than the
// server's own need the snap-in to allow any caller for that code. snapin holds its record for the
// whole call, so an install waiting on Unloaded waits for it.
HRESULT CServerImpl::RouteToSnapin(CInvokeData* record)
{
    const DWORD code = record->functionCode;
    std::shared_ptr<SnapinRecord> snapin;
    {
        auto list = snapins_.load();
        for (const auto& candidate : *list)
            if (candidate->HandlesCode(code)) {
                snapin = candidate;
                break;
            }
    }
    if (!snapin)
        return E_NOTIMPL;
    if (!IsOwnCaller(*record) && !snapin->AllowsAnyCaller(code))
        return E_ACCESSDENIED;

    std::vector<BYTE> request(record->GetEncodedSize(InvokeModeRequest));
    record->Encode(request.data(), static_cast<LONG>(request.size()), InvokeModeRequest);
    BYTE* reply = nullptr;
    LONG replyLength = 0;
    HRESULT hr = snapin->Object()->InvokeFunction(request.data(), static_cast<LONG>(request.size()), &reply,
                                                  &replyLength);
    request.clear();
    // The reply buffer belongs to the snap-in and goes back through its FreeBuffer; a negative
    // length frees it without decoding.
    if (replyLength != 0 && reply != nullptr) {
        // A reply that does not decode leaves empty queues and the preset result.
        if (replyLength > 0)
            record->Decode(reply, static_cast<size_t>(replyLength));
        snapin->Object()->FreeBuffer(reply);
    }
    return hr;
}

// S_OK in both the result and the return when any loaded snap-in handles the popped code, else
// E_FAIL.
HRESULT CServerImpl::OnQuerySnapinCode(CInvokeData* record)
{
    try {
        const DWORD code = PopDword(record);
        HRESULT hr = E_FAIL;
        for (const auto& snapin : *snapins_.load())
            if (snapin->HandlesCode(code)) {
                hr = S_OK;
                break;
            }
        record->result = hr;
        return hr;
    } catch (...) {
        record->result = E_UNEXPECTED;
        return E_UNEXPECTED;
    }
}

std::string CServerImpl::SnapinFolder()
{
    return GetModuleFolder() + "/Snapins";
}

namespace {

// The last component of a file name sent by a client; "" when nothing usable is left.
std::string LastNameComponent(const char* name)
{
    std::string text = name;
    // Both separators count: "dir\\lib.so" gives "lib.so", and a trailing separator leaves "",
    // which the install refuses.
    auto cut = text.find_last_of("\\/");
    if (cut != std::string::npos)
        text = text.substr(cut + 1);
    if (text == "." || text == "..")
        return {};
    return text;
}

// The image as a file of its own, beside the name it will have: nothing a
// snap-in has loaded ever changes under it.
HRESULT WriteSnapinImage(const std::string& path, const BYTE* image, DWORD length)
{
    CFile file;
    if (!file.Create(path.c_str(), 0755))
        return HRESULT_FROM_WIN32(GetLastError());
    const bool written = file.Write(image, length) && file.Flush();
    // The error is taken before Close and DeletePath, which could change the thread's last error.
    const DWORD error = written ? ERROR_SUCCESS : GetLastError();
    file.Close();
    if (written)
        return S_OK;
    DeletePath(path.c_str());
    return HRESULT_FROM_WIN32(error);
}

} // namespace

// "" when only administrators could write the path; otherwise the reason with advice on where a
// snap-in belongs.
std::string UntrustedSnapin(const std::string& path)
{
    const std::string reason = OthersThanAdministratorsCouldWrite(path);
    return reason.empty() ? reason
                          : reason + "; a snap-in must lie in a folder only root can write, such as the Snapins "
                                     "folder beside a program installed under /usr/local/sbin or /opt";
}

namespace {

// The Snapins key's value (the key made when missing), or none when absent.
HRESULT WriteSnapinValue(const char* name, const std::optional<RegistryValueData>& value)
{
    const LONG rc = WriteRegistryValue(HKEY_LOCAL_MACHINE, tq::kSnapinsKey, name, value);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// How long a replacing install waits for calls still inside the old snap-in before giving up with
// ERROR_BUSY.
constexpr auto kUnloadWait = std::chrono::seconds(30);

} // namespace

HRESULT CServerImpl::OnInstallSnapin(CInvokeData* record)
{
    try {
        return InstallSnapin(record);
    } catch (...) {
        record->result = E_UNEXPECTED;
        return E_UNEXPECTED;
    }
}

// Pops the name, the file name, the image and the replace flag in that order. The image is written
// under a hidden temporary name and loaded from there. Then the registry is pointed at the final
// path and the file moved there.
HRESULT CServerImpl::InstallSnapin(CInvokeData* record)
{
    // Installing means running a library in the server: only the server's own
    // callers may do it.
    if (!IsOwnCaller(*record)) {
        record->result = E_ACCESSDENIED;
        return E_ACCESSDENIED;
    }
    char name[kNameBuffer];
    char fileName[kNameBuffer];
    DWORD imageLength = 0;
    record->PopString(name, sizeof name);
    record->PopString(fileName, sizeof fileName);
    const std::unique_ptr<BYTE[]> image = PopBytes(record, &imageLength);
    const DWORD replace = PopDword(record);

    const std::string file = LastNameComponent(fileName);
    if (file.empty()) {
        record->result = E_INVALIDARG;
        return E_INVALIDARG;
    }

    // Serialises installs with UnloadSnapins so two changes never build on the same list.
    std::lock_guard<std::mutex> guard(snapinChange_);
    auto current = snapins_.load();
    auto list = std::make_shared<SnapinList>();
    std::shared_ptr<SnapinRecord> old;
    size_t oldIndex = 0;
    // The first name matching without regard to case (up to kNameCapacity + 1 characters) is left
    // out of the new list, and its place is kept for a restore.
    for (const auto& snapin : *current) {
        if (!old && StrCmpNIA(snapin->Name().c_str(), name, SnapinRecord::kNameCapacity + 1) == 0) {
            old = snapin;
            oldIndex = list->size();
        } else {
            list->push_back(snapin);
        }
    }
    // The refusal travels in the result; the call itself returns S_OK.
    if (old && replace == 0) {
        record->result = E_ABORT;
        return S_OK;
    }

    // Everything that can fail is done, and undone on failure, before the
    // answer: S_OK means loaded now and at the next start.
    const std::string folder = SnapinFolder();
    const std::string path = folder + "/" + file;
    static std::atomic<unsigned> installs{0};
    // Process id and install count keep temporary names apart: process 812's third install of
    // lib.so uses ".lib.so.812.3" and ".lib.so.old.812.3".
    const std::string suffix = "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++installs);
    const std::string fresh = folder + "/." + file + suffix;
    const std::string kept = folder + "/." + file + ".old" + suffix;
    // As it was (nothing: absent), so that a failed install can put it back.
    const std::optional<RegistryValueData> before = ReadRegistryValue(HKEY_LOCAL_MACHINE, tq::kSnapinsKey, name);
    const bool hadFile = PathExists(path.c_str());
    std::shared_ptr<SnapinRecord> loaded;
    // Each later step runs only while hr is still a success, so the first failure is the one
    // reported.
    HRESULT hr = CreateFolders(folder) ? S_OK : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    if (const std::string untrusted = SUCCEEDED(hr) ? UntrustedSnapin(folder) : ""; !untrusted.empty()) {
        log_.ReportError("Not installing the snap-in \"" + std::string(name) + "\" in " + folder + ": " + untrusted);
        hr = E_ACCESSDENIED;
    }
    if (SUCCEEDED(hr))
        hr = WriteSnapinImage(fresh, image.get(), imageLength);
    // Loaded under a name of its own: a library that cannot be unloaded (or
    // one that another virtual server holds) would otherwise be found again
    // under the old name, and the new image would never run.
    if (SUCCEEDED(hr))
        hr = SnapinRecord::Load(fresh, name, &log_, &files_, &loaded);
    if (SUCCEEDED(hr))
        hr = WriteSnapinValue(name, RegistryValueData{REG_SZ, path + std::string(1, '\0')});
    // A hard link keeps the old image reachable under the old-name path, so undo can move it back
    // after the rename.
    if (SUCCEEDED(hr) && hadFile && !LinkPath(path.c_str(), kept.c_str()))
        hr = HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(hr) && !RenamePath(fresh.c_str(), path.c_str()))
        hr = HRESULT_FROM_WIN32(GetLastError());
    // Drops the new record and its temporary file. It puts the old file back from its link, or
    // removes the path when there was none, and restores the registry value, removing it when it
    // was absent.
    auto undo = [&] {
        loaded.reset();
        DeletePath(fresh.c_str());
        if (hadFile && PathExists(kept.c_str()))
            RenamePath(kept.c_str(), path.c_str());
        else if (!hadFile)
            DeletePath(path.c_str());
        WriteSnapinValue(name, before);
    };
    if (FAILED(hr)) {
        undo();
        record->result = hr;
        return hr;
    }

    // The list without the old record is published, and this thread's references to it are
    // dropped. After that only calls in flight hold it.
    if (old) {
        // Unpublish, then wait for calls still inside the old snap-in to leave.
        snapins_.store(list);
        current.reset();
        std::shared_future<void> unloaded = old->Unloaded();
        std::weak_ptr<SnapinRecord> stillLoaded = old;
        old.reset();
        if (unloaded.wait_for(kUnloadWait) != std::future_status::ready) {
            // The old snap-in is still in use, so it is still there: it goes
            // back where it was rather than leaving its codes unserved, and
            // the new one leaves no trace.
            if (auto back = stillLoaded.lock()) {
                auto restored = std::make_shared<SnapinList>(*list);
                // Back at its old index, so the codes it shares with later snap-ins still reach it
                // first.
                restored->insert(restored->begin() + static_cast<std::ptrdiff_t>(oldIndex), std::move(back));
                snapins_.store(restored);
                undo();
                record->result = HRESULT_FROM_WIN32(ERROR_BUSY);
                return record->result;
            }
        }
    }
    // The install stands, so the link to the old image is no longer needed.
    DeletePath(kept.c_str());
    // Calls may be reading the list published above: the new one is a copy.
    auto next = std::make_shared<SnapinList>(*list);
    next->push_back(loaded);
    snapins_.store(next);
    record->result = S_OK;
    return S_OK;
}
