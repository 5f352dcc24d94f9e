/*
 * Hosts the virtual servers of one program. Start either runs under the service control dispatcher
 * (ServiceMain, then Run) or calls Run directly, depending on whether the AppID key has the
 * LocalService value. Run secures the server identity, builds one CServerImpl per port from the
 * registry, registers an RPC endpoint per port and both remote-invoke interfaces, then waits for a
 * stop or the listen thread's end before shutting the servers down. Stops reach the single module
 * in g_module through ControlCurrent. stateLock_ guards status_ and the stop and listen flags,
 * signalled through stateChanged_, and ReleaseAll must follow Start.
 */
#include "server/host/WindowsServerModule.h"

#include "common/Names.h"
#include "platform/eventlog/EventLog.h"
#include "platform/file/FileSystem.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryFileClosing.h"
#include "platform/registry/RegistryValueData.h"
#include "platform/threadpool/ThreadPool.h"
#include "platform/win/LastError.h"
#include "platform/win/Process.h"
#include "platform/win/StateRoot.h"
#include "platform/win/StringCompare.h"
#include "platform/win/SystemMessage.h"
#include "server/host/ExceptionTranslator.h"
#include "server/host/OpenToOthers.h"
#include "server/shared/TQLog.h"
#include "server/host/StackOverflow.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Text formatted by VFormat and ReportRpcError is cut by vsnprintf/snprintf to 255 characters plus
// the terminating NUL.
constexpr size_t kHostMessageCapacity = 256;
// The name the console gives the server of the main key's folder.
constexpr const char* kDefaultServerName = "Default";

// Set by the constructor and cleared by the destructor only while it still points at that module,
// so destroying an older module never clears a newer one's registration.
std::atomic<CWindowsServerModule*> g_module{nullptr};
// Held while the module is set or cleared and while a control runs in it:
// a stop that arrives while the module is being destroyed either finishes
// before the destruction starts or finds no module.
std::recursive_mutex g_moduleLock;

// What a value that cannot be used holds, for the event that names it.
std::string Misread(const char* name, const std::string& keyPath, const RegistryValueData& v, const char* wanted)
{
    // The fallback description for any other type or size, such as "type 3 of 2 bytes" for a
    // two-byte REG_BINARY.
    std::string held = "type " + std::to_string(v.type) + " of " + std::to_string(v.bytes.size()) + " bytes";
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        // Strings are shown up to their first NUL and cut to 80 characters, so a long path still
        // fits the event text.
        held = std::string(v.type == REG_SZ ? "REG_SZ \"" : "REG_EXPAND_SZ \"") +
               std::string(v.bytes.c_str()).substr(0, 80) + "\"";
    } else if (v.type == REG_DWORD && v.bytes.size() == sizeof(DWORD)) {
        // A DWORD is shown as a number only when it is exactly 4 bytes; a REG_DWORD of another
        // size keeps the generic description.
        DWORD number = 0;
        std::memcpy(&number, v.bytes.data(), sizeof number);
        held = "REG_DWORD " + std::to_string(number);
    }
    return std::string("the value \"") + name + "\" of HKEY_LOCAL_MACHINE\\" + keyPath + " holds " + held + ", not " +
           wanted;
}

// A REG_SZ or REG_EXPAND_SZ value of at most 260 bytes, not expanded, into
// *folder ("" when absent); what is wrong with it when it is something else.
std::string ReadFolderValue(HKEY key, const std::string& keyPath, std::string* folder)
{
    // Cleared first, so a misread value also leaves "" and the caller cannot tell it from an
    // absent one without the returned text.
    folder->clear();
    const std::optional<RegistryValueData> read = ReadRegistryValue(key, tq::kStorageFolderValue);
    // An absent value is not a problem here: the caller decides what an empty folder means.
    if (!read)
        return {};
    const RegistryValueData& v = *read;
    if ((v.type != REG_SZ && v.type != REG_EXPAND_SZ) || v.bytes.size() > MAX_PATH)
        return Misread(tq::kStorageFolderValue, keyPath, v, "a folder (REG_SZ of at most 259 characters)");
    *folder = v.bytes.c_str();
    return {};
}

