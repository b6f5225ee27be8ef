/*
 * Removes an installed Orvane, first its files and then its registration. run_uninstall_flow puts
 * the questions and result boxes around run_uninstall, which moves App aside in one rename,
 * deletes it, and then clears the menu entries, the Installed apps entry and the uninstaller. The
 * entry is read before it is deleted, because it says which desktop entries to remove. A failure
 * while App is being removed returns early and leaves the registration in place for another run.
 */
#include "installer/uninstall.h"

#include <cerrno>
#include <variant>

#include "installer/folders.h"
#include "installer/register.h"
#include "platform/dialogs/dialogs.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace pellium::installer {

SetupResult run_uninstall_flow(const SetupOptions& options) {
  if (!options.silent && !dialogs::world()->can_show()) {
    // The question cannot be asked: nothing is removed without a yes.
    const std::string message = "Orvane was not removed: there is no display to ask on. Run the uninstaller with /S to remove it without asking.";
    log_line(options, message);
    echo_line(message);
    return SetupResult::Cancelled;
  }
  if (!options.silent) {
    dialogs::Box question{"Orvane", UNINSTALL_QUESTION, dialogs::Icon::question, dialogs::Buttons::yes_no, true, nullptr};
    if (dialogs::world()->show(question) != dialogs::Answer::yes) return SetupResult::Cancelled;
  }
  std::string message;
  SetupResult result = run_uninstall(options, message);
  // Covers InUse too, which gets no closing box below.
  if (result != SetupResult::Done) log_line(options, message);
  if (!options.silent) {
    if (result == SetupResult::Done)
      dialogs::world()->show({"Orvane", "Orvane was removed.", dialogs::Icon::information, dialogs::Buttons::ok, false, nullptr});
    else if (result != SetupResult::InUse)
      dialogs::world()->show({"Orvane", message, dialogs::Icon::error, dialogs::Buttons::ok, false, nullptr});
  }
  return result;
}

SetupResult run_uninstall(const SetupOptions& options, std::string& message) {
  auto world = files::world();
  const std::string app = join_path(options.root_folder, "App");
  log_line(options, format_wide("Removing Orvane from %s", app.c_str()));
  files::Stat st;
  // A missing App is not an error: after a run that renamed App but could not delete everything,
  // the next run comes through here and still clears the registration.
  if (world->stat(app, &st) != 0) {
    log_line(options, "The App folder is not there (already removed).");
  } else {
    // Without the marker the folder could be anyone's, so it is refused before anything is
    // touched.
    if (!st.is_dir || !has_marker(app)) {
      message = format_wide("%s is not an Orvane folder. Nothing was removed.", app.c_str());
      return SetupResult::Failed;
    }
    const std::string removing = join_path(options.root_folder, "App.removing-" + run_suffix());
    // Leaves only by a successful rename or a return. A file can come into use between the check
    // and the rename, so an in-use error from the rename leads to the same question, naming App
    // itself.
    for (;;) {
      std::string busy = find_file_in_use(app);
      if (busy.empty()) {
        int e = world->rename(app, removing);
        if (e == 0) break;
        if (!is_in_use_error(e)) {
          message = format_wide("Could not remove Orvane: %s", windows_error_text(e).c_str());
          return SetupResult::Failed;
        }
        busy = app;
      }
      if (!ask_retry_in_use(options, busy)) {
        message = "Orvane is running. Nothing was removed.";
        return SetupResult::InUse;
      }
    }
    // Returning here keeps the entry and the uninstaller, which the later run needs.
    if (int e = delete_tree_with_retries(removing)) {
      message = format_wide(
          "Orvane was taken out of its folder, but some files could not be deleted from %s (run the uninstaller again "
          "later): %s",
          removing.c_str(), windows_error_text(e).c_str());
      return SetupResult::Failed;
    }
  }
  remove_leftover_folders(options, options.root_folder);
  // With a folder given, only the files under it go; the menu entries, the Installed apps entry
  // and the uninstaller stay.
  if (!options.folder_given) {
    // The entry says where the installs put their desktop entries (on the
    // desktops of the users who installed, whoever uninstalls); an entry
    // without them is from before, when it lay on this user's desktop.
    std::vector<std::string> desktops;
    // delete_shortcut compares an entry's whole text, which contains the App path, so the recorded
    // InstallLocation replaces this default; another spelling of the path would make our own entry
    // look foreign.
    std::string installed = app;
    bool menu_folder_made = false;
    bool recorded = false;
    if (auto values = registry::world()->read_key(ENTRY_KEY)) {
      for (const auto& [name, value] : *values) {
        const auto* text = std::get_if<std::string>(&value);
        if (text && name == DESKTOP_ENTRY_VALUE) {
          desktops = recorded_entries(*text);
          recorded = true;
        }
        if (text && name == "InstallLocation") installed = *text;
        // The value's presence as a number is the flag: installs write 1 or leave it out.
        if (name == MENU_FOLDER_MADE_VALUE) menu_folder_made = std::get_if<std::uint32_t>(&value) != nullptr;
      }
    }
    if (!recorded) {
      std::string note;
      for (const char* name : {SHORTCUT_NAME, OLD_SHORTCUT_NAME}) desktops.push_back(public_desktop_path(name, &note));
      if (!note.empty()) log_line(options, note);
    }
    for (const char* name : {SHORTCUT_NAME, OLD_SHORTCUT_NAME})
      delete_shortcut(options, start_menu_path(name), installed);
    for (const auto& desktop : desktops) delete_shortcut(options, desktop, installed);
    // Has to follow the deletion of the menu entries, since a folder that still holds them would
    // not be removed.
    if (menu_folder_made) remove_menu_folder(options);
    // Everything else goes even when the entry cannot: the uninstaller
    // left alone in its folder would help nobody.
    int r = registry::world()->delete_key(ENTRY_KEY);
    remove_uninstaller(options);
    // ENOENT means there was no entry to delete, which counts as removed.
    if (r != 0 && r != ENOENT) {
      // Where the entry is left, when it is a file of the record's folder.
      const auto reg = registry::world();
      // Null when the registry is of another kind; the message then ends without naming a folder.
      const auto* files_record = dynamic_cast<const registry::FileRegistry*>(reg.get());
      message = format_wide("Orvane was removed, but its Installed apps entry could not be removed: %s. It is still "
                            "listed as installed%s%s.",
                            windows_error_text(r).c_str(), files_record ? " in " : "",
                            files_record ? files_record->folder().c_str() : "");
      return SetupResult::Failed;
    }
  }
  log_line(options, "Removed.");
  return SetupResult::Done;
}

