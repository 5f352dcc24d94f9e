// The controller's calls: handles on the manager and on services, the
// registration in the registry, queries, starts and controls.

#include "platform/scm/ServiceCommandLine.h"
#include "platform/scm/ServiceChannel.h"
#include "platform/scm/ServiceControl.h"
#include "platform/scm/ServiceLauncher.h"
#include "platform/scm/ServiceState.h"

#include "platform/registry/Registry.h"
#include "platform/win/LastError.h"
#include "platform/win/Process.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Per-handle record: the address of a heap-allocated record is the SC_HANDLE given to callers, and
// isManager tells manager handles apart from service handles, so each call accepts only its own
// kind.
struct ServiceHandleRecord {
    bool isManager = false;
    // Rights already mapped from generic bits by MapManagerAccess or MapServiceAccess; later calls
    // test these bits and never re-check privilege.
    DWORD access = 0;
    std::string name; // services only
};

namespace {

using namespace tq::scm;

// Guards g_handles only; the records' contents are never written after NewHandle, so copies made
// under this lock stay consistent.
std::mutex g_handleMutex;
// Addresses of every record not yet closed; a pointer is dereferenced only after it is found here,
// so a closed or made-up handle is rejected rather than read.
std::set<const ServiceHandleRecord*> g_handles;

// Rights that every user is granted.
constexpr DWORD kOpenManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Exactly what GENERIC_READ maps to in MapServiceAccess, so a read-only open needs no privilege.
constexpr DWORD kOpenServiceRights =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE | READ_CONTROL;

// Turns generic bits into manager rights. Example: GENERIC_READ gives READ_CONTROL,
// ENUMERATE_SERVICE and QUERY_LOCK_STATUS plus the added CONNECT, all inside kOpenManagerRights,
// so any user may open it; GENERIC_WRITE adds CREATE_SERVICE and so needs a privileged caller.
DWORD MapManagerAccess(DWORD access)
{
    // Generic bits are stripped so only specific rights are stored and compared.
    DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE)
        mapped |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE)
        mapped |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL)
        mapped |= SC_MANAGER_ALL_ACCESS;
    // CONNECT is granted on every manager handle, whatever was asked.
    return mapped | SC_MANAGER_CONNECT;
}

// Unlike MapManagerAccess, nothing is added unasked: a request of 0 yields a handle with no
// rights.
DWORD MapServiceAccess(DWORD access)
{
    DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE)
        mapped |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        mapped |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL)
        mapped |= SERVICE_ALL_ACCESS;
    return mapped;
}

// Sets the thread's last error and returns the given failure value, so error paths can be written
// as one return statement.
template <typename T>
T Fail(DWORD error, T value)
{
    SetLastError(error);
    return value;
}

// The record is inserted under the lock so a concurrent LookUp either sees the whole record or
// none.
SC_HANDLE NewHandle(bool isManager, DWORD access, const std::string& name)
{
    auto* h = new ServiceHandleRecord{isManager, access, name};
    std::lock_guard<std::mutex> lock(g_handleMutex);
    g_handles.insert(h);
    return h;
}

// A copy of a live handle's record, so that a concurrent close cannot pull it
// away while a call works with it.
bool LookUp(SC_HANDLE handle, bool wantManager, ServiceHandleRecord* out)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // The kind test makes a service handle passed where a manager is wanted fail as an invalid
    // handle, and the reverse.
    if (handle == nullptr || g_handles.count(handle) == 0 || handle->isManager != wantManager)
        return false;
    *out = *handle;
    return true;
}

// Names reaching here have passed IsValidServiceName, which forbids both slash kinds, so the path
// cannot leave the services key.
std::string ServiceKeyPath(const std::string& name)
{
    return std::string(kServicesKey) + "\\" + name;
}

bool QueryDword(HKEY key, const char* value, DWORD* out)
{
    DWORD type = 0;
    DWORD size = sizeof(DWORD);
    // A value of the wrong type or size counts as absent, just as a missing one does.
    return RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof(DWORD);
}

// Two reads: the first learns the byte size, the second fills a buffer of that size.
bool QueryString(HKEY key, const char* value, std::string* out)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    std::string text(size, '\0');
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return false;
    // std::string keeps its own terminator at text[size], so strlen stops there even when the
    // stored data has no NUL; it also cuts at an embedded NUL and drops the stored terminator.
    text.resize(std::strlen(text.c_str()));
    *out = text;
    return true;
}

