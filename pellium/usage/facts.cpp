/*
 * Gathers facts about the system, processor, memory, graphics cards and screens, and shapes them
 * as JSON for the usage tracker. system_info reads text files under /etc and /proc and asks a
 * registry interface, containing the failure of one source so that the others still come out.
 * Tracker::_facts stores the result under the tracker's lock and completes the screen entries
 * already held there with data from the matching monitor records. _gpus later joins the stored
 * adapter names, OpenGL strings and memory sizes into one list of cards.
 */
#include "pellium/usage/facts.h"

#include <QGuiApplication>
#include <QScreen>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "pellium/base/numbers.h"
#include "pellium/hdr/display_info.h"
#include "pellium/usage/tracker.h"

namespace pellium::usage {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  // A blank text has to leave here: substr with a start of npos would throw std::out_of_range.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::string lower(std::string s) {
  // Bytes of non-ASCII text can be negative as plain char, and tolower is undefined for such
  // values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "key: value" lines of a /proc file, in order.
std::vector<std::pair<std::string, std::string>> colon_lines(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The first colon splits the line, so a value may hold more of them: "a: b:c" gives "a" and
    // "b:c". Lines without one, such as the blank lines between processors, are skipped.
    const auto c = line.find(':');
    if (c == std::string::npos) continue;
    out.emplace_back(trim(line.substr(0, c)), trim(line.substr(c + 1)));
  }
  return out;
}

std::string os_release(const std::string& root, const std::string& key) {
  std::ifstream in(root + "/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // The match starts at the line's first character and includes the "=", so the key NAME does
    // not pick up "PRETTY_NAME=" and VERSION would not pick up "VERSION_ID=". The first matching
    // line decides.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = trim(line.substr(key.size() + 1));
    // One pair of equal quotes is removed. The size test keeps a value that is a single quote
    // character, whose front and back are the same character, as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

std::string text_of(const RegData& d) {
  if (const auto* s = std::get_if<std::string>(&d)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&d)) return std::to_string(*n);
  throw std::runtime_error("not text");
}

// Brings the three forms of a size to one number. Bytes are read lowest first, at most eight of
// them: 00 00 00 40 in hex gives 0x40000000, or 1073741824, and an empty array gives 0.
std::uint64_t memory_of(const RegData& d) {
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&d)) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(8, b->size()); ++i) v |= std::uint64_t((*b)[i]) << (8 * i);
    return v;
  }
  if (const auto* n = std::get_if<std::int64_t>(&d)) return static_cast<std::uint64_t>(*n);
  const std::string s = trim(std::get<std::string>(d));
  std::size_t used = 0;
  const long long v = std::stoll(s, &used);  // raises for a text that is no number
  // stoll stops at the first character that is no digit, so "12 MB" would pass as 12; comparing
  // the length it used with the whole text makes that an error.
  if (used != s.size()) throw std::invalid_argument("not a number: " + s);
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<RegData> LinuxRegistry::value(const std::string& key, const std::string& name) const {
  if (key != CPU_KEY || name != "ProcessorNameString") return std::nullopt;
  // Each processor has its own "model name" line, and the first one answers for the machine.
  for (const auto& [k, v] : colon_lines(root_ + "/proc/cpuinfo"))
    if (k == "model name") return RegData(v);
  return std::nullopt;
}

// Without a list here _video_memory raises, which system_info turns into an empty list of cards.
std::optional<std::vector<std::string>> LinuxRegistry::subkeys(const std::string&) const { return std::nullopt; }

void ScriptedRegistry::add_key(const std::string& key) {
  // order_ keeps the order of adding, which the sorted map cannot give. The test must come before
  // the next line creates the key, and it leaves a repeated key at its first place.
  if (!keys_.count(key)) order_.push_back(key);
  keys_[key];
}

void ScriptedRegistry::put(const std::string& key, const std::string& name, RegData data) {
  add_key(key);
  keys_[key][name] = std::move(data);
}

