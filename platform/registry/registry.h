#pragma once
// The Installed-apps entry as a registry of keys with ordered string and
// number values, each call giving 0 or an errno. The Linux world keeps each
// key under the uninstall path as one JSON file named after the key's last
// part (Orvane.json), rewritten whole (a new temporary file moved over it)
// at every change, in a folder that only root may change (root writes
// there: nothing is written, read or deleted through a link or in a folder
// another user could change). The scripted world (scripted_registry.h) keeps keys in
// memory and fails the calls a test chooses. Worlds may be called from any
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pellium::registry {

using Value = std::variant<std::string, std::uint32_t>;
using Values = std::vector<std::pair<std::string, Value>>;

// The key of the installed applications' entries.
inline constexpr const char* UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class World {
 public:
  virtual ~World() = default;
  // Creates the key, or opens it with its values when it exists.
  virtual int create_key(const std::string& key) = 0;
  // Sets one value of an open key (a new name goes last).
  virtual int set_value(const std::string& key, const std::string& name, const Value& value) = 0;
  // ENOENT when the key is not there. The file world also removes its
  // folder and that folder's parent when they are left empty.
  virtual int delete_key(const std::string& key) = 0;
  // The values of a key, nullopt when it is not there.
  virtual std::optional<Values> read_key(const std::string& key) = 0;
};

std::shared_ptr<World> world();
void set_world(std::shared_ptr<World> w);

// Keys as files in `folder`; the default world's folder is
// /var/lib/orvane/installed-apps under ORVANE_SETUP_ROOT (when set).
class FileRegistry : public World {
 public:
  explicit FileRegistry(std::string folder);
  const std::string& folder() const { return folder_; }

  int create_key(const std::string& key) override;
  int set_value(const std::string& key, const std::string& name, const Value& value) override;
  int delete_key(const std::string& key) override;
  std::optional<Values> read_key(const std::string& key) override;

 private:
  // The record's file name in the folder: the key's last part, ".json".
  static std::string name_of(const std::string& key);
  int write_whole(const std::string& key, const Values& values);

  std::string folder_;
};

// The JSON text of a key's values, in their order (strings as texts,
// numbers as whole numbers), and back.
std::string values_to_json(const Values& values);
std::optional<Values> values_from_json(const std::string& text);

}  // namespace pellium::registry
