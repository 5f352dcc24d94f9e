// tqwlsetup: installation of the server on this machine (state root from
// TQ_STATE_ROOT), which the server program itself leaves to others. Each
// command changes what it lists here and nothing else, and prints a line for
// each thing it changed or kept.
//
//   tqwlsetup install <program> [<storage folder>] [--service]
//       registers the service TQWL for the program, or points the registered
//       one at it; writes the AppID key, with "LocalService" when --service is
//       given (the program then runs under the service controller) and
//       without it otherwise (it runs in its own process); makes the folder
//       given the default server's storage folder when none or another one is
//       registered (without a folder the registered one stays), and its parent
//       "Path", the folder under which the console makes the folders of new
//       virtual servers; makes the storage folder owner-only (replacing the
//       files of one others could enter, so that what they opened before
//       reads nothing new), and closes a registry file other users could
//       read, dropping the server identity it held (the server makes a new
//       one at its next start). With --service it refuses a program another
//       account could replace. A failure changes nothing.
//   tqwlsetup seed <storage folder>
//       adds what a server run by hand needs and is missing: the AppID key
//       (without "LocalService"), the storage folder and "Path"; changes
//       nothing that is there
//   tqwlsetup uninstall
//       removes the service and the AppID key; data stays
//
// Exit code 0 on success, 1 on a failure (reported on standard error), 2 on
// a usage error.

#include "common/Names.h"
#include "platform/win/OthersCouldWrite.h"
#include "platform/file/TakeBackFolder.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryFileClosing.h"
#include "platform/registry/RegistryValueData.h"
#include "platform/scm/ServiceCommandLine.h"
#include "platform/scm/ServiceControl.h"
#include "platform/win/LastError.h"
#include "platform/win/StateRoot.h"
#include "platform/win/SystemMessage.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

int Fail(const std::string& what, DWORD error)
{
    std::fprintf(stderr, "tqwlsetup: %s: error %u: %s\n", what.c_str(), error, GetSystemMessageLine(error).c_str());
    // Which file, and why: a damaged line, or a lock another process held.
    const std::string why = RegistryFileError();
    if (!why.empty())
        std::fprintf(stderr, "tqwlsetup: %s\n", why.c_str());
    if (const std::string where = StatePathProblem(); !where.empty() && where != why)
        std::fprintf(stderr, "tqwlsetup: %s\n", where.c_str());
    return 1;
}

// One line of what a command did to a setting: made, kept or changed.
void Say(const char* what, const std::string& now, const std::string* before)
{
    if (before == nullptr)
        std::printf("%s: %s (new)\n", what, now.c_str());
    else if (*before == now)
        std::printf("%s: %s (unchanged)\n", what, now.c_str());
    else
        std::printf("%s: %s (was %s)\n", what, now.c_str(), before->c_str());
}

LONG SetText(HKEY key, const char* name, const std::string& text)
{
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

// A text value, without the trailing slashes of a folder; null when absent.
std::unique_ptr<std::string> GetFolderText(HKEY key, const char* name)
{
    char text[4 * MAX_PATH] = {};
    DWORD type = REG_NONE, size = sizeof text - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return nullptr;
    auto value = std::make_unique<std::string>(text);
    while (value->size() > 1 && value->back() == '/')
        value->pop_back();
    return value;
}

bool HasValue(HKEY key, const char* name)
{
    DWORD type = 0, size = 0;
    return RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
}

std::string AppIdPath()
{
    return std::string(tq::kAppIdKey) + "\\" + tq::kAppId;
}

const char* RunsAs(bool service)
{
    return service ? "as the service \"TQWL\"" : "in its own process";
}

// The AppID key. seed adds it when missing and changes nothing in it;
// install sets "LocalService" exactly when the program runs as a service.
int WriteAppId(bool install, bool service)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, AppIdPath().c_str(), KEY_ALL_ACCESS, &key, &disposition);
    if (rc != ERROR_SUCCESS)
        return Fail("cannot write the AppID key", static_cast<DWORD>(rc));
    const bool created = disposition == REG_CREATED_NEW_KEY;
    const bool wasService = HasValue(key, tq::kLocalServiceValue);
    if (created)
        rc = SetText(key, nullptr, tq::kServiceName);
    if (install && rc == ERROR_SUCCESS && service && !wasService)
        rc = SetText(key, tq::kLocalServiceValue, tq::kServiceName);
    else if (install && rc == ERROR_SUCCESS && !service && wasService)
        rc = RegDeleteValueA(key, tq::kLocalServiceValue);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return Fail("cannot write the AppID key", static_cast<DWORD>(rc));
    const std::string before = RunsAs(wasService);
    if (install || created)
        Say("TQWL runs", install ? RunsAs(service) : before, created ? nullptr : &before);
    return 0;
}

