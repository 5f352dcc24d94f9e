/*
 * Runs the server as a child process for the benchmarks and hands out loopback ports for its
 * virtual servers. Configure seeds the registry with tqwlsetup and writes each virtual server's
 * port and folder. Start forks TQWL inside the state root and polls every configured port until it
 * accepts a connection. Stop sends SIGINT, reaps the child and escalates to SIGKILL after a
 * timeout. Configure must come first, since Start waits only on the servers it stored, and pid_ is
 * set to -1 whenever the child is reaped so later calls do nothing. FreeLoopbackPort remembers
 * every port it has returned in this process, so no two virtual servers get the same one.
 */
#include "bench/TqwlInstance.h"

#include "common/Names.h"
#include "platform/registry/Registry.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tqbench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program to its end with its output into the file; the exit code,
// -1 when it could not run or ended by a signal.
int RunToEnd(const std::vector<std::string>& argv, const std::string& output)
{
    // The child appends, so each run's output accumulates in one file. A failed exec exits with
    // 127, which the caller sees as a nonzero exit code.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    // Retries only when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LONG WriteVirtualServer(const VirtualServerConfig& server)
{
    // The key is named by the server, e.g. "Alpha" goes under kVirtualServersKey\Alpha.
    std::string path = std::string(tq::kVirtualServersKey) + "\\" + server.name;
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD port = static_cast<DWORD>(server.port);
    // The port is a REG_DWORD; the folder's length counts its terminating NUL. The first failing
    // write's code is returned, and the key is closed either way.
    rc = RegSetValueExA(key, tq::kPortValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExA(key, tq::kStorageFolderValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(server.folder.c_str()),
                            static_cast<DWORD>(server.folder.size() + 1));
    RegCloseKey(key);
    return rc;
}

} // namespace

namespace {

// Binds a loopback port (0: any); the port bound, or 0.
int BindLoopbackPort(int port)
{
    // Port 0 lets the kernel choose, and getsockname reads back which port it chose. The socket is
    // closed at once, so the port is only known to be free at that moment.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int bound = 0;
    socklen_t length = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        bound = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// The lowest port the system hands out as the local end of a connection.
int EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // The file holds "low high"; only the first number is read, and 0 is returned when it cannot
    // be read.
    return range >> low ? low : 0;
}

} // namespace

int FreeLoopbackPort()
{
    // Never the server's own fixed ports, and never one handed out before in
    // this run: each virtual server needs a port of its own. Below the
    // ephemeral range where there is room, so that the connections a busy
    // machine opens meanwhile cannot take it before the server binds it.
    static std::mutex mutex;
    // Seeded with the two fixed ports, so they are refused like ports already handed out.
    static std::set<int> given{tq::kDefaultPort, tq::kClientPort};
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    constexpr int kLowest = 10000;
    const int below = EphemeralLow();
    for (int attempt = 0; attempt < 200; ++attempt) {
        // With a range starting at 32768 the draw is from 10000 to 32767. When the range starts at
        // 11000 or lower, 0 lets the kernel pick. A port that fails to bind, or was given before,
        // uses up one of the 200 attempts.
        const int wanted = below > kLowest + 1000
                               ? std::uniform_int_distribution<int>(kLowest, below - 1)(random)
                               : 0;
        const int port = BindLoopbackPort(wanted);
        if (port != 0 && given.insert(port).second)
            return port;
    }
    return 0;
}

bool PortAnswers(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means something is listening; a refusal means nothing is.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TqwlInstance::TqwlInstance(std::string binFolder, std::string stateRoot)
    // Absolute, since the server runs from inside the state root.
    : bin_(std::filesystem::absolute(binFolder).string()), root_(std::move(stateRoot))
{
}

TqwlInstance::~TqwlInstance()
{
    // A server still running is stopped with a short 5 s wait.
    if (pid_ > 0)
        Stop(5000);
}

bool TqwlInstance::Configure(const std::vector<VirtualServerConfig>& servers, std::string* error)
{
    const std::string setupOutput = root_ + "/tqwlsetup.out";
    if (RunToEnd({bin_ + "/tqwlsetup", "seed", root_ + "/default/"}, setupOutput) != 0) {
        *error = "tqwlsetup seed failed (see " + setupOutput + ")";
        return false;
    }
    for (const auto& server : servers) {
        std::error_code ec;
        std::filesystem::create_directories(server.folder, ec);
        if (ec) {
            *error = "cannot create " + server.folder + ": " + ec.message();
            return false;
        }
        LONG rc = WriteVirtualServer(server);
        if (rc != ERROR_SUCCESS) {
            *error = "cannot write virtual server " + server.name + " to the registry: error " + std::to_string(rc);
            return false;
        }
    }
    // Replaced only after every server was written, so a failed Configure keeps the earlier list
    // that Start waits on.
    servers_ = servers;
    return true;
}

bool TqwlInstance::Start(std::string* error)
{
    const std::string program = bin_ + "/TQWL";
    const std::string output = root_ + "/tqwl.out";
    pid_ = ::fork();
    if (pid_ == 0) {
        // Truncated so Output shows only this run.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // Exit code 126 when the state root cannot be entered; Start then sees the child end and
        // reports its output.
        if (::chdir(root_.c_str()) != 0)
            ::_exit(126);
        // The signal mask survives fork and exec, so it is cleared here; otherwise the SIGINT sent
        // by Stop could stay blocked in the server.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        *error = "cannot start " + program;
        return false;
    }
    // A loaded machine may take long to start the server; the bound only
    // catches one that never will.
    constexpr int kStartSeconds = 120;
    // One deadline covers all ports together, not each port separately.
    const auto deadline = Clock::now() + std::chrono::seconds(kStartSeconds);
    std::string opened;
    for (const auto& server : servers_) {
        while (!PortAnswers(server.port)) {
            // Checked before the deadline, so a server that died is reported at once with its
            // output instead of after 120 s.
            if (!Alive()) {
                *error = program + " ended while starting:\n" + Output();
                return false;
            }
            if (Clock::now() > deadline) {
                *error = "port " + std::to_string(server.port) + " of " + server.name + " did not open within " +
                         std::to_string(kStartSeconds) + " s, while " + program + " ran (" +
                         (opened.empty() ? "no port open yet" : "open: " + opened) + "); its output:\n" + Output() +
                         EventLogTail();
                Stop(5000);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Lists the ports already answering, e.g. "41000, 41001", for the timeout message.
        opened += (opened.empty() ? "" : ", ") + std::to_string(server.port);
    }
    return true;
}

bool TqwlInstance::Alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG returns the pid only once the child has ended, and reaps it. Clearing pid_ means a
    // later Stop sends no signal.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int TqwlInstance::Stop(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGINT);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        // Any other failure, such as the child already being reaped, gives up with -1.
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        // A blocking wait after SIGKILL so the child is reaped.
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TqwlInstance::EventLogTail() const
{
    const char* log = std::getenv("TQ_EVENTLOG_FILE");
    // When the variable is unset, no file opens and the result is empty.
    std::ifstream in(log != nullptr ? log : "");
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        // Keeps only the last 10 lines.
        if (last.size() > 10)
            last.pop_front();
    }
    std::string text = last.empty() ? "" : "the event log's last lines:\n";
    for (const std::string& line : last)
        text += line + "\n";
    return text;
}

std::string TqwlInstance::Output() const
{
    // The whole of tqwl.out; empty when the file is missing.
    std::ifstream in(root_ + "/tqwl.out");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace tqbench
