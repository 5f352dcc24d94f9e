// The setup commands and make targets in the orders an administrator runs
// them, a snap-in installed over the wire on a fresh install, and the ways a
// start can fail: each ends with the service serving what was there, or with
// a non-zero exit that says why.

#include "tests/server/host/program/TqwlProcess.h"

#include "platform/win/Guid.h"
#include "server/dispatch/ServerImpl.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using tqtest::RunProgram;

namespace {

constexpr int kPort = 34347;

class TqwlSetupTest : public tqtest::StateRootTest {
protected:
    // A service left running would hold the port for the next test.
    void TearDown() override
    {
        RunProgram({TQSERVICE, "stop", "TQWL"});
        StateRootTest::TearDown();
    }
    // tqservice start and stop return once the service runs, has failed or stopped.
    static int Service(const char* command, std::string* out = nullptr)
    {
        if (std::string(command) == "start")
            tqtest::WaitUntilPortFree(kPort);
        return RunProgram({TQSERVICE, command, "TQWL"}, out);
    }
    static std::string ServicePid()
    {
        std::string out;
        RunProgram({TQSERVICE, "query", "TQWL"}, &out);
        const size_t at = out.find("PID: ");
        return at == std::string::npos ? "" : out.substr(at + 5, out.find('\n', at) - at - 5);
    }
    // A call to the default port; the first out-item as text, or what failed.
    static std::string Call(DWORD code, const std::string& text)
    {
        CInvokeData request(code), reply;
        request.PushInString(text.c_str());
        if (tqtest::InvokeOverRpc(kPort, request, reply) != 0 || reply.result != S_OK || reply.OutCount() == 0)
            return "failed: " + std::to_string(reply.result);
        const auto& item = reply.OutItems().front();
        return std::string(reinterpret_cast<const char*>(item.data), item.length).c_str();
    }
};

} // namespace

TEST_F(TqwlSetupTest, EverySetupSequenceEndsWithTheServiceServingTheDataWrittenBefore)
{
    const std::string build = std::filesystem::path(TQWL_PROGRAM).parent_path().parent_path();
    struct Sequence {
        const char* name;
        bool service; // how the first install leaves it
        std::function<std::vector<std::string>(const std::string& root)> then;
        int exitCode;
        const char* says;
    };
    const std::vector<Sequence> sequences{
        {"seed", true,
         [](const std::string& root) { return std::vector<std::string>{TQWL_SETUP, "seed", root + "/storage"}; }, 0,
         ""},
        {"console", false,
         [&](const std::string&) { return std::vector<std::string>{SCRIPTS "/run-console.sh", build}; }, 1,
         "the display cannot be opened"},
        {"reinstall", true,
         [](const std::string& root) {
             std::filesystem::create_symlink(TQWL_PROGRAM, root + "/TQWL");
             return std::vector<std::string>{TQWL_SETUP, "install", root + "/TQWL", "--service"};
         },
         0, "(was " TQWL_PROGRAM ")"},
        {"run", true, [&](const std::string&) { return std::vector<std::string>{SCRIPTS "/run-server.sh", build}; },
         39, "tqservice start TQWL"},
    };
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":4271", 1);
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        const std::string root = Root() + "/" + s.name;
        ::setenv("TQ_STATE_ROOT", root.c_str(), 1);
        std::vector<std::string> install{TQWL_SETUP, "install", TQWL_PROGRAM, root + "/data"};
        if (s.service)
            install.push_back("--service");
        ASSERT_EQ(RunProgram(install), 0);
        ASSERT_TRUE(tqtest::WriteFileText(root + "/data/kept.txt", s.name));

        std::string out;
        EXPECT_EQ(RunProgram(s.then(root), &out), s.exitCode) << out;
        EXPECT_NE(out.find(s.says), std::string::npos) << out;

        ASSERT_EQ(Service("start", &out), 0) << out;
        EXPECT_EQ(Call(1012, "kept.txt"), s.name);
        const std::string program = s.name == std::string("reinstall") ? root + "/TQWL" : TQWL_PROGRAM;
        EXPECT_EQ(tqtest::ReadFileText("/proc/" + ServicePid() + "/cmdline").c_str(), program);
        EXPECT_EQ(Service("stop", &out), 0) << out;
    }
}

