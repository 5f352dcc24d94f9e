#include "console/core/SaveJournal.h"

#include "console/core/SaveMark.h"
#include "console/core/ServerConfiguration.h"
#include "console/core/ServiceCommands.h"
#include "console/core/StoredConfiguration.h"
#include "platform/file/IdentityAt.h"
#include "platform/win/StateRoot.h"
#include "tests/console/core/ConsoleRegistry.h"
#include "tests/console/core/FakeServiceController.h"
#include "tests/console/widgets/RecordingPrompt.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>

using namespace consoletest;
namespace fs = std::filesystem;

namespace {

enum class State { Moving, Finishing };
// What an administrator did between the crash and the next console start.
enum class Act {
    None, PointNew, PointOld, DeleteRecord, MoveBack, RemoveFolder, OtherRecord, StateRemoved, StateChanged,
    EntryRemoved, Restored, SavedThenRestored, NoBirthTime, DeviceChanged, RenameEntryRemoved, StrangerTakesName,
    StateRootRestored
};

// A folder's files and their text, one level deep: what "the same data" means here.
using Content = std::map<std::string, std::string>;

Content Read(const std::string& folder)
{
    Content content;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file())
            content[entry.path().filename()] = tqtest::ReadFileText(entry.path());
    return content;
}

ino_t InodeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The install folder's file system, as one that keeps no birth time, or mounted again under another number.
dev_t installDevice = 0;
void NoBirthTime(PathIdentity& id)
{
    id.birth = id.device == installDevice ? 0 : id.birth;
}
void OtherDevice(PathIdentity& id)
{
    id.device ^= id.device == installDevice ? 1ULL << 40 : 0;
}

class SaveJournalTest : public tqtest::StateRootTest {
protected:
    void SetUp() override
    {
        StateRootTest::SetUp();
        SetMainText("Path", Install(""));
        SetMainText("StorageFolder", Install("default/"));
    }
    std::string Install(const std::string& name) const { return Root() + "/install/" + name; }

    // The save renames A to A2 across file systems (a copy) and B to B2 (a
    // rename), and adds N; it is killed once every move is made, before or
    // after the new list is stored.
    void CrashedSave(State state)
    {
        for (const char* name : {"default", "A", "B"}) {
            fs::create_directories(Install(name));
            tqtest::WriteFileText(Install(name) + "/" + (name[0] == 'd' ? "appmgr.ad" : "userlist.fdb"),
                                  std::string(name) + " data");
        }
        StoreServer("A", 35001, Install("A/"));
        StoreServer("B", 35002, Install("B/"));
        std::vector<CFolderMove> moves;
        moves.emplace_back("A", "A2", Install("A/"), copyTo_ + "/");
        moves.emplace_back("B", "B2", Install("B/"), Install("B2/"));
        moves.emplace_back("", "N", "", Install("N/"));
        CSaveJournal journal(std::move(moves));
        const CFolderMove* failed = nullptr;
        ASSERT_EQ(journal.Begin(failed), S_OK);
        ASSERT_EQ(journal.Apply(Install("default/"), failed), S_OK);
        if (state == State::Finishing)
            StoreNewList();
    } // the console dies: its locks go with it

