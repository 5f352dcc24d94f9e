/*
 * Tests CServerConfiguration end to end inside a fresh state root per test. It loads the stored
 * server list, edits the records in memory, and saves through CServiceCommands, which stops the
 * service, moves storage folders, rewrites the list and starts the service again. The fixture
 * points the main key at an install folder whose default subfolder holds an appmgr.ad, and it
 * makes the fake service report running, so a save stops and starts it unless a test changes the
 * fake. A test loads, edits, marks the list modified and saves, then checks the SaveResult, the
 * recorded prompts, the service log, the stored values and the files. Many tests also check that a
 * refused or failed save leaves the registry, the folders and the journal as they were.
 */
#include "console/core/ServerConfiguration.h"

#include "console/core/SaveJournal.h"
#include "console/core/SavePlan.h"
#include "console/core/ServiceCommands.h"
#include "console/core/StorageFolder.h"
#include "console/core/TextFormat.h"
#include "platform/file/FolderLock.h"
#include "tests/console/core/ConsoleRegistry.h"
#include "tests/console/core/FakeServiceController.h"
#include "tests/console/widgets/RecordingPrompt.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace consoletest;
namespace fs = std::filesystem;

namespace {

// Fixture for every test below: the base class supplies Root(), and SetUp builds the install tree
// and the main key inside it.
class ServerConfigurationTest : public tqtest::StateRootTest {
protected:
    void SetUp() override
    {
        // Runs first because install_ is built from Root(), which the base sets up.
        StateRootTest::SetUp();
        install_ = Root() + "/install";
        fs::create_directories(install_ + "/default");
        // The Default server's admin settings, which a save is expected to copy into each new
        // server's folder.
        tqtest::WriteFileText(install_ + "/default/appmgr.ad", "admin");
        // With Path set, new servers get absolute folders under install_. Without it they are
        // relative, as WithoutPathTheNewFolderIsRelative shows.
        SetMainText("Path", install_);
        // The trailing "/" matches how records store folders. A missing default folder is a
        // separate case, tested with the working directory moved.
        SetMainText("StorageFolder", install_ + "/default/");
        // A running service means each save must first issue "stop" and then "start", which the
        // log assertions count on.
        service_.query = {ServiceQuery::Outcome::State, SERVICE_RUNNING};
    }
    // With a trailing "/", the form that SetStorageFolder takes and that StoredText returns.
    std::string Folder(const std::string& name) const { return install_ + "/" + name + "/"; }
    // The same without its trailing "/", as a journal names it.
    std::string Install(const std::string& name) const { return install_ + "/" + name; }
    // A stored server whose folder exists.
    void StoreWithFolder(const std::string& name, DWORD port)
    {
        // The folder is made before the record is stored, so a rename of this server has real data
        // to move.
        fs::create_directories(Folder(name));
        // The description is name + " text", which SaveReplacesTheStoredListAroundAServiceRestart
        // reads back as "Kept text".
        StoreServer(name, port, Folder(name), name + " text");
    }
    CServerConfiguration::SaveResult Save(const std::function<void()>& afterStop = {})
    {
        // afterStop runs once the service has stopped and before the list is written. Tests use it
        // to check that state, or to change the disk after the plan is made.
        return config_.SaveConfiguration(commands_, prompt_, afterStop);
    }
    // A save of the stored list as loaded afresh and then edited.
    CServerConfiguration::SaveResult SaveAfter(const std::function<void()>& edit)
    {
        // Reload from the registry so each call starts from the stored list, not from the previous
        // case's edits.
        config_.Load();
        edit();
        config_.SetModified();
        // Cleared after the edit, because NewServer and Delete may record prompts. The assertions
        // then see only this save's prompts and service calls.
        prompt_.records.clear();
        service_.log.clear();
        return Save();
    }
    // What the details pane does to the record at index.
    void Rename(size_t index, const std::string& name)
    {
        // Name and folder change together, as the pane does, so the save has to move the folder to
        // install_/name/.
        config_.At(index)->SetName(name);
        config_.At(index)->SetStorageFolder(Folder(name));
    }
    // What a save left behind that it should not have: scratch folders, its journal.
    std::string Leftovers() const
    {
        // Empty means the save cleaned up. Any other text names what was left behind.
        std::string found;
        // The walk covers only Root(). Folders made under /dev/shm by some tests are outside it.
        for (const auto& entry : fs::recursive_directory_iterator(Root()))
            if (entry.path().filename().string().rfind(".tqsave-", 0) == 0)
                found += entry.path().string() + " ";
        HKEY journal = nullptr;
        // The journal key still opening after a save means recovery work is pending.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CSaveJournal::kKey, 0, KEY_READ, &journal) == ERROR_SUCCESS) {
            RegCloseKey(journal);
            found += "the journal";
        }
        return found;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        // In list order, so index 0 is the Default record.
        for (const auto& record : config_.Records())
            names.push_back(record->Name());
        return names;
    }

    std::string install_;
    // The object under test. ASecondConsoleNeverSavesOverAnotherOnesSave adds a second one to act
    // as another console.
    CServerConfiguration config_;
    FakeServiceController service_;
    RecordingPrompt prompt_;
    // Progress lines that the save reports through commands_, in order.
    std::vector<std::string> lines_;
    // Declared after service_, prompt_ and lines_, so those exist when it binds to them: members
    // are built in declaration order. The int callback is ignored.
    CServiceCommands commands_{service_, prompt_, [this](const std::string& t) { lines_.push_back(t); },
                               [](int) {}};
};

} // namespace

TEST_F(ServerConfigurationTest, WithoutTheMainKeyOnlyTheDefaultRecordLoads)
{
    // With the main key gone, Load falls back to the built-in Default alone: read-only, no folder,
    // port 34347.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey);
    config_.Load();
    ASSERT_EQ(config_.Count(), 1u);
    const CVirtualServer& d = *config_.At(0);
    EXPECT_EQ(d.Name(), "Default");
    EXPECT_EQ(d.StorageFolder(), "");
    EXPECT_EQ(d.Port(), 34347u);
    EXPECT_TRUE(d.IsReadOnly());
    EXPECT_EQ(config_.Title(), "Wardlake 7");
}

