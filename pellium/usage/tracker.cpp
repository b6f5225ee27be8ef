/*
 * Carries a session from launch to exit: start() claims a report file by lock, recovers leftovers
 * and launches the background work, tick() triggers snapshots through _save(), and finish()
 * freezes the fields, queues the last report and tries to send it. A snapshot is built under _lock
 * and written under _wlock, with _seq and _wseq deciding which one is newest. tick(), _save() and
 * finish() do nothing until start() has set _started, nor once _finished is set. Whatever finish()
 * can't deliver stays on disk for the next launch.
 */
#include "pellium/usage/tracker.h"

#include <QGuiApplication>
#include <QUuid>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "pellium/base/numbers.h"
#include "platform/thread/named_thread.h"

namespace pellium::usage {

namespace {

// Runs one public operation; any failure gives the empty result.
template <typename F>
auto quiet(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return decltype(f()){};
  }
}

// Only empty hooks are filled, so those handed in by a test stay. The opener and the three
// notification hooks may remain empty, which is why the latter are tested before each call.
void fill(Hooks& h) {
  if (!h.mono) h.mono = monotonic_seconds;
  if (!h.wall) h.wall = wall_seconds;
  if (!h.uuid) h.uuid = new_id;
  if (!h.files) h.files = real_files();
  if (!h.system) h.system = [] { return system_info(LinuxRegistry()); };
  if (!h.monitors) h.monitors = monitor_records;
}

}  // namespace

