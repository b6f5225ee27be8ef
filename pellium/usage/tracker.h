#pragma once
// One run's usage report: what the user set and did, what played, the tempo,
// and what the computer is; written to the profile folder while the program
// runs (numbered snapshots, so an older one never replaces a newer one),
// finished at exit, queued in the outbox and sent to the maker's service.
//
// Threads: every public operation runs on the GUI thread and never raises
// (a failure gives an empty result). Background threads "orvane-usage-facts",
// "-net", "-write" and "-exit" are detached and hold the tracker by
// shared_ptr; the program never waits for them beyond the exit limit.
// `_lock` (re-entrant) guards every recorded field, the state and `_seq`;
// `_wlock` orders the writes of the report file and guards `_wseq`. The two
// are never held together, and neither during a request.
//
// A default-made Tracker is the inert one: it records, writes and sends
// nothing. OffTracker is the stand-in of a build without usage reports.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellium/audio/source.h"
#include "pellium/base/clock.h"
#include "pellium/base/json.h"
#include "pellium/dsp/tempo.h"
#include "pellium/render/ringgl.h"
#include "pellium/usage/client.h"
#include "pellium/usage/facts.h"
#include "pellium/usage/files.h"
#include "pellium/usage/values.h"

#ifndef PELLIUM_RELEASE
#define PELLIUM_RELEASE 0
#endif

namespace pellium::usage {

// True in the shipped program (CMake option PELLIUM_RELEASE): reports are
// then always sent.
inline constexpr bool COMPILED = PELLIUM_RELEASE != 0;
inline constexpr int SCHEMA = 1;
inline constexpr double WRITE_EVERY = 60.0;
inline constexpr double SET_MERGE = 1.0;
inline constexpr int MAX_ACTIONS = 2000;
inline constexpr int MAX_MEDIA = 500;
inline constexpr int TEMPO_MAX = 1440;
inline constexpr const char* TEMPO_COLS[] = {"t", "bpm", "raw", "mean", "sigma", "n", "window", "outlier"};
inline constexpr std::size_t MAX_BYTES = 524288;
inline constexpr int OUTBOX_MAX_FILES = 30;
inline constexpr int OUTBOX_MAX_DAYS = 30;
inline constexpr double EXIT_LIMIT = 3.0;
inline constexpr double NET_TIMEOUT = 10.0;
inline constexpr const char* START_PATH = "/api/app/usage/start";
inline constexpr const char* REPORT_PATH = "/api/app/usage";

// The optional parts of one "set". `was` absent: no "from".
struct SetInfo {
  std::optional<std::string> shown;
  std::optional<Json> was;
  std::optional<double> began;  // monotonic seconds the change began
  std::optional<double> drag_s;
  bool merge = false;
  bool act = true;  // false: only the settings block changes
};

// The starting settings block: key, value and shown text, in order.
using SettingsBlock = std::vector<std::pair<std::string, std::pair<Json, std::optional<std::string>>>>;

// What a tracker reads of the world; tests put in their own.
struct Hooks {
  Clock mono;                                // monotonic seconds
  std::function<double()> wall;              // seconds since 1970 UTC
  std::function<std::string()> uuid;         // 32 lowercase hex digits
  std::shared_ptr<FileOps> files;            // the file calls
  Opener opener;                             // the service; none: the network
  std::function<SystemFacts()> system;       // system_info over the Linux registry
  std::function<std::vector<Json>()> monitors;  // monitor_records
  // Told of each background thread started, by name (tests count them).
  std::function<void(const char*)> on_thread;
  // Told when a background thread has let go of the tracker.
  std::function<void()> on_thread_end;
  // Called by a save between numbering its snapshot and writing it.
  std::function<void(long long seq)> numbered;
};

struct TrackerArgs {
  std::string version;
  Json displays;  // a list of screen entries, or null
  bool hdr_facts = false;
  std::optional<bool> send;
  double exit_limit = EXIT_LIMIT;
  Hooks hooks;
};

// A new random version-4 id as 32 lowercase hex digits.
std::string new_id();
// UTC "%Y-%m-%dT%H:%M:%SZ" of `ts`, the fraction dropped.
std::string _iso(double ts);
double wall_seconds();
// True in the shipped program; otherwise unless ORVANE_USAGE_OFF holds
// something other than "" or "0" (white space stripped).
bool sending_on();

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  Tracker();  // the inert tracker
  explicit Tracker(std::string folder, TrackerArgs args = {});
  virtual ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Public operations: guarded, GUI thread.
  virtual void start();
  virtual void settings(const SettingsBlock& block);
  virtual void action(const std::string& name, Json::Object fields = {});
  virtual void set(const std::string& key, const Json& value, const SetInfo& info = {});
  virtual void drag(const std::vector<std::string>& keys, const Json::Array& was, const Json::Array& values,
                    double began, double drag_s);
  virtual void media(const std::string& title, const std::string& source);
  virtual void tempo(const std::vector<TempoRow>& rows);
  virtual void gl(const GlInfo& info);
  virtual void tick();
  // "sent", "refused", "outbox", "kept" or "off"; "" when there was nothing
  // to finish or it failed.
  virtual std::string finish();
  // Rows as lists of values; those not of TEMPO_COLS's shape are skipped.
  void tempo_rows(const Json::Array& rows);

