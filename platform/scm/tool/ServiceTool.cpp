// tqservice: the services of a state root from the command line.
//
//   tqservice create <name> <display name> <program> [arguments...]
//   tqservice delete <name>
//   tqservice start <name>     (returns once the service runs or has stopped)
//   tqservice stop <name>      (returns once it has stopped)
//   tqservice query <name>
//
// Exit code 0 on success, 1 on a failure (its error number and text go to
// standard error), 2 on a usage error.

#include "platform/registry/Registry.h"
#include "platform/scm/ServiceCommandLine.h"
#include "platform/scm/ServiceControl.h"
#include "platform/scm/ServiceState.h"
#include "platform/win/LastError.h"
#include "platform/win/Process.h"
#include "platform/win/StateRoot.h"
#include "platform/win/SystemMessage.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* StateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
    }
}

int Failed(const char* what)
{
    DWORD err = GetLastError();
    std::fprintf(stderr, "tqservice: %s failed: error %u: %s\n", what, err, GetSystemMessageLine(err).c_str());
    // A damaged or unreadable registry file: which file and line, and why.
    const std::string why = RegistryFileError();
    if (!why.empty())
        std::fprintf(stderr, "tqservice: %s\n", why.c_str());
    // Which file or folder under the state root, and why.
    if (const std::string where = StatePathProblem(); !where.empty() && where != why)
        std::fprintf(stderr, "tqservice: %s\n", where.c_str());
    return 1;
}

// The last lines the service wrote before it stopped: they say why.
void PrintLogTail(const std::string& name)
{
    const std::string path = tq::scm::ServiceFilePath(name, ".log");
    // Read through a descriptor that did not follow a link put in its place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::ifstream log("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        if (last.size() > 10)
            last.pop_front();
    }
    if (last.empty())
        return;
    std::fprintf(stderr, "tqservice: the end of %s:\n", path.c_str());
    for (const std::string& line : last)
        std::fprintf(stderr, "  %s\n", line.c_str());
}

// The state once it is no longer the pending one (or the time is up).
SERVICE_STATUS WaitWhile(SC_HANDLE service, DWORD pending)
{
    const ULONGLONG deadline = GetTickCount64() + tq::scm::ScmTimeoutMs();
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == pending && GetTickCount64() < deadline)
        Sleep(20);
    return status;
}

int StillPending(const std::string& name, const char* what)
{
    std::fprintf(stderr, "tqservice: %s is still %s after %u ms\n", name.c_str(), what, tq::scm::ScmTimeoutMs());
    return 1;
}

// The controller returns once the program serves its dispatcher, and once
// the handler took the stop; a caller of this command wants the service
// running (or stopped), or to know why it is not.
int StartAndWait(SC_HANDLE service, const std::string& name)
{
    if (!StartServiceA(service, 0, nullptr))
        return Failed("StartService");
    const SERVICE_STATUS status = WaitWhile(service, SERVICE_START_PENDING);
    if (status.dwCurrentState == SERVICE_START_PENDING)
        return StillPending(name, "starting");
    if (status.dwCurrentState != SERVICE_STOPPED)
        return 0;
    std::fprintf(stderr, "tqservice: StartService failed: %s stopped while starting, exit code %u: %s\n", name.c_str(),
                 status.dwWin32ExitCode, GetSystemMessageLine(status.dwWin32ExitCode).c_str());
    PrintLogTail(name);
    return 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: tqservice create <name> <display name> <program> [arguments...]\n"
                         "       tqservice delete|start|stop|query <name>\n");
    return 2;
}

struct Handles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~Handles()
    {
        if (service != nullptr)
            CloseServiceHandle(service);
        if (manager != nullptr)
            CloseServiceHandle(manager);
    }
};

int Create(const std::vector<std::string>& a)
{
    if (a.size() < 5)
        return Usage();
    std::vector<std::string> parts(a.begin() + 4, a.end());
    std::error_code ec;
    parts[0] = std::filesystem::absolute(parts[0], ec).lexically_normal().string();
    Handles h;
    h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (h.manager == nullptr)
        return Failed("OpenSCManager");
    h.service = CreateServiceA(h.manager, a[2].c_str(), a[3].c_str(), SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, MakeServiceCommandLine(parts).c_str());
    return h.service == nullptr ? Failed("CreateService") : 0;
}

int Other(const std::string& command, const std::string& name)
{
    DWORD access = command == "delete" ? DELETE
                   : command == "start" ? SERVICE_START | SERVICE_QUERY_STATUS
                   : command == "stop"  ? SERVICE_STOP | SERVICE_QUERY_STATUS
                                        : SERVICE_QUERY_STATUS;
    Handles h;
    h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (h.manager == nullptr)
        return Failed("OpenSCManager");
    h.service = OpenServiceA(h.manager, name.c_str(), access);
    if (h.service == nullptr)
        return Failed("OpenService");
    if (command == "delete")
        return DeleteService(h.service) ? 0 : Failed("DeleteService");
    if (command == "start")
        return StartAndWait(h.service, name);
    SERVICE_STATUS_PROCESS s{};
    if (command == "stop") {
        SERVICE_STATUS st{};
        if (!ControlService(h.service, SERVICE_CONTROL_STOP, &st))
            return Failed("ControlService");
        return WaitWhile(h.service, SERVICE_STOP_PENDING).dwCurrentState == SERVICE_STOP_PENDING
                   ? StillPending(name, "stopping")
                   : 0;
    }
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
        return Failed("QueryServiceStatusEx");
    std::printf("SERVICE_NAME: %s\nSTATE: %u %s\nWIN32_EXIT_CODE: %u\nSERVICE_EXIT_CODE: %u\nCHECKPOINT: %u\n"
                "WAIT_HINT: %u\nPID: %u\n",
                name.c_str(), s.dwCurrentState, StateName(s.dwCurrentState), s.dwWin32ExitCode,
                s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwProcessId);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> a(argv, argv + argc);
    if (a.size() < 3)
        return Usage();
    if (a[1] == "create")
        return Create(a);
    if (a.size() != 3 || (a[1] != "delete" && a[1] != "start" && a[1] != "stop" && a[1] != "query"))
        return Usage();
    return Other(a[1], a[2]);
}
