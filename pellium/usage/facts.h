#pragma once
// What the usage report says about the computer: the operating system, the
// processor, the memory, the graphics cards and the screens. The screens
// come from the GUI toolkit on the GUI thread; the rest is slow to find and
// is read once per session on the tracker's facts thread. The machine
// registry is a read-only layer: on Linux it knows only the processor's
// name, so no card gets a memory size; a scripted registry serves tests.

#include <QRect>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pellium/base/json.h"

namespace pellium::usage {

inline constexpr const char* CPU_KEY = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
inline constexpr const char* ADAPTERS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// A value's data: text, raw bytes or a number.
using RegData = std::variant<std::string, std::vector<std::uint8_t>, std::int64_t>;

class MachineRegistry {
 public:
  virtual ~MachineRegistry() = default;
  // Nothing when the key or the value cannot be read.
  virtual std::optional<RegData> value(const std::string& key, const std::string& name) const = 0;
  // The key's subkeys by index; nothing when the key cannot be opened.
  virtual std::optional<std::vector<std::string>> subkeys(const std::string& key) const = 0;
};

// The processor name from `root`/proc/cpuinfo; no adapters' class key.
class LinuxRegistry : public MachineRegistry {
 public:
  explicit LinuxRegistry(std::string root = "") : root_(std::move(root)) {}
  std::optional<RegData> value(const std::string& key, const std::string& name) const override;
  std::optional<std::vector<std::string>> subkeys(const std::string& key) const override;

 private:
  std::string root_;
};

// Keys and values set by a test; subkeys in the order they were added.
class ScriptedRegistry : public MachineRegistry {
 public:
  void put(const std::string& key, const std::string& name, RegData data);
  void add_key(const std::string& key);
  std::optional<RegData> value(const std::string& key, const std::string& name) const override;
  std::optional<std::vector<std::string>> subkeys(const std::string& key) const override;

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, RegData>> keys_;
};

struct Adapter {
  std::string name, vendor;
  std::uint64_t bytes = 0;
};

struct SystemFacts {
  Json os, cpu, ram_gb;  // null when unknown
  std::vector<Adapter> vram;
};

// The value's data; std::runtime_error when it cannot be read.
RegData _registry(const MachineRegistry& reg, const std::string& key, const std::string& name);
// One record per adapter subkey with a readable "DriverDesc"; raises when
// the class key cannot be opened or a memory value is unusable.
std::vector<Adapter> _video_memory(const MachineRegistry& reg);
// The facts, each source on its own; `root` prefixes /etc and /proc.
SystemFacts system_info(const MachineRegistry& reg, const std::string& root = "");

// One screen's entry from the toolkit's values, private members included.
Json screen_entry(const QString& name, const QString& model, const QRect& geometry, double ratio, double refresh_hz,
                  bool primary);
// Every screen of the running application (GUI thread); the screens gathered
// until a failure.
Json::Array displays_from_qt();
// The display facts' monitors as the records the matching reads; an empty
// list when they cannot be asked.
std::vector<Json> monitor_records();

// The index in `infos` of the monitor of the screen with key (model, x, y).
std::optional<std::size_t> _match_display(const std::array<Json, 3>& key, bool primary, const std::vector<Json>& infos);

}  // namespace pellium::usage
