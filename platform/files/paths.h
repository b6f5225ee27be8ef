#pragma once
// Paths of the installer programs and the folders root may work beneath:
// joining and cutting paths, resolving the links of a path's existing part,
// and the check that nobody but root (or the process's own user) can change
// what a folder holds. Over the current files world; any thread.

#include <string>

namespace pellium::files {

// The folder and the name with one "/" between them (none added when the
// folder ends with one); the name alone when the folder is empty.
std::string join_path(const std::string& folder, const std::string& name);
// Everything before the last "/" ("/" for a name right under the root);
// empty when there is none.
std::string parent_folder(const std::string& path);
// The path with every link in its existing part resolved (realpath of the
// longest part that exists, the rest appended); the path itself when
// nothing of it can be resolved.
std::string resolved_path(const std::string& path);
// Creates the folder and any missing parents (mode 0755), a folder at a
// time; 0, or the errno of the failing step (an existing folder is fine, a
// link or a file where a folder belongs is not: ENOTDIR).
int create_folder_tree(const std::string& path);
// The first folder on the way from the resolved path up to "/" that root
// must not work beneath: one that is not a folder, belongs to a user other
// than root or the process's own, or that other users may write to (all
// of them, or a group other than root's); above the deepest existing
// folder a sticky one (the shared temporary folder) is fine, since nobody
// else may rename or delete what root keeps in it. "" when there is none.
std::string unsafe_folder(const std::string& resolved);

}  // namespace pellium::files
