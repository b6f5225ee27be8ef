#include "installer/folders.h"

#include <cerrno>

#include "platform/dialogs/dialogs.h"
#include "platform/files/files.h"
#include "platform/lockers/lockers.h"
#include "platform/process/process.h"

namespace pellium::installer {

namespace {

// The marker inside an open folder: a plain file of the process's own user.
bool marker_at(files::World& w, int folder) {
  files::Stat st;
  return w.stat_at(folder, MARKER, &st) == 0 && st.is_file && st.uid == w.effective_uid();
}

int delete_contents(files::World& w, int folder, const std::string& keep_last);

// Removes one name of an open folder: a file or a link by unlinking it, a
// folder by entering it through a descriptor (never through a link: a
// folder swapped for one after the listing is unlinked as the link).
int remove_entry(files::World& w, int folder, const std::string& name, bool is_dir) {
  if (!is_dir) {
    int u = w.unlink_at(folder, name, false);
    if (u != EISDIR) return u;  // EISDIR: a folder put where the file was
  }
  files::OpenFd sub{w};
  int o = w.open_folder(folder, name, &sub.fd);
  if (o == ELOOP || o == ENOTDIR) return w.unlink_at(folder, name, false);
  if (o) return o;
  if (int inner = delete_contents(w, sub.fd, "")) return inner;
  return w.unlink_at(folder, name, true);
}

// Deletes what the open folder holds (sub-folders whole, each entered only
// through a descriptor opened without following links, so a folder that
// was swapped for a link after the listing is removed as a link and never
// entered); `keep_last` (the marker) goes only when nothing else failed.
int delete_contents(files::World& w, int folder, const std::string& keep_last) {
  int first = 0;
  auto remember = [&](int e) {
    if (e && !first) first = e;
  };
  std::vector<files::DirEntry> entries;
  remember(w.list_at(folder, &entries));
  for (const auto& e : entries) {
    if (!keep_last.empty() && e.name == keep_last) continue;
    remember(remove_entry(w, folder, e.name, e.is_dir));
  }
  // The marker goes only once everything else has: a folder that keeps
  // some files stays recognisable for the next try.
  if (first) return first;
  if (!keep_last.empty()) {
    int e = w.unlink_at(folder, keep_last, false);
    if (e != ENOENT) remember(e);
  }
  return first;
}

}  // namespace

bool has_marker(const std::string& folder) {
  auto w = files::world();
  files::OpenFd fd{*w};
  return w->open_folder(files::AT_PATH, folder, &fd.fd) == 0 && marker_at(*w, fd.fd);
}

int write_marker(const std::string& folder) {
  auto w = files::world();
  int fd = -1;
  if (int e = w->create_new(join_path(folder, MARKER), 0644, &fd)) return e;
  const std::string text = "Orvane\n";
  int e = w->write(fd, text.data(), text.size());
  int c = w->close(fd);
  return e ? e : c;
}

int delete_tree(const std::string& folder) {
  auto w = files::world();
  files::Stat st;
  if (w->stat(folder, &st) != 0) return 0;
  // Only a real folder of ours (its marker inside) is entered; a link put
  // in its place fails to open.
  files::OpenFd fd{*w};
  if (!st.is_dir || w->open_folder(files::AT_PATH, folder, &fd.fd) != 0 || !marker_at(*w, fd.fd)) return EPERM;
  if (int e = delete_contents(*w, fd.fd, MARKER)) return e;
  return w->rmdir(folder);
}

int delete_tree_with_retries(const std::string& folder) {
  int e = 0;
  for (int i = 0; i < 10; ++i) {
    e = delete_tree(folder);
    if (e == 0) return 0;
    files::world()->wait_ms(500);
  }
  return e;
}

void list_files_recursive(const std::string& folder, std::vector<std::string>& out) {
  std::vector<files::DirEntry> entries;
  if (files::world()->list(folder, &entries) != 0) return;
  for (const auto& e : entries) {
    std::string path = join_path(folder, e.name);
    if (e.is_dir)
      list_files_recursive(path, out);
    else if (!e.is_link)
      out.push_back(path);
  }
}

void remove_leftover_folders(const SetupOptions& options, const std::string& root) {
  std::vector<files::DirEntry> entries;
  if (files::world()->list(root, &entries) != 0) return;
  for (const auto& e : entries) {
    if (!e.is_dir || e.name.rfind("App.", 0) != 0) continue;
    if (e.name.find(".installing") == std::string::npos && e.name.find(".old-") == std::string::npos &&
        e.name.find(".removing-") == std::string::npos)
      continue;
    std::string path = join_path(root, e.name);
    if (delete_tree(path) != 0) log_line(options, format_wide("Note: could not remove leftover folder %s", path.c_str()));
  }
}

std::string find_file_in_use(const std::string& folder) {
  std::vector<std::string> paths;
  list_files_recursive(folder, paths);
  if (paths.empty()) return {};
  auto fw = files::world();
  auto lw = lockers::world();
  std::vector<lockers::Hold> scan = lw->scan();
  for (const auto& path : paths) {
    for (int attempt = 1;; ++attempt) {
      files::Stat st;
      if (fw->stat(path, &st) != 0) break;  // gone since the listing: not in use
      if (lockers::holders_of(scan, st.dev, st.ino).empty()) break;
      // Held: wait and look again, ten looks in all.
      fw->wait_ms(300);
      if (attempt == 10) return path;
      scan = lw->scan();
    }
  }
  return {};
}

std::string names_of_lockers(const std::string& path) {
  files::Stat st;
  if (files::world()->stat(path, &st) != 0) return {};
  auto pids = lockers::holders_of(lockers::world()->scan(), st.dev, st.ino);
  std::string text;
  auto procs = process::world();
  for (std::size_t i = 0; i < pids.size() && i < 8; ++i) {
    auto image = procs->image_path(pids[i]);
    if (image.access != process::Access::ok) continue;
    std::string name = process::file_name(image.value);
    if (name.empty()) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool ask_retry_in_use(const SetupOptions& options, const std::string& path, void* owner) {
  std::string names = names_of_lockers(path);
  log_line(options, format_wide("Orvane is in use (%s; file %s).", names.empty() ? "name unknown" : names.c_str(),
                                path.c_str()));
  if (options.silent) return false;
  std::string text = "Close Orvane (also from its icon by the clock, if it is there) and press Retry.\n\n";
  if (!names.empty()) text += "The system says it is in use by: " + names + "\n\n";
  text += "Cancel leaves Orvane on this computer as it is.";
  dialogs::Box box{SETUP_TITLE, text, dialogs::Icon::warning, dialogs::Buttons::retry_cancel, false, owner};
  return dialogs::world()->show(box) == dialogs::Answer::retry;
}

std::string run_suffix() {
  auto w = files::world();
  std::uint32_t v = w->tick_ms() ^ (w->pid() << 16);
  return format_wide("%08x", v);
}

bool is_in_use_error(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

}  // namespace pellium::installer