TEST_F(ServerConfigurationTest, NewServerTakesTheNextPortAboveTheOthers)
{
    // Only Default (34347) is loaded. The first new port is 35001, not 34348, so 35001 is the
    // floor.
    config_.Load();
    auto index = config_.NewServer(prompt_);
    ASSERT_EQ(index, 1u);
    const CVirtualServer& first = *config_.At(1);
    // The floor case: 35001 while nothing at or above it is taken.
    EXPECT_EQ(first.Port(), 35001u);
    EXPECT_EQ(first.Name(), "Virtual Server 35001");
    EXPECT_EQ(first.Description(), first.Name());
    EXPECT_EQ(first.StorageFolder(), Folder("Virtual Server 35001"));
    EXPECT_FALSE(first.IsReadOnly());
    EXPECT_TRUE(config_.IsModified());
    EXPECT_EQ(config_.Title(), "Wardlake 7 (Modified)");
    // NewServer itself prompts nothing. The password notice is shown separately, through
    // ShowNewServerNotice.
    EXPECT_TRUE(prompt_.records.empty());
    CServerConfiguration::ShowNewServerNotice(prompt_, first);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].kind, "notice");
    EXPECT_EQ(prompt_.records[0].text, "IMPORTANT: The administrative password for Virtual Server 35001 will be "
                                       "copied from the Default Server when the configuration is saved.");
    EXPECT_EQ(prompt_.lastRememberKey, "{79F9F94A-3E39-4562-BCC9-6FD46E466874}");

    // With a server at 35010 the next is 35011, one above the highest, so gaps below it are not
    // reused.
    StoreServer("High", 35010, Folder("High"));
    config_.Load();
    config_.NewServer(prompt_);
    EXPECT_EQ(config_.At(2)->Port(), 35011u);
    EXPECT_EQ(config_.At(2)->Name(), "Virtual Server 35011");
}

TEST_F(ServerConfigurationTest, NewServerSkipsFoldersThatExist)
{
    // Created without a trailing "/": the check treats it as the same folder and moves on to
    // 35002.
    fs::create_directories(install_ + "/Virtual Server 35001");
    config_.Load();
    config_.NewServer(prompt_);
    EXPECT_EQ(config_.At(1)->Port(), 35002u);
    EXPECT_EQ(config_.At(1)->StorageFolder(), Folder("Virtual Server 35002"));
}

TEST_F(ServerConfigurationTest, WithoutPathTheNewFolderIsRelative)
{
    HKEY key = nullptr;
    // Removes only the Path value. The rest of the main key stays.
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, 0, KEY_ALL_ACCESS, &key);
    RegDeleteValueA(key, "Path");
    RegCloseKey(key);
    config_.Load();
    config_.NewServer(prompt_);
    EXPECT_EQ(config_.At(1)->StorageFolder(), "Virtual Server 35001/");
}

TEST_F(ServerConfigurationTest, NewServerNeverGoesAbove65535)
{
    // 65534 leaves room for one more server, at 65535, and none after it.
    StoreServer("Top", 65534, Folder("Top"));
    config_.Load();
    ASSERT_TRUE(config_.NewServer(prompt_));
    EXPECT_EQ(config_.At(2)->Port(), 65535u);
    prompt_.records.clear();
    // The result is an index used as a bool. Index 0 belongs to Default and a new server never
    // takes it, so false means refused.
    EXPECT_FALSE(config_.NewServer(prompt_));
    EXPECT_EQ(config_.Count(), 3u);
    ASSERT_EQ(prompt_.records.size(), 1u);
    // Refused with one Error prompt, and no record added (Count stays 3).
    EXPECT_EQ(prompt_.records[0].icon, PromptIcon::Error);
}

TEST_F(ServerConfigurationTest, DeleteKeepsTheDefaultAndSelectsTheRowThatTookThePlace)
{
    // The list loads as [Default, A, B, C].
    StoreServer("A", 35001, Folder("A"));
    StoreServer("B", 35002, Folder("B"));
    StoreServer("C", 35003, Folder("C"));
    config_.Load();
    // Default cannot be deleted and an index past the end is ignored. Both return false and leave
    // the list unmodified.
    EXPECT_FALSE(config_.Delete(0));
    EXPECT_FALSE(config_.IsModified());
    EXPECT_FALSE(config_.Delete(9));

    // Deleting C at index 3 returns 2, where B now sits last. Deleting A at index 1 then returns
    // 1, as B moves up into it.
    EXPECT_EQ(config_.Delete(3), 2u); // the last: the new last
    EXPECT_TRUE(config_.IsModified());
    EXPECT_EQ(config_.Delete(1), 1u); // a middle one: the one after it moves up
    EXPECT_EQ(Names(), (std::vector<std::string>{"Default", "B"}));
    // Nothing reaches the registry before a save.
    EXPECT_EQ(StoredServerCount(), 3u);
}

