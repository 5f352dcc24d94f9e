#pragma once
// The one folder under which both programs keep their machine-wide state: the
// registry file, pipe and control sockets, and the event-log file of tests.
// It is TQ_STATE_ROOT when set, else /var/lib/tqwl.

#include <string>

std::string StateRoot();

// StateRoot() + "/" + relative, with the parent folders created.
std::string StatePath(const std::string& relative);

// Creates a folder and its missing parents (0755, whatever the umask: what
// they hold guards itself); true when it exists afterwards.
bool CreateFolders(const std::string& path);

// Lock files, sockets and the registry under the state root are for its
// administrators alone: root and the state root's owner, and the state root's
// group when that group may write the state root (a root shared with a group).
// What root makes there is given to the state root's owner and group.

// 0600, or 0660 for a state root shared with its group.
unsigned StateFileMode();

// Opens path with flags, creating it with StateFileMode() when missing; an
// existing file is narrowed to that mode where this process may change it.
// -1 with errno set on failure.
int OpenStateFile(const std::string& path, int flags);

// The same for what is already made and open (fd), or only named (a socket).
void MakeStateFilePrivate(int fd);
void MakeStatePathPrivate(const std::string& path);