    void StoreNewList()
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServerKey("A").c_str());
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServerKey("B").c_str());
        StoreServer("A2", 35001, copyTo_ + "/");
        StoreServer("B2", 35002, Install("B2/"));
        StoreServer("N", 35003, Install("N/"));
        SetText(CSaveJournal::kKey, "State", "finishing");
    }

    // The save ends (a console opens after it), and its servers take writes.
    void EndTheSaveAndWrite(bool moving)
    {
        if (moving)
            StoreNewList();
        CServerConfiguration().Load();
        for (const std::string& folder : {copyTo_, Install("N")})
            tqtest::WriteFileText(folder + "/acknowledged.bin", "a write a server acknowledged");
    }

    void Do(Act act, State state)
    {
        const bool moving = state == State::Moving;
        const std::string a = moving ? "A" : "A2", b = moving ? "B" : "B2";
        switch (act) {
        case Act::None:
            break;
        case Act::PointNew:
            StoreServer(a, 35001, copyTo_ + "/");
            StoreServer(b, 35002, Install("B2/"));
            StoreServer("N", 35003, Install("N/"));
            break;
        case Act::PointOld:
            StoreServer(a, 35001, Install("A/"));
            StoreServer(b, 35002, Install("B/"));
            break;
        case Act::DeleteRecord:
            for (const std::string& name : {a, b, std::string("N")})
                RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServerKey(name).c_str());
            break;
        case Act::MoveBack:
            fs::rename(Install("B2"), Install("B"));
            break;
        case Act::RemoveFolder:
            for (const std::string& folder : {copyTo_, Install("B2"), Install("N")})
                fs::remove_all(folder);
            break;
        case Act::OtherRecord:
            // Each journaled folder that its own server's record does not name.
            StoreServer("X", 35011, moving ? copyTo_ + "/" : Install("A/"));
            StoreServer("Y", 35012, moving ? Install("B2/") : Install("B/"));
            if (moving)
                StoreServer("Z", 35013, Install("N/"));
            break;
        case Act::StateRemoved:
            DeleteJournalValue("State");
            break;
        case Act::StateChanged:
            SetText(CSaveJournal::kKey, "State", moving ? "finishing" : "moving");
            break;
        case Act::EntryRemoved:
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(CSaveJournal::kKey) + "\\1").c_str());
            break;
        case Act::Restored:
            Restore();
            break;
        case Act::SavedThenRestored:
            // A copy of the registry taken now is put back after the save
            // ended and its servers took writes.
            fs::copy_file(RegistryFilePath(), Root() + "/backup.reg");
            EndTheSaveAndWrite(moving);
            fs::rename(Root() + "/backup.reg", RegistryFilePath());
            break;
        case Act::NoBirthTime: // from before the save
            break;
        case Act::DeviceChanged:
            SetIdentityFilter(OtherDevice);
            break;
        case Act::RenameEntryRemoved:
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(CSaveJournal::kKey) + "\\2").c_str());
            break;
        case Act::StrangerTakesName:
            fs::create_directories(Install("B"));
            tqtest::WriteFileText(Install("B") + "/userlist.fdb", "a stranger's data");
            break;
        case Act::StateRootRestored:
            // The registry and the saves' marks are backed up while the save
            // runs, and put back after it ended and its servers took writes.
            fs::copy_file(RegistryFilePath(), Root() + "/backup.reg");
            fs::copy(Root() + "/saves", Root() + "/backup.saves");
            EndTheSaveAndWrite(moving);
            fs::rename(Root() + "/backup.reg", RegistryFilePath());
            fs::remove_all(Root() + "/saves");
            fs::rename(Root() + "/backup.saves", Root() + "/saves");
            break;
        }
    }

    // A copy of the registry taken now is put back after the save ended and
    // newer folders took the freed names; ext4 gives them the inode numbers
    // the journal noted.
    void Restore()
    {
        const std::string registry = RegistryFilePath();
        fs::copy_file(registry, Root() + "/backup.reg");
        std::map<std::string, ino_t> noted;
        for (const std::string& folder : Journaled())
            noted[folder] = InodeOf(folder);
        CServerConfiguration().Load();
        // What that open kept on record goes, so that no file of it holds a freed number.
        for (const auto& [path, text] : KeptLeft())
            fs::remove(path);
        for (const auto& [folder, inode] : noted) {
            if (inode == 0 || fs::exists(folder))
                continue;
            // Lower free numbers are used up first, in folders kept aside.
            for (int tries = 0; tries < 2000; ++tries) {
                fs::create_directory(folder);
                if (InodeOf(folder) == inode) {
                    reused_ += fs::path(folder).filename().string() + " ";
                    break;
                }
                fs::rename(folder, fs::path(folder).parent_path() / (".spare" + std::to_string(tries)));
            }
            fs::create_directory(folder);
            tqtest::WriteFileText(folder + "/userlist.fdb", "a newer server's data");
        }
        fs::rename(Root() + "/backup.reg", registry);
    }

    std::vector<std::string> Journaled() const
    {
        return {Install("A"), copyTo_, Install("B"), Install("B2"), Install("N")};
    }

    static void DeleteJournalValue(const char* name)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, CSaveJournal::kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }

    tqtest::TempFolder elsewhere_{"/dev/shm"};
    std::string copyTo_ = elsewhere_.Path() + "/A2";
    std::string reused_;
};

} // namespace