// A port from 1 to 65535 in 4 bytes into *port; otherwise what is wrong.
std::string ReadPortValue(HKEY key, const std::string& keyPath, DWORD* port)
{
    *port = 0;
    // Unlike the folder, a missing port is itself an error.
    const std::optional<RegistryValueData> read = ReadRegistryValue(key, tq::kPortValue);
    if (!read)
        return std::string("the value \"") + tq::kPortValue + "\" of HKEY_LOCAL_MACHINE\\" + keyPath + " is missing";
    const RegistryValueData& v = *read;
    // REG_DWORD and REG_BINARY are both accepted when exactly 4 bytes, copied in host byte order;
    // anything else leaves *port at 0 and fails the range check below.
    if ((v.type == REG_DWORD || v.type == REG_BINARY) && v.bytes.size() == sizeof *port)
        std::memcpy(port, v.bytes.data(), sizeof *port);
    // REG_DWORD 70000 fails here, *port is reset to 0 and the text reads "... holds REG_DWORD
    // 70000, not a port (REG_DWORD from 1 to 65535)".
    if (*port >= 1 && *port <= 65535)
        return {};
    *port = 0;
    return Misread(tq::kPortValue, keyPath, v, "a port (REG_DWORD from 1 to 65535)");
}

std::string VFormat(const char* format, va_list args)
{
    // Longer results are cut to kHostMessageCapacity - 1 characters.
    char text[kHostMessageCapacity];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

} // namespace

CWindowsServerModule::CWindowsServerModule()
{
    // Taken so that a control already running in the old module finishes before the pointer
    // changes.
    std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
    g_module = this;
}

CWindowsServerModule::~CWindowsServerModule()
{
    std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
    if (g_module == this)
        g_module = nullptr;
}

CWindowsServerModule* CWindowsServerModule::Current()
{
    return g_module.load();
}

void CWindowsServerModule::ControlCurrent(DWORD control)
{
    // The lock is held for the whole of Handler, so the destructor waits for a running control,
    // and a control that arrives afterwards finds no module and does nothing. It is recursive, so
    // the same thread may take it again while holding it.
    std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
    if (CWindowsServerModule* module = g_module.load())
        module->Handler(control);
}

// The default server comes first, then each subkey in enumeration order; AddServer lets a later
// server on the same port take it over.
void CWindowsServerModule::CreateVirtualServers()
{
    std::string folder;
    HKEY main = nullptr;
    // If the main key cannot be opened, folder stays empty and the program-name fallback below
    // applies. A misread value is logged and also falls back, because ReadFolderValue left folder
    // empty.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, 0, KEY_READ, &main) == ERROR_SUCCESS) {
        const std::string misread = ReadFolderValue(main, tq::kWardlakeKey, &folder);
        RegCloseKey(main);
        if (!misread.empty())
            LogEventEx(kMessageAsLogged, (std::string(kDefaultServerName) + ": " + misread).c_str(),
                       EVENTLOG_ERROR_TYPE);
    }

    if (folder.empty()) {
        // A folder named after the program, relative to the current directory.
        std::string program = GetModuleFileName();
        // A program at /x/y/prog serves from "prog" in the current directory.
        auto slash = program.rfind('/');
        folder = slash == std::string::npos ? program : program.substr(slash + 1);
    }
    // Served from a folder that is not there, its lists could not open and
    // every list call would be answered as if the caller had erred.
    if (PathExists(folder.c_str()))
        AddServer(kDefaultServerName, tq::kDefaultPort, folder);
    else
        LogNotStarting(kDefaultServerName, "Storage folder doesn't exist", ERROR_PATH_NOT_FOUND, folder);

    HKEY virtualServers = nullptr;
    // Without this key only the default server exists.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, tq::kVirtualServersKey, 0, KEY_READ, &virtualServers) != ERROR_SUCCESS)
        return;
    // The first failure of RegEnumKeyExA ends the enumeration, including the normal end of the
    // subkeys.
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH + 1];
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(virtualServers, index, name, &nameSize) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        // A subkey that cannot be opened is skipped without an event.
        if (RegOpenKeyExA(virtualServers, name, 0, KEY_READ, &sub) != ERROR_SUCCESS)
            continue;
        const std::string keyPath = std::string(tq::kVirtualServersKey) + "\\" + name;
        std::string subFolder;
        DWORD port = 0;
        std::string misread = ReadFolderValue(sub, keyPath, &subFolder);
        // The port is read only when the folder value is sound, so each subkey reports at most one
        // problem.
        if (misread.empty())
            misread = ReadPortValue(sub, keyPath, &port);
        RegCloseKey(sub);
        if (!misread.empty())
            LogNotStarting(name, misread, ERROR_INVALID_DATA);
        else if (subFolder.empty() || !PathExists(subFolder.c_str()))
            LogNotStarting(name, "Storage folder doesn't exist", ERROR_PATH_NOT_FOUND, subFolder);
        else
            AddServer(name, static_cast<LONG>(port), subFolder);
    }
    RegCloseKey(virtualServers);
}