std::string new_id() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string _iso(double ts) {
  // floor, unlike a plain cast, also goes to the earlier second before 1970: -0.5 becomes -1, not
  // 0.
  const std::time_t whole = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  ::gmtime_r(&whole, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool sending_on() {
  if (COMPILED) return true;
  const char* v = std::getenv("ORVANE_USAGE_OFF");
  std::string s = v ? v : "";
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  s = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
  return s.empty() || s == "0";
}

Tracker::Tracker() { fill(hooks); }

Tracker::Tracker(std::string folder_arg, TrackerArgs args) : hooks(std::move(args.hooks)) {
  fill(hooks);
  if (folder_arg.empty()) throw std::invalid_argument("the profile folder is not a path");
  // finish() adds this to the clock to get its deadline; an infinite value would leave the wait
  // without an end.
  if (!std::isfinite(args.exit_limit)) throw std::invalid_argument("exit_limit is not a number");
  if (!args.displays.is_null() && !args.displays.is_array()) throw std::invalid_argument("displays is not a list");
  folder = std::move(folder_arg);
  outbox = _join(folder, "outbox");
  send = args.send ? *args.send : sending_on();
  exit_limit = args.exit_limit;
  _hdr_facts = args.hdr_facts;
  // Durations are counted from the monotonic _t0, which clock changes don't affect; _wall0 serves
  // only for the reported start time.
  _t0 = hooks.mono();
  _wall0 = hooks.wall();
  _written = _t0;
  session_id = hooks.uuid();
  path = _join(folder, "usage.json");
  _app = Json::object();
  _app.set("version", args.version);
  _app.set("compiled", COMPILED);
  if (args.displays.is_array()) {
    for (const Json& d : args.displays.as_array()) {
      if (!d.is_object()) throw std::invalid_argument("a display entry is not a record");
      Json shown = Json::object();
      // Members starting with an underscore stay out of the report. Three of them are kept in
      // _display_keys instead, at the same index as their screen in _displays, so the two lists
      // must grow together.
      for (const auto& [k, v] : d.as_object())
        if (k.empty() || k[0] != '_') shown.set(k, v);
      _displays.push_back(std::move(shown));
      const auto get = [&](const char* k) { const Json* v = d.find(k); return v ? *v : Json(); };
      _display_keys.push_back({get("_model"), get("_x"), get("_y")});
    }
  }
}

Tracker::~Tracker() { _unlock(_fd); }

double Tracker::_t() const { return hooks.mono() - _t0; }

std::shared_ptr<Tracker> Tracker::_self() { return shared_from_this(); }

// The thread holds its own shared_ptr, so a body may use this even after the program has let go of
// the tracker. That requires the tracker to be owned by a shared_ptr, or shared_from_this throws.
void Tracker::_thread(const char* name, std::function<void()> body) {
  auto self = _self();
  if (hooks.on_thread) hooks.on_thread(name);
  start_detached(name, [self, body = std::move(body), end = hooks.on_thread_end]() mutable {
    try {
      body();
    } catch (...) {
    }
    // The order matters: the body and its captures go first, then the tracker, which may be
    // destroyed right here. The end hook was copied out beforehand, so it can still be called.
    body = nullptr;
    self.reset();
    if (end) end();
  });
}

void Tracker::start() {
  quiet([&] {
    if (_started) return;
    std::filesystem::create_directories(outbox);
    auto [ok, fd] = usage::_lock(_join(folder, "usage.lock"));
    // Another instance holds the main file, so this one reports into a file of its own, named
    // after the session and with its own lock.
    if (!ok) {
      path = _join(folder, "usage-" + session_id + ".json");
      fd = usage::_lock(path.substr(0, path.size() - 5) + ".lock").second;
    }
    _fd = fd;
    try {
      // Must follow the choice of path, which it compares with, and precede the first _save, which
      // would overwrite the report left in usage.json.
      _recover();
    } catch (...) {
    }
    install_id = usage::install_id(folder, _files(), hooks.uuid(), _iso(hooks.wall()));
    // While sending is off, the marker names this session, so that the next launch drops its
    // report instead of queueing it. When sending is on, a stale marker must go.
    if (send)
      _remove(path + ".off", _files());
    else
      _write(path + ".off", session_id, _files());
    // Set before the first _save, which returns at once without it.
    _started = true;
    action("launch");
    _save();
    _thread("orvane-usage-facts", [this] { quiet([&] { _facts(); }); });
    _thread("orvane-usage-net", [this] { quiet([&] { _network(); }); });
  });
}

void Tracker::tick() {
  quiet([&] {
    if (!_started || _finished) return;
    const double now = hooks.mono();
    // The time is noted when the write is launched, not when it is done, so the next tick doesn't
    // launch another. With _written at 100 and nothing dirty, a tick at 159 does nothing and one
    // at 160 writes.
    if (_dirty || now - _written >= WRITE_EVERY) {
      _dirty = false;
      _written = now;
      _thread("orvane-usage-write", [this] { _save(); });
    }
  });
}

void Tracker::_save() {
  long long seq = 0;
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    if (!_started || _finished) return;
    seq = ++_seq;
    text = dump_json(_fitted(), file_style());
  }
  if (hooks.numbered) hooks.numbered(seq);
  std::lock_guard<std::mutex> wk(_wlock);
  // Writers may arrive out of order: if snapshot 5 is written first, _wseq is 5 and snapshot 4 is
  // given up here.
  if (seq <= _wseq) return;
  _write(path, text, _files());
  // Moved on only after the write has returned, so a failed write doesn't count as the newest.
  _wseq = seq;
}

std::string Tracker::finish() {
  return quiet([&]() -> std::string {
    std::unique_lock<std::recursive_mutex> lk(_lock);
    if (!_started || _finished) return "";
    // Taken before the report is built and written, so that work uses up part of the exit limit as
    // well.
    const double deadline = hooks.mono() + exit_limit;
    const double t = _t();
    _media_tally(t);
    _actions.push_back(std::make_shared<Json>(Json::Object{{"t", round_to(t, 1)}, {"a", "exit"}}));
    // Set after the media tally and before _fitted, so the report uses _duration and adds no open
    // span again.
    _finished = true;
    _duration = t;
    _ended_at = _iso(hooks.wall());
    _end = "closed";
    const Json rep = _fitted();
    const long long seq = ++_seq;
    lk.unlock();
    {
      std::lock_guard<std::mutex> wk(_wlock);
      // Waits for a write in progress, then claims the highest number, so a snapshot still on its
      // way can't replace the final file.
      _wseq = seq;
    }
    // However the rest ends, the lock file goes.
    struct Release {
      Tracker& t;
      ~Release() {
        _unlock(t._fd);
        t._fd = -1;
      }
    } release{*this};
    if (!send) {
      _write(path, dump_json(rep, file_style()), _files());
      return "off";
    }
    const std::string wire = dump_json(rep, wire_style());
    // The copy is stored before the request starts, so a process killed while sending still leaves
    // the report for the next launch.
    const std::string copy = _join(outbox, session_id + ".json");
    bool queued = false;
    try {
      std::filesystem::create_directories(outbox);
      _write(copy, wire, _files());
      queued = true;
    } catch (...) {
    }
    // With the copy safely queued, the running file must go, or recovery would find the same
    // session a second time.
    if (queued) _drop_file(rep);

    // Shared with the exit thread, which may outlive this call; on the stack, its late answer
    // would be written into a dead frame.
    struct Box {
      std::mutex mu;
      std::condition_variable cv;
      std::string r;
    };
    auto box = std::make_shared<Box>();
    // Even when the earlier steps have used up the limit, the request gets a tenth of a second.
    const double timeout = std::max(0.1, deadline - hooks.mono());
    _thread("orvane-usage-exit", [this, box, wire, timeout] {
      std::string r;
      try {
        r = _send(wire, timeout);
      } catch (...) {
      }
      std::lock_guard<std::mutex> g(box->mu);
      box->r = r;
      box->cv.notify_all();
    });
    std::string result;
    {
      std::unique_lock<std::mutex> g(box->mu);
      // Waited in short wall-clock slices (the wait ThreadSanitizer can
      // follow) against the monotonic deadline, so a clock change cannot
      // stretch it; never longer in real time than what was left at first.
      const auto real_end = std::chrono::steady_clock::now() +
                            std::chrono::duration<double>(std::max(0.0, deadline - hooks.mono()));
      for (double left = deadline - hooks.mono(); box->r.empty() && left > 0 && std::chrono::steady_clock::now() < real_end;
           left = deadline - hooks.mono()) {
        // With 0.12 seconds left, the waits are about 0.05, 0.05 and 0.02. Each wait releases the
        // mutex so the thread can store its answer, and the loop tests again after any wake-up.
        const auto slice = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(std::min(left, 0.05)));
        box->cv.wait_until(g, std::chrono::system_clock::now() + slice);
      }
      result = box->r.empty() ? "offline" : box->r;
    }
    // A refused report is cleared away like a sent one. Without a queued copy the running file is
    // still there and is dropped instead.
    if (result == "sent" || result == "refused") {
      if (queued)
        _remove(copy, _files());
      else
        _drop_file(rep);
    } else if (queued) {
      result = "outbox";
      _prune();
    } else {
      result = "kept";
      try {
        // Neither queued nor delivered, the final state goes into the running file, where _recover
        // finds it at the next launch.
        _write(path, dump_json(rep, file_style()), _files());
      } catch (...) {
      }
    }
    return result;
  });
}

