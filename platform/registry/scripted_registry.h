#pragma once
// A registry for tests: keys in memory; chosen calls fail with an errno.

#include <map>
#include <mutex>

#include "platform/registry/registry.h"

namespace pellium::registry {

class ScriptedRegistry : public World {
 public:
  // Calls: "create_key", "set_value" (name: the value's name), "delete_key".
  // The matching call fails with `err`; `times` calls (-1: all).
  void fail(const std::string& call, const std::string& name, int err, int times = -1);

  int create_key(const std::string& key) override;
  int set_value(const std::string& key, const std::string& name, const Value& value) override;
  int delete_key(const std::string& key) override;
  std::optional<Values> read_key(const std::string& key) override;

 private:
  struct Rule {
    std::string call, name;
    int err, times;
  };
  int check(const std::string& call, const std::string& name);

  std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<std::string, Values> keys_;
};

}  // namespace pellium::registry
