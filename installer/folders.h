#pragma once
// Folder and in-use routines of both installer programs: deleting a folder
// tree (only one that carries the installer's marker), removing folders an
// interrupted run left, finding a file of the application that another
// program holds, naming those programs and asking the user to close them.
// Called from the install worker or the main thread.

#include <string>
#include <vector>

#include "installer/engine.h"

namespace pellium::installer {

// Deletes the folder and everything in it, the marker last; 0 when it is
// gone (or was never there), else the first failure's errno. A folder
// without the marker is left alone (EPERM); a link is never entered.
int delete_tree(const std::string& folder);
// delete_tree up to 10 times, 500 ms apart.
int delete_tree_with_retries(const std::string& folder);
// Whether the folder carries the marker.
bool has_marker(const std::string& folder);
// Writes the marker into the folder; 0 or errno.
int write_marker(const std::string& folder);

// Every file under the folder (links to folders are neither entered nor
// listed), in the order the system lists them.
void list_files_recursive(const std::string& folder, std::vector<std::string>& out);
// Folders "App.*" under root with ".installing", ".old-" or ".removing-" in
// their names, deleted once each (a failure is logged).
void remove_leftover_folders(const SetupOptions& options, const std::string& root);
// The first file under the folder that another process holds, tried ten
// times 300 ms apart before it counts; "" when none is.
std::string find_file_in_use(const std::string& folder);
// The names of at most 8 programs holding the file, joined by ", ".
std::string names_of_lockers(const std::string& path);
// Logs who holds the file and, unless silent, asks Retry or Cancel (the
// box owned by `owner` when given); true for Retry.
bool ask_retry_in_use(const SetupOptions& options, const std::string& path, void* owner = nullptr);
// The eight hexadecimal digits that name one run's side folders.
std::string run_suffix();
// Rename errors that mean another program is in the way of the move.
bool is_in_use_error(int err);

}  // namespace pellium::installer