TEST_F(ServerConfigurationTest, SaveReplacesTheStoredListAroundAServiceRestart)
{
    // Stored: Gone 35001, Kept 35002 (with an extra value the console does not edit), Old 35003
    // (with user data).
    StoreWithFolder("Gone", 35001);
    StoreWithFolder("Kept", 35002);
    SetText(ServerKey("Kept"), "Extra", "kept");
    StoreWithFolder("Old", 35003);
    tqtest::WriteFileText(Folder("Old") + "userlist.fdb", "users");
    config_.Load();
    // Deleting index 1 removes Gone, so Old moves to index 2. NewServer then takes 35004, one
    // above Old's 35003.
    config_.Delete(1);
    config_.At(2)->SetName("Renamed");
    config_.At(2)->SetStorageFolder(Folder("Renamed"));
    config_.NewServer(prompt_);

    // The list is rewritten only once the service has stopped.
    service_.stopLeaves = SERVICE_STOP_PENDING;
    // The fake reports STOP_PENDING for two queries, then STOPPED, so Save has to poll until the
    // service really stops.
    int pending = 2;
    bool storedWhilePending = false;
    service_.onQuery = [&](FakeServiceController& s) {
        if (s.query.state == SERVICE_STOP_PENDING) {
            // Records whether the stored list changed at any point while the stop was still
            // pending.
            storedWhilePending |= StoredServerCount() != 3u;
            if (--pending == 0)
                s.query.state = SERVICE_STOPPED;
        }
    };
    bool afterStopCalled = false;
    auto result = Save([&] {
        afterStopCalled = true;
        EXPECT_EQ(service_.log, std::vector<std::string>{"stop"});
        // When afterStop runs the service is stopped and the registry still holds the three
        // original servers.
        EXPECT_EQ(StoredServerCount(), 3u);
    });
    EXPECT_EQ(result, CServerConfiguration::SaveResult::Saved);
    EXPECT_TRUE(afterStopCalled);
    EXPECT_FALSE(storedWhilePending);
    EXPECT_EQ(service_.log, (std::vector<std::string>{"stop", "start"}));
    // One progress line per phase, in the order stop, save, start.
    EXPECT_EQ(lines_, (std::vector<std::string>{"Stopping service...", "Saving configuration...", "Starting service..."}));
    EXPECT_TRUE(prompt_.records.empty());
    EXPECT_FALSE(config_.IsModified());
    EXPECT_EQ(config_.Title(), "Wardlake 7");

    EXPECT_EQ(StoredServerCount(), 3u);
    // Records of deleted or renamed servers are removed. The renamed one is stored again under its
    // new name with its old port.
    EXPECT_FALSE(StoredPort("Gone"));
    EXPECT_FALSE(StoredPort("Old"));
    EXPECT_EQ(StoredPort("Kept"), 35002u);
    EXPECT_EQ(StoredText("Kept", "Description"), "Kept text");
    // Only the records of servers that are gone or renamed are removed.
    EXPECT_EQ(StoredText("Kept", "Extra"), "kept");
    EXPECT_EQ(StoredPort("Renamed"), 35003u);
    EXPECT_EQ(StoredText("Renamed", "StorageFolder"), Folder("Renamed"));
    // The user data went with the rename, and the old folder is gone from disk.
    EXPECT_EQ(tqtest::ReadFileText(Folder("Renamed") + "userlist.fdb"), "users");
    EXPECT_FALSE(fs::exists(Folder("Old")));
    EXPECT_EQ(StoredPort("Virtual Server 35004"), 35004u);
    // The new server's folder got a copy of the Default server's appmgr.ad.
    EXPECT_EQ(tqtest::ReadFileText(Folder("Virtual Server 35004") + "appmgr.ad"), "admin");
    // The folder of a deleted server stays on disk.
    EXPECT_TRUE(fs::exists(Folder("Gone")));

    // What was saved loads back the same.
    config_.Load();
    // Reload order: Default, the kept record, the renamed one in its old place, then the new one.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Default", "Kept", "Renamed", "Virtual Server 35004"}));
}

TEST_F(ServerConfigurationTest, OneFolderThatCannotBeMadeSavesNothing)
{
    // A plain file, so no folder can be made beneath it.
    tqtest::WriteFileText(Root() + "/file", "");
    config_.Load();
    // Three new servers, 35001 to 35003. Index 2 is 35002, whose folder is then set under the
    // file.
    config_.NewServer(prompt_);
    config_.NewServer(prompt_);
    config_.NewServer(prompt_);
    config_.At(2)->SetStorageFolder(Root() + "/file/under a file/");
    prompt_.records.clear();

    // One folder that cannot be made fails the whole save. No new record is stored, and 35001's
    // folder, which could have been made, is not made either.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Failed);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text, "Error saving Virtual Server 35002: the storage folder \"" + Root() +
                                           "/file/under a file/\" cannot be put in place. The system cannot find the "
                                           "path specified.");
    EXPECT_EQ(prompt_.records[0].icon, PromptIcon::Information);
    EXPECT_EQ(StoredServerCount(), 0u);
    EXPECT_FALSE(fs::exists(Folder("Virtual Server 35001")));
    // The service was stopped and then started again even though nothing was saved.
    EXPECT_EQ(service_.log, (std::vector<std::string>{"stop", "start"}));
    // Closing still offers to save.
    EXPECT_TRUE(config_.IsModified());
}