// Only servers that serve a port are checked, so a server replaced by a later one on its port is
// not. Each warning goes to the event log and is also printed when running by hand.
void CWindowsServerModule::WarnOfOpenFiles()
{
    std::map<LONG, std::string> folders;
    for (const auto& [port, server] : servers_)
        folders[port] = server->StorageFolder();
    for (const std::string& warning : OpenToOthers(folders))
        ReportHostEvent(kMessageAsLogged, warning.c_str(), EVENTLOG_WARNING_TYPE, true);
}

DWORD CWindowsServerModule::SecureServerIdentity()
{
    // Closing the registry file comes first; the identity is read only once the file is closed to
    // other users.
    const RegistryFileClosing closing = CloseRegistryFile(HKEY_CLASSES_ROOT, tq::kServerIdentityKey);
    // Warns only when the file had been open to others and the close succeeded; the modes before
    // and after are printed in octal.
    if (closing.wasOpen && closing.error == ERROR_SUCCESS) {
        char text[MAX_PATH + 256];
        std::snprintf(text, sizeof text,
                      "The registry file %s could be read by other users (mode %03o): %s made it %03o and replaced "
                      "the server identity it held, which they may have copied",
                      RegistryFilePath().c_str(), closing.before, serviceName_.c_str(), closing.after);
        ReportHostEvent(kMessageAsLogged, text, EVENTLOG_WARNING_TYPE, true);
    }
    // A closing error takes precedence. Only when the close succeeded is the identity read, and
    // then the reason text changes to name the storage failure.
    DWORD error = static_cast<DWORD>(closing.error);
    std::string why = closing.failure;
    if (error == ERROR_SUCCESS) {
        BYTE guid[16];
        error = GetServerGuid(guid);
        why = "The server identity cannot be stored in " + RegistryFilePath();
    }
    // ERROR_SUCCESS lets Run go on; any other value becomes Run's return value before any server
    // exists.
    if (error == ERROR_SUCCESS)
        return error;
    why += ": error " + std::to_string(error) + ": " + GetSystemMessageLine(error);
    if (const std::string file = RegistryFileError(); !file.empty())
        why += " (" + file + ")";
    why += "; " + serviceName_ + " does not start without an identity that only its administrators can read";
    LogEventEx(kMessageAsLogged, why.c_str(), EVENTLOG_ERROR_TYPE);
    // Without the service, the reason also goes to stderr next to the event.
    if (!isService_) {
        std::fprintf(stderr, "%s: %s\n", serviceName_.c_str(), why.c_str());
        std::fflush(stderr);
    }
    return error;
}

void CWindowsServerModule::AddServer(const char* name, LONG port, const std::string& folder)
{
    // A folder with a problem keeps the server out before any CServerImpl is built for it.
    if (const std::string why = StorageFolderProblem(folder); !why.empty()) {
        LogNotStarting(name, "Storage folder " + folder + " " + why, ERROR_ACCESS_DENIED);
        return;
    }
    auto server = std::make_unique<CServerImpl>(port);
    // Only a sharing violation from Initialize keeps the server out at this point.
    if (server->Initialize(folder.c_str(), folder.size()) == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
        LogNotStarting(name, "Storage folder is in use", ERROR_SHARING_VIOLATION, folder);
        return;
    }
    // With two servers on one port, the error names both; the later one replaces the earlier in
    // servers_ and serverNames_.
    auto earlier = serverNames_.find(port);
    if (earlier != serverNames_.end()) {
        // The later one serves the port, as it always has, but not silently.
        char text[2 * MAX_PATH + 96];
        std::snprintf(text, sizeof text, "Port %d is named by both %s and %s; %s serves it", static_cast<int>(port),
                      earlier->second.c_str(), name, name);
        LogEventEx(kMessageAsLogged, text, EVENTLOG_ERROR_TYPE);
    }
    serverNames_[port] = name;
    servers_[port] = server.get();
    // owned_ holds every server built, including replaced ones; servers_ holds raw pointers into
    // it for the served ports only.
    owned_.push_back(std::move(server));
}

