// What a local user who is no administrator can do to an installed server:
// query its service, and nothing else. The other user is uid 65534, taken
// on in a forked child; no account is needed.

#include "common/Names.h"
#include "console/core/ScmServiceController.h"
#include "console/core/ServerIdentity.h"
#include "console/core/ServerConfiguration.h"
#include "console/core/ServiceCommands.h"
#include "platform/file/FolderTree.h"
#include "platform/registry/Registry.h"
#include "platform/scm/ServiceControl.h"
#include "platform/win/Guid.h"
#include "tests/console/service/InstalledService.h"
#include "tests/console/widgets/RecordingPrompt.h"
#include "tests/server/host/program/TqwlClient.h"
#include "tests/server/host/program/TqwlProcess.h"
#include "tests/support/ServiceWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using consoletest::InstalledServiceTest;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 65534;

// In a forked child: takes on the other user for good, or ends the child.
void BecomeTheOtherUser()
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0)
        ::_exit(100);
}

// Runs act as the other user in a child: its exit status, 0 when act held.
int AsOtherUser(const std::function<bool()>& act)
{
    const pid_t child = ::fork();
    if (child == 0) {
        BecomeTheOtherUser();
        ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

enum class Act { Read, List, Lock, Connect };

bool Succeeds(Act act, const std::string& path)
{
    if (act == Act::List) {
        DIR* folder = ::opendir(path.c_str());
        return folder != nullptr && ::closedir(folder) == 0;
    }
    if (act == Act::Connect) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const bool done = fd >= 0 && (act == Act::Read || ::flock(fd, LOCK_SH | LOCK_NB) == 0);
    if (fd >= 0)
        ::close(fd);
    return done;
}

// What root makes, the mode and owner it must have, and what the other user
// then fails to do with it.
struct Made {
    std::string path;
    unsigned mode;
    std::vector<Act> denied;
};

void ExpectPrivate(const std::vector<Made>& made)
{
    for (const Made& m : made) {
        SCOPED_TRACE(m.path);
        struct stat st {};
        ASSERT_EQ(::lstat(m.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.mode);
        EXPECT_EQ(st.st_uid, 0u);
        for (const Act act : m.denied)
            EXPECT_NE(AsOtherUser([&] { return Succeeds(act, m.path); }), 0) << "act " << static_cast<int>(act);
    }
}

// An access list that keeps the other user out of a file whose mode lets
// every user read it (rw-r--r-- and user 65534 with nothing).
std::string DenyingAccessList()
{
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const std::uint32_t version = 2, none = ~0u;
    const Entry entries[] = {{1, 6, none}, {2, 0, kOther}, {4, 4, none}, {0x10, 4, none}, {0x20, 4, none}};
    std::string list(reinterpret_cast<const char*>(&version), sizeof version);
    list.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return list;
}

// A file's content, mode and owner, to compare before and after.
std::string Fingerprint(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    return tqtest::ReadFileText(path) + "|" + std::to_string(st.st_mode) + "|" + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid) + "|" + std::to_string(st.st_nlink);
}

long Call(CInvokeData& request)
{
    CInvokeData reply;
    return InstalledServiceTest::Invoke(tq::kDefaultPort, request, reply);
}

class OtherUserTest : public InstalledServiceTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        InstalledServiceTest::SetUp();
        if (const std::string closed = tqtest::LetOthersWalkInto(Root()); !closed.empty())
            GTEST_SKIP() << closed;
        ASSERT_NO_FATAL_FAILURE(Install());
        ASSERT_TRUE(ServiceCommand("start")) << RunOutput();
        ASSERT_TRUE(Eventually([] { return GetVersion(tq::kDefaultPort) == 5; }));
    }
    bool ServiceCommand(const std::string& verb)
    {
        return tqtest::RunProgram({tqtest::BuildFolder() + "/bin/tqservice", verb, tq::kServiceName}, &output_) == 0;
    }
    const std::string& RunOutput() const { return output_; }
    std::string Services() const { return Root() + "/run/services/tqwl"; }

private:
    std::string output_;
};

} // namespace

