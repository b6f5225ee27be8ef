#include "installer/install.h"

#include <cerrno>

#include "installer/cabinet.h"
#include "installer/folders.h"
#include "installer/register.h"
#include "platform/files/files.h"

namespace pellium::installer {

namespace {

bool exists(const std::string& path) {
  files::Stat st;
  return files::world()->stat(path, &st) == 0;
}

// Bytes for a person: whole MB (10^6 bytes) rounded up, or kB below one MB.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000000) return format_wide("%llu kB", static_cast<unsigned long long>((bytes + 999) / 1000));
  return format_wide("%llu MB", static_cast<unsigned long long>((bytes + 999999) / 1000000));
}

}  // namespace

SetupResult run_install(const SetupOptions& options, InstallRequest& request) {
  auto world = files::world();
  const std::string& root = options.root_folder;
  const std::string app = join_path(root, "App");
  const std::string staging = join_path(root, "App.installing");
  const std::string bundle = join_path(staging, "bundle");
  log_line(options, format_wide("Installing Orvane %s to %s", APP_VERSION, app.c_str()));

  PayloadJob listing;
  if (!run_cabinet(listing)) {
    request.message = listing.error;
    return SetupResult::Failed;
  }
  bool has_main = false;
  // Names on Linux differ by case: only "Pellium" itself is the program.
  for (const auto& e : listing.entries) has_main = has_main || e.name == "Pellium";
  if (!has_main) {
    request.message = "The setup program is damaged (Pellium is missing).";
    return SetupResult::Failed;
  }
  if (int e = create_folder_tree(root)) {
    request.message = format_wide("Could not create %s: %s", root.c_str(), windows_error_text(e).c_str());
    return SetupResult::Failed;
  }
  if (exists(app) && !has_marker(app)) {
    request.message = format_wide("%s is not an Orvane folder. Nothing was changed.", app.c_str());
    return SetupResult::Failed;
  }
  remove_leftover_folders(options, root);

  for (std::string busy = find_file_in_use(app); !busy.empty(); busy = find_file_in_use(app)) {
    if (!ask_retry_in_use(options, busy, request.owner)) {
      request.message = "Orvane is running. Nothing was changed.";
      return SetupResult::InUse;
    }
  }

  PayloadJob job;
  job.unpack = true;
  job.target_folder = bundle;
  job.total_bytes = listing.total_bytes;
  job.cancel_flag = &request.cancel;
  job.progress = request.progress;
  auto staging_failure = [&] {
    delete_tree(staging);
    if (request.cancel.load() != 0) {
      request.message = "Cancelled. Nothing was changed.";
      return SetupResult::Cancelled;
    }
    request.message = job.error;
    return SetupResult::Failed;
  };
  // The staging folder is always made new here: one that is still there
  // after the leftovers went is not ours (no marker of ours in it), and
  // nothing is ever written into it, marked or deleted.
  if (int e = world->mkdir(staging)) {
    request.message = e == EEXIST ? format_wide("%s is not an Orvane folder. Nothing was changed.", staging.c_str())
                                  : format_wide("Could not create %s: %s", staging.c_str(), windows_error_text(e).c_str());
    return SetupResult::Failed;
  }
  // The marker goes in first, so that a half-made staging folder can be
  // told from a folder of someone else's.
  for (const auto& folder : {staging, bundle}) {
    int e = folder == staging ? 0 : world->mkdir(folder);
    if (!e) e = write_marker(folder);
    if (e) {
      job.error = format_wide("Could not create %s: %s", folder.c_str(), windows_error_text(e).c_str());
      return staging_failure();
    }
  }
  // Room for the whole payload, told before a byte is written: the older
  // App stays until the new one is in place, so it counts for nothing.
  std::uint64_t free_bytes = 0;
  if (world->free_bytes(staging, &free_bytes) == 0 && free_bytes < listing.total_bytes) {
    job.error = format_wide("Not enough free space for Orvane in %s: it needs %s, and %s are free there.", root.c_str(),
                            size_text(listing.total_bytes).c_str(), size_text(free_bytes).c_str());
    return staging_failure();
  }
  if (!run_cabinet(job)) {
    if (job.error.find(windows_error_text(ENOSPC)) != std::string::npos)
      job.error += format_wide(" (Orvane needs %s in %s.)", size_text(listing.total_bytes).c_str(), root.c_str());
    return staging_failure();
  }
  for (const auto& entry : listing.entries) {
    std::string rel = entry.name;
    for (char& c : rel)
      if (c == '\\') c = '/';
    files::Stat st;
    if (world->stat(join_path(bundle, rel), &st) != 0 || st.size != entry.size) {
      job.error = format_wide("A file did not unpack correctly: %s", entry.name.c_str());
      return staging_failure();
    }
  }
  if (request.cancel.load() != 0) return staging_failure();

  const std::string old = join_path(root, "App.old-" + run_suffix());
  bool app_existed = false;
  for (;;) {
    app_existed = exists(app);
    std::string busy = app_existed ? find_file_in_use(app) : std::string();
    if (busy.empty()) {
      if (!app_existed) break;
      int e = world->rename(app, old);
      if (e == 0) break;
      if (!is_in_use_error(e)) {
        delete_tree(staging);
        request.message = format_wide("Could not replace the older Orvane: %s", windows_error_text(e).c_str());
        return SetupResult::Failed;
      }
      busy = app;
    }
    if (!ask_retry_in_use(options, busy, request.owner)) {
      delete_tree(staging);
      request.message = "Orvane is running. Nothing was changed.";
      return SetupResult::InUse;
    }
  }

  // The marks once more, right before the move: a staging folder that lost
  // them is no longer the one this run made, and must not become App.
  if (!has_marker(staging) || !has_marker(bundle)) {
    if (app_existed && world->rename(old, app) != 0) {
      request.changed = true;
      request.message = format_wide("%s changed while Orvane was unpacked into it; the earlier Orvane could not be put "
                                    "back and is in %s.", staging.c_str(), old.c_str());
    } else {
      request.message = format_wide("%s changed while Orvane was unpacked into it. Nothing was changed.", staging.c_str());
    }
    return SetupResult::Failed;
  }
  if (int e = world->rename(bundle, app)) {
    std::string reason = windows_error_text(e);
    if (app_existed) {
      if (world->rename(old, app) != 0) {
        // The earlier App stays where it is; the user must be told where.
        request.changed = true;
        delete_tree(staging);
        request.message = format_wide("Could not put Orvane in place: %s; the earlier Orvane could not be put back and is in %s.",
                                      reason.c_str(), old.c_str());
        return SetupResult::Failed;
      }
    }
    delete_tree(staging);
    request.message = format_wide("Could not put Orvane in place: %s", reason.c_str());
    return SetupResult::Failed;
  }
  // Only the marker is left in the staging folder now.
  world->unlink(join_path(staging, MARKER));
  world->rmdir(staging);
  if (app_existed) {
    if (int e = delete_tree_with_retries(old))
      log_line(options, format_wide("Note: could not remove %s now: %s", old.c_str(), windows_error_text(e).c_str()));
  }

  if (!options.folder_given) {
    std::string message;
    if (!write_uninstall_entry(app, listing.total_bytes, message)) {
      request.changed = true;
      request.message = "Orvane was copied, but the uninstall entry could not be written. " + message;
      return SetupResult::Failed;
    }
    if (!make_shortcuts(options, app, message)) {
      request.changed = true;
      request.message = "Orvane was copied, but " + message;
      return SetupResult::Failed;
    }
  }
  log_line(options, format_wide("Installed %u files, %llu bytes.", static_cast<unsigned>(listing.entries.size()),
                                static_cast<unsigned long long>(listing.total_bytes)));
  return SetupResult::Done;
}

}  // namespace pellium::installer