void CWindowsServerModule::LogNotStarting(const char* name, const std::string& reason, DWORD error,
                                          const std::string& folder)
{
    // The folder goes into the noted reason only, as in "Not starting X: Storage folder doesn't
    // exist (path)"; the event text omits it.
    const std::string text = std::string("Not starting ") + name + ": " + reason;
    LogEventEx(kMessageAsLogged, text.c_str(), EVENTLOG_ERROR_TYPE);
    NoteStartFailure(folder.empty() ? text : text + " (" + folder + ")", error);
}

void CWindowsServerModule::NoteStartFailure(const std::string& reason, DWORD error)
{
    startFailures_.push_back(reason);
    // Only the first nonzero error is kept for the exit code; later failures just add their
    // reasons.
    if (firstFailure_ == ERROR_SUCCESS)
        firstFailure_ = error;
}

int CWindowsServerModule::EndWithoutServing()
{
    // With no error noted, E_FAIL is the exit code. If the first noted failure was a port already
    // taken, it is RPC_S_DUPLICATE_ENDPOINT and the hint below is printed.
    const DWORD code = firstFailure_ != ERROR_SUCCESS ? firstFailure_ : static_cast<DWORD>(E_FAIL);
    std::fprintf(stderr, "%s: no virtual server can listen, so it ends (exit code %u):\n", serviceName_.c_str(), code);
    for (const std::string& reason : startFailures_)
        std::fprintf(stderr, "  %s\n", reason.c_str());
    if (code == RPC_S_DUPLICATE_ENDPOINT)
        std::fprintf(stderr, "  Another program listens on that port: a %s run by hand or as the service, for "
                             "instance.\n",
                     serviceName_.c_str());
    std::fflush(stderr);
    return static_cast<int>(code);
}

HRESULT CWindowsServerModule::DispatchToServer(LONG port, CInvokeData* record)
{
    auto it = servers_.find(port);
    // E_NOINTERFACE for a port without a server; InvokeCallRecord stores it as the call's result.
    if (it == servers_.end())
        return E_NOINTERFACE;
    return it->second->InvokeFunction(record);
}

std::vector<LONG> CWindowsServerModule::Ports() const
{
    std::vector<LONG> ports;
    for (const auto& [port, server] : servers_)
        ports.push_back(port);
    return ports;
}

CServerImpl* CWindowsServerModule::Server(LONG port) const
{
    auto it = servers_.find(port);
    return it == servers_.end() ? nullptr : it->second;
}

void CWindowsServerModule::ShutdownServers()
{
    // Serving servers stop first, each with a logged line.
    for (const auto& [port, server] : servers_) {
        server->Shutdown();
        LogMessage("Virtual server on port %d stopped", static_cast<int>(port));
    }
    // One that a later subkey of its port replaced never served, yet it has
    // its lists open and holds its folder: it lets them go before the service
    // says it stopped, as the others do.
    for (const auto& server : owned_)
        if (Server(server->Port()) != server.get())
            server->Shutdown();
}

void CWindowsServerModule::ReportHostEvent(DWORD eventId, const char* text, WORD type, bool echo)
{
    // The echo happens only when running by hand and only when there is text.
    if (echo && !isService_ && text != nullptr) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
    // The event source is registered and released on every report, under the service name.
    HEVENTLOG source = RegisterEventSourceA(nullptr, serviceName_.c_str());
    if (source == nullptr)
        return;
    const char* strings[1] = {text};
    // Null text still records an event, with no strings.
    ReportEventA(source, type, 0, eventId, nullptr, text != nullptr ? 1 : 0, 0, text != nullptr ? strings : nullptr,
                 nullptr);
    DeregisterEventSource(source);
}

void CWindowsServerModule::LogEvent(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // Event id 0 here and kMessageAsLogged in LogMessage; both echo, while LogEventEx never does.
    ReportHostEvent(0, text.c_str(), EVENTLOG_INFORMATION_TYPE, true);
}