// Tries three ways to keep a handled report from being queued again: delete it, mark it inside, or
// put a ".sent" file with the session id beside it. _close_left understands both marks. A failure
// of the last one reaches the caller.
void Tracker::_drop_file(const Json& rep) {
  if (_delete(path, _files())) return;
  try {
    Json marked = rep;
    marked.set("sent_or_queued", true);
    _write(path, dump_json(marked, file_style()), _files());
    return;
  } catch (...) {
  }
  const Json* sid = rep.find("session_id");
  _files().write_file(path + ".sent", sid && sid->is_text() ? sid->as_text() : std::string());
}

std::shared_ptr<Tracker> start(const std::string& folder, TrackerArgs args) {
  std::shared_ptr<Tracker> t;
  try {
    t = std::make_shared<Tracker>(folder, std::move(args));
  } catch (...) {
    return std::make_shared<Tracker>();
  }
  t->start();
  return t;
}

std::shared_ptr<Tracker> start_for_app(bool hdr_view_available) {
  try {
    TrackerArgs args;
    args.version = "3.2.0";
    args.displays = Json(displays_from_qt());
    // The HDR view's monitor facts come from the display facts layer, and
    // only matter in a run that can show that view.
    args.hdr_facts = hdr_view_available;
    return start(profile_dir(), std::move(args));
  } catch (...) {
    return std::make_shared<Tracker>();
  }
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Plain integers are compared as integers, since 9007199254740992 and 9007199254740993 would
    // be equal as doubles.
    if (a.is_int() && b.is_int() && !a.is_big_int() && !b.is_big_int()) return a.as_int() == b.as_int();
    // Large integers are compared by their digits, and one never equals a real.
    if (a.is_big_int() || b.is_big_int()) return a.is_int() && b.is_int() ? a.int_digits() == b.int_digits() : false;
    return a.as_double() == b.as_double();
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    // Members are compared by position, so the same members in another order count as different.
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !same_value(x[i].second, y[i].second)) return false;
    return true;
  }
  return a == b;
}

}  // namespace pellium::usage