TEST_F(ServerConfigurationTest, WhatKeepsASaveFromStartingIsSaidInTheSystemsWords)
{
    // A damaged registry file: said at load, and never saved over.
    StoreWithFolder("A", 35001);
    // Kept so the file can be mended by hand later in the test.
    const std::string good = tqtest::ReadFileText(RegistryFilePath());
    tqtest::WriteFileText(RegistryFilePath(), "this is no registry file\n");
    // Load reports the damage and its position instead of failing silently. Only the start of the
    // text is compared.
    const std::string said = config_.Load();
    EXPECT_EQ(said.rfind("The configuration cannot be read: The structure of one of the files containing registry data "
                         "is corrupt. (" + RegistryFilePath() + ", line 1",
                         0),
              0u)
        << said;
    config_.NewServer(prompt_);
    prompt_.records.clear();
    // Refused before the service is touched and before any folder is made.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text.rfind(CServerConfiguration::kUnreadable, 0), 0u);
    EXPECT_TRUE(service_.log.empty());
    EXPECT_FALSE(fs::exists(Folder("Virtual Server 35001")));
    // Mended by hand: what was loaded from the damaged file is not what is stored.
    tqtest::WriteFileText(RegistryFilePath(), good);
    // What Load read from the damaged file differs from what is now stored. Save asks, and No
    // refuses.
    prompt_.answers = {PromptAnswer::No};
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused);
    EXPECT_EQ(prompt_.records.back().text, CServerConfiguration::kChangedElsewhere);

    // The lock that keeps saves apart cannot be made: the reason, not "another console".
    config_.Load();
    // "locks" becomes a plain file, so the lock file's folder cannot be made.
    fs::remove_all(Root() + "/locks");
    tqtest::WriteFileText(Root() + "/locks", "");
    const std::string lockSaid = "The lock that keeps two consoles from saving at once, \"" + Root() +
                                 "/locks/WLStatus.SaveConfiguration.lock\", cannot be taken: The system cannot find "
                                 "the path specified.";
    // Load reports the system's reason for the lock failure rather than claiming another console
    // holds it.
    EXPECT_EQ(config_.Load(), lockSaid);
    config_.SetModified();
    prompt_.records.clear();
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused);
    // Save repeats that text followed by kNotSaved, and leaves the service alone.
    EXPECT_EQ(prompt_.records.back().text, lockSaid + CServerConfiguration::kNotSaved);
    EXPECT_TRUE(service_.log.empty());
}

TEST_F(ServerConfigurationTest, AServiceThatDoesNotStartAgainIsReported)
{
    config_.Load();
    // The start fails after the list was written, so the result is still Saved. The start error is
    // reported with an Error icon.
    service_.startError = ERROR_SERVICE_REQUEST_TIMEOUT;
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Saved);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text, "Error starting service: The service did not respond to the start or control "
                                       "request in a timely fashion.");
    EXPECT_EQ(prompt_.records[0].icon, PromptIcon::Error);

    // Without an installed service there is nothing to start and nothing to say.
    prompt_.records.clear();
    // With no service installed, the stop and start errors are expected and nothing is reported.
    service_.query = {ServiceQuery::Outcome::NotInstalled, 0};
    service_.stopError = service_.startError = ERROR_SERVICE_DOES_NOT_EXIST;
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Saved);
    EXPECT_TRUE(prompt_.records.empty());
}

TEST_F(ServerConfigurationTest, RecordsThatWouldOverwriteOrShareAreRefused)
{
    StoreWithFolder("Alpha", 35001);
    StoreWithFolder("Beta", 35002);
    // A callable wrapper around Rename that the cases capture by reference.
    const auto rename = [this](size_t index, const std::string& name) { Rename(index, name); };
    struct Case {
        std::function<void()> edit;
        std::string says;
    };
    // Each case starts from [Default, Alpha, Beta] and breaks one rule. Names are compared without
    // regard to case ("alpha", "DEFAULT"), and a name of 256 characters exceeds the 255 limit. A
    // folder is treated as the same folder with or without its trailing "/". A swap (Alpha and
    // Beta exchanging names) is caught too, because each new folder is still held by the other
    // server.
    const std::vector<Case> cases = {
        {[&] { rename(2, ""); }, "no name"},
        {[&] { rename(2, "alpha"); }, "\"alpha\" is given to more than one"},
        {[&] { rename(2, "DEFAULT"); }, "\"DEFAULT\" is given to more than one"},
        {[&] { rename(2, "a\\b"); }, "cannot hold \\ or /"},
        {[&] { rename(2, "a/b"); }, "cannot hold \\ or /"},
        {[&] { rename(2, "."); }, "\".\" cannot be the name of a folder"},
        {[&] { rename(2, ".."); }, "\"..\" cannot be the name of a folder"},
        {[&] { rename(2, "tab\there"); }, "cannot hold control characters"},
        {[&] { rename(2, std::string(256, 'n')); }, "is longer than 255 characters"},
        {[&] { config_.At(2)->SetPort(34347); }, "Port 34347 of \"Beta\" belongs to the Default server"},
        {[&] { config_.At(2)->SetPort(35001); }, "Port 35001 is given to both"},
        // The Default server's folder, as the server opens it; folders the others still hold (a swap).
        {[&] { config_.At(2)->SetStorageFolder(install_ + "/default"); },
         "folder \"" + install_ + "/default\" of \"Beta\" belongs to \"Default\""},
        {[&] { rename(1, "Beta"), rename(2, "Alpha"); }, "of \"Beta\" belongs to \"Alpha\""},
        {[&] { config_.At(2)->SetStorageFolder(install_ + "/Alpha"); }, "of \"Beta\" belongs to \"Alpha\""},
        {[&] { config_.At(2)->SetStorageFolder(install_ + "/Alpha/Beta/"); },
         "Alpha/Beta/\" of \"Beta\" lies inside the storage folder \"" + install_ + "/Alpha/\" of \"Alpha\""},
    };
    for (const Case& c : cases) {
        // Reloaded each time, so every case breaks only its own rule.
        config_.Load();
        c.edit();
        config_.SetModified();
        prompt_.records.clear();
        // Every case is refused with one Error prompt, before any service call, and the stored
        // list is left as it was.
        EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused) << c.says;
        ASSERT_EQ(prompt_.records.size(), 1u) << c.says;
        EXPECT_NE(prompt_.records[0].text.find(c.says), std::string::npos) << prompt_.records[0].text;
        EXPECT_EQ(prompt_.records[0].icon, PromptIcon::Error);
        EXPECT_TRUE(service_.log.empty()) << c.says;
        EXPECT_TRUE(config_.IsModified());
        EXPECT_EQ(StoredServerCount(), 2u);
        EXPECT_EQ(StoredPort("Beta"), 35002u);
    }
}