void CWindowsServerModule::LogMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    ReportHostEvent(kMessageAsLogged, text.c_str(), EVENTLOG_INFORMATION_TYPE, true);
}

void CWindowsServerModule::LogEventEx(DWORD eventId, const char* text, WORD type)
{
    ReportHostEvent(eventId, text, type, false);
}

void FormatRpcErrorStatus(RPC_STATUS status, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    try {
        DWORD code = static_cast<DWORD>(status);
        bool lastError = false;
        // When the status has no system message, the message for GetLastError is used instead and
        // the text says "Last Error" rather than "RPC Error".
        std::string text = GetSystemMessageText(code);
        if (text.empty()) {
            code = GetLastError();
            lastError = true;
            text = GetSystemMessageText(code);
        }
        // Line ends, blanks and trailing digits go; the sentence's own stop stays.
        while (!text.empty() && !std::isalpha(static_cast<unsigned char>(text.back())) &&
               !std::ispunct(static_cast<unsigned char>(text.back())))
            text.pop_back();
        std::snprintf(buffer, size, lastError ? "Last Error %u -- %s" : "RPC Error %u -- %s", code, text.c_str());
    } catch (const TQC::stack_overflow&) {
        throw;
    } catch (const TQC::win32_exception& e) {
        if (CWindowsServerModule* module = CWindowsServerModule::Current())
            module->LogMessage("Exception 0x%08X at address 0x%08X in function FormatRpcErrorStatus", e.code(),
                               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(e.record().ExceptionAddress)));
    } catch (...) {
    }
}

// Matches a word that follows '-' or '/' and runs up to a blank, tab or the end, ignoring case and
// only as a whole word: "-restartservice" matches "RestartService", but "/RestartServiceNow" does
// not.
bool CommandLineHasSwitch(const char* commandLine, const char* word)
{
    if (commandLine == nullptr || word == nullptr)
        return false;
    const size_t length = std::strlen(word);
    for (const char* p = commandLine; *p != '\0'; ++p) {
        if (*p != '-' && *p != '/')
            continue;
        const char* start = p + 1;
        const char* end = start;
        while (*end != '\0' && *end != ' ' && *end != '\t')
            ++end;
        if (static_cast<size_t>(end - start) == length && StrCmpNIA(start, word, length) == 0)
            return true;
    }
    return false;
}

// ---- interfaces

namespace {

// The call limit passed both to each endpoint and to Listen.
constexpr unsigned kMaxCalls = 1234;
// How long Run waits for the listen thread after StopListening.
constexpr auto kListenThreadWait = std::chrono::milliseconds(1000);
// 601 polls 100 ms apart, sleeping only between polls: about 60 s per wait in ParseCommandLine.
constexpr int kRestartPolls = 601;

// The module whose Handler the service control handler reaches.
void ServiceMainEntry(DWORD argc, char** argv)
{
    // Runs on the dispatcher's thread and does nothing when no module exists.
    if (CWindowsServerModule* module = CWindowsServerModule::Current())
        module->ServiceMain(argc, argv);
}

void HandlerEntry(DWORD control)
{
    CWindowsServerModule::ControlCurrent(control);
}

} // namespace

// The format takes either the first argument and the reason, or the reason alone. The text, cut to
// 255 characters, is returned so PreMessageLoop can note it as a start failure.
std::string CWindowsServerModule::ReportRpcError(const char* format, RPC_STATUS status, const char* first, WORD type)
{
    char reason[MAX_PATH];
    FormatRpcErrorStatus(status, reason, sizeof reason);
    char text[kHostMessageCapacity];
    if (first != nullptr)
        std::snprintf(text, sizeof text, format, first, reason);
    else
        std::snprintf(text, sizeof text, format, reason);
    ReportHostEvent(kMessageAsLogged, text, type, true);
    return text;
}

