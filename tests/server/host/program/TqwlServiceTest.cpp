/*
 * Drives the installed program as a service through the service controller. Each case installs it
 * with the service switch, opens the controller and the service, and watches the states the
 * service reports. The fixture's helpers read the state and the process id, and WaitFor polls
 * through the shared wait helper while merging each wait's states into one list that InOrder
 * checks against the start-to-stop sequence. The cases cover a start, a call over the default port
 * and a stop; refused controls; the restart switch on a running and on a stopped service; and a
 * start by hand. TearDown kills a service process still alive, so nothing outlasts the test.
 */
#include "tests/server/host/program/TqwlProcess.h"

#include "common/Names.h"
#include "platform/scm/ServiceControl.h"
#include "platform/win/LastError.h"
#include "platform/win/Process.h"
#include "tests/support/ServiceWait.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <chrono>
#include <thread>

using tqtest::InvokeOverRpc;
using tqtest::RunProgram;

namespace {

// Port the service listens on by default; the stop message expected in the event log names the
// same number.
constexpr int kDefaultPort = 34347;

class TqwlServiceTest : public tqtest::StateRootTest {
protected:
    void SetUp() override
    {
        StateRootTest::SetUp();
        // The service entry must exist before it can be opened below, and install puts its storage
        // under this test's state root.
        ASSERT_EQ(RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM, Root() + "/storage", "--service"}), 0);
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager_, nullptr);
        // Only query, start and stop rights are asked for, so the interrogate case has to open a
        // handle of its own.
        service_ = OpenServiceA(manager_, tq::kServiceName, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
        ASSERT_NE(service_, nullptr);
    }
    void TearDown() override
    {
        SERVICE_STATUS_PROCESS info{};
        DWORD needed = 0;
        // Kills the service's process only when the query succeeds, a process id is known and the
        // state is not stopped, so a test that failed midway leaves nothing running.
        if (service_ != nullptr &&
            QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof info,
                                 &needed) &&
            info.dwProcessId != 0 && info.dwCurrentState != SERVICE_STOPPED)
            ::kill(static_cast<pid_t>(info.dwProcessId), SIGKILL);
        if (service_ != nullptr)
            CloseServiceHandle(service_);
        if (manager_ != nullptr)
            CloseServiceHandle(manager_);
        StateRootTest::TearDown();
    }

    DWORD State()
    {
        SERVICE_STATUS status{};
        // 0 is no service state, so it marks a failed query, and ServiceStatesText names it that
        // way.
        return QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
    }
    DWORD Pid()
    {
        SERVICE_STATUS_PROCESS info{};
        DWORD needed = 0;
        // The result is ignored because info starts zeroed, so a failed query gives 0.
        QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof info, &needed);
        return info.dwProcessId;
    }
    // Waits as a user would for the state wanted, keeping each new state seen.
    bool WaitFor(DWORD wanted, std::vector<DWORD>* seen = nullptr)
    {
        const std::vector<DWORD> now = tqtest::WaitForServiceState(service_, wanted);
        // Appends only changes, so a state that ends one wait and begins the next appears once.
        if (seen != nullptr)
            for (DWORD state : now)
                if (seen->empty() || seen->back() != state)
                    seen->push_back(state);
        // EXPECT records the failure along with the states seen, even when the caller only checks
        // the returned bool.
        EXPECT_EQ(now.back(), wanted) << "saw " << tqtest::ServiceStatesText(now);
        return now.back() == wanted;
    }

    // Both stay nullptr when SetUp stops at a failed assertion, which is why TearDown checks them
    // before closing.
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

// True when seen walks forward through stopped, start pending, running, stop pending and stopped,
// skipping or repeating any of them. For example, {STOPPED, RUNNING, STOPPED} matches at 0, 2 and
// 4, while {RUNNING, START_PENDING} runs off the end and fails, as does a failed query's 0.
bool InOrder(const std::vector<DWORD>& seen)
{
    const std::vector<DWORD> order{SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                   SERVICE_STOPPED};
    size_t at = 0;
    for (DWORD s : seen) {
        while (at < order.size() && order[at] != s)
            ++at;
        if (at == order.size())
            return false;
    }
    return true;
}

} // namespace