TEST_F(ServerConfigurationTest, RecordsWithoutAUsablePortAreNamedNotCollided)
{
    // As a hand-edited registry leaves them: no "Port" at all, or one out of range.
    StoreServer("NoPort1", 0, Folder("NoPort1"));
    // Stored with port 0, then the Port value itself is deleted below, so neither record has one.
    StoreServer("NoPort2", 0, Folder("NoPort2"));
    HKEY key = nullptr;
    for (const char* name : {"NoPort1", "NoPort2"}) {
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServerKey(name).c_str(), 0, KEY_ALL_ACCESS, &key);
        RegDeleteValueA(key, "Port");
        RegCloseKey(key);
    }
    config_.Load();
    // Two servers without a port are reported as the first one having no port, not as a clash
    // between equal ports.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text, "The Virtual Server \"NoPort1\" has no port. The configuration was not saved.");

    // A port no server can have leaves the range to New Server.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, tq::kVirtualServersKey);
    // 70000 is above 65535. NewServer ignores it when choosing and takes the floor, 35001.
    StoreServer("Odd", 70000, Folder("Odd"));
    config_.Load();
    ASSERT_TRUE(config_.NewServer(prompt_));
    EXPECT_EQ(config_.At(2)->Port(), 35001u);
    prompt_.records.clear();
    // The save refuses the out-of-range port and names the allowed range, 1024 to 65535.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused);
    EXPECT_EQ(prompt_.records[0].text, "Port 70000 of \"Odd\" is not from 1024 to 65535. The configuration was not saved.");
}

TEST_F(ServerConfigurationTest, AFailureAfterTheFirstMovesPutsTheFoldersBack)
{
    // Stored: Old 35001 with user data. It is renamed to Renamed, and a new server takes 35002.
    StoreWithFolder("Old", 35001);
    tqtest::WriteFileText(Folder("Old") + "userlist.fdb", "users");
    config_.Load();
    config_.At(1)->SetName("Renamed");
    config_.At(1)->SetStorageFolder(Folder("Renamed"));
    config_.NewServer(prompt_);
    prompt_.records.clear();
    // The new server's folder appears after the plan, under the last move.
    EXPECT_EQ(Save([this] { fs::create_directories(Folder("Virtual Server 35002")); }),
              CServerConfiguration::SaveResult::Failed);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text,
              "Error saving Virtual Server 35002: the storage folder \"" + Folder("Virtual Server 35002") +
                  "\" cannot be put in place. Cannot create a file when that file already exists.");
    // The completed move was undone: the data is back in Old, Renamed is absent, and the registry
    // still names Old.
    EXPECT_EQ(tqtest::ReadFileText(Folder("Old") + "userlist.fdb"), "users");
    EXPECT_FALSE(fs::exists(Folder("Renamed")));
    // The folder made from outside stays, and stays empty. The test removes it so the next save
    // can proceed.
    EXPECT_TRUE(fs::is_empty(Folder("Virtual Server 35002")));
    EXPECT_EQ(StoredText("Old", "StorageFolder"), Folder("Old"));
    EXPECT_EQ(Leftovers(), "");
    fs::remove(Folder("Virtual Server 35002"));
    prompt_.records.clear();
    const std::string before = tqtest::ReadFileText(RegistryFilePath());
    // The file cannot be replaced: this writer's temporary name is taken by a folder.
    const std::string temp = RegistryFilePath() + ".tmp." + std::to_string(::getpid());
    fs::create_directories(temp);

    // Fails at the registry write, naming every server the save touched. Folders and file are
    // restored as before.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Failed);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text, "Error saving Renamed, Virtual Server 35002: Access is denied.");
    EXPECT_EQ(tqtest::ReadFileText(RegistryFilePath()), before);
    EXPECT_EQ(tqtest::ReadFileText(Folder("Old") + "userlist.fdb"), "users");
    EXPECT_FALSE(fs::exists(Folder("Renamed")));
    EXPECT_FALSE(fs::exists(Folder("Virtual Server 35002")));
    EXPECT_TRUE(config_.IsModified());

    // Once the registry can be written, the same save goes through.
    fs::remove(temp);
    prompt_.records.clear();
    // The same in-memory edits, unchanged, now save.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Saved);
    EXPECT_TRUE(prompt_.records.empty());
    EXPECT_EQ(StoredText("Renamed", "StorageFolder"), Folder("Renamed"));
    EXPECT_EQ(tqtest::ReadFileText(Folder("Renamed") + "userlist.fdb"), "users");
}

TEST_F(ServerConfigurationTest, WithoutADefaultFolderNoAdminSettingsAreCopied)
{
    // The console's own folder holds an "appmgr.ad" that must not travel.
    const fs::path was = fs::current_path();
    // The working directory moves to Root, which holds a stray appmgr.ad, and the Default folder
    // is emptied.
    fs::current_path(Root());
    tqtest::WriteFileText(Root() + "/appmgr.ad", "somebody else's password");
    SetMainText("StorageFolder", "");
    config_.Load();
    config_.NewServer(prompt_);
    const auto result = Save();
    // The old directory is restored before any assertion, so a failed check cannot leave later
    // tests running elsewhere.
    fs::current_path(was);
    EXPECT_EQ(result, CServerConfiguration::SaveResult::Saved);
    EXPECT_TRUE(fs::is_directory(Folder("Virtual Server 35001")));
    // An empty Default folder is not resolved against the working directory, so no settings are
    // copied.
    EXPECT_FALSE(fs::exists(Folder("Virtual Server 35001") + "appmgr.ad"));
}

