/*
 * Polls a service's state every 5 ms until it reaches the wanted state, stops after having
 * started, or times out, collecting each change in order. ServiceReaches turns that list into a
 * gtest assertion result, and ServiceStatesText renders it for failure messages.
 */
#include "tests/support/ServiceWait.h"

#include <chrono>
#include <iterator>
#include <thread>

namespace tqtest {

std::vector<DWORD> WaitForServiceState(SC_HANDLE service, DWORD wanted, int timeoutMs)
{
    std::vector<DWORD> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        SERVICE_STATUS status{};
        // 0 stands for a query that failed, so that it shows in the message.
        const DWORD state = QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
        // Only changes are kept, so a long wait in one state adds a single entry.
        if (seen.empty() || seen.back() != state)
            seen.push_back(state);
        // A stop counts as giving up only after another state was seen. Waiting for running from
        // {STOPPED} keeps polling, since the service may not have begun yet, but {STOPPED,
        // START_PENDING, STOPPED} ends the wait.
        const bool gaveUp = wanted != SERVICE_STOPPED && state == SERVICE_STOPPED && seen.size() > 1;
        if (state == wanted || gaveUp || std::chrono::steady_clock::now() >= deadline)
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

::testing::AssertionResult ServiceReaches(SC_HANDLE service, DWORD wanted, int timeoutMs)
{
    const std::vector<DWORD> seen = WaitForServiceState(service, wanted, timeoutMs);
    // seen is never empty, since the first poll always appends.
    if (seen.back() == wanted)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << timeoutMs << " ms for " << ServiceStatesText({wanted})
                                         << " and saw " << ServiceStatesText(seen);
}

std::string ServiceStatesText(const std::vector<DWORD>& states)
{
    // Indexed by state value: 0 is the failed-query marker, and 1 to 7 are the Win32 service
    // states in their numeric order.
    static const char* const kNames[] = {"query failed", "STOPPED",          "START_PENDING",
                                         "STOP_PENDING", "RUNNING",          "CONTINUE_PENDING",
                                         "PAUSE_PENDING", "PAUSED"};
    std::string text;
    for (DWORD state : states) {
        if (!text.empty())
            text += ", ";
        // Values past the table are printed as numbers.
        text += state < std::size(kNames) ? kNames[state] : std::to_string(state);
    }
    return text;
}

} // namespace tqtest
