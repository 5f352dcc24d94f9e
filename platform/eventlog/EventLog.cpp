/*
 * Maps an event-log reporting API onto syslog and, when the TQ_EVENTLOG_FILE variable names a
 * file, onto one tab-separated line per event appended there. RegisterEventSourceA allocates an
 * EventSource handle, records it in the global set and keeps its name in idents. ReportEventA
 * checks the handle against that set under the same mutex, builds the text from the id, category
 * and escaped strings, and sends it to syslog under the source's name. DeregisterEventSource
 * removes and deletes the handle but leaves its ident text in place. Every failure returns FALSE
 * or nullptr with the last error set.
 */
#include "platform/eventlog/EventLog.h"

#include "platform/win/LastError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <syslog.h>
#include <unistd.h>
#include <unordered_set>

struct EventSource {
    std::string name;
};

namespace {

// The mutex guards both sets and also serializes the openlog and syslog calls, since ReportEventA
// holds it across them.
struct State {
    std::mutex mutex;
    std::unordered_set<EventSource*> sources;
    // openlog keeps the ident pointer, so the texts must outlive every source.
    std::set<std::string> idents;
};

State& Global()
{
    static State* state = new State; // never destroyed: sources may report during exit
    return *state;
}

// Any value without a name here is written as its decimal number.
std::string TypeName(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE: return "AuditFailure";
    default: return std::to_string(type);
    }
}

// EVENTLOG_SUCCESS, EVENTLOG_INFORMATION_TYPE and any unknown type fall to LOG_INFO.
int Priority(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS: return LOG_NOTICE;
    default: return LOG_INFO;
    }
}

// Escaping keeps each field on one line and free of tabs, so the file stays one event per line
// with tab-separated columns; a null text adds nothing.
void AppendEscaped(std::string& out, const char* text)
{
    if (text == nullptr)
        return;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += *p;
        }
    }
}

// Appends the whole line with one write, so that concurrent writers never mix.
bool AppendLine(const char* path, const std::string& line)
{
    // Never through a link: the file may lie in a state root another administrator owns.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    ssize_t n = -1;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A short count is a failure too; errno is forced to ENOSPC there because write set none.
    bool ok = n == static_cast<ssize_t>(line.size());
    if (!ok) {
        if (n >= 0)
            errno = ENOSPC; // a short append: the disk filled up
        SetLastErrorFromErrno();
    }
    ::close(fd);
    return ok;
}

} // namespace

HEVENTLOG RegisterEventSourceA(const char* server, const char* sourceName)
{
    // Only the local machine is served, so any non-empty server name is rejected.
    if ((server != nullptr && *server != '\0') || sourceName == nullptr || *sourceName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* source = new EventSource{sourceName};
    s.sources.insert(source);
    // A repeated name shares one stored string, and set nodes never move, so the pointer openlog
    // keeps stays valid.
    s.idents.insert(source->name);
    return source;
}

BOOL DeregisterEventSource(HEVENTLOG source)
{
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A handle not in the set, such as one already deregistered, is refused without being touched.
    if (source == nullptr || s.sources.erase(source) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete source;
    return TRUE;
}

BOOL ReportEventA(HEVENTLOG source, WORD type, WORD category, DWORD eventId, const char* userSid, WORD numStrings,
                  DWORD /*dataSize*/, const char** strings, const void* /*rawData*/)
{
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (source == nullptr || s.sources.count(source) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (strings == nullptr && numStrings > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char id[16];
    // "0x%08X" needs 11 bytes with its terminator, so 16 is enough; eventId 258 gives
    // "0x00000102".
    std::snprintf(id, sizeof id, "0x%08X", eventId);
    // With category 3 and strings "a" and "b", message becomes "0x00000102 (category 3): a; b" and
    // fields becomes a tab, "a", a tab, "b".
    std::string fields, message = std::string(id) + " (category " + std::to_string(category) + ")";
    for (WORD i = 0; i < numStrings; ++i) {
        std::string field;
        AppendEscaped(field, strings[i]);
        fields += '\t' + field;
        message += (i == 0 ? ": " : "; ") + field;
    }
    // openlog runs on each report because all sources share the process's one syslog connection;
    // the lookup always finds the name, since registration inserted it and nothing removes it.
    openlog(s.idents.find(source->name)->c_str(), LOG_PID, LOG_DAEMON);
    syslog(Priority(type), "%s", message.c_str());

    const char* path = std::getenv("TQ_EVENTLOG_FILE");
    // The syslog result is not checked, so without a file the report succeeds.
    if (path == nullptr || *path == '\0')
        return TRUE;
    std::string line;
    AppendEscaped(line, source->name.c_str());
    // Columns: source, type name, category, id, user SID or "-", then one column per string.
    line += '\t' + TypeName(type) + '\t' + std::to_string(category) + '\t' + id + '\t';
    if (userSid != nullptr && *userSid != '\0')
        AppendEscaped(line, userSid);
    else
        line += '-';
    line += fields + '\n';
    return AppendLine(path, line) ? TRUE : FALSE;
}

std::string GetProcessUserSid()
{
    // Built from the effective uid, so uid 1000 gives "S-1-22-1-1000".
    return "S-1-22-1-" + std::to_string(::geteuid());
}