TEST_F(ServerConfigurationTest, NoSaveLosesOrHandsOverAServersData)
{
    // A folder outside the state root, under /dev/shm.
    tqtest::TempFolder elsewhere("/dev/shm");
    const auto users = [this](const std::string& name) { return tqtest::ReadFileText(Folder(name) + "userlist.fdb"); };
    const auto seed = [this](const std::string& name, DWORD port, const std::string& folder) {
        fs::create_directories(folder);
        tqtest::WriteFileText(folder + "/userlist.fdb", name + " users");
        StoreServer(name, port, WithTrailingSlash(folder));
    };

    // A folder that looks like a scratch name of another's move keeps its data.
    seed("A", 35001, elsewhere.Path() + "/A");
    // A record whose folder name looks like a move's scratch name.
    seed("B.partial-copy", 35002, install_ + "/B.partial-copy");
    // Renaming A to B moves its data from /dev/shm into install_/B. The look-alike folder keeps
    // its own data, and the source is removed.
    EXPECT_EQ(SaveAfter([&] { Rename(1, "B"); }), CServerConfiguration::SaveResult::Saved);
    EXPECT_EQ(users("B"), "A users");
    EXPECT_EQ(users("B.partial-copy"), "B.partial-copy users");
    EXPECT_FALSE(fs::exists(elsewhere.Path() + "/A"));

    // Renamed onto a deleted server's folder: asked, however often the pane saves, and No changes nothing.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, tq::kVirtualServersKey);
    // Stored: Old 35001 and Gone 35002, each with user data.
    seed("Old", 35001, install_ + "/Old");
    seed("Gone", 35002, install_ + "/Gone");
    // Deleting Gone and renaming Old onto Gone's folder, twice, gives the same refusal as once,
    // and nothing moves.
    EXPECT_EQ(SaveAfter([&] {
                  config_.Delete(2);
                  Rename(1, "Gone");
                  Rename(1, "Gone");
              }),
              CServerConfiguration::SaveResult::Refused);
    // kPointAt formatted with the folder, the name, the current folder and a trailing note about
    // where the folder stays.
    EXPECT_EQ(prompt_.records.back().text, Format(CSavePlan::kPointAt, Folder("Gone").c_str(), "Gone",
                                                  Folder("Old").c_str(),
                                                  " (that folder stays where it is, and no server will name it)"));
    EXPECT_TRUE(service_.log.empty());
    EXPECT_EQ(StoredText("Old", "StorageFolder"), Folder("Old"));
    EXPECT_EQ(users("Old"), "Old users");

    // A new server named like a deleted one takes its folder only when told to.
    const auto replaceGone = [&] {
        config_.Delete(2);
        config_.NewServer(prompt_);
        Rename(2, "Gone");
    };
    prompt_.answers = {PromptAnswer::No};
    EXPECT_EQ(SaveAfter(replaceGone), CServerConfiguration::SaveResult::Refused);
    // A Yes/No question mentioning the deleted server's admin password. No refuses without
    // touching the service.
    EXPECT_EQ(prompt_.records.back().buttons, PromptButtons::YesNo);
    EXPECT_NE(prompt_.records.back().text.find("administrative password of a deleted server"), std::string::npos);
    EXPECT_TRUE(service_.log.empty());
    EXPECT_EQ(StoredPort("Gone"), 35002u);
    prompt_.answers = {PromptAnswer::Yes};
    // Yes saves the new record over Gone's folder. The record carries the new server's
    // description, the old user data stays, and no appmgr.ad is copied in.
    EXPECT_EQ(SaveAfter(replaceGone), CServerConfiguration::SaveResult::Saved);
    EXPECT_EQ(StoredText("Gone", "Description"), "Virtual Server 35002");
    EXPECT_EQ(users("Gone"), "Gone users");
    EXPECT_FALSE(fs::exists(Folder("Gone") + "appmgr.ad"));

    // Names that differ in case only, with a move that fails: nothing is lost from the registry.
    tqtest::WriteFileText(Root() + "/file", "");
    // Old becomes Z with a folder that cannot be made, and Gone becomes "old", which differs from
    // the stored "Old" only in case. The save fails, and both stored records and their data are
    // intact.
    EXPECT_EQ(SaveAfter([&] {
                  config_.At(1)->SetName("Z");
                  config_.At(1)->SetStorageFolder(Root() + "/file/Z/");
                  Rename(2, "old");
              }),
              CServerConfiguration::SaveResult::Failed);
    EXPECT_EQ(StoredText("Old", "StorageFolder"), Folder("Old"));
    EXPECT_EQ(StoredText("Gone", "StorageFolder"), Folder("Gone"));
    EXPECT_EQ(users("Old"), "Old users");
    EXPECT_EQ(users("Gone"), "Gone users");

    // A link that makes one folder of two is seen through.
    fs::create_directory_symlink(Folder("Old"), install_ + "/Alias");
    EXPECT_EQ(SaveAfter([&] { Rename(2, "Alias"); }), CServerConfiguration::SaveResult::Refused);
    EXPECT_NE(prompt_.records.back().text.find("of \"Alias\" belongs to \"Old\""), std::string::npos);

    // A stored server without a folder is left as it is.
    StoreServer("Bare", 35009, "");
    HKEY key = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServerKey("Bare").c_str(), 0, KEY_ALL_ACCESS, &key);
    // Bare is left with no StorageFolder value at all.
    RegDeleteValueA(key, "StorageFolder");
    RegCloseKey(key);
    // An unrelated edit saves without adding a folder to Bare. The final Leftovers check covers
    // every save above.
    EXPECT_EQ(SaveAfter([&] { config_.At(1)->SetDescription("about"); }), CServerConfiguration::SaveResult::Saved);
    EXPECT_FALSE(StoredText("Bare", "StorageFolder"));
    EXPECT_EQ(Leftovers(), "");
}