void CWindowsServerModule::ReportStatus(DWORD state)
{
    // Stays true when there is no status handle, as when running by hand, so only a failed
    // SetServiceStatus is logged.
    bool recorded = true;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = state;
        status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        if (statusHandle_ != nullptr)
            recorded = SetServiceStatus(statusHandle_, &status_);
    }
    // Logged after the lock is released, since the event report does not need it.
    if (!recorded) {
        const DWORD error = GetLastError();
        const std::string text = "The service's state " + std::to_string(state) +
                                 " could not be recorded: " + GetSystemMessageLine(error);
        LogEventEx(kMessageAsLogged, text.c_str(), EVENTLOG_ERROR_TYPE);
    }
}

HRESULT CWindowsServerModule::PreMessageLoop()
{
    ReportStatus(SERVICE_START_PENDING);
    rpc_ = std::make_unique<CRpcServer>();
    // Each RPC call thread installs the exception translator when it starts.
    rpc_->SetCallThreadStartHook([] { InstallStructuredExceptionTranslator(); });

    size_t endpoints = 0;
    // A port that cannot be registered is noted and the others still serve.
    for (LONG port : Ports()) {
        RPC_STATUS status = rpc_->RegisterEndpoint(static_cast<int>(port), kMaxCalls);
        if (status == RPC_S_OK) {
            ++endpoints;
            continue;
        }
        char portText[16];
        std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));
        NoteStartFailure(
            ReportRpcError("Error using TCP/IP endpoint %s - %s", status, portText, EVENTLOG_ERROR_TYPE), status);
    }
    // Nothing to listen on: what kept each server out is noted.
    if (endpoints == 0)
        return E_FAIL;
    ReportStatus(SERVICE_START_PENDING);

    // A failed interface registration is only logged; the endpoints still listen.
    for (const GUID* uuid : {&CRemoteInvokeStub::Tqcam50(), &CRemoteInvokeStub::Tqcam65()}) {
        RPC_STATUS status = rpc_->RegisterInterface(stub_.Definition(*uuid));
        if (status != RPC_S_OK)
            ReportRpcError("Error registering server interface - %s", status);
    }

    // Clients reach the fixed ports directly: there is no endpoint mapper to register with.
    std::vector<std::string> bindings;
    RPC_STATUS status = rpc_->InquireBindings(bindings);
    if (status != RPC_S_OK)
        ReportRpcError("Unable to retrieve binding vector - %s", status);

    // A failed Listen ends the start through EndWithoutServing, with its status as a noted
    // failure.
    status = rpc_->Listen(1, kMaxCalls, true);
    if (status != RPC_S_OK) {
        char text[MAX_PATH];
        FormatRpcErrorStatus(status, text, sizeof text);
        LogMessage("RpcServerListen failed (%d) - %s", static_cast<int>(status), text);
        NoteStartFailure(std::string("RpcServerListen failed - ") + text, status);
        return E_FAIL;
    }
    // Only now: a start that waits for it finds the ports answering.
    ReportStatus(SERVICE_RUNNING);

    try {
        listenThread_ = std::thread([this] { ListenThread(); });
        // If the thread cannot be created, this flag stays false: Run logs the wait failure and
        // shuts the servers down at once, and ReleaseAll treats the listen as ended.
        listenThreadStarted_ = true;
    } catch (...) {
        LogMessage("Failed to create internal RPC listen thread");
    }
    return S_OK;
}

void CWindowsServerModule::ListenThread()
{
    InstallStructuredExceptionTranslator();
    // Returns once listening stops, whether after StopListening or on its own.
    RPC_STATUS status = rpc_->WaitListen();
    if (status != RPC_S_OK)
        LogMessage("Internal RPC listen thread terminated with a status of %d", static_cast<int>(status));
    status = rpc_->UnregisterInterface(CRemoteInvokeStub::Tqcam50(), CRemoteInvokeStub::kVersionMajor,
                                       CRemoteInvokeStub::kVersionMinor, true);
    if (status != RPC_S_OK)
        LogMessage("Internal RPC 50 listen thread failed unregistering interface: status = %d",
                   static_cast<int>(status));
    // Only the first interface's unregistration failure is logged.
    rpc_->UnregisterInterface(CRemoteInvokeStub::Tqcam65(), CRemoteInvokeStub::kVersionMajor,
                              CRemoteInvokeStub::kVersionMinor, true);
    {
        // Set under the lock that Run waits with, so the wakeup cannot be missed.
        std::lock_guard<std::mutex> guard(stateLock_);
        listenEnded_ = true;
    }
    stateChanged_.notify_all();
}

