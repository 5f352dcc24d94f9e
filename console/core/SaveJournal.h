#pragma once
// The journal of a configuration save, kept in the registry beside the list
// it guards. The stored list says where each server's data is; the journal
// only proves which folders the save made or moved. Every step of a save, and
// of the recovery of a save that did not end, follows one rule: it acts only
// on what it can prove; anything else it leaves where it is, and names.
//
//   - A journal is the record of a save that may still have been running
//     only while that save's mark is there: a file under the state root,
//     made before the journal is written and removed only once it is gone.
//     A journal without its mark came back with an older copy of the
//     registry (or lost its id): nothing is done from it.
//   - The stored records, read under the registry's lock before anything is
//     done, say which way each move goes: a record naming the old folder
//     undoes it, one naming the new folder finishes it, and neither (or both)
//     leaves both folders where they are. A folder that a record names, or
//     that holds one, is never removed or moved.
//   - A folder is the save's own only by the full identity the journal noted
//     (device, inode, birth time); one without a birth time, or on another
//     device number now, matches nothing. A scratch folder is the save's own
//     by the fresh name noted before it was made, which nothing else bears.
//   - The save holds a folder's lock before it touches it: no running server
//     and no other console uses it then.
//   - A folder the save made (a copy, a new server's folder) is removed only
//     while it holds nothing the save did not put there: nothing that its
//     original does not hold alike, or nothing but the Default folder's
//     administrative settings. The original of a copy is removed only while
//     the copy in place holds all of it alike.
//   - A stored record is changed only when the folder it names is missing and
//     the data cannot go back there, or lies whole in the save's copy: it then
//     names where the data is.
//
// Anything else is said: a record naming a missing folder, with where the
// data was last seen; each folder left holding data that no record names,
// never as one to remove where it may be the only copy; each scratch folder
// left; each folder that cannot be proven the one the journal noted. The
// moves are written down, under a fresh id and with their count, before the
// first one is made; the registry change that stores the new list marks the
// journal finishing, and it is removed once the moves are settled. A journal
// found later with its mark is settled by the same rule, whatever its state
// says. One that is not whole (its state or an entry's values missing or of
// no known form, fewer entries than it noted) is never acted on as it
// stands: its whole entries are settled by the records, and every record
// naming a missing folder is named. The text of a journal not acted on whole
// is kept in a file under the state root, which the box names, before the
// journal is removed. What recovery cannot settle stays on record: each move
// that leaves something is kept, with the identities the journal noted, in a
// file of its own under the state root before the journal goes, named at every
// console open and settled again by the same rule, so that it is finished as
// soon as it can be proven, never on a guess.

#include "console/core/FolderMove.h"

#include <optional>
#include <string>
#include <vector>

class CRegistryTransaction;
class CStoredConfiguration;

class CSaveJournal {
public:
    static constexpr const char* kKey = "SOFTWARE\\Tessary Quorle\\Wardlake\\Unfinished Save";

    explicit CSaveJournal(std::vector<CFolderMove> moves = {});
    bool Empty() const { return moves_.empty(); }

    // Run holding the registry's lock, once IsStored() said no journal is
    // there: takes every folder to move, marks the save and writes the moves
    // down before anything on disk changes. S_OK, or why not (nothing changed then;
    // ERROR_SHARING_VIOLATION when a running server holds a folder), with
    // failed the move that failed.
    HRESULT Begin(const CFolderMove*& failed);
    // After a failed Begin: whether the save's mark under the state root could not be made.
    bool MarkRefused() const { return markRefused_; }
    // Makes and takes the scratch folders, notes them, then makes every move;
    // failed as for Begin. Undo puts back what was done.
    HRESULT Apply(const std::string& settingsFolder, const CFolderMove*& failed);
    // Whether the registry holds this journal, and no other (none at all
    // before Begin or for a save without moves). Read it under the registry's
    // lock, in the hold that then acts on it.
    bool IsStored() const;
    // The journal's part of the registry change that stores the new list.
    void Commit(CRegistryTransaction& registry) const;
    // After that change: removes what the moves left behind, then the
    // journal and the mark. What is left, to be said ("" when nothing).
    std::string Finish();
    // After a failure before the new list was stored: puts every folder back
    // and removes the journal if it is still this one. What to say.
    std::string Undo();

    struct Recovery {
        std::string problem; // what to say, "" when nothing
        bool blocked = false; // a folder is in use: the journal stays, and no save may begin
        std::string id;       // of the journal settled, "" when none
    };
    // Ends what a save that did not end left behind, or only says what a
    // journal without its mark lists. A folder that cannot go back to its
    // missing old name stays where its data is, and the stored list names it
    // there, so no journal is ever left that keeps the console from saving,
    // but while a folder it must take is in use (or its text cannot be kept).
    // With left (as the configuration is opened), what earlier recoveries or
    // saves left and kept on record is settled again too (see SettleLeft).
    // Run only holding the save mutex.
    static Recovery Recover(bool left = false);

private:
    static Recovery RecoverJournal();
    // How a journal is settled: one that is whole and says the new list was
    // never stored, so that a new folder that no record names goes too; one
    // that is whole otherwise; one whose whole entries alone are settled, the
    // records naming a missing folder said; one without its mark, of which
    // nothing is done but saying what it lists; one kept from such a
    // journal, of which nothing is done but saying what is left.
    enum class Settling { Unsaved, ByRecords, Damaged, Leave, Named };
    static std::string EntryKey(size_t index);
    // Settles every move by the stored list, then removes the journal and the
    // save's mark, when no folder was in use; before that, keeps the text keep
    // ("" for none) in a file, whose path is kept_ then, and each move that
    // leaves something in a file of its own.
    Recovery Settle(Settling how, const std::string& keep = "");
    // Settles again what was left and kept on record, but what the save of
    // id kept just now, each move by the same rule and the identities its
    // journal noted; removes the record of each that nothing is left of. What
    // is still left, and what is settled now: "" when nothing.
    static std::string SettleLeft(const std::string& id);
    // A kept record that named a missing folder: said while it still does,
    // else removed, and where the server's data is now added to settled.
    static std::string NameMissing(const std::string& path, const std::string& server, const std::string& folder,
                                   std::string& settled);
    // Of a kept move that nothing is left of now: where its data is.
    std::string SettledText(const CStoredConfiguration& stored) const;

    // The id of the journal this object stands for; nothing before Begin.
    std::optional<std::string> id_;
    std::vector<CFolderMove> moves_;
    std::string kept_;
    bool markRefused_ = false;
    // For a kept move settled again: the file that keeps it, and what to say once it is settled.
    std::string leftFile_;
    std::string settled_;
};