TEST_F(OtherUserTest, NothingTheSetupTheServerOrTheConsoleMakesLetsAnotherUserIn)
{
    // Every kind of file the server makes in its storage folder.
    CInvokeData user(2004), computer(4007), setting(3), directory(2033), file(1011), copy(4002);
    user.PushInString("alice");
    computer.PushInString("PC1");
    setting.PushInDword(0);
    std::string ldap(4 * 260, '\0');
    ldap.replace(520, 6, "secret");
    directory.PushInBytes(ldap.data(), static_cast<DWORD>(ldap.size()));
    file.PushInString("client.txt");
    file.PushInBytes("data", 4);
    copy.PushInString("backup.fdb");
    for (CInvokeData* call : {&user, &computer, &setting, &directory, &file, &copy})
        ASSERT_EQ(Call(*call), S_OK) << call->functionCode;

    // A new virtual server, saved by the console while the Default's folder is open to all.
    struct stat installed {};
    ASSERT_EQ(::stat(Storage().c_str(), &installed), 0);
    EXPECT_EQ(installed.st_mode & 07777, 0700u) << "as tqwlsetup made it";
    ::chmod(Storage().c_str(), 0755);
    CServerConfiguration config;
    RecordingPrompt prompt;
    ASSERT_EQ(config.Load(), "");
    ASSERT_TRUE(config.NewServer(prompt).has_value());
    const std::string added = config.At(1)->StorageFolder();
    CScmServiceController controller;
    CServiceCommands commands(controller, prompt, [](const std::string&) {});
    ASSERT_EQ(config.SaveConfiguration(commands, prompt), CServerConfiguration::SaveResult::Saved);
    ::chmod(Storage().c_str(), 0700);
    const std::vector<Act> readOrLock = {Act::Read, Act::Lock};
    EXPECT_NE(AsOtherUser([this] { return Succeeds(Act::List, Storage()); }), 0);

    // A copy from another file system of a file an access list closes.
    tqtest::TempFolder elsewhere("/dev/shm");
    const std::string list = DenyingAccessList(), closed = elsewhere / "closed", copied = Root() + "/copied";
    ASSERT_TRUE(tqtest::WriteFileText(closed, "secret"));
    ::chmod(closed.c_str(), 0644);
    ASSERT_EQ(::setxattr(closed.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0);
    ASSERT_EQ(::mkdir(copied.c_str(), 0755), 0);
    ASSERT_TRUE(CopyFolderTree(elsewhere.Path().c_str(), copied.c_str()));

    std::vector<Made> made = {
        {RegistryFilePath(), 0600, readOrLock},
        {RegistryFilePath() + ".lock", 0600, readOrLock},
        {Root() + "/locks/WLStatus.SaveConfiguration.lock", 0600, readOrLock},
        {Services() + ".lock", 0600, readOrLock},
        {Services() + ".log", 0600, {Act::Read}},
        {Services() + ".sock", 0600, {Act::Connect}},
        {added, 0700, {Act::List, Act::Lock}},
        {copied + "/closed", 0644, {Act::Read}},
    };
    for (const char* name : {"userlist.fdb", "complist.fdb", "settings.ad", "LDAPConfig.ad", "client.txt", "backup.fdb"})
        made.push_back({Storage() + name, 0600, readOrLock});
    for (const auto& entry : fs::directory_iterator(Storage()))
        EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    ExpectPrivate(made);

    // What stays open: the other user may query the service, as tqservice
    // does, while the save's restart comes to an end.
    EXPECT_EQ(AsOtherUser([] {
                  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
                  SC_HANDLE service = manager ? OpenServiceA(manager, tq::kServiceName, SERVICE_QUERY_STATUS) : nullptr;
                  const std::vector<DWORD> seen =
                      service != nullptr ? tqtest::WaitForServiceState(service, SERVICE_RUNNING) : std::vector<DWORD>{};
                  if (seen.empty() || seen.back() != SERVICE_RUNNING)
                      std::fprintf(stderr, "the other user saw: %s\n", tqtest::ServiceStatesText(seen).c_str());
                  return !seen.empty() && seen.back() == SERVICE_RUNNING;
              }),
              0);

    // A state root the other user owns, in which it puts links in root's
    // way: root's install, start and stop refuse them or go round them, and
    // no file of root's outside changes.
    ASSERT_TRUE(ServiceCommand("stop")) << RunOutput();
    const std::string owned = Root() + "/owned", outside = Root() + "/outside", victim = outside + "/victim";
    const std::string services = owned + "/run/services/tqwl";
    ASSERT_EQ(::mkdir(owned.c_str(), 0755), 0);
    ASSERT_EQ(::chown(owned.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tqtest::WriteFileText(victim, "root's own"));
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string before = Fingerprint(victim);
    ::setenv("TQ_STATE_ROOT", owned.c_str(), 1);
    std::string said;
    const auto install = [&] {
        return tqtest::RunProgram({TQWL_SETUP, "install", TQWL_PROGRAM, owned + "/storage", "--service"}, &said) == 0;
    };
    ASSERT_EQ(AsOtherUser([&] { return ::symlink(outside.c_str(), (owned + "/run").c_str()) == 0; }), 0);
    EXPECT_FALSE(install()) << said;
    EXPECT_NE(said.find(owned + "/run: a link; refused"), std::string::npos) << said;
    EXPECT_FALSE(ServiceCommand("start"));

    // Its status temporaries, for the next pids, and the status record itself.
    const int next = std::stoi(tqtest::ReadFileText("/proc/sys/kernel/ns_last_pid")) + 1;
    ASSERT_EQ(AsOtherUser([&] {
                  bool planted = ::unlink((owned + "/run").c_str()) == 0 && ::mkdir((owned + "/run").c_str(), 0755) == 0 &&
                                 ::mkdir((owned + "/run/services").c_str(), 0755) == 0 &&
                                 ::symlink(victim.c_str(), (services + ".status").c_str()) == 0;
                  for (int pid = next; planted && pid < next + 400; ++pid)
                      planted = ::symlink(victim.c_str(), (services + ".status." + std::to_string(pid) + ".tmp").c_str()) == 0;
                  return planted;
              }),
              0);
    EXPECT_TRUE(install()) << said;
    ASSERT_TRUE(ServiceCommand("start")) << RunOutput();
    EXPECT_TRUE(Eventually([] { return GetVersion(tq::kDefaultPort) == 5; }));
    // Left running, the service would be stopped by the teardown, which looks here.
    ASSERT_TRUE(ServiceCommand("stop")) << RunOutput();
    ::setenv("TQ_STATE_ROOT", Root().c_str(), 1);
    EXPECT_EQ(Fingerprint(victim), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::is_symlink(services + ".status"));
}

TEST_F(OtherUserTest, NoGuidTheOtherUserCanReadInstallsASnapinAndNoLockItTakesHoldsRootUp)
{
    // Every GUID in every file the other user can read under the state root
    // and the program's folder, as text or as the registry's hex bytes.
    const std::string probe = tqtest::BuildFolder() + "/bin/Snapins/probe.so";
    fs::remove(probe);
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        BecomeTheOtherUser();
        std::set<GUID, bool (*)(const GUID&, const GUID&)> guids(
            [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) < 0; });
        std::vector<int> held;
        const auto visit = [&](const fs::path& top) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
                if (fd < 0)
                    continue;
                // Held for good: a shared or exclusive lock, whichever it gets.
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || ::flock(fd, LOCK_SH | LOCK_NB) == 0)
                    held.push_back(fd);
                const std::string text = it->is_regular_file() ? tqtest::ReadFileText(it->path()) : "";
                GUID guid{};
                for (size_t at = 0; at + 36 <= text.size(); ++at) {
                    if (text[at + 8] == '-' && text[at + 13] == '-' && text[at + 23] == '-' &&
                        UuidFromString(text.substr(at, 36), &guid) == RPC_S_OK)
                        guids.insert(guid);
                }
                // A binary default value, as the registry file writes it.
                for (size_t at = text.find("@=hex:"); at != std::string::npos; at = text.find("@=hex:", at + 1)) {
                    BYTE bytes[16] = {};
                    unsigned n = 0;
                    for (size_t p = at + 6; n < 16 && p + 2 <= text.size(); p += 3)
                        bytes[n++] = static_cast<BYTE>(std::stoul(text.substr(p, 2), nullptr, 16));
                    guids.insert(GuidFromBytes(bytes));
                }
            }
        };
        visit(Root());
        visit(tqtest::BuildFolder() + "/bin");
        for (const GUID& guid : guids) {
            CInvokeData install(8);
            install.callerGuid = guid;
            install.PushInString("probe");
            install.PushInString("probe.so");
            install.PushInBytes("not a library", 13);
            install.PushInDword(1);
            if (Call(install) != E_ACCESSDENIED)
                ::_exit(2);
        }
        const char ready = guids.empty() ? 'N' : 'G';
        char done;
        if (::write(toParent[1], &ready, 1) != 1 || ::read(toChild[0], &done, 1) != 1)
            ::_exit(3);
        // Then every connection it can get, bound and silent, from two
        // loopback addresses.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        std::vector<std::unique_ptr<tqtest::TqwlClient>> flood;
        int bound = 0;
        for (int i = 0; i < 4096; ++i) {
            flood.push_back(std::make_unique<tqtest::TqwlClient>(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
            bound += flood.back()->Connect(tq::kDefaultPort) == RPC_S_OK ? 1 : 0;
        }
        if (::write(toParent[1], &bound, sizeof bound) != sizeof bound || ::read(toChild[0], &done, 1) != 1)
            ::_exit(3);
        ::_exit(held.empty() ? 4 : 0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    char ready = 0;
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1) << "a GUID the other user read installed a snap-in";
    EXPECT_EQ(ready, 'G') << "the other user found no GUID to try";

    // Meanwhile root stops and starts the service, adds a user and writes
    // the registry, each at once.
    ::setenv("TQ_REGISTRY_LOCK_WAIT_MS", "3000", 1);
    EXPECT_TRUE(ServiceCommand("stop")) << RunOutput();
    EXPECT_TRUE(ServiceCommand("start")) << RunOutput();
    EXPECT_TRUE(Eventually([] { return GetVersion(tq::kDefaultPort) == 5; }));
    CInvokeData user(2004);
    user.PushInString("bob");
    EXPECT_EQ(Call(user), S_OK);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const DWORD allow = 1;
    EXPECT_EQ(RegSetValueExA(key, "AllowFileDeletes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&allow), 4),
              ERROR_SUCCESS)
        << RegistryFileError();
    RegCloseKey(key);
    ::unsetenv("TQ_REGISTRY_LOCK_WAIT_MS");

    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    // While the other user holds every connection it can, root's client is
    // still answered, at the latest once those have been quiet a second.
    int bound = 0;
    ASSERT_EQ(::read(toParent[0], &bound, sizeof bound), static_cast<ssize_t>(sizeof bound));
    EXPECT_GE(bound, 2048) << "connections the other user bound";
    const auto flooded = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([] { return GetVersion(tq::kDefaultPort) == 5; }, 5000));
    const auto took = std::chrono::steady_clock::now() - flooded;
    EXPECT_LT(took, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the other user held no lock at all";
    EXPECT_FALSE(fs::exists(probe));

    // An installation from before, whose registry file all could read: a
    // restart replaces the identity the other user copied.
    const std::optional<GUID> copied = ReadServerIdentity();
    ASSERT_TRUE(copied.has_value());
    ASSERT_EQ(::chmod(RegistryFilePath().c_str(), 0644), 0);
    ASSERT_EQ(AsOtherUser([] { return Succeeds(Act::Read, RegistryFilePath()); }), 0);
    EXPECT_TRUE(ServiceCommand("stop")) << RunOutput();
    EXPECT_TRUE(ServiceCommand("start")) << RunOutput();
    EXPECT_TRUE(Eventually([] { return GetVersion(tq::kDefaultPort) == 5; }));
    ExpectPrivate({{RegistryFilePath(), 0600, {Act::Read}}});
    const std::optional<GUID> now = ReadServerIdentity();
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(std::memcmp(&*copied, &*now, sizeof *now), 0);
    CInvokeData install(8);
    install.callerGuid = *copied;
    install.PushInString("probe");
    install.PushInString("probe.so");
    install.PushInBytes("not a library", 13);
    install.PushInDword(1);
    EXPECT_EQ(Call(install), E_ACCESSDENIED);
    EXPECT_NE(EventLogText().find("replaced the server identity"), std::string::npos);

    // Its storage folder and lists open to all, as the older version made
    // them: what the other user opened before the upgrade sees nothing after.
    ::chmod(Storage().c_str(), 0755);
    for (const char* list : {"userlist.fdb", "complist.fdb"})
        ASSERT_EQ(::chmod((Storage() + list).c_str(), 0644), 0);
    ::close(toParent[0]);
    ::close(toChild[1]);
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        BecomeTheOtherUser();
        const int lists[] = {::open((Storage() + "userlist.fdb").c_str(), O_RDONLY),
                             ::open((Storage() + "complist.fdb").c_str(), O_RDONLY)};
        char done;
        if (lists[0] < 0 || lists[1] < 0 || ::write(toParent[1], "r", 1) != 1 || ::read(toChild[0], &done, 1) != 1)
            ::_exit(3);
        for (const int fd : lists) {
            std::string text(1 << 20, '\0');
            const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
            if (n < 0 || text.substr(0, static_cast<size_t>(n)).find("AFTERUPGRADE") != std::string::npos)
                ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
    EXPECT_TRUE(ServiceCommand("stop")) << RunOutput();
    ASSERT_NO_FATAL_FAILURE(Install());
    EXPECT_TRUE(ServiceCommand("start")) << RunOutput();
    EXPECT_TRUE(Eventually([] { return GetVersion(tq::kDefaultPort) == 5; }));
    CInvokeData after(2004), afterComputer(4007);
    after.PushInString("AFTERUPGRADE");
    afterComputer.PushInString("AFTERUPGRADE");
    EXPECT_EQ(Call(after), S_OK);
    EXPECT_EQ(Call(afterComputer), S_OK);
    for (const char* list : {"userlist.fdb", "complist.fdb"})
        EXPECT_NE(tqtest::ReadFileText(Storage() + list).find("AFTERUPGRADE"), std::string::npos) << list;
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a descriptor opened before the upgrade read what came after";
    ExpectPrivate({{Storage() + "userlist.fdb", 0600, {Act::Read}}, {Storage() + "complist.fdb", 0600, {Act::Read}}});
}