TEST_F(TqwlSetupTest, SnapinInstalledByCodeEightOnAFreshInstallIsServedAfterARestart)
{
    ASSERT_EQ(RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM, Root() + "/storage", "--service"}), 0);
    ASSERT_EQ(Service("start"), 0);
    BYTE bytes[16];
    GetServerGuid(bytes);
    const std::string file = "fresh_" + std::to_string(::getpid()) + ".so";
    const std::string image = tqtest::ReadFileText(TEST_SNAPIN_A);
    CInvokeData install(8), reply;
    install.callerGuid = GuidFromBytes(bytes);
    install.PushInString("Fresh");
    install.PushInString(file.c_str());
    install.PushInBytes(image.data(), static_cast<DWORD>(image.size()));
    install.PushInDword(0);
    ASSERT_EQ(tqtest::InvokeOverRpc(kPort, install, reply), 0);
    EXPECT_EQ(reply.result, S_OK);
    EXPECT_EQ(Call(5001, ""), "a:5001");

    ASSERT_EQ(Service("stop"), 0);
    ASSERT_EQ(Service("start"), 0);
    EXPECT_EQ(Call(5001, ""), "a:5001");
    EXPECT_EQ(Service("stop"), 0);
    std::filesystem::remove(std::filesystem::path(TQWL_PROGRAM).parent_path() / "Snapins" / file);
}

TEST_F(TqwlSetupTest, FailuresEndNonZeroAndSayWhy)
{
    std::string out;
    EXPECT_EQ(RunProgram({TQWL_PROGRAM}, &out), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(out.find("not installed under the state root " + Root()), std::string::npos) << out;

    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":4271", 1);
    EXPECT_EQ(RunProgram({WLSTATUS}, &out), 1);
    EXPECT_NE(out.find("WLStatus: the display cannot be opened (DISPLAY=:4271)"), std::string::npos) << out;

    // The port is taken by another program for the rest of the test (one
    // that binds as the server does, past connections left closing on it).
    tqtest::WaitUntilPortFree(kPort);
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM, Root() + "/storage", "--service"}), 0);
    EXPECT_EQ(RunProgram({TQSERVICE, "start", "TQWL"}, &out), 1);
    EXPECT_NE(out.find("stopped while starting, exit code 1740"), std::string::npos) << out;
    EXPECT_NE(out.find("Error using TCP/IP endpoint 34347"), std::string::npos) << out;

    ASSERT_EQ(RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM}), 0);
    EXPECT_EQ(RunProgram({TQWL_PROGRAM}, &out), static_cast<int>(RPC_S_DUPLICATE_ENDPOINT & 0xFF));
    EXPECT_NE(out.find("no virtual server can listen"), std::string::npos) << out;
    ::close(holder);

    // Each failed install below changes nothing under a state root of its own.
    namespace fs = std::filesystem;
    const std::string fresh = Root() + "/fresh", storage = fresh + "/made/storage";
    ::setenv("TQ_STATE_ROOT", fresh.c_str(), 1);
    const auto nothingMade = [&] {
        EXPECT_FALSE(fs::exists(fresh + "/made"));
        EXPECT_NE(RunProgram({TQSERVICE, "query", "TQWL"}), 0);
    };
    ASSERT_TRUE(fs::create_directory(fresh));
    // A program in a folder another account may write.
    const std::string open = Root() + "/open";
    ASSERT_TRUE(fs::create_directory(open));
    fs::permissions(open, fs::perms::all);
    fs::copy_file(TQWL_PROGRAM, open + "/TQWL");
    EXPECT_EQ(RunProgram({TQWL_SETUP, "install", open + "/TQWL", storage, "--service"}, &out), 1);
    EXPECT_NE(out.find(open + " may be written by its group or other users (mode 0777)"), std::string::npos) << out;
    EXPECT_NE(out.find("/usr/local/sbin"), std::string::npos) << out;
    nothingMade();
    // The registry held by another writer: the folder made goes again, and
    // an installation there stays as it was.
    ::setenv("TQ_REGISTRY_LOCK_WAIT_MS", "200", 1);
    const auto failsLocked = [&](const std::string& folder) {
        const int lock = ::open((fresh + "/registry.reg.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        EXPECT_EQ(RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM, folder}, &out), 1);
        EXPECT_NE(out.find("error 33"), std::string::npos) << out;
        ::close(lock);
    };
    failsLocked(storage);
    nothingMade();
    ASSERT_EQ(RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM, fresh + "/kept", "--service"}, &out), 0) << out;
    const std::string registry = fresh + "/registry.reg", installed = tqtest::ReadFileText(registry);
    failsLocked(storage);
    EXPECT_FALSE(fs::exists(fresh + "/made"));
    EXPECT_EQ(tqtest::ReadFileText(registry), installed);
    ::unsetenv("TQ_REGISTRY_LOCK_WAIT_MS");

    // A damaged registry file: tqservice names the file, the line and why.
    ASSERT_TRUE(tqtest::WriteFileText(registry, tqtest::ReadFileText(registry) + "\n[broken\n"));
    EXPECT_EQ(RunProgram({TQSERVICE, "start", "TQWL"}, &out), 1);
    EXPECT_NE(out.find(registry + ", line "), std::string::npos) << out;
    // One who cannot read it hears so, not that no folder is registered.
    ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
    EXPECT_EQ(RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TQWL_SETUP, "install",
                          TQWL_PROGRAM},
                         &out),
              1);
    EXPECT_NE(out.find("cannot read the registry file " + registry + ": error 5"), std::string::npos) << out;
}
