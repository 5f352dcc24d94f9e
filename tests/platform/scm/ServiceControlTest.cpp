// The service layer end to end: a real service process (tq_test_service)
// installed, started, controlled and stopped under a private state root.

#include "platform/scm/ServiceChannel.h"
#include "platform/scm/ServiceCommandLine.h"
#include "platform/scm/ServiceControl.h"
#include "platform/registry/Registry.h"
#include "platform/win/LastError.h"
#include "platform/win/Process.h"
#include "tests/support/ServiceWait.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The installed name. Lookups ignore case (one test opens it as "testsvc"), and the status and
// socket files under the state root use the lowercase form.
constexpr const char* kName = "TestSvc";

// Runs the command through the shell and collects only its stdout; callers append "2>&1" when they
// need error messages too. If popen fails, the function returns an empty string and leaves
// *exitCode untouched, so callers start it at -1.
std::string RunAndCapture(const std::string& command, int* exitCode = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = ::pclose(p);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Splits on '\n' with getline: a final newline adds no empty line, while an empty line in the
// middle is kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets a private state root from StateRootTest. Every name passed to Install and every
// handle opened through the helpers is recorded, so TearDown can kill leftover service processes
// and close the handles.
class ServiceTest : public tqtest::StateRootTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so that Root() is in place before the manager opens and before
        // any record path is built.
        StateRootTest::SetUp();
        ::setenv("TQ_SCM_TIMEOUT_MS", "10000", 1);
        // The manager has every right; Install, Open and KillService all go through it.
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }

    // Service processes are killed first, while the manager is still open to look them up, and the
    // base TearDown comes last.
    void TearDown() override
    {
        // No test leaves a service process behind.
        for (const std::string& name : installed_)
            KillService(name);
        for (SC_HANDLE h : handles_)
            CloseServiceHandle(h);
        CloseServiceHandle(manager_);
        ::unsetenv("TQ_SCM_TIMEOUT_MS");
        StateRootTest::TearDown();
    }

    std::string RecordPath() const { return Root() + "/record.txt"; }
    // Reads the whole record file again on each call, so the result always shows the service's
    // latest writes.
    std::vector<std::string> RecordLines() const { return Lines(tqtest::ReadFileText(RecordPath())); }

    // Registers the test service in the given mode; returns a handle with
    // every right.
    SC_HANDLE Install(const std::vector<std::string>& args, const char* name = kName)
    {
        // The command line's first part is the test service binary; MakeServiceCommandLine joins
        // it with the mode arguments.
        std::vector<std::string> parts = {TQ_TEST_SERVICE_PATH};
        parts.insert(parts.end(), args.begin(), args.end());
        SC_HANDLE h = CreateServiceA(manager_, name, "Test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     MakeServiceCommandLine(parts).c_str());
        // EXPECT, not ASSERT: the helper still returns the null handle, and callers decide whether
        // to stop.
        EXPECT_NE(h, nullptr) << GetLastError();
        // The name is recorded even if the create failed; KillService then finds no service and
        // returns.
        installed_.push_back(name);
        handles_.push_back(h);
        return h;
    }

    SC_HANDLE InstallServing(std::vector<std::string> extra = {}, const char* name = kName)
    {
        // "serve" mode names itself and writes its record lines to this test's record file; any
        // extra flags go after these.
        std::vector<std::string> args = {"serve", "--name", name, "--record", RecordPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Install(args, name);
    }

    // Only non-null handles are recorded, so a refused open leaves nothing for TearDown to close.
    SC_HANDLE Open(DWORD access, const char* name = kName)
    {
        SC_HANDLE h = OpenServiceA(manager_, name, access);
        if (h != nullptr)
            handles_.push_back(h);
        return h;
    }

    static SERVICE_STATUS_PROCESS Status(SC_HANDLE h)
    {
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        // The SC_STATUS_PROCESS_INFO level also fills in dwProcessId, which the kill paths need.
        EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed));
        return s;
    }

    // Polls every 10 ms for up to timeoutMs (5 s by default); once the deadline passes it returns
    // false without a last check.
    static bool WaitForRecord(const std::function<bool()>& done, DWORD timeoutMs = 5000)
    {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (!done()) {
            if (GetTickCount64() >= deadline)
                return false;
            Sleep(10);
        }
        return true;
    }

    // Matches a whole line exactly, not a prefix or a substring.
    bool RecordHas(const std::string& line) const
    {
        auto lines = RecordLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Repeats the kill for up to 5 s, because the status shows STOPPED only some time after the
    // process dies. A process id of 0 means there is no process to signal yet.
    void KillService(const std::string& name)
    {
        SC_HANDLE h = OpenServiceA(manager_, name.c_str(), SERVICE_QUERY_STATUS);
        if (h == nullptr)
            return;
        const ULONGLONG deadline = GetTickCount64() + 5000;
        while (GetTickCount64() < deadline) {
            SERVICE_STATUS_PROCESS s = Status(h);
            if (s.dwCurrentState == SERVICE_STOPPED)
                break;
            if (s.dwProcessId != 0)
                ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
            Sleep(10);
        }
        CloseServiceHandle(h);
    }

    SC_HANDLE manager_ = nullptr;
    std::vector<std::string> installed_;
    std::vector<SC_HANDLE> handles_;
};

