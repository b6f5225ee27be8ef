// The entries of the source and play-through lists and the poll's work.
#include "pellium/app/sourcelist.h"

#include <QComboBox>
#include <QSignalBlocker>

#include <algorithm>
#include <exception>
#include <set>

#include "pellium/app/panel_parts.h"
#include "pellium/audio/engine.h"
#include "pellium/proccap/proctree.h"
#include "pellium/settings/tables.h"

namespace pellium::app {

namespace {

// The first item of a source list, such as "app" in ["app", exe, pid]. Anything malformed gives an
// empty string, which matches no kind, so callers compare without checking the shape first.
std::string kind_of(const Json& list) {
  if (!list.is_array() || list.as_array().empty() || !list.as_array()[0].is_text()) return {};
  return list.as_array()[0].as_text();
}

// The second item: the executable name for an app source, the id for a device source. A one-item
// list such as ["all"] gives an empty string.
std::string item_of(const Json& list) {
  if (!list.is_array() || list.as_array().size() < 2 || !list.as_array()[1].is_text()) return {};
  return list.as_array()[1].as_text();
}

// source_label of a list that may not be a valid source.
std::string label_of(const Json& list) {
  // A saved setting can hold a list that from_json refuses by throwing. The label then falls back
  // to the bare second item, so building the entries goes on.
  try {
    return audio::source_label(audio::Source::from_json(list));
  } catch (const std::exception&) {
    return audio::strip_extension(item_of(list));
  }
}

// A key without a row in PASS_TEXTS is shown as it is.
QString pass_text(std::string_view key) {
  for (const auto& [k, text] : PASS_TEXTS)
    if (k == key) return qs(text);
  return qs(key);
}

}  // namespace

PollServices real_poll_services() {
  PollServices s;
  s.apps = [] { return audio::AudioEngine::apps(); };
  // Only whether a root process exists matters here; its pid is dropped.
  s.runs = [](const std::string& exe) { return proccap::root_pid(exe).has_value(); };
  s.outputs = [] { return devcap::list_devices(); };
  return s;
}

// Each step has its own answer to failure, so one broken service does not cost the results already
// gathered. The saved program is looked at only when programs are wanted.
PollResult poll_work(const Json& saved, bool want_programs, const PollServices& svc) {
  PollResult r;
  try {
    if (want_programs) {
      try {
        r.programs = svc.apps();
      } catch (...) {
        // An engaged but empty list, so the check below finds the saved program missing and still
        // asks whether it runs.
        r.programs = AppList{};
      }
      if (kind_of(saved) == "app") {
        const std::string want = item_of(saved);
        const bool listed = std::any_of(r.programs->begin(), r.programs->end(),
                                        [&](const auto& a) { return proccap::same_exe(a.exe, want); });
        // Asked only for an unlisted program; for a listed one `running` stays none.
        if (!listed) r.running = svc.runs(item_of(saved));
      }
    }
  } catch (...) {
    // The running check failed: what was gathered goes out, without outputs.
    return r;
  }
  try {
    r.outputs = svc.outputs();
  } catch (...) {
    r.outputs = DeviceList{};
  }
  return r;
}

namespace {

// The keys written here must match those programs_from reads: a renamed key would raise no error
// there, only leave the field at its fallback value.
Json programs_json(const AppList& programs) {
  Json out = Json::array();
  for (const auto& a : programs) {
    Json o = Json::object();
    o.set("exe", a.exe);
    o.set("name", a.name);
    o.set("pid", static_cast<long long>(a.pid));
    o.set("active", a.active);
    out.as_array().push_back(std::move(o));
  }
  return out;
}

Json devices_json(const DeviceList& devs) {
  Json out = Json::array();
  for (const auto& d : devs) {
    Json o = Json::object();
    o.set("id", d.id);
    o.set("name", d.name);
    o.set("adapter", d.adapter);
    o.set("default", d.default_);
    o.set("flow", d.flow);
    out.as_array().push_back(std::move(o));
  }
  return out;
}

std::string text_at(const Json& o, std::string_view key) {
  const Json* v = o.find(key);
  return v && v->is_text() ? v->as_text() : std::string();
}

// Lenient reading: a missing or mistyped field becomes an empty text, pid 0 or inactive, and the
// entry itself is kept.
AppList programs_from(const Json& j) {
  AppList out;
  if (!j.is_array()) return out;
  for (const Json& o : j.as_array()) {
    proccap::AudioAppEntry a{};
    a.exe = text_at(o, "exe");
    a.name = text_at(o, "name");
    const Json* pid = o.find("pid");
    a.pid = pid && pid->is_int() ? static_cast<std::uint32_t>(pid->as_int()) : 0;
    const Json* active = o.find("active");
    a.active = active && active->truthy();
    out.push_back(std::move(a));
  }
  return out;
}

DeviceList devices_from(const Json& j) {
  DeviceList out;
  if (!j.is_array()) return out;
  for (const Json& o : j.as_array()) {
    devcap::DeviceEntry d;
    d.id = text_at(o, "id");
    d.name = text_at(o, "name");
    d.adapter = text_at(o, "adapter");
    const Json* def = o.find("default");
    d.default_ = def && def->truthy();
    const Json* flow = o.find("flow");
    // Without a whole number here the entry keeps the default flow of DeviceEntry.
    if (flow && flow->is_int()) d.flow = static_cast<int>(flow->as_int());
    out.push_back(std::move(d));
  }
  return out;
}

// A place past the end, or a value that is no array, reads as null, so callers test the type
// alone. The null is static because the function returns a reference.
const Json& item(const Json& j, std::size_t i) {
  static const Json null;
  return j.is_array() && j.as_array().size() > i ? j.as_array()[i] : null;
}

}  // namespace

// Null and an empty array mean different things: no programs asked for gives null in place 0,
// while a search that found none gives []. _apps_arrived keeps its old list only for null.
Json poll_json(const PollResult& r) {
  return Json::array({r.programs ? programs_json(*r.programs) : Json(), r.running ? Json(*r.running) : Json(),
                      r.outputs ? devices_json(*r.outputs) : Json()});
}

PollResult poll_from_json(const Json& j) {
  PollResult r;
  if (item(j, 0).is_array()) r.programs = programs_from(item(j, 0));
  if (item(j, 1).is_bool()) r.running = item(j, 1).as_bool();
  if (item(j, 2).is_array()) r.outputs = devices_from(item(j, 2));
  return r;
}

// None only while the window holds no list yet. source_entries relies on that to tell "not known
// yet" from "not running", so an unreadable program list still gives an engaged, empty state.
std::optional<AppsState> apps_state(const std::optional<Json>& apps) {
  if (!apps) return std::nullopt;
  AppsState a;
  a.programs = programs_from(item(*apps, 0));
  if (item(*apps, 1).is_bool()) a.running = item(*apps, 1).as_bool();
  return a;
}

std::optional<DeviceList> device_list(const std::optional<Json>& devs) {
  if (!devs) return std::nullopt;
  return devices_from(*devs);
}

// Every item keeps its place: text and ordinary whole numbers keep their type, a real number
// becomes text, and anything else an empty text. A value that is no array gives a valid variant
// holding an empty list, unlike the invalid one of a separator.
QVariant source_variant(const Json& list) {
  QVariantList out;
  if (!list.is_array()) return out;
  for (const Json& item : list.as_array()) {
    if (item.is_text())
      out.push_back(QString::fromStdString(item.as_text()));
    else if (item.is_int() && !item.is_big_int())
      out.push_back(static_cast<qlonglong>(item.as_int()));
    else
      out.push_back(QString::fromStdString(item.is_real() ? std::to_string(item.as_double()) : std::string()));
  }
  return out;
}

// Whole numbers and text survive the round trip; other types come back as text. A separator's
// invalid data gives an empty list, whose empty kind makes _source_chosen ignore it.
Json source_json(const QVariant& data) {
  Json out = Json::array();
  if (!data.isValid()) return out;
  for (const QVariant& v : data.toList()) {
    const int type = v.typeId();
    if (type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::UInt)
      out.as_array().emplace_back(static_cast<long long>(v.toLongLong()));
    else
      out.as_array().emplace_back(v.toString().toStdString());
  }
  return out;
}

Json saved_list(const Json& setting) { return setting.is_array() ? setting : Json::array(); }

std::vector<ComboEntry> source_entries(const std::optional<AppsState>& apps, const std::optional<DeviceList>& devs,
                                       const Json& saved, const std::optional<audio::Source>& current) {
  static const AppsState none;
  const AppsState& a = apps ? *apps : none;
  std::vector<ComboEntry> entries{{QStringLiteral("All apps"), source_variant(Json::array({Json("all")}))}};
  std::set<std::string> seen;  // executable names as the engine compares them
  for (const auto& app : a.programs) {
    audio::NAMES().set(app.exe, app.name);
    // Keys rather than raw names, so a saved name in another spelling of the same program is not
    // added a second time below.
    seen.insert(proccap::exe_key(app.exe));
    QString text = QString::fromStdString(app.name);
    if (app.active) text += QStringLiteral("  \u266A");
    // The pid is part of the item data, so a restarted program makes the entries differ and the
    // list is rebuilt. selection_key leaves the pid out, so the selection survives that.
    entries.push_back({text, source_variant(Json::array({Json("app"), Json(app.exe), Json(static_cast<long long>(app.pid))}))});
  }
  const std::string kind = kind_of(saved);
  if (kind == "app" && seen.count(proccap::exe_key(item_of(saved))) == 0) {
    QString note = a.running.value_or(false) ? QStringLiteral("(no sound yet)") : QStringLiteral("(not running)");
    // Before the first poll nothing is known about the program, so no note is shown; the loop
    // below then removes the two joining spaces left at the end.
    if (!apps) note.clear();
    QString text = QString::fromStdString(label_of(saved)) + QStringLiteral("  ") + note;
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    // Place 1 is right after "All apps". This holds because the song file is put in front only at
    // the very end.
    entries.insert(entries.begin() + 1, {text, source_variant(saved)});
  }

  DeviceList outs = devs ? *devs : DeviceList{};
  // False sorts before true, so names starting with "pellium" lead and the rest follow by
  // lower-cased name: "Speakers", "hdmi", "Pellium Cable" becomes "Pellium Cable", "hdmi",
  // "Speakers".
  auto order = [](const devcap::DeviceEntry& d) {
    const QString low = QString::fromStdString(d.name).toLower();
    return std::make_pair(!low.startsWith(QStringLiteral("pellium")), low);
  };
  // Stable, so outputs with equal names keep the order they were listed in.
  std::stable_sort(outs.begin(), outs.end(), [&](const auto& x, const auto& y) { return order(x) < order(y); });
  std::vector<ComboEntry> out_entries;
  for (const auto& d : outs)
    out_entries.push_back({QStringLiteral("Output device: ") + QString::fromStdString(d.name),
                           source_variant(Json::array({Json("device"), Json(d.id)}))});
  if (kind == "device") {
    const std::string id = item_of(saved);
    if (std::none_of(outs.begin(), outs.end(), [&](const auto& d) { return d.id == id; })) {
      // The list holds outputs only: a saved input is never among them, which
      // says nothing of whether it is connected (the status line says that).
      const bool input = devcap::is_capture_id(id);
      // Without a device list yet, absence proves nothing, so the note is left out.
      const QString note = devs && !input ? QStringLiteral("  (not connected)") : QString();
      const QString kind = input ? QStringLiteral("Input device: ") : QStringLiteral("Output device: ");
      out_entries.insert(out_entries.begin(),
                         {kind + QString::fromStdString(label_of(saved)) + note, source_variant(saved)});
    }
  }
  if (!out_entries.empty()) {
    // Empty text with invalid data is the form refill_combo turns into a separator. It is added
    // only when outputs follow, so the list never ends in one.
    entries.push_back({QString(), QVariant()});
    entries.insert(entries.end(), out_entries.begin(), out_entries.end());
  }
  if (current && current->kind == "file")
    entries.insert(entries.begin(), {QStringLiteral("Song file: ") + QString::fromStdString(audio::source_label(current)),
                                     source_variant(current->to_json())});
  return entries;
}

// At most two items count: ["app", exe, 42] and ["app", exe, 97] give the same key, and ["all"]
// gives a key of one item.
std::optional<QStringList> selection_key(const QVariant& data) {
  if (!data.isValid()) return std::nullopt;
  const QVariantList list = data.toList();
  if (list.isEmpty()) return std::nullopt;
  QStringList key;
  for (qsizetype i = 0; i < std::min<qsizetype>(2, list.size()); ++i) key.push_back(list[i].toString().toLower());
  // A program's name matches as the engine matches it, with or without ".exe".
  if (key.size() == 2 && key[0] == QLatin1String("app"))
    key[1] = QString::fromStdString(proccap::exe_key(list[1].toString().toStdString()));
  return key;
}

// Going through source_variant gives saved settings and combo items the same conversion, so their
// keys can be compared.
std::optional<QStringList> selection_key(const Json& list) { return selection_key(source_variant(list)); }

std::vector<ComboEntry> pass_entries(const std::optional<DeviceList>& devs, const Json& saved,
                                     const std::string& chosen) {
  // Item data here is plain text, not a list as in the source list, because _fill_pass looks the
  // choice up with findData.
  std::vector<ComboEntry> entries{{pass_text(audio::PASS_AUTO), qs(audio::PASS_AUTO)},
                                  {pass_text(audio::PASS_OFF), qs(audio::PASS_OFF)}};
  std::set<std::string> ids;
  const bool device = kind_of(saved) == "device";
  const std::string src_id = item_of(saved);
  if (devs)
    for (const auto& d : *devs) {
      // The device being captured is not offered as the place to play its own sound.
      if (device && devcap::same_device(d.id, src_id)) continue;
      entries.push_back({QString::fromStdString(d.name), QString::fromStdString(d.id)});
      ids.insert(d.id);
    }
  // A chosen id without an entry gets one, so that findData in _fill_pass can still find and
  // select it.
  if (chosen != audio::PASS_AUTO && chosen != audio::PASS_OFF && ids.count(chosen) == 0) {
    const std::string name = devcap::device_name(chosen).value_or("Chosen output");
    entries.push_back({QString::fromStdString(name) + QStringLiteral("  (not connected)"), QString::fromStdString(chosen)});
  }
  return entries;
}

// A separator reads back as empty text with invalid data, equal to the entry it was made from.
// Otherwise refill_combo would see a difference on every poll.
std::vector<ComboEntry> combo_entries(const QComboBox& combo) {
  std::vector<ComboEntry> out;
  out.reserve(static_cast<std::size_t>(combo.count()));
  for (int i = 0; i < combo.count(); ++i) out.push_back({combo.itemText(i), combo.itemData(i)});
  return out;
}

bool refill_combo(QComboBox& combo, const std::vector<ComboEntry>& entries) {
  if (combo_entries(combo) == entries) return false;
  // Clearing and adding items moves the current index, which would otherwise be signalled as a
  // change. The old selection is lost, so the caller must select again after a true result.
  const QSignalBlocker block(combo);
  combo.clear();
  for (const auto& e : entries) {
    if (!e.data.isValid() && e.text.isEmpty())
      combo.insertSeparator(combo.count());
    else
      combo.addItem(e.text, e.data);
  }
  return true;
}

bool select_by_key(QComboBox& combo, const std::optional<QStringList>& key) {
  // A separator's key is none as well, so without this check a missing key would select the
  // separator.
  if (!key) return false;
  for (int i = 0; i < combo.count(); ++i)
    if (selection_key(combo.itemData(i)) == key) {
      // Signals are not blocked here, so a changed index is announced. When nothing matches, the
      // current entry stays.
      combo.setCurrentIndex(i);
      return true;
    }
  return false;
}

}  // namespace pellium::app
