#pragma once
// Where the sound comes from: the `Source` value, its label for status texts
// and lists, the engine's constants, and the shared map of the programs'
// display names that the program list fills.
//
// Threads: a Source is an immutable value, copied freely. The display-name
// map is written on the GUI thread and read on any thread (the watcher
// writes status texts with labels); it guards itself.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellium/base/json.h"
#include "pellium/base/names.h"

namespace pellium::audio {

inline constexpr int BLOCK = 1024;  // frames per buffer of the song output stream
inline constexpr std::string_view DEFAULT_APP = "Spotify.exe";
inline constexpr std::string_view PASS_AUTO = "auto";
inline constexpr std::string_view PASS_OFF = "off";
// Song files play silently: PELLIUM_MUTE held a non-empty value when the
// program started.
extern const bool MUTE;

// "app" (executable name, optionally the root process id), "all", "device"
// (endpoint id) or "file" (path). A default-made Source has no items.
struct Source {
  std::string kind;
  std::string item;                  // executable name, endpoint id or path
  std::optional<std::uint32_t> pid;  // kind "app" only

  static Source app(std::string exe, std::optional<std::uint32_t> pid = std::nullopt);
  static Source all();
  static Source device(std::string endpoint_id);
  static Source file(std::string path);

  bool empty() const { return kind.empty(); }
  // The list form of the settings: ["app", exe], ["device", id], ["all"],
  // ["file", path]; an "app" list may carry the process id third.
  // std::invalid_argument for anything else.
  static Source from_json(const Json& list);
  // The list form without the process id.
  Json to_json() const;

  bool operator==(const Source&) const = default;
};

// The display names of programs by executable name, which matches as
// executable names do: in any case, with or without ".exe".
class DisplayNames {
 public:
  void set(const std::string& exe, std::string name);
  std::optional<std::string> get(const std::string& exe) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> names_;
};
// The one map of the program, written by the program list.
DisplayNames& NAMES();

// What the user calls a source: "nothing", "all apps", the program's display
// name (or its executable name without extension), the device's name (or
// "the audio device"), or the song file's name without folders and
// extension.
std::string source_label(const std::optional<Source>& source);

// The text of a name before its extension (".wav" stays ".wav").
using pellium::strip_extension;
// The last component of a path, either slash separating folders.
std::string base_name(std::string_view path);

}  // namespace pellium::audio
