#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pellium/base/json.h"
#include "platform/world_slot.h"

namespace pellium::registry {

namespace {

platform::WorldSlot<World>& slot() {
  static platform::WorldSlot<World> s;
  return s;
}

// Creates the folder and its missing parents.
int make_folders(const std::string& path) {
  std::string sofar;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    sofar = path.substr(0, pos);
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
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

std::string FileRegistry::path_of(const std::string& key) const {
  auto slash = key.find_last_of('\\');
  return folder_ + "/" + (slash == std::string::npos ? key : key.substr(slash + 1)) + ".json";
}

int FileRegistry::write_whole(const std::string& key, const Values& values) {
  const std::string path = path_of(key);
  const std::string tmp = path + ".tmp";
  const std::string text = values_to_json(values);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const char* p = text.data();
  std::size_t left = text.size();
  int err = 0;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) ::unlink(tmp.c_str());
  return err;
}

int FileRegistry::create_key(const std::string& key) {
  if (int e = make_folders(folder_)) return e;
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
  if (::unlink(path_of(key).c_str()) != 0) return errno;
  // The folders of the entries go with the last one (each only when empty).
  std::string folder = folder_;
  for (int up = 0; up < 2 && !folder.empty(); ++up) {
    if (::rmdir(folder.c_str()) != 0) break;
    folder = folder.substr(0, folder.find_last_of('/'));
  }
  return 0;
}

std::optional<Values> FileRegistry::read_key(const std::string& key) {
  std::ifstream in(path_of(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = values_from_json(ss.str());
  return v ? v : Values{};
}

}  // namespace pellium::registry
