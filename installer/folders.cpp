#include "installer/folders.h"

#include <cerrno>

#include "platform/dialogs/dialogs.h"
#include "platform/files/files.h"
#include "platform/lockers/lockers.h"
#include "platform/process/process.h"

namespace pellium::installer {

namespace {

// Deletes what the folder holds (sub-folders whole), then the folder;
// `keep_last` (the marker) goes just before the folder itself, and only
// when nothing else failed.
int delete_contents(files::World& w, const std::string& folder, const std::string& keep_last) {
  int first = 0;
  auto remember = [&](int e) {
    if (e && !first) first = e;
  };
  std::vector<files::DirEntry> entries;
  remember(w.list(folder, &entries));
  for (const auto& e : entries) {
    if (!keep_last.empty() && e.name == keep_last) continue;
    std::string path = join_path(folder, e.name);
    if (e.is_dir)
      remember(delete_contents(w, path, ""));
    else
      remember(w.unlink(path));
  }
  // The marker goes only once everything else has: a folder that keeps
  // some files stays recognisable for the next try.
  if (first) return first;
  if (!keep_last.empty()) {
    int e = w.unlink(join_path(folder, keep_last));
    if (e != ENOENT) remember(e);
  }
  remember(w.rmdir(folder));
  return first;
}

}  // namespace

bool has_marker(const std::string& folder) {
  files::Stat st;
  return files::world()->stat(join_path(folder, MARKER), &st) == 0 && !st.is_dir && !st.is_link;
}

int write_marker(const std::string& folder) {
  auto w = files::world();
  int fd = -1;
  if (int e = w->create(join_path(folder, MARKER), &fd)) return e;
  const std::string text = "Orvane\n";
  int e = w->write(fd, text.data(), text.size());
  int c = w->close(fd);
  return e ? e : c;
}

int delete_tree(const std::string& folder) {
  auto w = files::world();
  files::Stat st;
  if (w->stat(folder, &st) != 0) return 0;
  if (!st.is_dir || !has_marker(folder)) return EPERM;
  return delete_contents(*w, folder, MARKER);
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