TEST_F(ServerConfigurationTest, ASecondConsoleNeverSavesOverAnotherOnesSave)
{
    StoreWithFolder("A", 35001);
    tqtest::WriteFileText(Folder("A") + "userlist.fdb", "users");
    // Loaded before the first console saves, so it holds the stale list.
    CServerConfiguration second;
    second.Load();
    config_.Load();
    Rename(1, "B");
    ASSERT_EQ(Save(), CServerConfiguration::SaveResult::Saved);

    second.At(1)->SetDescription("edited");
    second.SetModified();
    prompt_.answers = {PromptAnswer::No};
    // The stored list changed under it. Asked, No refuses and keeps its edits.
    EXPECT_EQ(second.SaveConfiguration(commands_, prompt_), CServerConfiguration::SaveResult::Refused);
    EXPECT_EQ(prompt_.records.back().text, CServerConfiguration::kChangedElsewhere);
    EXPECT_TRUE(second.IsModified());
    prompt_.answers = {PromptAnswer::Yes};
    // Yes discards its edits and reloads the first console's list. The service log shows the
    // single stop and start from the first save only.
    EXPECT_EQ(second.SaveConfiguration(commands_, prompt_), CServerConfiguration::SaveResult::Reloaded);
    EXPECT_EQ(second.At(1)->Name(), "B");
    EXPECT_FALSE(second.IsModified());
    EXPECT_EQ(service_.log, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(StoredText("B", "StorageFolder"), Folder("B"));
    EXPECT_EQ(tqtest::ReadFileText(Folder("B") + "userlist.fdb"), "users");
}

TEST_F(ServerConfigurationTest, AServiceThatDoesNotStopChangesNothing)
{
    StoreWithFolder("A", 35001);
    // Two ways for a stop to fail: refused outright, or left pending with no query ever moving it
    // on.
    for (const bool refused : {true, false}) {
        config_.Load();
        Rename(1, "B");
        // A fresh fake each round, so log, errors and stopLeaves do not carry over.
        service_ = {};
        service_.query = {ServiceQuery::Outcome::State, SERVICE_RUNNING};
        if (refused)
            service_.stopError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        else
            service_.stopLeaves = SERVICE_STOP_PENDING; // and never gets further
        prompt_.records.clear();
        // Fails with kNotStopped first. "Error stopping service" appears only when the stop was
        // refused. There is no start, and no folder or record changes.
        EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Failed);
        ASSERT_EQ(prompt_.records.size(), 1u);
        EXPECT_EQ(prompt_.records[0].text.rfind(CServerConfiguration::kNotStopped, 0), 0u);
        EXPECT_EQ(refused, prompt_.records[0].text.find("Error stopping service: ") != std::string::npos);
        EXPECT_EQ(service_.log, std::vector<std::string>{"stop"});
        EXPECT_TRUE(fs::exists(Folder("A")));
        EXPECT_EQ(StoredText("A", "StorageFolder"), Folder("A"));
    }
}

TEST_F(ServerConfigurationTest, AFolderThatARunningServerUsesIsNeverMoved)
{
    StoreWithFolder("A", 35001);
    tqtest::WriteFileText(Folder("A") + "userlist.fdb", "users");
    // A server run by hand, which no service stop reaches.
    service_.query = {ServiceQuery::Outcome::NotInstalled, 0};
    service_.stopError = service_.startError = ERROR_SERVICE_DOES_NOT_EXIST;
    CFolderLock running;
    // A shared lock on A's folder, as a running server holds one.
    ASSERT_TRUE(running.TryLock(Folder("A").c_str(), CFolderLock::Mode::Shared));
    config_.Load();
    Rename(1, "B");
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Failed);
    ASSERT_EQ(prompt_.records.size(), 1u);
    // The folder is named without its trailing "/", the form the save checks.
    EXPECT_EQ(prompt_.records[0].text, "Error saving B: a running server is using its storage folder \"" +
                                           Install("A") + "\". The process cannot access the file because it is "
                                                         "being used by another process.");
    EXPECT_EQ(tqtest::ReadFileText(Folder("A") + "userlist.fdb"), "users");
    EXPECT_FALSE(fs::exists(Folder("B")));
    EXPECT_EQ(StoredText("A", "StorageFolder"), Folder("A"));
    EXPECT_EQ(Leftovers(), "");
    EXPECT_TRUE(config_.IsModified());

    // Once it has stopped, the same save goes through.
    running.Unlock();
    prompt_.records.clear();
    // With the lock released, the unchanged edit saves and the data moves.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Saved);
    EXPECT_EQ(tqtest::ReadFileText(Folder("B") + "userlist.fdb"), "users");
}

