#pragma once
// Closing a folder that others could enter takes back more than its mode:
// a descriptor opened before still reads a file that is written in place.
// Each file others could have opened is replaced by a new file of the same
// content, so that such a descriptor sees nothing written after.
//
// The files are copied into a private folder made inside (kTakeBackFolder),
// flushed, then renamed over the originals: a crash part way leaves every
// file whole, old or new, and the next run removes the copies left there.

#include <string>
#include <vector>

inline constexpr const char* kTakeBackFolder = ".tqwl-takeback";

// Whether folder, a folder in it, or a file in it is open to its group or to
// others (links are not followed), or a take-back of it was cut short.
bool FolderOpenToOthers(const std::string& folder);

// Takes the folder's lock exclusively, narrows it and every folder and file
// in it to their owner, and replaces every file in it (the folders were open,
// so any file might have been opened before). replaced lists the files
// replaced. False with the last error set: ERROR_SHARING_VIOLATION while a
// server holds the folder; *failure names the file and the step.
bool TakeBackFolder(const std::string& folder, std::vector<std::string>* replaced, std::string* failure);
