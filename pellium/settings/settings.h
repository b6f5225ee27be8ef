#pragma once
// The settings record: the program's one set of named values (the slider
// positions, the check boxes, the sound source, the equaliser lines, ...).
//
// A record holds JSON values by key, in a fixed order: the order the keys
// were first written, which is the order the settings store builds the
// record in and writes the file in. The main window keeps one record and
// shares it by reference with the frame maker and the meters, all on the GUI
// thread, so it takes no lock; an export works on a copy (copying a record
// copies every value).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/base/json.h"

namespace pellium {

// A setting read by key that the record does not hold.
class MissingSetting : public std::out_of_range {
 public:
  explicit MissingSetting(std::string key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

class Settings {
 public:
  using Member = Json::Member;

  Settings() = default;

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under key, or nullptr.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // The value under key; MissingSetting when absent.
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  const Json& operator[](std::string_view key) const { return at(key); }
  // The value under key, or `fallback` when absent.
  Json get(std::string_view key, Json fallback = Json()) const;
  // Replaces the value in place, or adds the key at the end.
  void set(std::string_view key, Json value);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::vector<std::string> keys() const;
  const std::vector<Member>& members() const { return members_; }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  friend bool operator==(const Settings&, const Settings&) = default;

 private:
  std::vector<Member> members_;
};

// Several settings hold lists of names ("folded", "stem_picks", "eq_show");
// a hand-edited file may hold anything there, so items that are not texts,
// and a value that is not a list, count as no names.
// The text items of `list`, in order.
std::vector<std::string> texts_of(const Json& list);
// Whether `list` holds the text `name`.
bool lists(const Json& list, std::string_view name);

}  // namespace pellium