TEST_F(ServiceTest, StartPassesStartPendingToRunningAndStopReportsTheExitCode)
{
    // The 400 ms start and stop delays keep the service in each pending state long enough to be
    // seen. The exit code 1066 and specific code 42 are what it reports once it stops.
    SC_HANDLE h = InstallServing({"--start-ms", "400", "--stop-ms", "400", "--exit", "1066", "--specific", "42"});
    SERVICE_STATUS_PROCESS before = Status(h);
    EXPECT_EQ(before.dwCurrentState, SERVICE_STOPPED);
    // Before any start, the exit code is ERROR_SERVICE_NEVER_STARTED.
    EXPECT_EQ(before.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);

    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS starting = Status(h);
    // StartServiceA returns while the service is still in its 400 ms start delay, so the status
    // shows start pending and already has a process id.
    EXPECT_EQ(starting.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(starting.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_NE(starting.dwProcessId, 0u);
    std::vector<DWORD> up = tqtest::WaitForServiceState(h, SERVICE_RUNNING);
    // WaitForServiceState returns the states it saw in order, so this also checks that nothing
    // came between pending and running.
    EXPECT_EQ(up, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
    SERVICE_STATUS running{};
    ASSERT_TRUE(QueryServiceStatus(h, &running));
    // By default the service accepts only STOP.
    EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);

    SERVICE_STATUS afterStop{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &afterStop)) << GetLastError();
    EXPECT_EQ(afterStop.dwCurrentState, SERVICE_STOP_PENDING);
    // The stop reply is the first stop-pending report, with checkpoint 1.
    EXPECT_EQ(afterStop.dwCheckPoint, 1u);
    std::vector<DWORD> down = tqtest::WaitForServiceState(h, SERVICE_STOPPED);
    EXPECT_EQ(down, (std::vector<DWORD>{SERVICE_STOP_PENDING, SERVICE_STOPPED}));

    SERVICE_STATUS_PROCESS stopped = Status(h);
    EXPECT_EQ(stopped.dwWin32ExitCode, 1066u);
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 42u);
    // Once stopped, the process id is cleared and no controls are accepted.
    EXPECT_EQ(stopped.dwProcessId, 0u);
    EXPECT_EQ(stopped.dwControlsAccepted, 0u);

    // The service's own view: argv[0] is its name, the dispatcher refuses to
    // be entered twice, and nothing may be reported after the stop.
    ASSERT_TRUE(WaitForRecord([&] { return RecordHas("dispatcher-returned"); }));
    EXPECT_TRUE(RecordHas("args TestSvc"));
    EXPECT_TRUE(RecordHas("nested " + std::to_string(ERROR_SERVICE_ALREADY_RUNNING)));
    EXPECT_TRUE(RecordHas("control 1"));
    EXPECT_TRUE(RecordHas("late-report " + std::to_string(ERROR_INVALID_HANDLE)));
}