  struct Step {
    std::string key;
    double first = 0, last = 0;
    std::shared_ptr<Json> rec;
  };
  using Item = std::pair<std::string, std::string>;

  // The fields, in the order they are made.
  std::string folder;
  std::string outbox;
  bool send = false;
  double exit_limit = EXIT_LIMIT;
  bool _hdr_facts = false;
  std::recursive_mutex _lock;
  std::mutex _wlock;
  long long _seq = 0;
  long long _wseq = 0;
  std::atomic<bool> _started{false};
  std::atomic<bool> _finished{false};
  double _t0 = 0;
  double _wall0 = 0;
  double _written = 0;
  std::atomic<bool> _dirty{false};
  std::string session_id;
  std::string install_id;
  std::string path;
  int _fd = -1;
  Json _app;
  Json _ended_at;
  std::string _end = "running";
  Json _loc;
  Json _os, _cpu, _ram;
  std::vector<Adapter> _vram;
  Json _gl;
  std::vector<std::string> _adapters;
  Json::Array _displays;
  std::vector<std::array<Json, 3>> _display_keys;
  std::vector<std::shared_ptr<Json>> _media;
  std::map<Item, std::shared_ptr<Json>> _media_by;
  std::shared_ptr<Json> _media_cur;
  double _media_t = 0.0;
  std::vector<std::shared_ptr<Json>> _actions;
  long long _dropped = 0;
  std::optional<Step> _step;
  Json _settings = Json::object();
  Json::Array _tempo;
  long long _tempo_step = 1;
  long long _tempo_est = 0, _tempo_out = 0;
  long long _tempo_since = 0;
  bool _tempo_flag = false;
  double _duration = 0.0;
  Hooks hooks;

  // Internals, unguarded: their failures reach the caller.
  double _t() const;
  void _save();
  void _action(const std::string& name, const Json::Object& fields);
  void _changed(const std::string& key, const Json& value, const std::optional<std::string>& shown, double t,
                bool count = true);
  void _media_tally(double t);
  std::shared_ptr<Json> _media_entry(const Item& item, double t);
  void _tempo_thin();
  Json _report();
  Json _fitted();
  Json _gpus() const;
  Json _vram_gb(const std::string& name) const;
  void _facts();
  void _network();
  void _send_outbox();
  std::vector<std::string> _outbox_files() const;
  void _prune();
  void _recover();
  // False when the leftover is no report file at all (a pipe, a device, a
  // file too large): it is then left where it is.
  bool _close_left(const std::string& left);
  void _quarantine(const std::string& left);
  void _drop_file(const Json& rep);
  std::string _send(const std::string& body, double timeout) const;
  std::optional<std::pair<int, Json>> _post(const std::string& path, const std::string& body, double timeout) const;
  FileOps& _files() const { return *hooks.files; }
  double _now_wall() const { return hooks.wall(); }

 private:
  std::shared_ptr<Tracker> _self();
  void _thread(const char* name, std::function<void()> body);
};

// The stand-in of a build without usage reports: keeps nothing, finishes at
// once with "off".
class OffTracker : public Tracker {
 public:
  void start() override {}
  std::string finish() override { return "off"; }
};

// Makes a tracker and starts it; the inert tracker when making one fails.
std::shared_ptr<Tracker> start(const std::string& folder, TrackerArgs args = {});
// The program's tracker: profile_dir from the environment, version
// "3.2.0", the toolkit's screens, and the monitors' HDR facts only when
// the HDR view is available in this run.
std::shared_ptr<Tracker> start_for_app(bool hdr_view_available);

// Wire size: bytes of the one-line sent form.
std::size_t wire_size(const Json& v);
Json::Array _thinned(const Json::Array& rows);
Json& _fit_loaded(Json& rep);
bool _old_songs(Json& rep);
std::optional<Json> _location(const Json* d);

// Whether two settings values are the same for the report: numbers by value
// (60 is 60.0), everything else by structure, element by element.
bool same_value(const Json& a, const Json& b);

// Where media came from, for the report: a program source's executable
// file name as the engine compares names (lower-cased, no ".exe"), "all",
// "device", "file", "other" for another kind, "" for none.
std::string source_name(const std::optional<audio::Source>& source);
std::string source_name(const Json& source);
Json _act_value(const std::string& key, const Json& v);

}  // namespace pellium::usage
