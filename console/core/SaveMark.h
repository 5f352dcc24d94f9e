#pragma once
// The mark of a configuration save that may still be running, and the files
// that keep the text of journals recovery did not act on and what recovery
// left unsettled. Both lie under the
// state root, outside the registry file, so that a copy of that file put back
// later brings a save's journal back but never its mark.

#include <string>
#include <utility>
#include <vector>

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

// The folder under the state root that holds them, as a message names it.
std::string SavesFolderPath();
// Keeps what a save left unsettled under a name of that save's (a fresh one
// for an id of another form) and the entry's number, replacing what was kept
// there, whole or not at all; false (last error set) when it cannot be.
bool KeepLeft(const std::string& id, size_t entry, const std::string& text);
// Every file kept by KeepLeft but those of the save with id except: its path and its text.
std::vector<std::pair<std::string, std::string>> KeptLeft(const std::string& except = "");
void RemoveKeptLeft(const std::string& path);
