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
//
// Root follows no link another account could place there: each folder from
// the state root down must be a folder, not a link, of root or the state
// root's owner that no one else may write (its group may, in a shared root;
// anyone may, in a sticky one), and so must each folder above the state root.
// A folder that is not is refused with EPERM, and StatePathProblem() names it.

// 0600, or 0660 for a state root shared with its group.
unsigned StateFileMode();

// Opens folder (the state root or one under it), making what is missing with
// mode (0755, or 0700 and the like, whatever the umask); the folders on the
// way are checked as said above. -1 with errno set on failure.
int OpenStateFolder(const std::string& folder, unsigned mode = 0755);

// Opens path with flags, never through a link, from its folder opened with
// OpenStateFolder. A file made now has StateFileMode() and is given to the
// state root's owner and group; an existing one of root or that owner is set
// to StateFileMode() and, in a shared root, the group. -1 with errno set on
// failure, and StatePathProblem() naming the file.
int OpenStateFile(const std::string& path, int flags);

// Removes a file from its checked folder; true when it is gone.
bool RemoveStateFile(const std::string& path);

// Why the calling thread's last state folder or file could not be had: the
// path and the reason ("" when the last one could).
std::string StatePathProblem();

// The same for a file this process has just made and holds open (fd), or a
// socket it has just bound (path).
void MakeStateFilePrivate(int fd);
void MakeStatePathPrivate(const std::string& path);

// Why a storage folder cannot be trusted, to follow its name ("" when it
// can): it, or the link that names it, belongs to an account other than root
// and the state root's owner.
std::string StorageFolderProblem(const std::string& folder);
