/*
 * Keeps keys in a map and asks the failure rules first, so a scripted error leaves the stored
 * values untouched and wins over ENOENT. Reads bypass the rules. One mutex guards both rules and
 * keys.
 */
#include "platform/registry/scripted_registry.h"

#include <cerrno>

namespace pellium::registry {

void ScriptedRegistry::fail(const std::string& call, const std::string& name, int err, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{call, name, err, times});
}

// The caller must hold mu_, since rules are used up here. The first live match in order of adding
// decides; an empty rule name matches any name.
int ScriptedRegistry::check(const std::string& call, const std::string& name) {
  for (auto& r : rules_) {
    if (r.call != call || (!r.name.empty() && r.name != name) || r.times == 0) continue;
    // A rule with times 2 fails two calls, then is skipped at 0; -1 is never lowered.
    if (r.times > 0) --r.times;
    return r.err;
  }
  return 0;
}

int ScriptedRegistry::create_key(const std::string& key) {
  std::lock_guard lock(mu_);
  if (int e = check("create_key", key)) return e;
  // Leaves the values of an existing key as they are.
  keys_.try_emplace(key);
  return 0;
}

int ScriptedRegistry::set_value(const std::string& key, const std::string& name, const Value& value) {
  std::lock_guard lock(mu_);
  if (int e = check("set_value", name)) return e;
  auto it = keys_.find(key);
  if (it == keys_.end()) return ENOENT;
  for (auto& [n, v] : it->second) {
    if (n == name) {
      v = value;
      return 0;
    }
  }
  it->second.emplace_back(name, value);
  return 0;
}

int ScriptedRegistry::delete_key(const std::string& key) {
  std::lock_guard lock(mu_);
  if (int e = check("delete_key", key)) return e;
  return keys_.erase(key) ? 0 : ENOENT;
}

std::optional<Values> ScriptedRegistry::read_key(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pellium::registry
