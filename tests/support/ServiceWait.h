#pragma once
// Waiting on a service the way a user does: a start or restart is over when
// the service says it runs or has stopped, and a busy machine may take a
// while to get there.

#include "platform/scm/ServiceControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tqtest {

// Generous, so that a loaded machine does not turn a slow start into a
// failure; a healthy wait ends long before.
constexpr int kServiceWaitMs = 60000;

// Polls until the service is in `wanted`, has stopped after being on its way
// (when `wanted` is not stopped), or timeoutMs passes. Every state seen, in
// order, each change once; the last is where the wait ended.
std::vector<DWORD> WaitForServiceState(SC_HANDLE service, DWORD wanted, int timeoutMs = kServiceWaitMs);

// For ASSERT_TRUE: whether the wait ended in `wanted`, and if not, what it saw.
::testing::AssertionResult ServiceReaches(SC_HANDLE service, DWORD wanted, int timeoutMs = kServiceWaitMs);

// "START_PENDING, RUNNING", for a failure message.
std::string ServiceStatesText(const std::vector<DWORD>& states);

} // namespace tqtest
