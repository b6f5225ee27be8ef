/*
 * Builds the list of programs with audio sessions. list_audio_apps has _sessions run on a worker
 * thread, matches the process ids against a process map, drops this program's own tree and folds
 * the rest into one entry per lower-cased executable name. A new entry's name comes from a cache,
 * else from the version resource of the root process's image, else from the file name. Both caches
 * sit behind one mutex, which is not held while a file is read.
 */
#include "pellium/proccap/apps.h"

#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "pellium/base/names.h"
#include "pellium/proccap/core.h"

namespace pellium::proccap {
namespace {

// Display names by lower-cased executable name, and descriptions by path:
// both kept for the whole run, each look-up and insertion atomic.
struct Tables {
  std::mutex mu;
  // Keyed by lower-cased executable name; holds the final display name, fallback names included.
  std::unordered_map<std::string, std::string> descriptions;           // _DESCRIPTIONS
  // Keyed by image path; nullopt records that the path gave no description, so it is not read
  // again.
  std::unordered_map<std::string, std::optional<std::string>> names;   // _names
};
Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

std::optional<std::string> cached_display(const std::string& key) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  auto it = t.descriptions.find(key);
  if (it == t.descriptions.end()) return std::nullopt;
  return it->second;
}

void store_display(const std::string& key, const std::string& name) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.descriptions[key] = name;
}

// White space as the program's descriptions are trimmed of it.
bool is_space(char16_t c) {
  // Besides the usual blanks this takes in the control separators 0x1C to 0x1F and the no-break
  // spaces 0xA0 and 0x202F. The zero-width space 0x200B does not count.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text of a string value: at most `length` units, and only up to a
// terminator within them. Another program's resource need not terminate its
// text: nothing past the length the query gave, or past the block, is read.
std::optional<std::string> value_text(const void* ptr, std::uint32_t length) {
  // `length` counts 16-bit units, and the caller must have made sure that twice as many bytes are
  // readable. Copying also avoids any demand on the alignment of `ptr`.
  std::u16string units(length, u'\0');
  std::memcpy(units.data(), ptr, std::size_t(length) * 2);
  auto nul = units.find(u'\0');
  if (nul != std::u16string::npos) units.resize(nul);
  std::size_t b = 0, e = units.size();
  while (b < e && is_space(units[b])) ++b;
  while (e > b && is_space(units[e - 1])) --e;
  // Blank text counts as none, so read_description goes on to the next language.
  if (b == e) return std::nullopt;
  units = units.substr(b, e - b);
  return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())).toStdString();
}

// Tries the language and code page pairs the resource lists, in its order, then two fixed pairs,
// and returns the first description that is not blank.
std::optional<std::string> read_description(const std::string& path) {
  const auto* lib = process::world()->version_library();
  if (!lib) return std::nullopt;
  std::uint32_t handle = 0;
  std::uint32_t size = lib->GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> block(size);
  if (!lib->GetFileVersionInfoW(path, 0, size, block.data())) return std::nullopt;

  // What a query gives must lie inside the block; a length that runs past
  // its end is cut there.
  auto bytes_left = [&](const void* p) -> std::size_t {
    auto* at = static_cast<const std::uint8_t*>(p);
    // A pointer outside the block yields 0, so the callers below copy nothing from it.
    if (at < block.data() || at >= block.data() + block.size()) return 0;
    return static_cast<std::size_t>(block.data() + block.size() - at);
  };
  std::vector<std::pair<unsigned, unsigned>> langs;
  const void* ptr = nullptr;
  std::uint32_t length = 0;
  // For this query the length is in bytes, and one pair takes 4 of them.
  if (lib->VerQueryValueW(block.data(), "\\VarFileInfo\\Translation", &ptr, &length) && ptr && length >= 4) {
    length = static_cast<std::uint32_t>(std::min<std::size_t>(length, bytes_left(ptr)));
    std::vector<std::uint16_t> words(length / 2);
    std::memcpy(words.data(), ptr, words.size() * 2);
    // An incomplete pair at the end is ignored: 10 bytes give 5 words and so 2 pairs.
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) langs.emplace_back(words[i], words[i + 1]);
  }
  langs.emplace_back(1033, 1200);
  langs.emplace_back(1033, 1252);
  for (auto [lang, codepage] : langs) {
    char sub[64];
    // Both numbers are written as four hexadecimal digits: 1033 and 1200 give "040904b0".
    std::snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\FileDescription", lang, codepage);
    if (lib->VerQueryValueW(block.data(), sub, &ptr, &length) && ptr && length > 1) {
      // For a string the length is in characters, so the bytes left are halved: a stated 300 with
      // 100 bytes left is cut to 50.
      auto units = static_cast<std::uint32_t>(std::min<std::size_t>(length, bytes_left(ptr) / 2));
      if (auto desc = value_text(ptr, units)) return desc;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string _strip_extension(const std::string& exe) { return strip_extension(exe); }

// The file is read between two short locks, so two threads may both read the same path; the later
// store wins. A failure is remembered as no description and is not tried again.
std::optional<std::string> _file_description(const std::string& path) {
  auto& t = tables();
  {
    std::lock_guard lock(t.mu);
    auto it = t.names.find(path);
    if (it != t.names.end()) return it->second;
  }
  std::optional<std::string> desc;
  try {
    desc = read_description(path);
  } catch (...) {
    desc.reset();
  }
  std::lock_guard lock(t.mu);
  t.names[path] = desc;
  return desc;
}

// Failing to reach the enumerator or the endpoint list raises ComError, while trouble with a
// single endpoint or session only skips it. The interfaces are all released on return, before
// _in_thread's worker leaves the apartment.
std::vector<SessionPair> _sessions() {
  std::vector<SessionPair> out;
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                enumerator.put_void());
  if (failed(hr)) throw ComError(hr);
  ComPtr<IMMDeviceCollection> endpoints;
  if (failed(hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put()))) throw ComError(hr);
  std::uint32_t count = 0;
  if (failed(hr = endpoints->GetCount(&count))) throw ComError(hr);
  for (std::uint32_t i = 0; i < count; ++i) {
    // One endpoint is one unit: a failure drops the rest of its sessions.
    ComPtr<IMMDevice> device;
    if (failed(endpoints->Item(i, device.put()))) continue;
    ComPtr<IAudioSessionManager2> manager;
    if (failed(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.put_void()))) continue;
    ComPtr<IAudioSessionEnumerator> sessions;
    if (failed(manager->GetSessionEnumerator(sessions.put()))) continue;
    int n = 0;
    if (failed(sessions->GetCount(&n))) continue;
    for (int j = 0; j < n; ++j) {
      // One session is one unit.
      ComPtr<IAudioSessionControl> control;
      if (failed(sessions->GetSession(j, control.put()))) continue;
      ComPtr<IAudioSessionControl2> control2;
      if (failed(control.as(control2))) continue;
      std::uint32_t pid = 0;
      AudioSessionState state = AudioSessionStateInactive;
      if (failed(control2->GetProcessId(&pid))) continue;
      if (failed(control2->GetState(&state))) continue;
      out.push_back({pid, state == AudioSessionStateActive});
    }
  }
  return out;
}

