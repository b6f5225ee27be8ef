#include "platform/registry/registry.h"

#include <cerrno>
#include <cstdlib>

#include "pellium/base/json.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/replace.h"
#include "platform/world_slot.h"

namespace pellium::registry {

namespace {

platform::WorldSlot<World>& slot() {
  static platform::WorldSlot<World> s;
  return s;
}

// The record's folder opened for root's work: resolved once, refused
// (EPERM) when another user could change it or a folder above it, as every
// folder root works beneath, made when missing if `make`, and opened
// without following a link at its last part. 0, or an errno.
int open_record_folder(const std::string& folder, bool make, files::OpenFd& fd) {
  auto w = files::world();
  const std::string real = files::resolved_path(folder);
  if (!files::unsafe_folder(real).empty()) return EPERM;
  if (make) {
    if (int e = files::create_folder_tree(real)) return e;
  }
  return w->open_folder(files::AT_PATH, real, &fd.fd);
}

}  // namespace

std::shared_ptr<World> world() {
  return slot().get([] {
    const char* root = std::getenv("ORVANE_SETUP_ROOT");
    std::string base = root ? root : "";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return std::shared_ptr<World>(std::make_shared<FileRegistry>(base + "/var/lib/orvane/installed-apps"));
  });
}

void set_world(std::shared_ptr<World> w) { slot().set(std::move(w)); }

std::string values_to_json(const Values& values) {
  Json obj = Json::object();
  for (const auto& [name, v] : values) {
    if (const auto* s = std::get_if<std::string>(&v))
      obj.set(name, Json(*s));
    else
      obj.set(name, Json(static_cast<long long>(std::get<std::uint32_t>(v))));
  }
  return dump_json(obj) + "\n";
}

std::optional<Values> values_from_json(const std::string& text) {
  try {
    Json obj = parse_json(text);
    if (!obj.is_object()) return std::nullopt;
    Values out;
    for (const auto& [name, v] : obj.as_object()) {
      if (v.is_text())
        out.emplace_back(name, v.as_text());
      else if (v.is_int())
        out.emplace_back(name, static_cast<std::uint32_t>(v.as_int()));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileRegistry::FileRegistry(std::string folder) : folder_(std::move(folder)) {}

std::string FileRegistry::name_of(const std::string& key) {
  auto slash = key.find_last_of('\\');
  return (slash == std::string::npos ? key : key.substr(slash + 1)) + ".json";
}

int FileRegistry::write_whole(const std::string& key, const Values& values) {
  auto w = files::world();
  files::OpenFd folder{*w};
  if (int e = open_record_folder(folder_, true, folder)) return e;
  // A new temporary beside the record, moved over it in one step: a link
  // at the record's name is replaced, not followed.
  const std::string name = name_of(key);
  const std::string tmp = name + ".tmp";
  w->unlink_at(folder.fd, tmp, false);  // one an interrupted run left
  return files::replace_whole_at(*w, folder.fd, name, tmp, values_to_json(values), 0644);
}

int FileRegistry::create_key(const std::string& key) {
  if (read_key(key)) return 0;
  return write_whole(key, {});
}

int FileRegistry::set_value(const std::string& key, const std::string& name, const Value& value) {
  auto values = read_key(key);
  if (!values) return ENOENT;
  bool found = false;
  for (auto& [n, v] : *values) {
    if (n == name) {
      v = value;
      found = true;
    }
  }
  if (!found) values->emplace_back(name, value);
  return write_whole(key, *values);
}

int FileRegistry::delete_key(const std::string& key) {
  auto w = files::world();
  files::OpenFd folder{*w};
  if (int e = open_record_folder(folder_, false, folder)) return e;
  if (int e = w->unlink_at(folder.fd, name_of(key), false)) return e;
  // The folders of the entries go with the last one (each only when empty).
  std::string path = files::resolved_path(folder_);
  for (int up = 0; up < 2 && !path.empty(); ++up) {
    if (w->rmdir(path) != 0) break;
    path = files::parent_folder(path);
  }
  return 0;
}

std::optional<Values> FileRegistry::read_key(const std::string& key) {
  auto w = files::world();
  files::OpenFd folder{*w};
  std::string text;
  if (open_record_folder(folder_, false, folder) != 0 || w->read_at(folder.fd, name_of(key), &text) != 0)
    return std::nullopt;
  auto v = values_from_json(text);
  return v ? v : Values{};
}

}  // namespace pellium::registry