void CWindowsServerModule::RequestStop()
{
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Set under the lock and signalled after it is released; Run's wait predicate also sees a
        // stop that came before it started waiting.
        stopRequested_ = true;
    }
    stateChanged_.notify_all();
}

int CWindowsServerModule::Run()
{
    // Pool threads run the pending-operation deliveries: a processor fault in
    // one must end that attempt, not the process.
    CThreadPool::Default().SetThreadStartHook(InstallStructuredExceptionTranslator);
    // The identity is secured first, so a failure ends with its error before any server or port is
    // opened.
    if (const DWORD error = SecureServerIdentity(); error != ERROR_SUCCESS)
        return static_cast<int>(error);
    CreateVirtualServers();
    WarnOfOpenFiles();
    // A server that serves nothing must not end as if it had done its work.
    if (FAILED(PreMessageLoop()))
        return EndWithoutServing();

    if (!listenThreadStarted_) {
        LogMessage("Wait Failed (error = %d)", static_cast<int>(ERROR_INVALID_HANDLE));
    } else {
        std::unique_lock<std::mutex> guard(stateLock_);
        // Wakes on a stop or on the listen thread ending without one.
        stateChanged_.wait(guard, [&] { return stopRequested_ || listenEnded_; });
        if (!stopRequested_) {
            // The lock is released before logging and StopListening so ListenThread can take it to
            // set listenEnded_.
            guard.unlock();
            LogMessage("RPC Listen thread terminated abnormally");
        } else {
            guard.unlock();
            rpc_->StopListening();
            guard.lock();
            // After a timeout Run goes on; ReleaseAll later sees listenEnded_ still false and
            // returns false, and main then ends the process.
            if (!stateChanged_.wait_for(guard, kListenThreadWait, [&] { return listenEnded_; })) {
                guard.unlock();
                LogMessage("RPC listen thread termination timed out");
            }
        }
    }
    // Reached whenever PreMessageLoop succeeded, with 0 as the exit code.
    ShutdownServers();
    return 0;
}

void CWindowsServerModule::Handler(DWORD control)
{
    switch (control) {
    // Only a stop acts: STOP_PENDING is reported before Run is woken.
    case SERVICE_CONTROL_STOP:
        ReportStatus(SERVICE_STOP_PENDING);
        RequestStop();
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        break;
    // Codes outside these cases are logged and otherwise ignored.
    default:
        LogEvent("Bad service request");
        break;
    }
}

void CWindowsServerModule::ServiceMain(DWORD, char**)
{
    InstallStructuredExceptionTranslator();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        status_.dwCurrentState = SERVICE_START_PENDING;
    }
    serviceThreadId_ = GetCurrentThreadId();
    // If the handler cannot be registered, ServiceMain returns without reporting any state.
    statusHandle_ = RegisterServiceCtrlHandlerA(serviceName_.c_str(), HandlerEntry);
    if (statusHandle_ == nullptr) {
        LogEvent("Handler not installed");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        status_.dwWin32ExitCode = 0;
        status_.dwCheckPoint = 0;
        status_.dwWaitHint = 0;
    }
    ReportStatus(SERVICE_START_PENDING);
    const int exitCode = Run();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Run's result becomes the exit code that the STOPPED state reports, and Start returns it.
        status_.dwWin32ExitCode = static_cast<DWORD>(exitCode);
    }
    ReportStatus(SERVICE_STOPPED);
    LogEvent("Service stopped");
}