// Removes the folder by name relative to its opened parent: for a resolved /a/b/menu, /a/b is
// opened and "menu" is removed from it. A folder that does not resolve as trusted is left alone.
void remove_menu_folder(const SetupOptions& options) {
  const std::string folder = parent_folder(start_menu_path(SHORTCUT_NAME));
  std::string resolved, why;
  if (folder.empty() || !resolve_trusted_folder(folder, resolved, why)) return;
  auto world = files::world();
  files::OpenFd parent{*world};
  if (world->open_folder(files::AT_PATH, parent_folder(resolved), &parent.fd) != 0) return;
  // Only an empty folder goes: entries of other programs keep it.
  int e = world->unlink_at(parent.fd, resolved.substr(resolved.find_last_of('/') + 1), true);
  if (e != 0 && e != ENOENT && e != ENOTEMPTY && e != EEXIST)
    log_line(options, format_wide("Note: could not remove %s: %s", resolved.c_str(), windows_error_text(e).c_str()));
}

// Works from the inside out, because rmdir takes only empty folders: the program, its folder, then
// the Orvane folder, which stays if anything else is in it.
void remove_uninstaller(const SetupOptions& options) {
  auto world = files::world();
  const std::string folder = uninstaller_folder();
  const std::string root = parent_folder(folder);
  const std::string exe = join_path(folder, "uninstall");
  // A temporary file that an interrupted write_uninstall_entry may have left; it would keep the
  // folder from being empty.
  world->unlink(exe + ".new");
  // A running program's file can be unlinked on Linux: the uninstaller
  // removes itself the same way the setup program removes it.
  files::Stat st;
  // Checked first so that an uninstaller already gone does not log a note.
  if (world->stat(exe, &st) == 0) {
    if (int e = world->unlink(exe))
      log_line(options, format_wide("Note: could not delete %s: %s", exe.c_str(), windows_error_text(e).c_str()));
  }
  world->rmdir(folder);
  world->rmdir(root);
}

}  // namespace pellium::installer