TEST_F(ServerConfigurationTest, OnlyAWholeFolderOfItsOwnIsMoved)
{
    // As a hand-edited registry has them: a folder inside another, and a link.
    StoreWithFolder("Outer", 35001);
    fs::create_directories(Folder("Outer") + "Inner");
    tqtest::WriteFileText(Folder("Outer") + "Inner/userlist.fdb", "inner");
    // Inner's folder lies inside Outer's. Linked's folder is a link to Root/real.
    StoreServer("Inner", 35002, Folder("Outer") + "Inner/");
    fs::create_directories(Root() + "/real");
    fs::create_directory_symlink(Root() + "/real", install_ + "/Linked");
    StoreServer("Linked", 35003, Folder("Linked"));
    const std::string inside = "\"" + Folder("Outer") + "Inner/\" of \"Inner\" lies inside the storage folder \"" +
                               Folder("Outer") + "\" of ";
    // Renaming Outer is refused, and so is an unrelated edit to Linked, because the nesting is
    // checked on every save, not only on moves.
    for (const auto& [edit, says] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { Rename(1, "Moved"); }, inside + "\"Moved\""},
             {[&] { config_.At(3)->SetDescription("about"); }, inside + "\"Outer\""},
         }) {
        EXPECT_EQ(SaveAfter(edit), CServerConfiguration::SaveResult::Refused) << says;
        EXPECT_NE(prompt_.records.back().text.find(says), std::string::npos) << prompt_.records.back().text;
        EXPECT_TRUE(service_.log.empty());
    }
    // Moving the inner one out mends it.
    EXPECT_EQ(SaveAfter([&] { Rename(2, "Inner"); }), CServerConfiguration::SaveResult::Saved);
    EXPECT_EQ(tqtest::ReadFileText(Folder("Inner") + "userlist.fdb"), "inner");

    // A folder that is a link is not moved: refused, and the link is kept.
    EXPECT_EQ(SaveAfter([&] { Rename(3, "Relinked"); }), CServerConfiguration::SaveResult::Refused);
    EXPECT_NE(prompt_.records.back().text.find("\"" + Folder("Linked") + "\" of \"Relinked\" is a link"),
              std::string::npos);
    EXPECT_TRUE(fs::is_symlink(install_ + "/Linked"));

    // Another server's folder mounted inside the folder to move.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    fs::create_directories(Folder("Outer") + "mnt");
    // Bind-mounts Inner's folder inside Outer's. Moving Outer would carry another file system with
    // it, which is refused.
    ASSERT_EQ(::mount(Folder("Inner").c_str(), (Folder("Outer") + "mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(SaveAfter([&] { Rename(1, "Moved"); }), CServerConfiguration::SaveResult::Refused);
    EXPECT_NE(prompt_.records.back().text.find("holds another file system at \"" + Folder("Outer") + "mnt\""),
              std::string::npos)
        << prompt_.records.back().text;
    ::umount((Folder("Outer") + "mnt").c_str());
    // Inner's data is unharmed by the refused save.
    EXPECT_EQ(tqtest::ReadFileText(Folder("Inner") + "userlist.fdb"), "inner");
}

TEST_F(ServerConfigurationTest, RecoveryNeverLeavesTheConsoleUnableToSave)
{
    StoreWithFolder("A", 35001);
    tqtest::WriteFileText(Folder("A") + "userlist.fdb", "users");
    // A save that renamed A to B and was killed before it stored the list.
    const auto killedSave = [this] {
        std::vector<CFolderMove> moves;
        moves.emplace_back("A", "B", Folder("A"), Folder("B"));
        CSaveJournal journal(std::move(moves));
        const CFolderMove* failed = nullptr;
        ASSERT_EQ(journal.Begin(failed), S_OK);
        ASSERT_EQ(journal.Apply("", failed), S_OK);
    };
    killedSave();

    // The moved folder is in use: the journal stays, and so does the folder.
    CFolderLock running;
    // The moved folder is in use, so Load cannot finish recovery. It says so, and the journal
    // stays.
    ASSERT_TRUE(running.TryLock(Folder("B").c_str(), CFolderLock::Mode::Shared));
    const std::string blocked = config_.Load();
    EXPECT_EQ(blocked.rfind("A save that did not end cannot be put right yet:\n\nThe folder \"" + Install("B") +
                                "\" is in use",
                            0),
              0u)
        << blocked;
    config_.SetModified();
    // Refused while recovery is pending. Leftovers stays non-empty.
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Refused);
    EXPECT_NE(Leftovers(), "");
    running.Unlock();

    // Its old name taken meanwhile: the stored record keeps naming it, and the data stays, named.
    fs::create_directories(Folder("A"));
    EXPECT_EQ(config_.Load(), "A save that did not end was put right, but:\n\n\"" + Install("A") +
                                  "\", which the stored record of \"A\" names, is another folder now, so that "
                                  "server's data was left in \"" +
                                  Install("B") + "\", which no record names. Once \"" + Install("A") +
                                  "\" is gone, the folder is put back there when the configuration is next opened. "
                                  "To serve it from there, rename the server to \"B\" in this console and let it "
                                  "use that folder as it is: nothing is moved.\n\nUntil that is settled, it is said "
                                  "whenever the configuration is opened; what can be proven is finished then.");
    EXPECT_EQ(StoredText("A", "StorageFolder"), Folder("A"));
    EXPECT_EQ(Leftovers(), "");
    // Deleting the stale record saves with no prompt and leaves B's data where it is.
    config_.Delete(1);
    prompt_.records.clear();
    EXPECT_EQ(Save(), CServerConfiguration::SaveResult::Saved);
    EXPECT_TRUE(prompt_.records.empty());
    EXPECT_EQ(tqtest::ReadFileText(Folder("B") + "userlist.fdb"), "users");
}

TEST_F(ServerConfigurationTest, AnOldFolderThatCannotBeRemovedIsNamed)
{
    tqtest::TempFolder elsewhere("/dev/shm");
    // The old folder under /dev/shm, outside the state root.
    const std::string old = elsewhere.Path() + "/A";
    fs::create_directories(old);
    tqtest::WriteFileText(old + "/userlist.fdb", "users");
    StoreServer("A", 35001, old + "/");
    // A file even root cannot remove.
    const int fd = ::open((old + "/userlist.fdb").c_str(), O_RDONLY);
    int flags = FS_IMMUTABLE_FL;
    // FS_IMMUTABLE_FL stops even root from removing the file. Setting it needs the privilege, so
    // the test is skipped when that fails.
    const bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "cannot make a file immutable here";
    }
    config_.Load();
    Rename(1, "B");
    const auto result = Save();
    // The flag is cleared right after Save and before any assertion, so a failing check cannot
    // leave an undeletable file behind.
    flags = 0;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    // The copy succeeded, so the save counts. The old folder that could not be removed is reported
    // with a Warning icon.
    EXPECT_EQ(result, CServerConfiguration::SaveResult::Saved);
    ASSERT_EQ(prompt_.records.size(), 1u);
    EXPECT_EQ(prompt_.records[0].text, "The old folder \"" + old + "\" of \"B\" could not be removed: Access is denied. "
                                       "It still holds a copy of the server's users and administrative password; "
                                       "remove it by hand.\n\nUntil that is settled, it is said whenever the "
                                       "configuration is opened; what can be proven is finished then.");
    EXPECT_EQ(prompt_.records[0].icon, PromptIcon::Warning);
    EXPECT_EQ(tqtest::ReadFileText(Folder("B") + "userlist.fdb"), "users");
    EXPECT_EQ(StoredText("B", "StorageFolder"), Folder("B"));
    EXPECT_EQ(Leftovers(), "");
}
