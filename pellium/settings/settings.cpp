/*
 * Looks a setting up by walking the member list from the front. at, get and set all go through
 * find, and set appends only after find has missed, so a key is held once and a changed value
 * keeps its place. Pointers and references from find and at point into that list: they hold until
 * a set adds a key, which may move the members.
 */
#include "pellium/settings/settings.h"

namespace pellium {

// The base is built before key_, so the message has already read key when it is moved from.
MissingSetting::MissingSetting(std::string key)
    : std::out_of_range("the setting \"" + key + "\" is missing"), key_(std::move(key)) {}

const Json* Settings::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Json* Settings::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

const Json& Settings::at(std::string_view key) const {
  if (const Json* v = find(key)) return *v;
  throw MissingSetting(std::string(key));
}

Json& Settings::at(std::string_view key) {
  if (Json* v = find(key)) return *v;
  throw MissingSetting(std::string(key));
}

Json Settings::get(std::string_view key, Json fallback) const {
  if (const Json* v = find(key)) return *v;
  return fallback;
}

void Settings::set(std::string_view key, Json value) {
  if (Json* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members_.emplace_back(std::string(key), std::move(value));
}

std::vector<std::string> Settings::keys() const {
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& m : members_) out.push_back(m.first);
  return out;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const Json& k : list.as_array())
      if (k.is_text()) out.push_back(k.as_text());
  return out;
}

bool lists(const Json& list, std::string_view name) {
  if (!list.is_array()) return false;
  for (const Json& k : list.as_array())
    if (k.is_text() && k.as_text() == name) return true;
  return false;
}

}  // namespace pellium