TEST_F(ServiceTest, StartWhileRunningAndStopWhileStoppedAreRefused)
{
    SC_HANDLE h = InstallServing();
    SERVICE_STATUS s{};
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // A refused control still fills in the status, here with STOPPED.
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    // A second start is refused both during start pending (here) and once the service is running
    // (below).
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // INTERROGATE is refused on a stopped service in the same way as STOP.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceTest, UnknownAndMalformedNamesAreRefused)
{
    EXPECT_EQ(OpenServiceA(manager_, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // Names that are malformed (empty, a slash of either kind, "..", null) fail with
    // ERROR_INVALID_NAME, not with ERROR_SERVICE_DOES_NOT_EXIST.
    for (const char* bad : {"", "a/b", "a\\b", "..", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(OpenServiceA(manager_, bad, SERVICE_QUERY_STATUS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // One character past kMaxServiceNameLength is the shortest name that is too long.
    EXPECT_EQ(OpenServiceA(manager_, std::string(kMaxServiceNameLength + 1, 'x').c_str(), SERVICE_QUERY_STATUS),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // Names compare without case; a deleted service is unknown again.
    SC_HANDLE h = InstallServing();
    SC_HANDLE other = Open(SERVICE_QUERY_STATUS, "testsvc");
    ASSERT_NE(other, nullptr);
    // A stopped service is removed at once. Even the still-open handle h then reports
    // ERROR_SERVICE_DOES_NOT_EXIST when used to start it.
    ASSERT_TRUE(DeleteService(h));
    EXPECT_EQ(OpenServiceA(manager_, kName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, KilledServiceCountsAsStoppedAndCanStartAgain)
{
    SC_HANDLE h = InstallServing();
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS running = Status(h);
    ASSERT_NE(running.dwProcessId, 0u);
    // SIGKILL leaves the service no chance to report its own stop.
    ASSERT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), SIGKILL), 0);

    std::vector<DWORD> seen = tqtest::WaitForServiceState(h, SERVICE_STOPPED);
    EXPECT_EQ(seen.back(), SERVICE_STOPPED);
    SERVICE_STATUS_PROCESS dead = Status(h);
    // A death it did not report leaves ERROR_PROCESS_ABORTED as its exit code.
    EXPECT_EQ(dead.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(dead.dwProcessId, 0u);
    SERVICE_STATUS s{};
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    // The restart is a fresh process with a new id.
    EXPECT_NE(Status(h).dwProcessId, running.dwProcessId);
}

TEST_F(ServiceTest, AnotherProcessQueriesAndStopsTheService)
{
    SC_HANDLE h = InstallServing();
    // The tool is a separate process, so every check below goes through the shared state root and
    // not through this process's handles.
    const std::string tool = std::string(TQ_SERVICE_TOOL_PATH) + " ";
    int code = -1;
    std::string out = RunAndCapture(tool + "query " + kName, &code);
    // The tool exits 0 on success and 1 on an error (see the checks below).
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("STATE: 1 STOPPED"), std::string::npos) << out;
    EXPECT_NE(out.find("WIN32_EXIT_CODE: 1077"), std::string::npos) << out;

    // Started from another process, seen from this one, and the other way.
    out = RunAndCapture(tool + "start " + kName + " 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    out = RunAndCapture(tool + "query " + kName);
    EXPECT_NE(out.find("STATE: 4 RUNNING"), std::string::npos) << out;
    // The PID the tool prints matches the one this process reads.
    EXPECT_NE(out.find("PID: " + std::to_string(Status(h).dwProcessId)), std::string::npos) << out;

    out = RunAndCapture(tool + "start " + kName + " 2>&1", &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("error 1056: An instance of the service is already running."), std::string::npos) << out;

    out = RunAndCapture(tool + "stop " + kName + " 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
    out = RunAndCapture(tool + "query " + kName);
    EXPECT_NE(out.find("STATE: 1 STOPPED"), std::string::npos) << out;

    out = RunAndCapture(tool + "query Missing 2>&1", &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("error 1060"), std::string::npos) << out;
}

TEST_F(ServiceTest, TwoProcessesStartingAtOnceStartOneInstance)
{
    // The 200 ms start delay keeps the first start pending while the second arrives.
    SC_HANDLE h = InstallServing({"--start-ms", "200"});
    const std::string start = std::string(TQ_SERVICE_TOOL_PATH) + " start " + kName + " 2>&1";
    int codes[2] = {-1, -1};
    std::string outs[2];
    std::thread other([&] { outs[1] = RunAndCapture(start, &codes[1]); });
    outs[0] = RunAndCapture(start, &codes[0]);
    other.join();
    // Each code is 0 or 1, so a sum of 1 means exactly one start succeeded.
    EXPECT_EQ(codes[0] + codes[1], 1) << outs[0] << outs[1];
    EXPECT_NE((outs[0] + outs[1]).find("error 1056"), std::string::npos) << outs[0] << outs[1];
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    auto lines = RecordLines();
    // Only one "args TestSvc" line, so only one service process ever started running.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("args TestSvc")), 1);
}

TEST_F(ServiceTest, ControlsTheServiceDoesNotTakeAreRefused)
{
    // The 1500 ms start delay keeps the service in start pending while the stop below is sent.
    SC_HANDLE h = InstallServing({"--start-ms", "1500"});
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS s{};
    // Start pending: no control gets through yet.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));

    // It accepts STOP only: PAUSE and CONTINUE never reach its handler.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_CONTINUE, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    // SHUTDOWN is the system's to send; unknown codes mean nothing.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    // Codes 0 and 300 are refused as bad parameters, while code 130 is delivered to the handler in
    // the next test.
    EXPECT_FALSE(ControlService(h, 0, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ControlService(h, 300, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A handle without the right is refused before anything is sent.
    SC_HANDLE queryOnly = Open(SERVICE_QUERY_STATUS);
    // Each call lacks its access right on this handle and fails with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(ControlService(queryOnly, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(StartServiceA(queryOnly, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteService(queryOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE stopOnly = Open(SERVICE_STOP);
    EXPECT_FALSE(QueryServiceStatus(stopOnly, &s));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    for (const std::string& line : RecordLines())
        EXPECT_TRUE(line.rfind("control", 0) != 0) << line;
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ServiceTest, HandlerReceivesTheCodesAsSent)
{
    // Accepting PAUSE_CONTINUE as well as STOP lets PAUSE and CONTINUE reach the handler this
    // time.
    SC_HANDLE h = InstallServing({"--accept", std::to_string(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE)});
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));

    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_PAUSE, &s)) << GetLastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
    // INTERROGATE changes nothing: the service stays paused.
    EXPECT_EQ(s.dwCurrentState, SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_CONTINUE, &s)) << GetLastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    // Code 130 reaches the handler even though the service declared no accept flag for it.
    ASSERT_TRUE(ControlService(h, 130, &s)) << GetLastError();
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));

    std::vector<std::string> controls;
    for (const std::string& line : RecordLines())
        if (line.rfind("control ", 0) == 0)
            controls.push_back(line);
    // The handler saw every control, INTERROGATE included, in the order sent.
    EXPECT_EQ(controls, (std::vector<std::string>{"control 2", "control 4", "control 3", "control 130", "control 1"}));
}

TEST_F(ServiceTest, DispatcherOfAProcessTheControllerDidNotStartFails)
{
    const std::string program = TQ_TEST_SERVICE_PATH;
    // "direct" mode enters the dispatcher without being started by the controller and prints the
    // resulting error code.
    EXPECT_EQ(RunAndCapture(program + " direct"), std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
    // A forged hand-over does not pass either.
    InstallServing();
    // The variables point at this process's stdin and stdout, not at descriptors handed over by
    // the controller.
    EXPECT_EQ(RunAndCapture("TQ_SERVICE_NAME=TestSvc TQ_SERVICE_LOCK_FD=0 TQ_SERVICE_CHANNEL_FD=1 " + program +
                            " direct --name TestSvc"),
              std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
}

TEST_F(ServiceTest, ProgramsThatNeverServeFailTheStart)
{
    ::setenv("TQ_SCM_TIMEOUT_MS", "800", 1);
    const std::string pidFile = Root() + "/idle.pid";
    SC_HANDLE idle = Install({"idle", "--pid", pidFile}, "Idle");
    EXPECT_FALSE(StartServiceA(idle, 0, nullptr));
    // "idle" mode never connects, so the start fails once the 800 ms limit runs out.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    SERVICE_STATUS_PROCESS s = Status(idle);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
    // The process that never connected was ended.
    pid_t pid = std::atoi(tqtest::ReadFileText(pidFile).c_str());
    ASSERT_GT(pid, 0);
    std::string stat = tqtest::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    // An empty stat means the process is gone; ") Z" after the command name is the zombie state.
    // Either way it no longer runs.
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;

    SC_HANDLE quit = Install({"quit"}, "Quit");
    EXPECT_FALSE(StartServiceA(quit, 0, nullptr));
    // "quit" exits without serving, and the start reports ERROR_PROCESS_ABORTED.
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);

    const char* missing = "/nonexistent/program";
    SC_HANDLE gone = CreateServiceA(manager_, "Gone", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, missing);
    ASSERT_NE(gone, nullptr);
    handles_.push_back(gone);
    EXPECT_FALSE(StartServiceA(gone, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The same error is also kept as the service's exit code.
    EXPECT_EQ(Status(gone).dwWin32ExitCode, ERROR_FILE_NOT_FOUND);

    SC_HANDLE disabled = CreateServiceA(manager_, "Off", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DISABLED, SERVICE_ERROR_NORMAL, TQ_TEST_SERVICE_PATH);
    ASSERT_NE(disabled, nullptr);
    handles_.push_back(disabled);
    EXPECT_FALSE(StartServiceA(disabled, 0, nullptr));
    // A disabled start type blocks the start before anything is run.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceTest, HandlerThatDoesNotReturnInTimeFailsTheControl)
{
    // The service's handler blocks for 1500 ms.
    SC_HANDLE h = InstallServing({"--block-ms", "1500"});
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    ::setenv("TQ_SCM_TIMEOUT_MS", "300", 1);
    SERVICE_STATUS s{};
    EXPECT_FALSE(ControlService(h, 200, &s));
    // The 300 ms limit ends before the 1500 ms block does, so the control fails with a timeout.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    ::setenv("TQ_SCM_TIMEOUT_MS", "10000", 1);
    // Once the handler is back the service takes controls again.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
}

TEST_F(ServiceTest, RestartRightAfterTheStopReportSucceeds)
{
    // The service winds down for a while after it reported the stop, as the
    // server does when it logs its last event.
    SC_HANDLE h = InstallServing({"--tail-ms", "1500"});
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    // Kept so that the second run can be told apart from the first, and so the first can be killed
    // at the end.
    DWORD firstPid = Status(h).dwProcessId;
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    EXPECT_NE(Status(h).dwProcessId, firstPid);
    EXPECT_FALSE(RecordHas("main-returned")); // the first one was still winding down
    ::kill(static_cast<pid_t>(firstPid), SIGKILL);
}

TEST_F(ServiceTest, StartArgumentsFollowTheServiceName)
{
    SC_HANDLE h = InstallServing();
    const char* args[] = {"one", "two words", ""};
    ASSERT_TRUE(StartServiceA(h, 3, args)) << GetLastError();
    // The service name comes first, then the arguments, joined by spaces; the empty third argument
    // leaves a trailing space.
    ASSERT_TRUE(WaitForRecord([&] { return RecordHas("args TestSvc one two words "); }));
    // A non-zero count with a null array is refused.
    EXPECT_FALSE(StartServiceA(h, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceTest, DeletingARunningServiceWaitsForItsStop)
{
    SC_HANDLE h = InstallServing();
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    ASSERT_TRUE(DeleteService(h)) << GetLastError();
    EXPECT_FALSE(DeleteService(h));
    // A second delete reports that the service is already marked for deletion.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // Still there while it runs, and still controllable.
    SC_HANDLE again = Open(SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CreateServiceA(manager_, kName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, TQ_TEST_SERVICE_PATH),
              nullptr);
    // While the service is marked for deletion, its name cannot be reused.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(again, SERVICE_CONTROL_STOP, &s));
    // Waits through h, the handle that was used to delete the service.
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    // A service marked for deletion cannot be started again after it stops.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    // Once stopped, the marked service is removed.
    EXPECT_EQ(OpenServiceA(manager_, kName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The name is free again, with no trace of the old run.
    SC_HANDLE fresh = InstallServing();
    ASSERT_NE(fresh, nullptr);
    // The new service under the old name starts with the never-started exit code.
    EXPECT_EQ(Status(fresh).dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
}

TEST_F(ServiceTest, CreateChecksItsArguments)
{
    auto create = [&](const char* name, DWORD type, DWORD start, const char* path) {
        // Only handles that were created are recorded; each failure below must return null.
        SC_HANDLE h = CreateServiceA(manager_, name, nullptr, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL,
                                     path);
        if (h != nullptr)
            handles_.push_back(h);
        return h;
    };
    InstallServing();
    EXPECT_EQ(create(kName, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    // "Rel" is used twice, but both creates fail, so the name never exists.
    EXPECT_EQ(create("Rel", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
    EXPECT_EQ(create("Rel", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "   "), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
    EXPECT_EQ(create("Drv", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create("Boot", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create("Null", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A manager opened with only CONNECT may not create services.
    SC_HANDLE connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(connectOnly, nullptr);
    EXPECT_EQ(CreateServiceA(connectOnly, "X", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CloseServiceHandle(connectOnly));
    // Closing the same handle twice fails, and so does any later use of it. That is why this
    // handle is not recorded for TearDown.
    EXPECT_FALSE(CloseServiceHandle(connectOnly));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenServiceA(connectOnly, kName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Another machine name fails as unreachable, and another database name fails as unknown.
    EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(OpenSCManagerA(nullptr, "Elsewhere", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, QueryBufferAndStatusFileEdgeCases)
{
    SC_HANDLE h = InstallServing();
    BYTE small[8];
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, small, sizeof small, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The too-small call still reports the size it needs.
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
    SERVICE_STATUS_PROCESS p{};
    // Level 7 is not a level the call accepts.
    EXPECT_FALSE(QueryServiceStatusEx(h, 7, reinterpret_cast<BYTE*>(&p), sizeof p, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // A damaged status record reads as a service that never ran.
    ASSERT_TRUE(tqtest::WriteFileText(Root() + "/run/services/testsvc.status", "garbage"));
    SERVICE_STATUS s{};
    // A damaged status record does not make the query fail.
    ASSERT_TRUE(QueryServiceStatus(h, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    // The damaged record does not stop a start either.
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
}

TEST_F(ServiceTest, WorksUnderAStateRootTooLongForASocketAddress)
{
    // The two 60-character directories make the root, plus "run/services/testsvc.sock", longer
    // than the 108 bytes of a Unix socket address on Linux.
    std::string deep = Root() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    ::setenv("TQ_STATE_ROOT", deep.c_str(), 1);
    CloseServiceHandle(manager_);
    // The manager is reopened with the new TQ_STATE_ROOT in place.
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE h = InstallServing();
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
}

TEST_F(ServiceTest, OnlyRootAndTheOwnerMayControl)
{
    // Switching to another user needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    SC_HANDLE h = InstallServing();
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(tqtest::ServiceReaches(h, SERVICE_RUNNING));
    // Let another user reach the state root; the registry stays the administrators'.
    if (const std::string closed = tqtest::LetOthersWalkInto(Root()); !closed.empty())
        GTEST_SKIP() << closed;

    // Each failing check in the child exits with its own code (10 to 17), so the parent's
    // WEXITSTATUS shows which check failed. The child uses _exit so that the test framework's
    // copied state does not run on exit.
    pid_t child = ::fork();
    if (child == 0) {
        // The group id is changed first, because once the user id is dropped the process may no
        // longer change its group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (m == nullptr)
            ::_exit(11);
        // Asking for the create-service right is refused for this user.
        if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE) != nullptr ||
            GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(12);
        // Querying is allowed for this user.
        SC_HANDLE q = OpenServiceA(m, kName, SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
        SERVICE_STATUS s{};
        if (q == nullptr || !QueryServiceStatus(q, &s) || s.dwCurrentState != SERVICE_RUNNING)
            ::_exit(13);
        // The control socket is the administrators' alone.
        if (ControlService(q, SERVICE_CONTROL_INTERROGATE, &s) || GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(14);
        // A handle with the stop right, or with GENERIC_EXECUTE, is refused when opened.
        if (OpenServiceA(m, kName, SERVICE_STOP) != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(15);
        if (OpenServiceA(m, kName, GENERIC_EXECUTE) != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(16);
        // Going round the handle check straight to the socket does not help.
        if (tq::scm::ConnectTo(Root() + "/run/services/testsvc.sock") >= 0)
            ::_exit(17);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused requests left the service running.
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);

    // The state root's owner holds the rights without being root (given the
    // state root whole, as an administrator hands one over).
    ASSERT_EQ(::chown(Root().c_str(), 65534, 65534), 0);
    // lchown changes each link itself rather than its target, so the whole tree under the root
    // gets the same owner.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE c = m != nullptr ? OpenServiceA(m, kName, SERVICE_STOP) : nullptr;
        SERVICE_STATUS s{};
        ::_exit(c != nullptr && ControlService(c, SERVICE_CONTROL_STOP, &s) ? 0 : 20);
    }
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(tqtest::ServiceReaches(h, SERVICE_STOPPED));
}

} // namespace