TEST_F(TqwlServiceTest, RunsUnderTheControllerAndStops)
{
    // Seeds the list with the state before the start, which is expected to be stopped.
    std::vector<DWORD> seen{State()};
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING, &seen));
    // A reported running state alone is not taken as the port accepting calls.
    ASSERT_TRUE(tqtest::TqwlProcess(Root()).WaitForPort(kDefaultPort));

    CInvokeData call(1007), reply;
    call.PushInString("nothing.txt");
    EXPECT_EQ(InvokeOverRpc(kDefaultPort, call, reply), 0);
    EXPECT_EQ(reply.result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitFor(SERVICE_STOPPED, &seen));
    EXPECT_TRUE(InOrder(seen));
    // InOrder accepts a list that skipped running, such as {STOPPED, STOPPED}, so running is
    // looked for separately.
    EXPECT_NE(std::find(seen.begin(), seen.end(), SERVICE_RUNNING), seen.end());
    QueryServiceStatus(service_, &status);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);

    // In service mode the host messages go to the event log only; the last
    // is written after the stopped state was reported.
    std::string log;
    // Polls up to 3000 times at 10 ms, about 30 seconds, keeping the last text read for the
    // failure message.
    for (int i = 0; i < 3000 && (log = EventLogText()).find("Service stopped") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(log.find("Service stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("Virtual server on port 34347 stopped"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(Root() + "/storage/complist.fdb"));
}

TEST_F(TqwlServiceTest, PauseAndUnknownControlsLeaveItRunning)
{
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING));
    SERVICE_STATUS status{};
    // Only STOP is accepted: the controller refuses the rest before they reach the handler.
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_PAUSE, &status));
    // service_ lacks the interrogate right, so a second handle with only that right is opened.
    SC_HANDLE asker = OpenServiceA(manager_, tq::kServiceName, SERVICE_INTERROGATE);
    ASSERT_NE(asker, nullptr);
    EXPECT_TRUE(ControlService(asker, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
    CloseServiceHandle(asker);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(WaitFor(SERVICE_STOPPED));
}

TEST_F(TqwlServiceTest, RestartSwitchRestartsARunningService)
{
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING));
    // Kept so that the restart is shown by a new process id, not just by a running state.
    const DWORD before = Pid();
    std::string out;
    EXPECT_EQ(RunProgram({TQWL_PROGRAM, "-restartservice"}, &out), 0) << out;
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING));
    EXPECT_NE(Pid(), before);
    // Pid gives 0 when its query fails, which would also pass the check above.
    EXPECT_NE(Pid(), 0u);
    SERVICE_STATUS status{};
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
    EXPECT_TRUE(WaitFor(SERVICE_STOPPED));
}

TEST_F(TqwlServiceTest, RestartSwitchLeavesAStoppedServiceStopped)
{
    std::string out;
    // The stop fails with "not active"; the exit status carries the HRESULT's low byte.
    const int expected = static_cast<int>(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)) & 0xFF);
    // ERROR_SERVICE_NOT_ACTIVE is 1062, or 0x426, so the HRESULT is 0x80070426 and its low byte
    // 0x26 gives 38. The slash form in mixed case is used here, where the running case used the
    // dash form.
    EXPECT_EQ(RunProgram({TQWL_PROGRAM, "/RestartService"}, &out), expected) << out;
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(TqwlServiceTest, ServiceProgramRunByHandFailsToReachTheController)
{
    // With "LocalService" set, a start by hand enters the dispatcher, which refuses it.
    std::string out;
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT is 1063, or 0x427, so the expected exit status is
    // 0x27, which is 39.
    EXPECT_EQ(RunProgram({TQWL_PROGRAM}, &out), static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF))
        << out;
}
