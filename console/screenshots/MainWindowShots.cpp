// Pictures of the main window.

#include "console/screenshots/Screenshot.h"

#include "console/core/CommandIds.h"
#include "console/core/SaveJournal.h"
#include "console/core/SavePlan.h"
#include "console/core/ServerConfiguration.h"
#include "console/core/TextFormat.h"
#include "console/core/VirtualServer.h"
#include "common/Names.h"
#include "platform/file/IdentityAt.h"
#include "platform/registry/RegistryTransaction.h"
#include "console/widgets/AboutDlg.h"
#include "console/widgets/QtPrompt.h"

#include <QMenu>
#include <QMessageBox>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

TQ_SCREENSHOT(MainWindowIcons, "main-icons.png")
{
    stage.Frame().SelectServerItem(1);
    return nullptr;
}

TQ_SCREENSHOT(MainWindowReport, "main-report.png")
{
    stage.Frame().Trigger(cmd::kViewList);
    stage.Frame().SelectServerItem(1);
    return nullptr;
}

TQ_SCREENSHOT(MainWindowFileMenu, "main-menu.png")
{
    stage.OpenMenu(QStringLiteral("&File"), cmd::kFileNew);
    return nullptr;
}

TQ_SCREENSHOT(AboutBox, "about.png")
{
    stage.Frame().Trigger(cmd::kAppAbout);
    CScreenshotStage::Settle();
    return stage.Frame().findChild<CAboutDlg*>();
}

namespace {

// A message box over the main window, as the console shows it.
QWidget* Shown(CScreenshotStage& stage, const std::string& text, PromptButtons buttons, PromptIcon icon)
{
    QMessageBox* box = CQtPrompt::MessageBox(text, CServerConfiguration::kTitle, buttons, icon, &stage.Frame());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    CScreenshotStage::Settle();
    return box;
}

void NoBirthTime(PathIdentity& id)
{
    id.birth = 0;
}

// What the console says at its opens-th open after a save that renames
// Warehouse to Stock is killed, once the moves are made (and, with stored,
// the new list stored), and then(from, to) ran: found by a real recovery, in
// a state root and registry of their own so that no other picture sees them.
std::string Recovered(const std::string& leaf, bool stored, bool birthTimes,
                      const std::function<void(const std::string&, const std::string&)>& then, int opens = 1)
{
    const std::string shown = std::getenv("TQ_STATE_ROOT");
    const std::string root = shown + "/" + leaf;
    const std::string from = root + "/Warehouse", to = root + "/Stock";
    std::filesystem::create_directories(from);
    std::ofstream(from + "/userlist.fdb") << "users";
    setenv("TQ_STATE_ROOT", root.c_str(), 1);
    SetIdentityFilter(birthTimes ? nullptr : NoBirthTime);
    {
        CRegistryTransaction registry;
        registry.CreateKey(HKEY_LOCAL_MACHINE, tq::kWardlakeKey);
        registry.SetText(HKEY_LOCAL_MACHINE, tq::kWardlakeKey, tq::kPathValue, root);
        CVirtualServer("Warehouse", from + "/", "Scanners and stock terminals", 35002, false).Save(registry, nullptr);
        registry.Commit();
        std::vector<CFolderMove> moves;
        moves.emplace_back("Warehouse", "Stock", from + "/", to + "/");
        CSaveJournal journal(std::move(moves));
        const CFolderMove* failed = nullptr;
        journal.Begin(failed);
        journal.Apply("", failed);
        CRegistryTransaction list;
        if (stored) {
            list.DeleteTree(HKEY_LOCAL_MACHINE, CVirtualServer::KeyPath("Warehouse"));
            CVirtualServer("Stock", to + "/", "Scanners and stock terminals", 35002, false).Save(list, nullptr);
        }
        journal.Commit(list);
        if (stored)
            list.Commit();
    } // killed here
    SetIdentityFilter(nullptr);
    then(from, to);
    std::string text;
    for (int open = 0; open < opens; ++open)
        text = CServerConfiguration().Load();
    setenv("TQ_STATE_ROOT", shown.c_str(), 1);
    return text;
}

} // namespace

// What a save asks before a new server takes over a folder it finds.
TQ_SCREENSHOT(TakeOverQuestion, "save-question.png")
{
    return Shown(stage, Format(CSavePlan::kTakeOver, "/srv/tqwl/Warehouse/", "Warehouse"), PromptButtons::YesNo,
                 PromptIcon::Question);
}

// What a save asks before a renamed server's record is pointed at the folder a recovery box named.
TQ_SCREENSHOT(PointAtQuestion, "save-point-question.png")
{
    return Shown(stage,
                 Format(CSavePlan::kPointAt, "/srv/tqwl/Stock/", "Stock", "/srv/tqwl/Warehouse/", ", which is missing"),
                 PromptButtons::YesNo, PromptIcon::Question);
}

// The first open after a save killed once it had stored its list, whose
// folder was then put back by hand.
TQ_SCREENSHOT(RecoveryBox, "save-recovered.png")
{
    const std::string text =
        Recovered("recovered", true, true, [](const std::string& from, const std::string& to) {
            std::filesystem::rename(to, from);
        });
    return Shown(stage, text, PromptButtons::Ok, PromptIcon::Warning);
}

// The third open after a save killed while moving, on a file system without
// birth times: what recovery left is named again, with the step to take.
TQ_SCREENSHOT(LeftBox, "save-left.png")
{
    const std::string text = Recovered("left", false, false, [](const std::string&, const std::string&) {}, 3);
    return Shown(stage, text, PromptButtons::Ok, PromptIcon::Warning);
}

// A save killed while moving, whose old folder name another folder took since.
TQ_SCREENSHOT(NameTakenBox, "save-name-taken.png")
{
    const std::string text = Recovered("taken", false, true, [](const std::string& from, const std::string&) {
        std::filesystem::create_directories(from);
        std::ofstream(from + "/userlist.fdb") << "another server's users";
    });
    return Shown(stage, text, PromptButtons::Ok, PromptIcon::Warning);
}