// The folder that holds the storage folder: new virtual servers get theirs
// beside it.
std::string ParentFolder(const std::string& folder)
{
    const std::string parent = fs::path(folder).parent_path().string();
    return parent.empty() ? std::string("/") : parent;
}

// A storage folder holds the server's data and secrets: one this program
// makes is owner-only, and install takes group and others out of one that
// lets them in.
int PrepareFolder(const std::string& folder, bool tighten)
{
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        // Parents 0755 whatever the umask: one others could write would let
        // them swap in a folder of their own.
        if (!CreateFolders(ParentFolder(folder)))
            ec = std::error_code(errno, std::generic_category());
        if (!ec)
            fs::create_directory(folder, ec);
        if (!ec)
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            std::fprintf(stderr, "tqwlsetup: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
            return 1;
        }
        std::printf("storage folder %s: made, owner-only\n", folder.c_str());
        return 0;
    }
    const fs::file_status status = fs::status(folder, ec);
    if (ec || !fs::is_directory(status)) {
        std::fprintf(stderr, "tqwlsetup: %s is not a folder\n", folder.c_str());
        return 1;
    }
    if (const std::string why = StorageFolderProblem(folder); !why.empty()) {
        std::fprintf(stderr, "tqwlsetup: storage folder %s %s; refused\n", folder.c_str(), why.c_str());
        return 1;
    }
    if (!tighten || !FolderOpenToOthers(folder))
        return 0;
    // A descriptor opened before the folder closed keeps reading a file
    // written in place: every file is replaced by a copy, while no server
    // holds the folder.
    std::vector<std::string> replaced;
    std::string failure;
    if (!TakeBackFolder(folder, &replaced, &failure)) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            std::fprintf(stderr,
                         "tqwlsetup: the storage folder %s is open to other users and a running server holds it: "
                         "stop the service (tqservice stop TQWL), then install again\n",
                         folder.c_str());
        else
            std::fprintf(stderr, "tqwlsetup: cannot close the storage folder %s: %s\n", folder.c_str(),
                         failure.c_str());
        return 1;
    }
    std::printf("storage folder %s (mode %03o): taken back from group and others, now owner-only, and its %zu "
                "files are new copies that a file opened before does not see\n",
                folder.c_str(), static_cast<unsigned>(status.permissions() & fs::perms::mask), replaced.size());
    return 0;
}

// "StorageFolder" and "Path". install takes the folder given (null: the one
// registered); seed only fills in what is missing.
int WriteStorageFolder(const std::string* given, bool install)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS)
        return Fail("cannot write the server key", static_cast<DWORD>(rc));
    const std::unique_ptr<std::string> registered = GetFolderText(key, tq::kStorageFolderValue);
    const std::unique_ptr<std::string> path = GetFolderText(key, tq::kPathValue);
    const std::string folder = install && given != nullptr ? *given : registered ? *registered : *given;
    const bool change = registered == nullptr || *registered != folder;
    int result = 0;
    if (!install && registered != nullptr && given != nullptr && *given != folder)
        std::printf("storage folder of the default server: %s (kept, not %s)\n", folder.c_str(), given->c_str());
    else
        result = PrepareFolder(folder, install);
    if (result == 0 && change)
        rc = SetText(key, tq::kStorageFolderValue, folder == "/" ? folder : folder + "/");
    if (result == 0 && rc == ERROR_SUCCESS && (install || change))
        Say("storage folder of the default server", folder, registered.get());
    const std::string parent = ParentFolder(folder);
    if (result == 0 && rc == ERROR_SUCCESS && (path == nullptr || (install && change))) {
        rc = SetText(key, tq::kPathValue, parent);
        if (rc == ERROR_SUCCESS)
            Say("folder of new virtual servers (\"Path\")", parent, path.get());
    } else if (result == 0 && rc == ERROR_SUCCESS && install) {
        Say("folder of new virtual servers (\"Path\")", *path, path.get());
    }
    RegCloseKey(key);
    return result != 0 ? result : rc == ERROR_SUCCESS ? 0 : Fail("cannot write the server key", static_cast<DWORD>(rc));
}