std::vector<AudioAppEntry> list_audio_apps() {
  const auto sessions = _in_thread(_sessions);
  // In the other order, a process that started between the two reads could have a session but be
  // missing from the map.
  const ProcessMap m = _proc_map();  // read after the sessions

  std::set<Pid> own{process::world()->current_pid()};
  // Repeats until a pass adds nothing, because the map may show a grandchild before its parent. If
  // 50 is this process, 40 its child and 30 the child of 40, a pass that meets 30 first adds only
  // 40, and the next one adds 30.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : m)
      if (own.count(info.parent) && !own.count(pid)) {
        own.insert(pid);
        grew = true;
      }
  }

  std::vector<AudioAppEntry> apps;  // in the order they were made
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& [pid, active] : sessions) {
    if (pid == 0 || own.count(pid)) continue;
    auto at = m.find(pid);
    if (at == m.end()) continue;  // ended before the map was read
    const std::string& exe = at->second.exe;
    if (exe.empty()) continue;
    Pid root = _root_in(m, pid);
    // "Player.exe" and "PLAYER.EXE" share one entry, which shows the spelling met first.
    std::string key = _lower(exe);
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      std::string name;
      // The first name found for an executable name holds for the whole run, even when a later
      // process of that name has another path.
      if (auto cached = cached_display(key)) {
        name = *cached;
      } else {
        std::optional<std::string> desc;
        auto image = process::world()->image_path(root);
        if (image.access == process::Access::ok && !image.value.empty()) desc = _file_description(image.value);
        name = desc ? *desc : _strip_extension(exe);
        store_display(key, name);
      }
      // The index must be taken before push_back. An index stays valid when the vector grows,
      // where a pointer would not.
      by_key.emplace(key, apps.size());
      apps.push_back(AudioAppEntry{exe, name, root, active});
    } else if (active && !apps[found->second].active) {
      // The first active session replaces the root taken from a silent one; later active sessions
      // leave it alone.
      apps[found->second].active = true;
      apps[found->second].pid = root;
    }
  }

  std::vector<std::pair<std::string, std::size_t>> keys;  // lower-cased names, computed once
  for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(_lower(apps[i].name), i);
  // The flags are true for silent programs, and false sorts first, so active ones lead. Active
  // "beta", silent "Alpha" and active "Delta" come out as beta, Delta, Alpha. Equal names keep the
  // order in which they were met.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool ia = !apps[a.second].active, ib = !apps[b.second].active;
    if (ia != ib) return ia < ib;
    return a.first < b.first;  // UTF-8 byte order is code point order
  });
  std::vector<AudioAppEntry> out;
  out.reserve(apps.size());
  for (const auto& k : keys) out.push_back(apps[k.second]);
  return out;
}

}  // namespace pellium::proccap