int CWindowsServerModule::Start()
{
    HKEY appIds = nullptr, appId = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, tq::kAppIdKey, 0, KEY_READ, &appIds);
    if (rc == ERROR_SUCCESS) {
        rc = RegOpenKeyExA(appIds, tq::kAppId, 0, KEY_READ, &appId);
        RegCloseKey(appIds);
    }
    // ERROR_FILE_NOT_FOUND means the program was never installed and prints the install command;
    // any other error prints its system message. Both return the registry error as the exit code.
    if (rc != ERROR_SUCCESS) {
        if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
            std::fprintf(stderr,
                         "%s: not installed under the state root %s; install it with \"%s/tqwlsetup install "
                         "<program> <storage folder> [--service]\"\n",
                         serviceName_.c_str(), StateRoot().c_str(), GetModuleFolder().c_str());
        else
            std::fprintf(stderr, "%s: cannot read its installation under the state root %s: error %ld: %s\n",
                         serviceName_.c_str(), StateRoot().c_str(), static_cast<long>(rc),
                         GetSystemMessageLine(static_cast<DWORD>(rc)).c_str());
        return rc;
    }
    // The value's presence decides, whatever its type or size.
    const bool localService =
        RegQueryValueExA(appId, tq::kLocalServiceValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(appId);

    if (localService) {
        isService_ = true;
        SERVICE_TABLE_ENTRYA table[] = {{serviceName_.c_str(), ServiceMainEntry}, {nullptr, nullptr}};
        // Blocks until the service stops; the exit code is then read back from status_.
        if (!StartServiceCtrlDispatcherA(table)) {
            const DWORD error = GetLastError();
            // This error means the program was started from a console while installed as a
            // service, so the hint to start the service is printed.
            if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                std::fprintf(stderr,
                             "%s: installed under the state root %s as the service \"%s\", which does not run by "
                             "hand: start it with \"%s/tqservice start %s\" (\"tqwlsetup install <program>\" "
                             "without --service makes it run by hand)\n",
                             serviceName_.c_str(), StateRoot().c_str(), serviceName_.c_str(),
                             GetModuleFolder().c_str(), serviceName_.c_str());
            return static_cast<int>(error);
        }
        std::lock_guard<std::mutex> guard(stateLock_);
        return static_cast<int>(status_.dwWin32ExitCode);
    }
    isService_ = false;
    return Run();
}

bool CWindowsServerModule::ParseCommandLine(const char* commandLine, int* exitCode)
{
    *exitCode = 0;
    // Without the switch the caller goes on to Start; with it, the restart is performed here and
    // false is always returned, so Start is skipped and *exitCode carries the result.
    if (!CommandLineHasSwitch(commandLine, "RestartService"))
        return true;

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return false;
    auto lastErrorResult = [] { return static_cast<int>(HRESULT_FROM_WIN32(GetLastError())); };
    SC_HANDLE service = OpenServiceA(manager, serviceName_.c_str(), SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    if (service == nullptr) {
        *exitCode = lastErrorResult();
        CloseServiceHandle(manager);
        return false;
    }
    SERVICE_STATUS status{};
    // If the stop control fails, its error is the exit code and no start is attempted.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        *exitCode = lastErrorResult();
    } else {
        auto waitWhile = [&](auto pending) {
            for (int poll = 0; poll < kRestartPolls; ++poll) {
                // A failed status query counts as still pending. A wait that runs out of polls
                // ends silently with the last status read.
                if (QueryServiceStatus(service, &status) && !pending(status.dwCurrentState))
                    break;
                if (poll + 1 < kRestartPolls)
                    ::Sleep(100);
            }
        };
        waitWhile([](DWORD state) { return state != SERVICE_STOPPED; });
        if (!StartServiceA(service, 0, nullptr)) {
            *exitCode = lastErrorResult();
        } else {
            // Started means running: a service that stops while starting
            // (its ports taken, say) fails the restart with its exit code.
            waitWhile([](DWORD state) { return state == SERVICE_START_PENDING; });
            // A restart whose service ends while starting, for example when its ports are taken,
            // returns that exit code as an HRESULT and prints its message.
            if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != ERROR_SUCCESS) {
                *exitCode = static_cast<int>(HRESULT_FROM_WIN32(status.dwWin32ExitCode));
                std::fprintf(stderr, "%s: the service stopped while starting, exit code %u: %s\n",
                             serviceName_.c_str(), status.dwWin32ExitCode,
                             GetSystemMessageLine(status.dwWin32ExitCode).c_str());
            }
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return false;
}

bool CWindowsServerModule::ReleaseAll()
{
    bool ended;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // A listen thread that was never started counts as ended.
        ended = listenEnded_ || !listenThreadStarted_;
    }
    // With the listen thread still running, nothing is released; main then ends the process around
    // the running calls.
    if (!ended)
        return false;
    if (listenThread_.joinable())
        listenThread_.join();
    // The RPC server goes before the servers its calls dispatch to, and the raw pointers in
    // servers_ go before the owned objects they point to.
    rpc_.reset();
    servers_.clear();
    owned_.clear();
    return true;
}
