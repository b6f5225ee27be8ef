// The tracker's recording operations: actions, the settings block and its
// changes, media played, tempo rows and the OpenGL facts. All run on the GUI
// thread under `_lock`, and only while the tracker is started and not
// finished (the OpenGL facts excepted, which are taken once in any state).

#include <cmath>

#include "pellium/base/numbers.h"
#include "pellium/proccap/proctree.h"
#include "pellium/usage/tracker.h"

namespace pellium::usage {

namespace {

// Runs `f` and swallows whatever it throws, so a failed recording never reaches the caller.
// Nothing is rolled back: what `f` changed before the throw stays changed.
template <typename F>
void quiet(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

std::string source_name(const std::optional<audio::Source>& source) {
  if (!source || source->empty()) return "";
  return source_name(source->to_json());
}

// Reduces a source's JSON array to a short name for the report. Only an "app" source keeps a
// detail, its program name; a device or file gives just its kind, so no path gets through. An
// empty or non-array value gives "", and an unknown kind, or "app" with no second item, gives
// "other".
std::string source_name(const Json& src) {
  if (!src.is_array() || src.as_array().empty()) return "";
  const Json::Array& m = src.as_array();
  const std::string kind = m[0].is_text() ? m[0].as_text() : std::string();
  if (kind == "app" && m.size() > 1) {
    std::string exe = _text_of(m[1]);
    if (const auto cut = exe.find_last_of("\\/"); cut != std::string::npos) exe = exe.substr(cut + 1);
    // A drive prefix survives the cut above when no slash follows it: "C:player.exe" becomes
    // "player.exe" here.
    if (exe.size() >= 2 && exe[1] == ':' && std::isalpha(static_cast<unsigned char>(exe[0]))) exe = exe.substr(2);
    // One program, one name: "Spotify.exe" saved and "spotify" picked from
    // the list are the same source to the engine, and so to the report.
    const Json v = small(proccap::exe_key(exe));
    return v.is_text() ? v.as_text() : _text_of(v);
  }
  if (kind == "all" || kind == "device" || kind == "file") return kind;
  return "other";
}

Json _act_value(const std::string& key, const Json& v) {
  if (key == "source") return source_name(v);
  if (key == "passthrough") return passthrough_name(v);
  return small(v);
}

void Tracker::_action(const std::string& name, const Json::Object& fields) {
  // Once the list is full, new actions are only counted in `_dropped`; the earliest ones are kept.
  if (_actions.size() >= static_cast<std::size_t>(MAX_ACTIONS)) {
    ++_dropped;
    return;
  }
  Json rec = Json::object();
  rec.set("t", round_to(_t(), 1));
  rec.set("a", name);
  // Fields are appended without looking for an existing name, so callers must not pass "t" or "a",
  // which are already in the record.
  for (const auto& [k, v] : fields) rec.as_object().emplace_back(k, small(v));
  _actions.push_back(std::make_shared<Json>(std::move(rec)));
}

void Tracker::action(const std::string& name, Json::Object fields) {
  quiet([&] {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    if (!_started || _finished) return;
    _action(name, fields);
  });
}

// Replaces the whole block, so the change counts start again at 0. `_changed` updates only keys
// listed here. The inner scope gives up this hold on `_lock` before `_save` runs.
void Tracker::settings(const SettingsBlock& block) {
  quiet([&] {
    {
      std::lock_guard<std::recursive_mutex> lk(_lock);
      if (!_started || _finished) return;
      Json made = Json::object();
      for (const auto& [key, vs] : block) {
        Json entry = Json::object();
        entry.set("value", setting_value(key, vs.first));
        if (vs.second) entry.set("shown", _short(*vs.second));
        entry.set("changed_at", nullptr);
        entry.set("changes", 0);
        made.set(_cut(key, VALUE_MAX), std::move(entry));
      }
      _settings = std::move(made);
    }
    _save();
  });
}

void Tracker::_changed(const std::string& key, const Json& value, const std::optional<std::string>& shown, double t,
                       bool count) {
  // A key that the settings block did not list is ignored, not added.
  Json* entry = _settings.find(key);
  if (!entry) return;
  entry->set("value", setting_value(key, value));
  // Without a new shown text the old one is erased, since it would describe the previous value.
  if (!shown)
    entry->erase("shown");
  else
    entry->set("shown", *shown);
  entry->set("changed_at", round_to(t, 1));
  if (count) {
    const Json* n = entry->find("changes");
    entry->set("changes", (n && n->is_int() ? n->as_int() : 0) + 1);
  }
}

void Tracker::set(const std::string& key_arg, const Json& value, const SetInfo& info) {
  quiet([&] {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    if (!_started || _finished) return;
    const double now = _t();
    // The action is dated from when the change began, if known, and never before 0; the settings
    // entry below takes `now` instead.
    const double t = info.began ? std::max(0.0, *info.began - _t0) : now;
    // Cut exactly as `settings` cuts its keys, or `_changed` would not find a long one.
    const std::string key = _cut(key_arg, VALUE_MAX);
    const Json v = _act_value(key, value);
    const std::optional<std::string> text = info.shown ? std::optional<std::string>(_short(*info.shown)) : std::nullopt;
    // A change joins the previous record only if that record is still the last action, so any
    // other action in between ends the run. The comparison is of pointers, not contents.
    const bool merges = info.act && info.merge && _step && _step->key == key && !_actions.empty() &&
                        _actions.back() == _step->rec && now - _step->last < SET_MERGE;
    // The record is edited in place through the pointer shared with `_actions`. Its "t" and "from"
    // stay those of the first change, so a run from 1 through 2 to 3 reads as from 1 to 3. Moving
    // `last` lets a run go on for as long as each gap is under SET_MERGE.
    if (merges) {
      Json& rec = *_step->rec;
      rec.set("v", v);
      if (text) rec.set("shown", *text);
      if (rec.contains("drag_s")) rec.set("drag_s", round_to(now - _step->first, 1));
      _step->last = now;
    } else if (info.act) {
      Json rec = Json::object();
      rec.set("t", round_to(t, 1));
      rec.set("a", "set");
      rec.set("k", key);
      if (info.was) rec.set("from", _act_value(key, *info.was));
      rec.set("v", v);
      if (text) rec.set("shown", *text);
      if (info.drag_s) rec.set("drag_s", round_to(std::max(0.0, *info.drag_s), 1));
      _step.reset();
      if (_actions.size() >= static_cast<std::size_t>(MAX_ACTIONS)) {
        ++_dropped;
      } else {
        auto made = std::make_shared<Json>(std::move(rec));
        _actions.push_back(made);
        if (info.merge) _step = Step{key, now, now, made};
      }
    }
    // Runs even when the action was dropped, so the settings block stays current after the list is
    // full. A merged change updates the value but not the count.
    _changed(key, value, text, now, !merges);
  });
}

void Tracker::drag(const std::vector<std::string>& keys_arg, const Json::Array& was, const Json::Array& values,
                   double began, double drag_s) {
  quiet([&] {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    if (!_started || _finished) return;
    const double now = _t();
    const double t = std::max(0.0, began - _t0);
    Json::Array keys;
    for (const auto& k : keys_arg) keys.emplace_back(_cut(k, VALUE_MAX));
    Json::Array from, to;
    for (const Json& w : was) from.push_back(small(w));
    for (const Json& v : values) to.push_back(small(v));
    Json rec = Json::object();
    rec.set("t", round_to(t, 1));
    rec.set("a", "set");
    // `keys` is copied, not moved, because the loop at the end still reads it.
    rec.set("k", Json(keys));
    rec.set("from", Json(std::move(from)));
    rec.set("v", Json(std::move(to)));
    if (std::isfinite(drag_s)) rec.set("drag_s", round_to(std::max(0.0, drag_s), 1));
    _step.reset();
    if (_actions.size() >= static_cast<std::size_t>(MAX_ACTIONS))
      ++_dropped;
    else
      _actions.push_back(std::make_shared<Json>(std::move(rec)));
    // The three lists may differ in length; only positions present in all of them are compared,
    // and unchanged keys leave their settings entry alone.
    const std::size_t n = std::min({keys.size(), was.size(), values.size()});
    for (std::size_t i = 0; i < n; ++i)
      if (!(was[i] == values[i])) _changed(keys[i].as_text(), values[i], std::nullopt, now);
  });
}

// Credits the time since the last tally to the current entry: tallies at 10 and 25 add 15 s.
// `_media_t` moves on even with nothing current, so silent spells are credited to no one.
void Tracker::_media_tally(double t) {
  if (_media_cur) {
    const Json* s = _media_cur->find("seconds");
    _media_cur->set("seconds", (s ? s->as_double() : 0.0) + std::max(0.0, t - _media_t));
  }
  _media_t = t;
}

// Finds or makes the entry for a title and source pair; a returning item goes on adding to its old
// entry. Null when the list is full, and that item's time is then not counted.
std::shared_ptr<Json> Tracker::_media_entry(const Item& item, double t) {
  if (auto it = _media_by.find(item); it != _media_by.end()) return it->second;
  if (_media.size() >= static_cast<std::size_t>(MAX_MEDIA)) return nullptr;
  auto entry = std::make_shared<Json>(Json::Object{
      {"title", item.first}, {"source", item.second}, {"first_at", round_to(t, 1)}, {"seconds", 0.0}});
  _media.push_back(entry);
  _media_by[item] = entry;
  return entry;
}

void Tracker::media(const std::string& title, const std::string& source) {
  quiet([&] {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    if (!_started || _finished) return;
    const double t = _t();
    // Must come before `_media_cur` changes, so that the elapsed time goes to the item that was
    // playing.
    _media_tally(t);
    const Json tj = _title(title);
    const Json sj = small(source);
    const Item item{tj.is_text() ? tj.as_text() : std::string(), sj.is_text() ? sj.as_text() : _text_of(sj)};
    if (item.first.empty()) {
      _media_cur.reset();
      return;
    }
    if (_media_cur) {
      auto it = _media_by.find(item);
      if (it != _media_by.end() && it->second == _media_cur) return;
    }
    _media_cur = _media_entry(item, t);
  });
}

// Lays each row out in the column order `tempo_rows` reads, time first and outlier flag last.
void Tracker::tempo(const std::vector<TempoRow>& rows) {
  if (rows.empty()) return;
  Json::Array lists;
  for (const TempoRow& r : rows)
    lists.emplace_back(Json::Array{r.t, r.bpm, r.raw, r.mean, r.sigma, static_cast<long long>(r.n), r.window,
                                   r.outlier});
  tempo_rows(lists);
}

void Tracker::tempo_rows(const Json::Array& rows) {
  quiet([&] {
    if (!_started || _finished || rows.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(_lock);
    for (const Json& row : rows) {
      if (!row.is_array() || row.size() != std::size(TEMPO_COLS)) continue;
      const Json::Array& r = row.as_array();
      const Json at = small(r[0]);
      if (at.is_null() || !at.is_number()) continue;
      const bool flag = r.back().truthy();
      // The totals count every well-formed row, including those the thinning below leaves out.
      ++_tempo_est;
      if (flag) ++_tempo_out;
      if (flag) _tempo_flag = true;
      ++_tempo_since;
      // Only one row in `_tempo_step` is stored, and its flag covers the skipped ones too: with a
      // step of 4, an outlier in the second row marks the fourth, which is stored, with 1.
      if (_tempo_since < _tempo_step) continue;
      Json::Array out;
      out.emplace_back(round_to(std::max(0.0, at.as_double() - _t0), 1));
      for (std::size_t i = 1; i < 7; ++i) out.push_back(small(r[i]));
      out.emplace_back(_tempo_flag ? 1 : 0);
      _tempo.emplace_back(std::move(out));
      _tempo_since = 0;
      _tempo_flag = false;
      if (_tempo.size() >= static_cast<std::size_t>(TEMPO_MAX)) _tempo_thin();
    }
  });
}

void Tracker::_tempo_thin() {
  _tempo = _thinned(_tempo);
  // Later rows must be as sparse as the thinned ones, so a step of 2 becomes 4.
  _tempo_step *= 2;
}

void Tracker::gl(const GlInfo& info) {
  quiet([&] {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    // The first facts that name a renderer are kept for good; a call without one leaves room for a
    // later call.
    if (!_gl.is_null() || info.empty() || info.renderer.empty()) return;
    _gl = Json(Json::Object{{"renderer", _cut(info.renderer, 100)},
                            {"vendor", _cut(info.vendor, 100)},
                            {"version", _cut(info.version, 100)}});
    _dirty = true;
  });
}

}  // namespace pellium::usage
