/*
 * Turns settings lists into Source values and back, and finds the words that name a source on
 * screen. from_json checks the list's shape before building anything, so a Source made there has a
 * known kind and the item that kind needs. source_label asks the shared name map for an app and
 * devcap for a device, then falls back to the item or to fixed words. The map locks its mutex in
 * each method and passes names through proccap::exe_key on both write and read, which is what lets
 * the two meet.
 */
#include "pellium/audio/source.h"

#include <cstdlib>
#include <stdexcept>

#include "pellium/devcap/endpoints.h"
#include "pellium/proccap/proctree.h"

namespace pellium::audio {

// Set during static initialization; an initializer in another source file that runs earlier would
// still read false.
const bool MUTE = [] {
  const char* v = std::getenv("PELLIUM_MUTE");
  return v != nullptr && *v != '\0';
}();

Source Source::app(std::string exe, std::optional<std::uint32_t> pid) { return Source{"app", std::move(exe), pid}; }
Source Source::all() { return Source{"all", {}, std::nullopt}; }
Source Source::device(std::string endpoint_id) { return Source{"device", std::move(endpoint_id), std::nullopt}; }
Source Source::file(std::string path) { return Source{"file", std::move(path), std::nullopt}; }

Source Source::from_json(const Json& list) {
  auto bad = [] { return std::invalid_argument("a source is a list: [\"app\", exe], [\"all\"], [\"device\", id] or [\"file\", path]"); };
  // The tests run left to right, so the first element is touched after the list is known to be a
  // non-empty array.
  if (!list.is_array() || list.as_array().empty() || !list.as_array()[0].is_text()) throw bad();
  const auto& a = list.as_array();
  const std::string& kind = a[0].as_text();
  if (kind == "all" && a.size() == 1) return all();
  if (kind != "app" && kind != "device" && kind != "file") throw bad();
  if (a.size() < 2 || !a[1].is_text()) throw bad();
  // The range test comes before the cast, which would otherwise wrap: -1 or 4294967296 fails here
  // and is then refused by the size check below.
  if (kind == "app" && a.size() == 3 && a[2].is_int() && a[2].as_int() >= 0 && a[2].as_int() <= 0xFFFFFFFFll)
    return app(a[1].as_text(), static_cast<std::uint32_t>(a[2].as_int()));
  if (a.size() != 2) throw bad();
  return Source{kind, a[1].as_text(), std::nullopt};
}

Json Source::to_json() const {
  if (kind == "all" || item.empty()) return Json::array({Json(kind)});
  return Json::array({Json(kind), Json(item)});
}

void DisplayNames::set(const std::string& exe, std::string name) {
  std::lock_guard lock(mu_);
  names_[proccap::exe_key(exe)] = std::move(name);
}

std::optional<std::string> DisplayNames::get(const std::string& exe) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(proccap::exe_key(exe));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void DisplayNames::clear() {
  std::lock_guard lock(mu_);
  names_.clear();
}

DisplayNames& NAMES() {
  // Built on the first call, which the language makes safe between threads, so static initializers
  // may use it too.
  static DisplayNames names;
  return names;
}

std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string source_label(const std::optional<Source>& source) {
  if (!source || source->empty()) return "nothing";
  const Source& s = *source;
  if (s.kind == "all") return "all apps";
  if (s.kind == "app") {
    auto shown = NAMES().get(s.item);
    if (shown && !shown->empty()) return *shown;
    return strip_extension(s.item);
  }
  if (s.kind == "device") {
    auto name = devcap::device_name(s.item);
    if (name && !name->empty()) return *name;
    return "the audio device";
  }
  return strip_extension(base_name(s.item));
}

}  // namespace pellium::audio