// Chained writes: once *result holds an error, later SetDword and SetString calls do nothing, so
// the first error is the one reported.
void SetDword(HKEY key, const char* value, DWORD data, LONG* result)
{
    if (*result == ERROR_SUCCESS)
        *result = RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

// The size includes the terminating NUL, as REG_SZ and REG_EXPAND_SZ data carry it.
void SetString(HKEY key, const char* value, DWORD type, const std::string& data, LONG* result)
{
    if (*result == ERROR_SUCCESS)
        *result = RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>(data.size() + 1));
}

// Registration as read from the registry; fields not found keep the defaults here when nothing is
// written to them.
struct ServiceConfig {
    DWORD type = 0;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    bool markedForDelete = false;
    std::string imagePath;
    std::string displayName;
};

// ERROR_SERVICE_DOES_NOT_EXIST when the service is not registered; another
// error when the registry cannot be read.
DWORD ReadConfig(const std::string& name, ServiceConfig* config)
{
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, &key);
    if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND) || r == static_cast<LONG>(ERROR_PATH_NOT_FOUND))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (r != ERROR_SUCCESS)
        return static_cast<DWORD>(r);
    DWORD flag = 0;
    // Only Type decides whether the service exists; the other values are optional, and their
    // results are ignored.
    bool registered = QueryDword(key, kTypeValue, &config->type);
    QueryDword(key, kStartValue, &config->startType);
    QueryDword(key, kErrorControlValue, &config->errorControl);
    config->markedForDelete = QueryDword(key, kDeleteFlagValue, &flag) && flag != 0;
    QueryString(key, kImagePathValue, &config->imagePath);
    QueryString(key, kDisplayNameValue, &config->displayName);
    RegCloseKey(key);
    // A key without a valid Type, such as one left half-written by CreateServiceA, reads as not
    // registered.
    return registered ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

// Deletes the whole service key, then the status and socket run files; a key already gone counts
// as success, so removing twice is harmless.
DWORD RemoveRegistration(const std::string& name)
{
    HKEY services = nullptr;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services);
    if (r == ERROR_SUCCESS) {
        r = RegDeleteTreeA(services, name.c_str());
        RegCloseKey(services);
    }
    // On any other registry error the run files are left in place.
    if (r != ERROR_SUCCESS && r != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return static_cast<DWORD>(r);
    RemoveServiceRunFiles(name);
    return ERROR_SUCCESS;
}

// Reads the registration; one marked for deletion whose process has ended
// is removed now and counts as missing.
DWORD LookUpService(const std::string& name, ServiceConfig* config)
{
    DWORD r = ReadConfig(name, config);
    if (r != ERROR_SUCCESS || !config->markedForDelete || ServiceIsActive(name))
        return r;
    // Deletion is completed lazily: the first lookup after the process ends removes the key and
    // run files, and the service then reads as missing.
    r = RemoveRegistration(name);
    return r == ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : r;
}

// Copies the fields the two structures share; the process id and service flags are dropped.
void ToStatus(const SERVICE_STATUS_PROCESS& p, SERVICE_STATUS* s)
{
    s->dwServiceType = p.dwServiceType;
    s->dwCurrentState = p.dwCurrentState;
    s->dwControlsAccepted = p.dwControlsAccepted;
    s->dwWin32ExitCode = p.dwWin32ExitCode;
    s->dwServiceSpecificExitCode = p.dwServiceSpecificExitCode;
    s->dwCheckPoint = p.dwCheckPoint;
    s->dwWaitHint = p.dwWaitHint;
}

// The right a control code needs, 0 for a code that cannot be sent, or
// ~0 for a code that means nothing.
DWORD RightForControl(DWORD control)
{
    // Example: SERVICE_CONTROL_STOP (1) needs SERVICE_STOP; code 200 needs
    // SERVICE_USER_DEFINED_CONTROL; SERVICE_CONTROL_SHUTDOWN (5) through 15 return 0; 0, 16 to 127
    // and anything above 255 return ~0.
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: break;
    }
    if (control >= 128 && control <= 255)
        return SERVICE_USER_DEFINED_CONTROL;
    if (control >= SERVICE_CONTROL_SHUTDOWN && control <= 15)
        return 0;
    return ~0u;
}