// The service TQWL, running the program: registered, or pointed at it.
// *registered: the command it ran before, "" when it is new.
int RegisterService(const std::string& program, std::string* registered)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr)
        return Fail("cannot open the service controller", GetLastError());
    const std::string command = MakeServiceCommandLine({program});
    SC_HANDLE service = CreateServiceA(manager, tq::kServiceName, tq::kServiceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str());
    DWORD error = service == nullptr ? GetLastError() : ERROR_SUCCESS;
    std::string before;
    if (error == ERROR_SERVICE_EXISTS) {
        service = OpenServiceA(manager, tq::kServiceName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
        alignas(QUERY_SERVICE_CONFIGA) char buffer[sizeof(QUERY_SERVICE_CONFIGA) + 8 * MAX_PATH];
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
        DWORD needed = 0;
        if (service == nullptr || !QueryServiceConfigA(service, config, sizeof buffer, &needed))
            error = GetLastError();
        else if ((before = config->lpBinaryPathName) == command ||
                 ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            error = ERROR_SUCCESS;
        else
            error = GetLastError();
    }
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (error != ERROR_SUCCESS)
        return Fail("cannot register the service", error);
    Say("program of the service TQWL", command, before.empty() ? nullptr : &before);
    *registered = before;
    return 0;
}

// A failed install puts the service back as it was: removed when it made
// it, pointed at the program it ran otherwise.
void UndoService(const std::string& before)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager == nullptr ? nullptr : OpenServiceA(manager, tq::kServiceName, DELETE | SERVICE_CHANGE_CONFIG);
    const bool undone = service != nullptr &&
                        (before.empty() ? DeleteService(service) != 0
                                        : ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                                               SERVICE_NO_CHANGE, before.c_str(), nullptr, nullptr,
                                                               nullptr, nullptr, nullptr, nullptr) != 0);
    if (undone)
        std::printf("program of the service TQWL: %s\n",
                    before.empty() ? "removed again" : ("back to " + before).c_str());
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
}

// The AppID key as it was: absent, or with "LocalService" exactly when it had it.
void UndoAppId(bool had, bool wasService)
{
    HKEY key = nullptr;
    if (!had)
        RegDeleteTreeA(HKEY_CLASSES_ROOT, AppIdPath().c_str());
    else if (RegOpenKeyExA(HKEY_CLASSES_ROOT, AppIdPath().c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        if (wasService && !HasValue(key, tq::kLocalServiceValue))
            SetText(key, tq::kLocalServiceValue, tq::kServiceName);
        else if (!wasService)
            RegDeleteValueA(key, tq::kLocalServiceValue);
        RegCloseKey(key);
    }
}

// The highest folder on the way to folder that is missing; "" when it exists.
std::string FirstMissing(const std::string& folder)
{
    std::error_code ec;
    std::string missing;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec) && p != p.parent_path(); p = p.parent_path())
        missing = p.string();
    return missing;
}

// The folders a failed install made go again, deepest first, each only while empty.
void RemoveMade(const std::string& folder, const std::string& top)
{
    std::error_code ec;
    for (fs::path p = folder; !top.empty() && p.string().size() >= top.size(); p = p.parent_path())
        if (!fs::remove(p, ec))
            break;
}

// A registry file other users could read gave the server identity away:
// install closes it and drops the identity, which the server makes anew at
// its next start (the server does the same at every start).
int CloseRegistryFile()
{
    const RegistryFileClosing closing = CloseRegistryFile(HKEY_CLASSES_ROOT, tq::kServerIdentityKey);
    if (closing.error != ERROR_SUCCESS)
        return Fail(closing.failure, static_cast<DWORD>(closing.error));
    if (closing.wasOpen)
        std::printf("registry file %s: other users could read it (mode %03o); now %03o, and the server identity it "
                    "held is dropped: TQWL makes a new one at its next start\n",
                    RegistryFilePath().c_str(), closing.before, closing.after);
    return 0;
}

int Uninstall()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager != nullptr) {
        if (SC_HANDLE service = OpenServiceA(manager, tq::kServiceName, DELETE)) {
            if (!DeleteService(service))
                Fail("cannot remove the service", GetLastError());
            else
                std::printf("service %s: removed (once it has stopped)\n", tq::kServiceName);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, AppIdPath().c_str());
    if (rc == ERROR_SUCCESS)
        std::printf("AppID key: removed\n");
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return Fail("cannot remove the AppID key", static_cast<DWORD>(rc));
    return 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: tqwlsetup install <program> [<storage folder>] [--service]\n"
                         "       tqwlsetup seed <storage folder>\n"
                         "       tqwlsetup uninstall\n");
    return 2;
}

