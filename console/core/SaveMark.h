#pragma once
// The mark of a configuration save that may still be running, and the files
// that keep the text of journals recovery did not act on. Both lie under the
// state root, outside the registry file, so that a copy of that file put back
// later brings a save's journal back but never its mark.

#include <string>

// Made and flushed to disk before the journal of the save with that id is
// written; false (last error set) when it cannot be.
bool MarkSave(const std::string& id);
// Whether the mark of that save is there: never for an id of another form.
bool SaveMarked(const std::string& id);
void UnmarkSave(const std::string& id);
// Every mark: run only when no journal is stored, none of them belongs to a
// save that may still be running then.
void UnmarkEverySave();
// Keeps text in a new file of its own, private to the administrators: its
// path, or "" (last error set).
std::string KeepJournalText(const std::string& text);