std::optional<RegData> ScriptedRegistry::value(const std::string& key, const std::string& name) const {
  const auto k = keys_.find(key);
  if (k == keys_.end()) return std::nullopt;
  const auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

std::optional<std::vector<std::string>> ScriptedRegistry::subkeys(const std::string& key) const {
  if (!keys_.count(key)) return std::nullopt;
  std::vector<std::string> out;
  const std::string prefix = key + "\\";
  // Takes direct children: a key that has another backslash after the prefix lies deeper and is
  // left out. The prefix ends in a backslash, so a sibling whose name merely begins with the same
  // letters does not match.
  for (const auto& k : order_)
    if (k.rfind(prefix, 0) == 0 && k.find('\\', prefix.size()) == std::string::npos) out.push_back(k.substr(prefix.size()));
  return out;
}

RegData _registry(const MachineRegistry& reg, const std::string& key, const std::string& name) {
  auto v = reg.value(key, name);
  if (!v) throw std::runtime_error("no registry value " + key + "\\" + name);
  return *v;
}

std::vector<Adapter> _video_memory(const MachineRegistry& reg) {
  const auto subs = reg.subkeys(ADAPTERS_KEY);
  if (!subs) throw std::runtime_error("the display adapters' class key cannot be opened");
  std::vector<Adapter> out;
  for (const std::string& sub : *subs) {
    const std::string key = std::string(ADAPTERS_KEY) + "\\" + sub;
    Adapter a;
    try {
      // The name is what later lookups match on, so a subkey without one is skipped, whereas a
      // missing vendor just leaves that field empty.
      a.name = text_of(_registry(reg, key, "DriverDesc"));
    } catch (...) {
      continue;
    }
    try {
      a.vendor = text_of(_registry(reg, key, "ProviderName"));
    } catch (...) {
      a.vendor.clear();
    }
    // The first of the two values that is present wins. With neither, bytes stays 0, which
    // _vram_gb passes over as unknown. memory_of runs outside any try block, so one unusable value
    // ends the whole listing.
    for (const char* m : {"HardwareInformation.qwMemorySize", "HardwareInformation.MemorySize"}) {
      if (auto d = reg.value(key, m)) {
        a.bytes = memory_of(*d);
        break;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

SystemFacts system_info(const MachineRegistry& reg, const std::string& root) {
  SystemFacts f;
  struct utsname u {};
  const bool have_uname = ::uname(&u) == 0;
  try {
    std::string name = os_release(root, "NAME");
    // The kernel's name stands in when os-release gives none. In the entry below, "version" is the
    // kernel's release and "release" the distribution's VERSION_ID, which may be empty; if uname
    // failed, the whole entry is null.
    if (name.empty() && have_uname) name = u.sysname;
    const std::string release = os_release(root, "VERSION_ID");
    if (!have_uname || name.empty()) throw std::runtime_error("no system name");
    f.os = Json(Json::Object{{"name", name}, {"version", std::string(u.release)}, {"release", release}});
  } catch (...) {
    f.os = nullptr;
  }
  const auto cpuinfo = colon_lines(root + "/proc/cpuinfo");
  Json name;
  try {
    // Splitting into words and joining them again squeezes runs of blanks: "A  B   C" becomes "A B
    // C".
    std::istringstream words(text_of(_registry(reg, CPU_KEY, "ProcessorNameString")));
    std::string w, joined;
    while (words >> w) joined += (joined.empty() ? "" : " ") + w;
    name = _cut(joined, 100);
  } catch (...) {
    // With no processor name to be had, the machine type, such as "x86_64", is used; if uname
    // failed too, the name stays null.
    if (have_uname && *u.machine) name = std::string(u.machine);
  }
  std::set<std::pair<std::string, std::string>> cores;
  long long threads = 0;
  std::string phys;
  // The file has one block per logical processor, and "physical id" precedes "core id" in it, so
  // phys already names the package when a core arrives. The set counts each pair once: two
  // packages with two cores each and two threads per core give 4 cores and 8 threads. Where no
  // core id is listed, the core count is null.
  for (const auto& [k, v] : cpuinfo) {
    if (k == "processor") ++threads;
    if (k == "physical id") phys = v;
    if (k == "core id") cores.emplace(phys, v);
  }
  f.cpu = Json(Json::Object{{"name", name},
                            {"cores", cores.empty() ? Json() : Json(static_cast<long long>(cores.size()))},
                            {"threads", threads > 0 ? Json(threads) : Json()}});
  for (const auto& [k, v] : colon_lines(root + "/proc/meminfo")) {
    if (k != "MemTotal") continue;
    try {
      // stod reads the leading number and ignores the unit: "16384000 kB" is 15.625 GiB before
      // rounding to one decimal. A text it cannot read leaves ram_gb unset.
      const double kb = std::stod(v);
      f.ram_gb = round_to(kb * 1024.0 / 1073741824.0, 1);
    } catch (...) {
    }
  }
  try {
    f.vram = _video_memory(reg);
  } catch (...) {
    f.vram.clear();
  }
  return f;
}

// Qt gives the geometry in device-independent pixels, so the size is multiplied by the ratio: 1536
// x 864 at 1.25 becomes 1920 x 1080. The position stays in Qt's units. "hdr" and "max_nits" start
// as null and are filled in by Tracker::_facts when a monitor matches.
Json screen_entry(const QString& name, const QString& model, const QRect& g, double ratio, double refresh,
                  bool primary) {
  const Json hz = refresh > 0 ? Json(static_cast<long long>(round_half_even_int(refresh))) : Json();
  return Json(Json::Object{{"name", _cut(name.toStdString(), 100)},
                           {"width", static_cast<long long>(round_half_even_int(g.width() * ratio))},
                           {"height", static_cast<long long>(round_half_even_int(g.height() * ratio))},
                           {"refresh_hz", hz},
                           {"scale", round_to(ratio, 2)},
                           {"primary", primary},
                           {"hdr", nullptr},
                           {"max_nits", nullptr},
                           {"_model", model.toStdString()},
                           {"_x", g.x()},
                           {"_y", g.y()}});
}

Json::Array displays_from_qt() {
  Json::Array out;
  try {
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* s : QGuiApplication::screens())
      out.push_back(screen_entry(s->name(), s->model(), s->geometry(), s->devicePixelRatio(), s->refreshRate(),
                                 s == primary));
  } catch (...) {
  }
  return out;
}

std::vector<Json> monitor_records() {
  std::vector<Json> out;
  try {
    for (const hdr::DisplayInfo& d : hdr::display_info()) {
      Json rec(Json::Object{{"adapter_name", d.adapter_name}});
      if (d.monitor_name) rec.set("monitor_name", *d.monitor_name);
      rec.set("desktop_rect",
              Json::array({d.desktop_rect[0], d.desktop_rect[1], d.desktop_rect[2], d.desktop_rect[3]}));
      rec.set("primary", d.primary);
      rec.set("hdr_enabled", d.hdr_enabled);
      rec.set("max_luminance", d.max_luminance);
      out.push_back(std::move(rec));
    }
  } catch (...) {
    // A failure part way drops the records already made, unlike displays_from_qt, which keeps its
    // own.
    out.clear();
  }
  return out;
}

// Goes from the strongest evidence to the weakest: model and place together, place alone, a model
// that a single monitor bears, and last, among several of that model, the first whose primary flag
// equals the screen's. So of two equal monitors, neither at the key's place, a primary screen gets
// the one marked primary. An empty model leaves place as the one test.
std::optional<std::size_t> _match_display(const std::array<Json, 3>& key, bool primary, const std::vector<Json>& infos) {
  const std::string model = key[0].is_text() ? key[0].as_text() : std::string();
  std::vector<std::size_t> named;
  if (!model.empty())
    for (std::size_t i = 0; i < infos.size(); ++i) {
      const Json* n = infos[i].find("monitor_name");
      if ((n && n->is_text() ? n->as_text() : std::string()) == model) named.push_back(i);
    }
  const auto at_place = [&](std::size_t i) {
    const Json* r = infos[i].find("desktop_rect");
    // A record without a four-part rectangle cannot match by place, though it still can by name.
    if (!r || !r->is_array() || r->size() != 4) return false;
    return same_value(r->as_array()[0], key[1]) && same_value(r->as_array()[1], key[2]);
  };
  for (std::size_t i : named)
    if (at_place(i)) return i;
  for (std::size_t i = 0; i < infos.size(); ++i)
    if (at_place(i)) return i;
  if (named.size() == 1) return named[0];
  for (std::size_t i : named) {
    const Json* p = infos[i].find("primary");
    if ((p && p->truthy()) == primary) return i;
  }
  return std::nullopt;
}

void Tracker::_facts() {
  // The system and monitor queries run before the lock is taken, so other threads do not wait on
  // them for the tracker's state.
  const SystemFacts f = hooks.system();
  std::vector<Json> monitors;
  if (_hdr_facts) {
    try {
      monitors = hooks.monitors();
    } catch (...) {
      monitors.clear();
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    _os = f.os;
    _cpu = f.cpu;
    _ram = f.ram_gb;
    _vram = f.vram;
    _adapters.clear();
    for (const Json& m : monitors) {
      const Json* a = m.find("adapter_name");
      const std::string name = trim(a && a->is_text() ? a->as_text() : std::string());
      // Monitors on the same card repeat its name, so a name is added once, in the order first
      // seen.
      if (!name.empty() && std::find(_adapters.begin(), _adapters.end(), name) == _adapters.end())
        _adapters.push_back(name);
    }
    // The two lists belong together by index; the second test guards against a shorter list of
    // keys.
    for (std::size_t i = 0; i < _displays.size() && i < _display_keys.size(); ++i) {
      const Json* p = _displays[i].find("primary");
      const auto hit = _match_display(_display_keys[i], p && p->truthy(), monitors);
      // A screen without a matching monitor keeps the "hdr" and "max_nits" it had.
      if (!hit) continue;
      const Json& m = monitors[*hit];
      const Json* hdr = m.find("hdr_enabled");
      _displays[i].set("hdr", hdr && hdr->is_bool() && hdr->as_bool());
      const Json* lum = m.find("max_luminance");
      const double peak = lum && lum->is_number() ? lum->as_double() : 0.0;
      // A luminance that is missing, not a number or not above 0 is stored as null, not as a peak
      // of 0.
      _displays[i].set("max_nits", peak > 0 ? Json(static_cast<long long>(round_half_even_int(peak))) : Json());
    }
  }
  _save();
}

Json Tracker::_vram_gb(const std::string& name) const {
  const std::string card = lower(name);
  std::uint64_t best = 0;
  for (const Adapter& a : _vram) {
    const std::string n = lower(a.name);
    if (n.empty() || a.bytes == 0) continue;
    // The adapter's name may be just a part of the card's, since an OpenGL renderer name can carry
    // additions. Several adapters can match this way, and the largest memory is taken: 8589934592
    // bytes give 8 GiB.
    if (n == card || card.find(n) != std::string::npos) best = std::max(best, a.bytes);
  }
  if (best == 0) return nullptr;
  return round_to(static_cast<double>(best) / 1073741824.0, 1);
}

Json Tracker::_gpus() const {
  Json::Array out;
  std::set<std::string> seen;
  if (_gl.is_object()) {
    const std::string renderer = _gl.at("renderer").as_text();
    // The part before the first slash is the card's name: "Card X/PCIe/SSE2" gives "Card X".
    // Without a slash, find returns npos and the whole text is kept.
    const std::string name = trim(renderer.substr(0, renderer.find('/')));
    const std::string vendor = _gl.at("vendor").as_text();
    const std::string version = _gl.at("version").as_text();
    out.emplace_back(Json::Object{{"name", name},
                                  {"vendor", vendor.empty() ? Json() : Json(vendor)},
                                  {"gl_version", version.empty() ? Json() : Json(version)},
                                  {"vram_gb", _vram_gb(name)}});
    seen.insert(lower(name));
  }
  for (const std::string& a : _adapters) {
    // insert reports false for a name already present, so the OpenGL card and repeats that differ
    // in case are not listed again.
    if (!seen.insert(lower(a)).second) continue;
    Json vendor;
    // The vendor needs an equal name apart from case, stricter than the containment _vram_gb
    // accepts; records with an empty vendor are passed over.
    for (const Adapter& r : _vram)
      if (lower(r.name) == lower(a) && !r.vendor.empty()) {
        vendor = r.vendor;
        break;
      }
    out.emplace_back(Json::Object{
        {"name", _cut(a, 100)}, {"vendor", vendor}, {"gl_version", nullptr}, {"vram_gb", _vram_gb(a)}});
  }
  return Json(std::move(out));
}

}  // namespace pellium::usage