// Takes the run lock for a start. A service that has reported SERVICE_STOPPED
// gives the lock up as it winds down, so that case waits for it.
// The live service handle with the given right, or false with the error set.
bool LookUpWithRight(SC_HANDLE service, DWORD right, ServiceHandleRecord* out)
{
    if (!LookUp(service, false, out))
        return Fail(ERROR_INVALID_HANDLE, false);
    // Every bit of right must be held, not just one of them.
    if ((out->access & right) != right)
        return Fail(ERROR_ACCESS_DENIED, false);
    return true;
}

// The live service handle with the right, and the service's registration;
// false with the error set.
bool LookUpConfig(SC_HANDLE service, DWORD right, ServiceHandleRecord* out, ServiceConfig* config)
{
    if (!LookUpWithRight(service, right, out))
        return false;
    // ReadConfig rather than LookUpService: a service marked for deletion is still found here with
    // markedForDelete set, and nothing is removed.
    DWORD r = ReadConfig(out->name, config);
    return r == ERROR_SUCCESS ? true : Fail(r, false);
}

// A command line the controller can run: an absolute program path first.
bool IsRunnableCommandLine(const char* commandLine)
{
    if (commandLine == nullptr)
        return false;
    std::vector<std::string> parts = SplitServiceCommandLine(commandLine);
    // Only the first word is checked: it must be non-empty and begin with '/', so a bare program
    // name such as "svc" is refused.
    return !parts.empty() && !parts[0].empty() && parts[0][0] == '/';
}

