#pragma once
// The session's usage report as the main window sees it: the operations the
// window's hooks, the floating overlay, the shutdown and the self-check call.
// The report that writes files and sends them comes later; until then the
// window holds an OffTracker, which keeps nothing. Every operation of a
// Tracker takes the report's own lock and never raises into its caller.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellium/audio/source.h"
#include "pellium/base/json.h"
#include "pellium/dsp/tempo.h"
#include "pellium/render/ringgl.h"

namespace pellium::usage {

// Whether this build sends usage reports: not yet.
inline constexpr bool COMPILED = false;

inline constexpr double SET_MERGE = 1.0;     // seconds within which slider steps merge
inline constexpr double WRITE_EVERY = 60.0;  // seconds between report files
inline constexpr double EXIT_LIMIT = 3.0;    // seconds finish may take
inline constexpr int VALUE_MAX = 80;
inline constexpr int MAX_ACTIONS = 2000;
inline constexpr int MAX_MEDIA = 500;
inline constexpr int TEMPO_MAX = 1440;

// The optional parts of one "set".
struct SetInfo {
  std::optional<std::string> shown;
  std::optional<Json> was;      // "from", only when given
  std::optional<double> began;  // monotonic seconds the change began
  std::optional<double> drag_s;
  bool merge = false;
  bool act = true;  // false: only the settings block changes
};

// One entry of the starting settings block: value and shown text.
using SettingsBlock = std::vector<std::pair<std::string, std::pair<Json, std::optional<std::string>>>>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void action(const std::string& name, Json::Object fields = {}) = 0;
  virtual void set(const std::string& key, const Json& value, const SetInfo& info = {}) = 0;
  virtual void drag(const std::vector<std::string>& keys, const Json::Array& was, const Json::Array& values,
                    double began, double drag_s) = 0;
  virtual void settings(const SettingsBlock& block) = 0;
  virtual void media(const std::string& title, const std::string& source) = 0;
  virtual void tempo(const std::vector<TempoRow>& rows) = 0;
  virtual void gl(const GlInfo& info) = 0;
  virtual void tick() = 0;
  // "sent", "refused", "outbox", "kept" or "off"; within EXIT_LIMIT.
  virtual std::string finish() = 0;
};

// The report of a build without usage reports: takes everything, keeps
// nothing, finishes at once with "off".
class OffTracker : public Tracker {
 public:
  void action(const std::string&, Json::Object) override {}
  void set(const std::string&, const Json&, const SetInfo&) override {}
  void drag(const std::vector<std::string>&, const Json::Array&, const Json::Array&, double, double) override {}
  void settings(const SettingsBlock&) override {}
  void media(const std::string&, const std::string&) override {}
  void tempo(const std::vector<TempoRow>&) override {}
  void gl(const GlInfo&) override {}
  void tick() override {}
  std::string finish() override { return "off"; }
};

// Whether two settings values are the same for the report: numbers by value
// (60 is 60.0), everything else by structure, element by element.
bool same_value(const Json& a, const Json& b);

// Where media came from, for the report: a program source's executable
// name, "all", "device", "file", "other" for another kind, "" for none.
std::string source_name(const std::optional<audio::Source>& source);

}  // namespace pellium::usage
