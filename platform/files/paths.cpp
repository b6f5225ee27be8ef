/*
 * Cuts and joins paths as text and asks the current world where links, existence or owners matter.
 * The climbs towards the root go by parent_folder, whose empty result after "/" ends them.
 * unsafe_folder looks at entries without following links, so its path should come from
 * resolved_path.
 */
#include "platform/files/paths.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/files/files.h"

namespace pellium::files {

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // "/a" gives "/", while "/" itself gives "".
  if (slash == 0) return path.size() > 1 ? "/" : "";
  return path.substr(0, slash);
}

std::string resolved_path(const std::string& path) {
  auto w = world();
  std::string head = path;
  std::string tail;
  while (!head.empty()) {
    std::string real;
    if (w->real_path(head, &real) == 0) return tail.empty() ? real : join_path(real, tail);
    const std::string up = parent_folder(head);
    if (up == head) break;
    const std::string name = head.substr(head.find_last_of('/') + 1);
    // With "/l" a link to "/d" and nothing below it, "/l/x/y" builds the tail "y", then "x/y", and
    // ends as "/d/x/y".
    tail = tail.empty() ? name : join_path(name, tail);
    head = up;
  }
  return path;
}

int create_folder_tree(const std::string& path) {
  auto w = world();
  Stat st;
  if (w->stat(path, &st) == 0) return st.is_dir ? 0 : ENOTDIR;
  const std::string parent = parent_folder(path);
  if (!parent.empty() && parent != path) {
    if (int e = create_folder_tree(parent)) return e;
  }
  int e = w->mkdir(path);
  // Another process may have made the folder since the first look.
  if (e == EEXIST && w->stat(path, &st) == 0 && st.is_dir) return 0;
  return e;
}

std::string unsafe_folder(const std::string& resolved) {
  auto w = world();
  const std::uint32_t me = w->effective_uid();
  // The folders that exist, from the deepest up to "/".
  std::vector<std::pair<std::string, Stat>> chain;
  for (std::string p = resolved; !p.empty();) {
    Stat st;
    if (w->stat(p, &st) == 0) chain.emplace_back(p, st);
    const std::string up = parent_folder(p);
    if (up == p) break;
    p = up;
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& [path, st] = chain[i];
    // A sticky shared folder passes as a parent, but not as the deepest one, where others could
    // add entries of their own.
    const bool last = i == 0;
    // A group's write bit lets every member in: only root's own group is
    // as trusted as root.
    const bool others_write = (st.mode & 0002) != 0 || ((st.mode & 0020) != 0 && st.gid != 0);
    const bool sticky = (st.mode & 01000) != 0;
    if (!st.is_dir || (st.uid != 0 && st.uid != me) || (others_write && (last || !sticky))) return path;
  }
  return {};
}

}  // namespace pellium::files
