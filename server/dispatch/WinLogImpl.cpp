/*
 * Sends a server's log records to local named pipes and its errors to the system event log. Call
 * records go to a pipe whose name carries the port, and info text goes to a fixed pipe. Each
 * record is one message-mode write on a pipe that is opened and closed for that record. A record
 * with no reader on the pipe is dropped silently. The event source is registered in the
 * constructor and released in the destructor; if registration fails, event reports do nothing.
 */
#include "server/dispatch/WinLogImpl.h"

#include "common/Names.h"
#include "platform/pipe/NamedPipe.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/LastError.h"
#include "platform/win/Process.h"
#include "server/shared/FormatText.h"

namespace {

// How long one record waits for a busy pipe before it is dropped.
constexpr DWORD kBusyPipeWaitMs = 1000;

const char* OrNA(const char* text)
{
    return text != nullptr ? text : "N/A";
}

} // namespace

CWinLogImpl::CWinLogImpl(DWORD port) : eventLog_(RegisterEventSourceA(nullptr, "TQRT")), port_(port) {}

CWinLogImpl::~CWinLogImpl()
{
    if (eventLog_ != nullptr)
        DeregisterEventSource(eventLog_);
}

// Accepts the text and discards it.
HRESULT CWinLogImpl::LogMessage(const char*)
{
    return S_OK;
}

HRESULT CWinLogImpl::ReportEvent(WORD type, WORD category, DWORD eventId, WORD numStrings, const char** strings,
                                 DWORD dataSize, const void* rawData)
{
    if (eventLog_ == nullptr)
        return S_OK;
    // The process user's SID goes with the event when it can be found, and none otherwise.
    // ReportEventA's own result is not checked, so this always returns S_OK.
    std::string sid = GetProcessUserSid();
    ReportEventA(eventLog_, type, category, eventId, sid.empty() ? nullptr : sid.c_str(), numStrings, dataSize,
                 strings, rawData);
    return S_OK;
}

void CWinLogImpl::ReportError(const std::string& text)
{
    const char* strings[1] = {text.c_str()};
    ReportEvent(EVENTLOG_ERROR_TYPE, 0, kMessageAsLogged, 1, strings, 0, nullptr);
}

std::string CWinLogImpl::CallPipeName(DWORD port)
{
    // Port 0 gives the bare pipe name; any other port adds a suffix, so 8080 gives the base name
    // plus ".8080".
    std::string name = tq::kLogPipe;
    if (port != 0)
        name += FormatText(".%u", port);
    return name;
}

std::string CWinLogImpl::FormatCallRecord(int kind, int functionCode, const char* callerGuid, const char* message,
                                          HRESULT result, const char* sourceFile, const char* functionName, int line,
                                          DWORD threadId)
{
    // Null texts appear as "N/A", so the format never receives a null string.
    return FormatText(tq::kLogCallFormat, kind, functionCode, static_cast<int>(result), OrNA(callerGuid),
                      OrNA(message), OrNA(sourceFile), OrNA(functionName), line, threadId);
}

HRESULT CWinLogImpl::LogCall(int kind, int functionCode, const char* callerGuid, const char* message, HRESULT result,
                             const char* sourceFile, const char* functionName, int line)
{
    WriteToPipe(CallPipeName(port_), FormatCallRecord(kind, functionCode, callerGuid, message, result, sourceFile,
                                                      functionName, line, GetCurrentThreadId()));
    return S_OK;
}

HRESULT CWinLogImpl::LogInfo(const char* text)
{
    WriteToPipe(tq::kInfoPipe,
                FormatText(tq::kLogInfoFormat, OrNA(text), GetCurrentThreadId(), GetModuleFileName().c_str()));
    return S_OK;
}

void CWinLogImpl::WriteToPipe(const std::string& pipeName, const std::string& record)
{
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    DWORD err = PipeOpen(pipeName, &pipe);
    // A busy pipe gets one wait and one more attempt. Any other failure drops the record without a
    // trace.
    if (err == ERROR_PIPE_BUSY && PipeWait(pipeName, kBusyPipeWaitMs))
        err = PipeOpen(pipeName, &pipe);
    if (err != ERROR_SUCCESS || pipe == INVALID_PIPE_HANDLE)
        return;

    // Message mode makes each record arrive as one message. If it cannot be set, the record goes
    // to debugger output instead of the pipe.
    err = PipeSetMessageMode(pipe);
    if (err != ERROR_SUCCESS) {
        OutputDebugStringA(FormatText("Error %u setting pipe handle state:", err).c_str());
        OutputDebugStringA(record.c_str());
        PipeClose(pipe);
        return;
    }
    // The NUL travels with the record: readers take the message as a C string.
    err = PipeWrite(pipe, record.c_str(), static_cast<DWORD>(record.size() + 1), nullptr);
    if (err != ERROR_SUCCESS) {
        OutputDebugStringA(FormatText("Error %u writing message into pipe:", err).c_str());
        OutputDebugStringA(record.c_str());
    }
    PipeClose(pipe);
}