int TakeLockForStart(const std::string& name, DWORD* error)
{
    // One deadline for the whole wait, taken from ScmTimeoutMs (30000 ms unless overridden).
    const unsigned long long deadline = GetTickCount64() + ScmTimeoutMs();
    while (true) {
        bool held = false;
        int fd = TakeServiceLock(name, &held);
        if (fd >= 0)
            return fd;
        // Failure for a reason other than a lock held elsewhere (e.g. the folder or file cannot be
        // opened) is reported from errno at once.
        if (!held) {
            *error = Win32ErrorFromErrno(errno);
            return -1;
        }
        StatusRecord last;
        // A holder whose record is anything but SERVICE_STOPPED, or a missing or unreadable
        // record, means a running instance; waiting is only for a process that has already
        // reported its stop.
        if (!ReadStatusFile(name, &last) || last.status.dwCurrentState != SERVICE_STOPPED ||
            GetTickCount64() >= deadline) {
            *error = ERROR_SERVICE_ALREADY_RUNNING;
            return -1;
        }
        // Polls every 10 ms until the stopping process lets go of its lock or the deadline passes.
        Sleep(10);
    }
}

} // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desiredAccess)
{
    // Only the local machine is served: null, empty, "." or the UNC form of the local name; any
    // other name fails as an unreachable server.
    if (machine != nullptr && *machine != '\0' && std::strcmp(machine, ".") != 0 &&
        std::strcmp(machine, "\\\\.") != 0)
        return Fail(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), SC_HANDLE{});
    // A null database means the default; the name is compared without regard to case.
    if (database != nullptr && ::strcasecmp(database, "ServicesActive") != 0)
        return Fail(ERROR_DATABASE_DOES_NOT_EXIST, SC_HANDLE{});
    DWORD access = MapManagerAccess(desiredAccess);
    // Rights beyond the read-only set need a privileged caller: root, or the owner of the state
    // root.
    if ((access & ~kOpenManagerRights) != 0 && !CallerIsPrivileged())
        return Fail(ERROR_ACCESS_DENIED, SC_HANDLE{});
    return NewHandle(true, access, {});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess)
{
    ServiceHandleRecord m;
    // The manager's own rights are not consulted; only a live manager handle is required.
    if (!LookUp(manager, true, &m))
        return Fail(ERROR_INVALID_HANDLE, SC_HANDLE{});
    if (!IsValidServiceName(serviceName))
        return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
    ServiceConfig config;
    // ERROR_ACCESS_DENIED here means the registry key could not be opened, which is the usual case
    // for a user who is not an administrator.
    DWORD r = LookUpService(serviceName, &config);
    DWORD access = MapServiceAccess(desiredAccess);
    // The registry is the administrators' alone; another user may still query
    // a service whose run files show it was started.
    StatusRecord last;
    // Such a user may still get a handle when asking only for rights inside kOpenServiceRights and
    // a status record exists; without one the access error stands.
    if (r == ERROR_ACCESS_DENIED && (access & ~kOpenServiceRights) == 0 && ReadStatusFile(serviceName, &last))
        r = ERROR_SUCCESS;
    if (r != ERROR_SUCCESS)
        return Fail(r, SC_HANDLE{});
    // Checked after existence, so a missing service reports ERROR_SERVICE_DOES_NOT_EXIST before
    // any access error.
    if ((access & ~kOpenServiceRights) != 0 && !CallerIsPrivileged())
        return Fail(ERROR_ACCESS_DENIED, SC_HANDLE{});
    return NewHandle(false, access, serviceName);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName)
{
    ServiceHandleRecord m;
    if (!LookUp(manager, true, &m))
        return Fail(ERROR_INVALID_HANDLE, SC_HANDLE{});
    // Creation needs CREATE_SERVICE on the manager, which OpenSCManagerA grants only to a
    // privileged caller.
    if ((m.access & SC_MANAGER_CREATE_SERVICE) == 0)
        return Fail(ERROR_ACCESS_DENIED, SC_HANDLE{});
    if (!IsValidServiceName(serviceName))
        return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
    // Only own-process services with auto, demand or disabled start are accepted; boot and system
    // start types are refused.
    if (binaryPathName == nullptr || serviceType != SERVICE_WIN32_OWN_PROCESS ||
        (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START && startType != SERVICE_DISABLED) ||
        errorControl > SERVICE_ERROR_CRITICAL)
        return Fail(ERROR_INVALID_PARAMETER, SC_HANDLE{});
    if (!IsRunnableCommandLine(binaryPathName))
        return Fail(ERROR_BAD_PATHNAME, SC_HANDLE{});

    ServiceConfig existing;
    DWORD r = LookUpService(serviceName, &existing);
    // A registration awaiting deletion reports its own error, so the caller learns the name
    // becomes free once that process ends.
    if (r == ERROR_SUCCESS)
        return Fail(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, SC_HANDLE{});
    if (r != ERROR_SERVICE_DOES_NOT_EXIST)
        return Fail(r, SC_HANDLE{});

    HKEY key = nullptr;
    LONG w = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName).c_str(), KEY_ALL_ACCESS, &key);
    if (w != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(w), SC_HANDLE{});
    SetString(key, kImagePathValue, REG_EXPAND_SZ, binaryPathName, &w);
    SetString(key, kDisplayNameValue, REG_SZ, displayName != nullptr ? displayName : serviceName, &w);
    SetDword(key, kStartValue, startType, &w);
    SetDword(key, kErrorControlValue, errorControl, &w);
    // Written last: a key counts as a service once it has its type.
    SetDword(key, kTypeValue, serviceType, &w);
    RegCloseKey(key);
    if (w != ERROR_SUCCESS) {
        // Removes the partial key, so no half-written registration is left behind.
        RemoveRegistration(serviceName);
        return Fail(static_cast<DWORD>(w), SC_HANDLE{});
    }
    if (!EnsureServicesFolder())
        return Fail(Win32ErrorFromErrno(errno), SC_HANDLE{});
    // Clears status and socket files of an earlier service with the same name, so the new one does
    // not inherit its state.
    RemoveServiceRunFiles(serviceName);
    // Made now, while there is room, so that a full disk later finds a record
    // to rewrite in place.
    WriteStatusFile(serviceName, MakeStatus(SERVICE_STOPPED, ERROR_SERVICE_NEVER_STARTED, 0));
    // The handle's rights come from desiredAccess alone.
    return NewHandle(false, MapServiceAccess(desiredAccess), serviceName);
}