// Absolute, normalised, without trailing slashes.
std::string Absolute(const char* path)
{
    std::error_code ec;
    std::string p = fs::absolute(path, ec).lexically_normal().string();
    if (ec)
        p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

int Install(int argc, char** argv)
{
    bool service = false;
    std::unique_ptr<std::string> folder;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--service") == 0 && !service)
            service = true;
        else if (folder == nullptr && argv[i][0] != '-')
            folder = std::make_unique<std::string>(Absolute(argv[i]));
        else
            return Usage();
    }
    const std::string program = Absolute(argv[2]);
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) {
        std::fprintf(stderr, "tqwlsetup: there is no program %s\n", program.c_str());
        return 1;
    }
    // Root runs the service's program and the snap-ins beside it: no one but
    // its administrators may be able to replace them.
    const std::string snapins = fs::path(program).parent_path() / "Snapins";
    std::string why = service ? OthersThanAdministratorsCouldWrite(program) : "";
    if (why.empty() && service && fs::exists(snapins, ec))
        why = OthersThanAdministratorsCouldWrite(snapins);
    if (!why.empty()) {
        std::fprintf(stderr,
                     "tqwlsetup: root would run %s and the snap-ins beside it, which another account could "
                     "replace: %s; install a copy in a folder only root can write (for example /usr/local/sbin "
                     "or /opt/tqwl, with its Snapins folder beside it) and name that copy\n",
                     program.c_str(), why.c_str());
        return 1;
    }
    // Without a folder the registered one stays: there must be one, before anything changes.
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS && opened != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return Fail("cannot read the registry file " + RegistryFilePath(), static_cast<DWORD>(opened));
    const std::unique_ptr<std::string> registered =
        key != nullptr ? GetFolderText(key, tq::kStorageFolderValue) : nullptr;
    if (key != nullptr)
        RegCloseKey(key);
    if (folder == nullptr && registered == nullptr) {
        std::fprintf(stderr, "tqwlsetup: no storage folder is registered under %s: name one\n", StateRoot().c_str());
        return 1;
    }
    // A failure changes nothing: the folder is made (or refused) first, and
    // when a later step fails, what was made goes and what was changed is
    // put back (a folder taken back stays closed).
    const std::string storage = folder != nullptr ? *folder : *registered;
    const std::string made = FirstMissing(storage);
    HKEY appId = nullptr;
    const bool hadAppId = RegOpenKeyExA(HKEY_CLASSES_ROOT, AppIdPath().c_str(), 0, KEY_READ, &appId) == ERROR_SUCCESS;
    const bool wasService = hadAppId && HasValue(appId, tq::kLocalServiceValue);
    if (appId != nullptr)
        RegCloseKey(appId);
    const auto storageBefore = ReadRegistryValue(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kStorageFolderValue);
    const auto pathBefore = ReadRegistryValue(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kPathValue);
    std::string before;
    bool serviceChanged = false;
    int rc = PrepareFolder(storage, true);
    if (rc == 0 && (rc = RegisterService(program, &before)) == 0)
        serviceChanged = true;
    if (rc != 0 || (rc = WriteAppId(true, service)) != 0 || (rc = WriteStorageFolder(folder.get(), true)) != 0 ||
        (rc = CloseRegistryFile()) != 0) {
        if (serviceChanged) {
            UndoService(before);
            UndoAppId(hadAppId, wasService);
            WriteRegistryValue(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kStorageFolderValue, storageBefore);
            WriteRegistryValue(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kPathValue, pathBefore);
        }
        RemoveMade(storage, made);
        return rc;
    }
    std::printf("installed under the state root %s\n", StateRoot().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    if (command == "install" && argc >= 3 && argc <= 5)
        return Install(argc, argv);
    if (command == "seed" && argc == 3) {
        const std::string folder = Absolute(argv[2]);
        int rc = WriteAppId(false, false);
        return rc != 0 ? rc : WriteStorageFolder(&folder, false);
    }
    if (command == "uninstall" && argc == 2)
        return Uninstall();
    return Usage();
}