TEST_F(SaveJournalTest, RecoveryNeverActsAgainstWhatTheStoredListNames)
{
    const char* const acts[] = {"none", "record to new", "record to old", "record deleted", "moved back",
                                "folder removed", "other record", "state removed", "state changed", "entry removed",
                                "restored from a copy", "restored after the save ended", "no birth time",
                                "device changed", "rename's entry removed", "old name taken by a stranger",
                                "state root restored after the save ended"};
    std::string reusedAll;
    const auto round = [&](const State state, const int i) {
        const Act act = static_cast<Act>(i);
        SCOPED_TRACE(std::string(state == State::Moving ? "moving, " : "finishing, ") + acts[i]);
        struct stat root {};
        installDevice = ::stat(Root().c_str(), &root) == 0 ? root.st_dev : 0;
        SetIdentityFilter(act == Act::NoBirthTime ? NoBirthTime : nullptr);
        CrashedSave(state);
        Do(act, state);

        // What the records name, and every journaled folder's data, before the console opens.
        std::map<std::string, Content> named, held;
        CStoredConfiguration before;
        ASSERT_EQ(before.Read(), ERROR_SUCCESS);
        for (const auto& folder : before.Folders())
            if (fs::exists(folder.folder))
                named[folder.folder] = Read(folder.folder);
        for (const std::string& folder : Journaled())
            if (!Read(folder).empty())
                held[folder] = Read(folder);

        CServerConfiguration config;
        const std::string box = config.Load();
        CStoredConfiguration after;
        ASSERT_EQ(after.Read(), ERROR_SUCCESS);
        for (const auto& [folder, content] : named)
            EXPECT_EQ(Read(folder), content) << folder << " is named by a record\n" << box;
        // A record moves only off a missing folder, and each left naming one is said.
        for (const auto& [server, folder] : before.Folders())
            EXPECT_TRUE(!fs::exists(folder) || after.FolderOf(server) == folder) << server << "\n" << box;
        for (const auto& [server, folder] : after.Folders())
            EXPECT_TRUE(fs::exists(folder) || box.find("\"" + server + "\" names") != std::string::npos)
                << server << "\n" << box;
        // A journal not acted on whole keeps its text in the file the box names.
        const bool keeps = act == Act::StateRemoved || act == Act::EntryRemoved || act == Act::Restored ||
                           act == Act::SavedThenRestored || act == Act::RenameEntryRemoved;
        const size_t kept = box.find("is kept in \"");
        ASSERT_EQ(kept != std::string::npos, keeps) << box;
        const size_t from = kept + 12;
        EXPECT_TRUE(!keeps || (kept != std::string::npos &&
                               tqtest::ReadFileText(box.substr(from, box.find('"', from) - from))
                                       .find(CSaveJournal::kKey) != std::string::npos));
        for (const auto& [folder, content] : held) {
            const bool kept = fs::exists(folder) ||
                              std::any_of(after.Folders().begin(), after.Folders().end(),
                                          [&](const auto& f) { return Read(f.folder) == content; });
            EXPECT_TRUE(kept) << folder << " went with no copy where a record names it\n" << box;
            EXPECT_TRUE(act != Act::SavedThenRestored || Read(folder) == content)
                << folder << " was touched on an old journal\n" << box;
            // The box names what no record names, but what a removed entry moved.
            const bool lost = (act == Act::EntryRemoved && (folder == Install("A") || folder == copyTo_)) ||
                              (act == Act::RenameEntryRemoved && folder == Install("B2"));
            if (fs::exists(folder) && !after.Protects(folder) && !lost) {
                EXPECT_NE(box.find("\"" + folder + "\""), std::string::npos) << folder << "\n" << box;
            }
        }
        EXPECT_FALSE(KeyExists(CSaveJournal::kKey)) << box;

        const bool moving = state == State::Moving;
        if (act == Act::StateRootRestored && moving) {
            // The whole copy stays where the server wrote into it, and its record follows it there.
            EXPECT_EQ(after.FolderOf("A"), copyTo_ + "/") << box;
            EXPECT_EQ(Read(copyTo_).count("acknowledged.bin"), 1u) << box;
            EXPECT_NE(box.find("was not moved back"), std::string::npos) << box;
            EXPECT_NE(box.find("add a server named \"N\""), std::string::npos) << box;
        }
        // What is left is named again at every open, and settled once it can be proven.
        std::string third;
        for (int open = 2; open <= 3; ++open) {
            if (act == Act::StrangerTakesName && open == 2) {
                EXPECT_TRUE(!moving || box.find("is put back there") != std::string::npos) << box;
                fs::remove_all(Install("B"));
            }
            third = CServerConfiguration().Load();
            if (act == Act::StrangerTakesName && open == 2 && moving) {
                EXPECT_EQ(Read(Install("B")), (Content{{"userlist.fdb", "B data"}})) << third;
                EXPECT_FALSE(fs::exists(Install("B2"))) << third;
            }
        }
        CStoredConfiguration later;
        ASSERT_EQ(later.Read(), ERROR_SUCCESS);
        for (const auto& [server, folder] : later.Folders())
            EXPECT_TRUE(fs::exists(folder) || third.find("\"" + server + "\" names") != std::string::npos)
                << server << " at the third open\n" << third;
        if (act == Act::NoBirthTime && moving) {
            EXPECT_NE(third.find("The save last saw that server's data in \"" + Install("B2") +
                                 "\". To serve it from there, rename the server to \"B2\""),
                      std::string::npos)
                << third;
        }

        // A later ordinary save works: the stray records go, a server is added.
        FakeServiceController service;
        service.query = {ServiceQuery::Outcome::State, SERVICE_RUNNING};
        RecordingPrompt prompt;
        CServiceCommands commands{service, prompt, [](const std::string&) {}, [](int) {}};
        for (size_t i = config.Count(); i-- > 1;)
            if (config.At(i)->Name().size() == 1 && std::string("XYZ").find(config.At(i)->Name()) != std::string::npos)
                config.Delete(i);
        config.NewServer(prompt);
        EXPECT_EQ(config.SaveConfiguration(commands, prompt, {}), CServerConfiguration::SaveResult::Saved)
            << (prompt.records.empty() ? "" : prompt.records.back().text);

        SetIdentityFilter(nullptr);
        for (const auto& [path, text] : KeptLeft())
            fs::remove(path);
        reusedAll += reused_;
        reused_.clear();
        fs::remove_all(Install(""));
        fs::remove_all(copyTo_);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, tq::kVirtualServersKey);
    };
    for (const State state : {State::Moving, State::Finishing})
        for (int i = 0; i < static_cast<int>(std::size(acts)); ++i)
            round(state, i);
    // The restored cases meant something only where a newer folder took a
    // noted inode number; on a busy machine another process may take it first.
    for (int again = 0; reusedAll.empty() && again < 6; ++again)
        round(again % 2 == 0 ? State::Moving : State::Finishing, static_cast<int>(Act::Restored));
    EXPECT_NE(reusedAll, "") << "no inode number came back";
}
