// The report document and its fitting within MAX_BYTES of the sent form.

#include <set>

#include "pellium/base/numbers.h"
#include "pellium/usage/tracker.h"

namespace pellium::usage {

std::size_t wire_size(const Json& v) { return dump_json(v, wire_style()).size(); }

// Builds the document afresh from the live fields without changing them, so _save and _fitted may
// call it repeatedly. The fields must not change meanwhile, so both _save and finish reach it with
// _lock held.
Json Tracker::_report() {
  const double t = _t();
  Json::Array media;
  for (const auto& e : _media) {
    double secs = e->at("seconds").as_double();
    // The open span of the playing entry is added to the copy and never stored, so repeated
    // snapshots don't count it twice. With 12.0 stored, _media_t at 30 and t at 34.5, the report
    // shows 16.5. Once _finished is set nothing is added, since finish has called _media_tally by
    // then.
    if (e == _media_cur && !_finished) secs += std::max(0.0, t - _media_t);
    media.emplace_back(Json::Object{{"title", e->at("title")},
                                    {"source", e->at("source")},
                                    {"first_at", e->at("first_at")},
                                    {"seconds", round_to(secs, 1)}});
  }
  Json::Array cols;
  for (const char* c : TEMPO_COLS) cols.emplace_back(c);
  Json::Array actions;
  actions.reserve(_actions.size());
  for (const auto& a : _actions) actions.push_back(*a);
  Json::Object system{{"os", _os}, {"cpu", _cpu}, {"ram_gb", _ram}, {"gpus", _gpus()}, {"displays", Json(_displays)}};
  Json::Object tempo{{"cols", Json(std::move(cols))},
                     {"every", _tempo_step},
                     {"estimates", _tempo_est},
                     {"outliers", _tempo_out},
                     {"rows", Json(_tempo)}};
  return Json(Json::Object{{"schema", SCHEMA},
                           {"install_id", install_id},
                           {"session_id", session_id},
                           {"app", _app},
                           {"started_at", _iso(_wall0)},
                           {"ended_at", _ended_at},
                           {"duration_s", round_to(_finished ? _duration : t, 1)},
                           {"end", _end},
                           {"location_at_launch", _loc},
                           {"system", Json(std::move(system))},
                           {"settings", _settings},
                           {"media", Json(std::move(media))},
                           {"tempo", Json(std::move(tempo))},
                           {"actions", Json(std::move(actions))},
                           {"dropped_actions", _dropped}});
}

// Shrinks the live fields themselves, so whatever is cut here is also gone from later snapshots.
// The cheapest loss comes first: tempo rows, then actions, then the oldest media. The byte counts
// within a round are estimates, so each new round builds and measures the whole report again.
Json Tracker::_fitted() {
  for (int round = 1; round <= 8; ++round) {
    Json rep = _report();
    // Both sizes are made signed before subtracting, as an unsigned difference would wrap for a
    // report below the limit.
    long long over = static_cast<long long>(wire_size(rep)) - static_cast<long long>(MAX_BYTES);
    if (over <= 0) return rep;
    long long rows_size = static_cast<long long>(wire_size(Json(_tempo)));
    // Thinning is tried only while the rows are at least as large as the excess; otherwise even
    // losing them all would not be enough, and they are kept. If rows shrink from 30000 to 15200
    // bytes, an excess of 10000 becomes -4800 and the loop ends.
    while (over > 0 && over <= rows_size && _tempo.size() > 16) {
      _tempo_thin();
      const long long now_size = static_cast<long long>(wire_size(Json(_tempo)));
      over -= rows_size - now_size;
      rows_size = now_size;
    }
    if (over <= 0) continue;
    std::set<std::size_t> drop;
    // Pass 0 drops "set" actions from the oldest on, and pass 1 the other kinds. "launch" and
    // "exit" survive both, so the bounds of the session stay in the report.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < _actions.size(); ++i) {
        if (over <= 0) break;
        if (drop.count(i)) continue;
        const Json* a = _actions[i]->find("a");
        // An action without a text name gets the empty name here and so can go in pass 1.
        const std::string name = a && a->is_text() ? a->as_text() : std::string();
        const bool is_set = a && a->is_text() && name == "set";
        if (pass == 0 ? !is_set : (is_set || name == "launch" || name == "exit")) continue;
        drop.insert(i);
        over -= static_cast<long long>(wire_size(*_actions[i])) + 2;
      }
    }
    // The list is rebuilt in its old order, and _dropped adds up over all rounds and snapshots of
    // the session.
    if (!drop.empty()) {
      std::vector<std::shared_ptr<Json>> kept;
      for (std::size_t i = 0; i < _actions.size(); ++i)
        if (!drop.count(i)) kept.push_back(_actions[i]);
      _actions = std::move(kept);
      _dropped += static_cast<long long>(drop.size());
    }
    while (over > 0 && !_media.empty()) {
      // This copy of the pointer keeps the record alive after the erase, for the comparisons and
      // the size taken below.
      const std::shared_ptr<Json> gone = _media.front();
      _media.erase(_media.begin());
      // The entry must leave _media_cur and _media_by as well as the list, or later lookups would
      // reach a record that is no longer reported.
      if (gone == _media_cur) _media_cur.reset();
      for (auto it = _media_by.begin(); it != _media_by.end();)
        it = it->second == gone ? _media_by.erase(it) : std::next(it);
      over -= static_cast<long long>(wire_size(*gone)) + 2;
    }
  }
  return _report();
}