BOOL DeleteService(SC_HANDLE service)
{
    ServiceHandleRecord s;
    ServiceConfig config;
    // Requires the DELETE right.
    if (!LookUpConfig(service, DELETE, &s, &config))
        return FALSE;
    if (config.markedForDelete)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    // A running service keeps its key, flagged for deletion; LookUpService removes it once the
    // process has ended, and StartServiceA refuses to start it meanwhile.
    if (ServiceIsActive(s.name)) {
        HKEY key = nullptr;
        LONG w = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(s.name).c_str(), 0, KEY_ALL_ACCESS, &key);
        // If the key could not be opened, w already holds that error and no value is written.
        SetDword(key, kDeleteFlagValue, 1, &w);
        if (key != nullptr)
            RegCloseKey(key);
        return w == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(w), FALSE);
    }
    DWORD r = RemoveRegistration(s.name);
    return r == ERROR_SUCCESS ? TRUE : Fail(r, FALSE);
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD bufferSize, DWORD* bytesNeeded)
{
    ServiceHandleRecord s;
    ServiceConfig c;
    if (!LookUpConfig(service, SERVICE_QUERY_CONFIG, &s, &c))
        return FALSE;
    // Binary path, display name, and one empty text for the rest (the
    // dependencies' list ends with a second NUL).
    const DWORD needed =
        static_cast<DWORD>(sizeof *config + c.imagePath.size() + 1 + c.displayName.size() + 1 + 2);
    // Set before the size test, so a caller can ask with a null buffer to learn the size. Example:
    // imagePath "/bin/s" (6) and displayName "S" (1) need the structure plus 7 + 2 + 2 bytes.
    if (bytesNeeded != nullptr)
        *bytesNeeded = needed;
    if (config == nullptr || bufferSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // Texts are packed right after the structure in the caller's buffer, and the returned pointers
    // point into it.
    char* text = reinterpret_cast<char*>(config + 1);
    // Copies value with its NUL and returns where it starts.
    auto put = [&text](const std::string& value) {
        char* start = text;
        std::memcpy(text, value.c_str(), value.size() + 1);
        text += value.size() + 1;
        return start;
    };
    config->dwServiceType = c.type;
    config->dwStartType = c.startType;
    config->dwErrorControl = c.errorControl;
    config->dwTagId = 0;
    config->lpBinaryPathName = put(c.imagePath);
    config->lpDisplayName = put(c.displayName);
    // One two-byte block of NULs serves the three unsupported fields: empty texts, and an empty,
    // doubly terminated dependency list.
    config->lpLoadOrderGroup = config->lpDependencies = config->lpServiceStartName = put(std::string(1, '\0'));
    return TRUE;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                          const char* dependencies, const char* serviceStartName, const char* password,
                          const char* displayName)
{
    ServiceHandleRecord s;
    ServiceConfig c;
    if (!LookUpConfig(service, SERVICE_CHANGE_CONFIG, &s, &c))
        return FALSE;
    // Only start type, error control, binary path and display name can be changed; every other
    // field must be left unchanged or null, or the call fails before anything is written.
    if ((serviceType != SERVICE_NO_CHANGE && serviceType != SERVICE_WIN32_OWN_PROCESS) ||
        (startType != SERVICE_NO_CHANGE && startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START &&
         startType != SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) || loadOrderGroup != nullptr ||
        tagId != nullptr || dependencies != nullptr || serviceStartName != nullptr || password != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (binaryPathName != nullptr && !IsRunnableCommandLine(binaryPathName))
        return Fail(ERROR_BAD_PATHNAME, FALSE);
    if (c.markedForDelete)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    HKEY key = nullptr;
    LONG w = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(s.name).c_str(), 0, KEY_ALL_ACCESS, &key);
    // A failed open leaves w set, so every SetDword and SetString below is skipped and that error
    // is returned.
    if (startType != SERVICE_NO_CHANGE)
        SetDword(key, kStartValue, startType, &w);
    if (errorControl != SERVICE_NO_CHANGE)
        SetDword(key, kErrorControlValue, errorControl, &w);
    if (binaryPathName != nullptr)
        SetString(key, kImagePathValue, REG_EXPAND_SZ, binaryPathName, &w);
    if (displayName != nullptr)
        SetString(key, kDisplayNameValue, REG_SZ, displayName, &w);
    if (key != nullptr)
        RegCloseKey(key);
    // Values written before a failing write stay in the registry.
    return w == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(w), FALSE);
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    {
        std::lock_guard<std::mutex> lock(g_handleMutex);
        // The record leaves the set under the lock; any later LookUp fails before the delete, and
        // calls already running work on their own copies, so deleting outside the lock is enough.
        if (handle == nullptr || g_handles.erase(handle) == 0)
            return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // A second close of the same handle finds nothing in the set and fails as an invalid handle.
    delete handle;
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded)
{
    ServiceHandleRecord s;
    if (!LookUpWithRight(service, SERVICE_QUERY_STATUS, &s))
        return FALSE;
    // Only the process-info level is supported.
    if (infoLevel != SC_STATUS_PROCESS_INFO)
        return Fail(ERROR_INVALID_LEVEL, FALSE);
    // Written before the buffer check, so a null buffer reports the size needed.
    if (bytesNeeded != nullptr)
        *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS))
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // CurrentStatus combines the run lock with the status record: a service whose lock is gone
    // reads as SERVICE_STOPPED even if its record says otherwise.
    SERVICE_STATUS_PROCESS p = CurrentStatus(s.name);
    std::memcpy(buffer, &p, sizeof p);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    SERVICE_STATUS_PROCESS p{};
    // Checked first, so a null output fails as a bad parameter even with an invalid handle.
    if (status == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, nullptr))
        return FALSE;
    ToStatus(p, status);
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD numArgs, const char** args)
{
    ServiceHandleRecord s;
    if (!LookUpWithRight(service, SERVICE_START, &s))
        return FALSE;
    std::vector<std::string> serviceArgs;
    // Every pointer is checked before the registry is touched; with numArgs 0 a null args is
    // accepted.
    for (DWORD i = 0; i < numArgs; ++i) {
        if (args == nullptr || args[i] == nullptr)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        serviceArgs.emplace_back(args[i]);
    }
    ServiceConfig config;
    // ReadConfig, not LookUpService: a marked service whose process has ended is refused below
    // rather than removed here.
    DWORD r = ReadConfig(s.name, &config);
    if (r != ERROR_SUCCESS)
        return Fail(r, FALSE);
    if (config.markedForDelete)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    if (config.startType == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED, FALSE);

    // The lock keeps a second start out until this start either fails or the service process ends.
    int lockFd = TakeLockForStart(s.name, &r);
    if (lockFd < 0)
        return Fail(r, FALSE);
    // A service whose state cannot be recorded could be neither queried nor
    // stopped: it is not started.
    if (!WriteStatusFile(s.name, MakeStatus(SERVICE_START_PENDING, ERROR_SUCCESS, 0))) {
        r = Win32ErrorFromErrno(errno);
        ::close(lockFd);
        return Fail(r, FALSE);
    }
    // lockFd is given to the launcher, which hands the lock on to the service process; the call
    // returns once it is launched, without waiting for SERVICE_RUNNING.
    r = LaunchService(s.name, SplitServiceCommandLine(config.imagePath), serviceArgs, lockFd);
    // A failed launch records the error as the exit code, so a query shows why the start failed.
    if (r != ERROR_SUCCESS)
        WriteStatusFile(s.name, MakeStatus(SERVICE_STOPPED, r, 0));
    ::close(lockFd);
    return r == ERROR_SUCCESS ? TRUE : Fail(r, FALSE);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status)
{
    ServiceHandleRecord s;
    if (!LookUp(service, false, &s))
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD right = RightForControl(control);
    if (right == ~0u)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (right == 0)
        return Fail(ERROR_INVALID_SERVICE_CONTROL, FALSE);
    // A control needs one specific right, so any overlap is enough here.
    if ((s.access & right) == 0)
        return Fail(ERROR_ACCESS_DENIED, FALSE);

    SERVICE_STATUS_PROCESS now = CurrentStatus(s.name);
    // Filled before the stopped test, so even a failure reports the state at the time of the call.
    if (status != nullptr)
        ToStatus(now, status);
    if (now.dwCurrentState == SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    int fd = ConnectTo(ServiceFilePath(s.name, ".sock"));
    if (fd < 0) {
        // Alive, but its dispatcher does not serve (yet, or any more).
        if (errno == EACCES || errno == EPERM)
            return Fail(ERROR_ACCESS_DENIED, FALSE);
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
    }
    ControlRequest request{kControlMagic, control};
    ControlReply reply{};
    IoResult io = IoResult::Failed;
    if (WriteExact(fd, &request, sizeof request))
        io = ReadExact(fd, &reply, sizeof reply, GetTickCount64() + ScmTimeoutMs());
    ::close(fd);
    if (io == IoResult::TimedOut)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
    // A failed read may mean the service ended while handling the control, for example after a
    // stop; the status is read again to tell ERROR_SERVICE_NOT_ACTIVE from a dispatcher that would
    // not answer.
    if (io != IoResult::Ok || reply.magic != kControlMagic) {
        now = CurrentStatus(s.name);
        if (status != nullptr)
            ToStatus(now, status);
        return Fail(now.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
                    FALSE);
    }
    // The service's reported status is passed back even when it refuses the control.
    if (status != nullptr)
        *status = reply.status;
    return reply.error == ERROR_SUCCESS ? TRUE : Fail(reply.error, FALSE);
}
