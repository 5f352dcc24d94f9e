#pragma once
// Whether an account other than root and one trusted owner could have
// written what a path names, as a root program asks before it runs or loads
// a file: the file and every folder up to "/" must belong to one of them and
// be writable by no one else. A sticky folder (such as /tmp) is no risk to
// what one of them owns there, since no one else may rename or remove it.
// A link on the way is followed and what it leads to is checked the same way.

#include <string>

// "" when only root and trustedOwner could have written path; otherwise
// what lets another account in, naming the file or folder.
std::string OthersCouldWrite(const std::string& path, unsigned trustedOwner);

// The same for the folders above folder alone, whose own owner and mode the
// caller has checked: a sticky folder right above it is no risk either.
std::string OthersCouldWriteAbove(const std::string& folder, unsigned trustedOwner);

// The same for the administrators of the state root: root and its owner.
std::string OthersThanAdministratorsCouldWrite(const std::string& path);