// Halves the rows by keeping one of each neighbouring pair: the second if it is marked in its last
// column, else the first. Five rows marked 0, 1, 0, 0, 1 become rows two, three and five with
// marks 1, 0, 1. An odd last row stands alone, so no mark is lost.
Json::Array _thinned(const Json::Array& rows) {
  Json::Array out;
  out.reserve((rows.size() + 1) / 2);
  const auto marked = [](const Json& r) { return r.is_array() && r.size() > 0 && r.as_array().back().truthy(); };
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    const bool two = i + 1 < rows.size();
    const bool flag = marked(rows[i]) || (two && marked(rows[i + 1]));
    const Json& kept = two && marked(rows[i + 1]) ? rows[i + 1] : rows[i];
    if (kept.is_array() && kept.size() > 0) {
      // The last column is written anew as 1 or 0, whatever truthy or falsy value stood there.
      Json::Array r(kept.as_array().begin(), kept.as_array().end() - 1);
      r.emplace_back(flag ? 1 : 0);
      out.emplace_back(std::move(r));
    } else {
      out.push_back(kept);
    }
  }
  return out;
}

namespace {

// A member as an integer: absent, null or zero 0; a real by its whole part.
long long whole(const Json* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_int() && !v->is_big_int()) return v->as_int();
  if (v->is_real()) return trunc_int(v->as_double());
  // Text, lists and integers beyond the as_int range end here. During recovery the exception
  // passes through _fit_loaded and _close_left up to _recover, which sets the file aside.
  throw std::invalid_argument("dropped_actions is not a number");
}

Json::Array list_of(const Json* v) { return v && v->is_array() ? v->as_array() : Json::Array{}; }

}  // namespace

// Applies the order of cuts used by _fitted to a report read from disk, changing it in place and
// returning the same object. It makes one run through the parts and relies on the estimated sizes
// instead of measuring again.
Json& _fit_loaded(Json& rep) {
  long long over = static_cast<long long>(wire_size(rep)) - static_cast<long long>(MAX_BYTES);
  if (over <= 0) return rep;
  if (Json* tempo = rep.find("tempo"); tempo && tempo->is_object()) {
    if (Json* rows = tempo->find("rows"); rows && rows->is_array()) {
      Json::Array list = rows->as_array();
      long long size = static_cast<long long>(wire_size(Json(list)));
      while (over > 0 && over <= size && list.size() > 16) {
        list = _thinned(list);
        const long long now_size = static_cast<long long>(wire_size(Json(list)));
        over -= size - now_size;
        size = now_size;
        // Each halving doubles the step between rows, so two of them turn an "every" of 4 into 16.
        if (Json* every = tempo->find("every"); every && every->is_int() && !every->is_big_int())
          *every = Json(static_cast<long long>(every->as_int() * 2));
      }
      tempo->set("rows", Json(std::move(list)));
      if (over <= 0) return rep;
    }
  }
  Json::Array actions = list_of(rep.find("actions"));
  long long dropped = 0;
  for (int pass = 0; pass < 2; ++pass) {
    Json::Array kept;
    for (Json& a : actions) {
      bool drop = false;
      if (over > 0 && a.is_object()) {
        const Json* n = a.find("a");
        const bool is_set = n && n->is_text() && n->as_text() == "set";
        const bool fixed = n && n->is_text() && (n->as_text() == "launch" || n->as_text() == "exit");
        // In pass 0 the comparison holds for "set" alone, in pass 1 for all but "set"; the fixed
        // names are then taken out. "launch" in pass 1 gives false == false, which is true, and is
        // saved only by !fixed.
        drop = (pass == 0) == is_set && !fixed;
      }
      if (drop) {
        over -= static_cast<long long>(wire_size(a)) + 2;
        ++dropped;
      } else {
        kept.push_back(std::move(a));
      }
    }
    actions = std::move(kept);
  }
  const long long before = whole(rep.find("dropped_actions"));
  rep.set("actions", Json(std::move(actions)));
  rep.set("dropped_actions", before + dropped);
  Json::Array media = list_of(rep.find("media"));
  // Counts the oldest entries to leave out; the list is then cut once from this index on.
  std::size_t first = 0;
  while (over > 0 && first < media.size()) over -= static_cast<long long>(wire_size(media[first++])) + 2;
  rep.set("media", Json(Json::Array(media.begin() + static_cast<std::ptrdiff_t>(first), media.end())));
  return rep;
}

// Moves the entries of an older "songs" list into "media". A null "songs" is erased but reported
// as no change, so the outbox then sends the file's own bytes.
bool _old_songs(Json& rep) {
  const Json* found = rep.find("songs");
  if (!found) return false;
  // A copy is needed, because found points into rep and the erase would leave it dangling.
  const Json songs = *found;
  rep.erase("songs");
  if (songs.is_null()) return false;
  Json::Array media;
  for (const Json& m : list_of(rep.find("media")))
    if (m.is_object()) media.push_back(m);
  if (songs.is_array()) {
    for (const Json& s : songs.as_array()) {
      if (!s.is_object()) continue;
      const Json* title = s.find("title");
      const auto member = [&](const char* k) { const Json* v = s.find(k); return small(v ? *v : Json()); };
      media.emplace_back(Json::Object{
          {"title", title && title->is_text() ? _title(title->as_text()) : Json()},
          {"source", member("source")},
          {"first_at", member("first_at")},
          {"seconds", member("seconds")}});
    }
  }
  // Songs come after the existing media, so the cap cuts songs first: 480 media and 40 songs make
  // 520, and the last 20 songs go.
  if (media.size() > static_cast<std::size_t>(MAX_MEDIA)) media.resize(MAX_MEDIA);
  rep.set("media", Json(std::move(media)));
  return true;
}

}  // namespace pellium::usage
