// The network pass of a launch (start call, then the outbox oldest first),
// the outbox's limits, the two request helpers, and the recovery at launch
// of the reports that earlier sessions left behind.

#include <algorithm>
#include <filesystem>

#include "pellium/usage/tracker.h"

namespace pellium::usage {

namespace {

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The length test comes first, since the subtraction would wrap for a name shorter than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Status 200 alone is not enough: the reply must also carry a truthy "ok", so an unrelated page
// answering 200 does not count as delivery.
bool answered_ok(const std::optional<std::pair<int, Json>>& a) {
  if (!a || a->first != 200) return false;
  const Json* ok = a->second.find("ok");
  return ok && ok->truthy();
}

// Takes for granted that the path ends in the five characters ".json": "usage-ab.json" gives
// "usage-ab.lock". start() builds the lock name of a second instance in the same way, and the two
// must agree for a running session to be recognised.
std::string lock_of(const std::string& report) { return report.substr(0, report.size() - 5) + ".lock"; }

}  // namespace

// Any object gives a record with all five keys, null where the reply has none, and text cut by
// _cut with a limit of 100. Only a missing or non-object location gives no record.
std::optional<Json> _location(const Json* d) {
  if (!d || !d->is_object()) return std::nullopt;
  Json rec = Json::object();
  for (const char* k : {"ip", "country", "region", "city", "at"}) {
    const Json* v = d->find(k);
    rec.set(k, !v || v->is_null() ? Json() : Json(_cut(_text_of(*v), 100)));
  }
  return rec;
}

std::optional<std::pair<int, Json>> Tracker::_post(const std::string& service_path, const std::string& body,
                                                   double timeout) const {
  try {
    AccountProvider client(std::nullopt, hooks.opener, timeout);
    return client._post_text(service_path, body);
  } catch (...) {
    return std::nullopt;
  }
}

// Statuses 400 and 413 count as final, since the same body would meet the same answer, and callers
// then delete the report. Any other failure, such as 500 or a 200 without "ok", is "offline",
// which keeps it for another try.
std::string Tracker::_send(const std::string& body, double timeout) const {
  const auto a = _post(REPORT_PATH, body, timeout);
  if (!a) return "offline";
  if (answered_ok(a)) return "sent";
  if (a->first == 400 || a->first == 413) return "refused";
  return "offline";
}

// Pruning comes before the check of send, so the outbox limits hold even when sending is off. A
// failed start call does not stop the outbox from being tried.
void Tracker::_network() {
  _prune();
  if (!send) return;
  Json body(Json::Object{{"schema", SCHEMA},
                         {"install_id", install_id},
                         {"session_id", session_id},
                         {"version", _app.at("version")},
                         {"started_at", _iso(_wall0)}});
  const auto a = _post(START_PATH, dump_json(body, wire_style()), NET_TIMEOUT);
  if (answered_ok(a)) {
    const auto loc = _location(a->second.find("location"));
    {
      std::lock_guard<std::recursive_mutex> lk(_lock);
      // After finish the last report is already built, so a late reply is ignored. A good reply
      // without a location sets null.
      if (!_finished) _loc = loc ? *loc : Json();
    }
    // Called after the block has released _lock, because _save goes on to take _wlock and the two
    // are never held together.
    _save();
  }
  _send_outbox();
}

void Tracker::_send_outbox() {
  for (const std::string& file : _outbox_files()) {
    // This session's own report belongs to finish(), which sends it and removes it itself.
    if (std::filesystem::path(file).filename() == session_id + ".json") continue;
    const FileText read = _read_text(file, REPORT_FILE_MAX);
    // What is no report at all is neither sent nor deleted.
    if (read.refused) continue;
    const std::optional<std::string>& raw = read.text;
    std::optional<Json> rep;
    try {
      if (raw) rep = parse_json(*raw);
    } catch (...) {
    }
    const Json* sid = rep && rep->is_object() ? rep->find("session_id") : nullptr;
    // Passing this check also proves that raw holds text, since rep is parsed from nothing else;
    // the dereference below depends on that.
    if (!sid || !sid->is_text() || !_hex32(sid->as_text())) {
      _remove(file, _files());
      continue;
    }
    // The file's own bytes go out again, so a resend is the same report.
    std::string body = *raw;
    if (_old_songs(*rep)) {
      body = dump_json(*rep, wire_style());
      try {
        // The rewrite would make the file look new, so its time is put back: both the sending
        // order and the age limit go by it. If the rewrite fails, the converted body is still
        // sent.
        const auto when = _mtime(file);
        _write(file, body, _files());
        if (when) _set_mtime(file, *when);
      } catch (...) {
      }
    }
    const std::string r = _send(body, NET_TIMEOUT);
    // One failure ends the pass. With 30 files and a timeout of 10 seconds each, going on without
    // a connection could take 300 seconds.
    if (r == "offline") return;
    _remove(file, _files());
  }
}

// Sorts by modification time, then by path for equal times. A file whose time can't be read is
// left out, so neither sending nor pruning touches it.
std::vector<std::string> Tracker::_outbox_files() const {
  std::vector<std::pair<double, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator(outbox)) {
    const std::string name = e.path().filename().string();
    if (!ends_with(name, ".json")) continue;
    const std::string full = _join(outbox, name);
    if (const auto t = _mtime(full)) found.emplace_back(*t, full);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void Tracker::_prune() {
  const double cutoff = _now_wall() - OUTBOX_MAX_DAYS * 86400.0;
  std::vector<std::string> kept;
  for (const std::string& f : _outbox_files()) {
    const auto t = _mtime(f);
    if (!t) continue;
    if (*t < cutoff)
      _remove(f, _files());
    else
      kept.push_back(f);
  }
  // Removes the oldest beyond the limit: with 33 files, indexes 0 to 2 satisfy i + 30 < 33.
  // Written as a sum because 33 - 30 turned round would wrap for a shorter list.
  for (std::size_t i = 0; i + OUTBOX_MAX_FILES < kept.size(); ++i) _remove(kept[i], _files());
}

void Tracker::_recover() {
  std::vector<std::string> names;
  // The names are collected first, as the loop below renames and deletes entries of this same
  // folder.
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  const std::string main = _join(folder, "usage.json");
  const std::string mine_lock = lock_of(path);
  for (const std::string& name : names) {
    const std::string p = _join(folder, name);
    // Each leftover on its own: one that fails is set aside, the rest go on.
    try {
      if (p == path) {
        // Holding the main lock means usage.json was left by an ended session. It is queued but
        // not deleted here, since the first _save of this session replaces it.
        if (p == main) _close_left(p);
        continue;
      }
      if (p == mine_lock) continue;
      const bool second = name.rfind("usage-", 0) == 0;
      if (second && ends_with(name, ".lock")) {
        const std::string report = name.substr(0, name.size() - 5) + ".json";
        if (std::find(names.begin(), names.end(), report) == names.end()) {
          // An instance takes its lock before it first writes its report, so a lock without a
          // report may be in use. Only one that can be acquired is removed.
          auto [ok, fd] = usage::_lock(p);
          if (ok) {
            _unlock(fd);
            _remove(p, _files());
          }
        }
        continue;
      }
      if (name == "usage.json" || !second || !ends_with(name, ".json")) continue;
      auto [ok, fd] = usage::_lock(lock_of(p));
      // A lock that can't be taken belongs to a session still running, whose report must be left
      // alone.
      if (!ok) continue;
      bool handled = false;
      try {
        handled = _close_left(p);
      } catch (...) {
        // The lock is released before the exception goes on to the outer handler, which renames
        // the report.
        _unlock(fd);
        _remove(lock_of(p), _files());
        throw;
      }
      // The report goes while the lock is still held, so another instance starting now can't pick
      // it up too.
      if (handled) _remove(p, _files());
      _unlock(fd);
      _remove(lock_of(p), _files());
    } catch (...) {
      _quarantine(p);
    }
  }
}

void Tracker::_quarantine(const std::string& left) {
  try {
    // The new name no longer ends in ".json", so later launches pass over it.
    std::filesystem::rename(left, left + ".bad");
  } catch (...) {
  }
  _remove(left + ".off", _files());
  _remove(left + ".sent", _files());
}

bool Tracker::_close_left(const std::string& left) {
  const FileText read = _read_text(left, REPORT_FILE_MAX);
  if (read.refused) return false;
  std::optional<Json> rep;
  try {
    if (read.text) {
      Json v = parse_json(*read.text);
      if (v.is_object()) rep = std::move(v);
    }
  } catch (...) {
  }
  std::optional<std::string> sid;
  if (rep)
    if (const Json* s = rep->find("session_id"); s && s->is_text()) sid = s->as_text();
  // A marker counts when it names the report's session; one whose text is
  // not valid in its encoding fails the leftover.
  const auto marker = [&](const std::string& file, bool ascii) {
    const FileText read = _read_text(file, MARKER_FILE_MAX);
    const std::optional<std::string>& text = read.text;
    if (read.refused || !text) return false;  // absent; what is no marker is left where it is
    if (ascii ? std::any_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })
              : !_valid_utf8(*text))
      throw std::invalid_argument("a marker that is not text: " + file);
    _remove(file, _files());
    return sid && strip(*text) == *sid;
  };
  // Both markers are read before either result is used, so each is cleaned up even when the other
  // decides. A marker naming a different session is removed too, but does not count.
  const bool off = marker(left + ".off", false);
  const bool sent = marker(left + ".sent", true);
  if (!rep || off) return true;
  const Json* queued = rep->find("sent_or_queued");
  // The flag is what _drop_file leaves in a report it could not delete.
  if (sent || (queued && queued->is_bool() && queued->as_bool())) {
    _remove(left, _files());
    return true;
  }
  if (!sid || !_hex32(*sid)) return true;
  const std::string copy = _join(outbox, *sid + ".json");
  // A copy already in the outbox is kept as it is, so the session is not queued twice.
  if (std::filesystem::exists(copy)) return true;
  const Json* ended = rep->find("ended_at");
  // A session that never reached finish has no end time; the last write of its file stands in for
  // it.
  if (!ended || ended->is_null()) {
    const auto when = _mtime(left);
    if (!when) throw std::runtime_error("the leftover has no time");
    rep->set("ended_at", _iso(*when));
    rep->set("end", "unfinished");
  }
  // Conversion comes before fitting because it can enlarge "media", and the size must be judged on
  // the final content.
  _old_songs(*rep);
  _fit_loaded(*rep);
  _write(copy, dump_json(*rep, wire_style()), _files());
  _prune();
  return true;
}

}  // namespace pellium::usage
