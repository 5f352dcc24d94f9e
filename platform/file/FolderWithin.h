#pragma once
// Whether a folder holds nothing that another lacks: what removing it would
// lose, answered without changing either.

// True when every folder inside folder is a folder in model at the same
// place, every file a file of the same bytes and every link a link to the
// same target (links are not followed). False for anything else, and when
// either cannot be read through.
bool FolderWithin(const char* folder, const char* model);
