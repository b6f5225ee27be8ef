#pragma once
// The source list and the play-through list without the window: the
// background poll's work (programs, whether a saved program runs, the
// outputs), the entries both drop-down lists show with their item data,
// the rebuild that leaves a list alone when nothing changed, and the key
// that keeps the current source selected across refreshes.
//
// Threads: poll_work runs on the "pellium-applist" worker and touches no
// window state; everything else runs on the GUI thread (source_entries
// writes the program display names of audio::NAMES, which guards itself).

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellium/audio/source.h"
#include "pellium/base/json.h"
#include "pellium/devcap/endpoints.h"
#include "pellium/proccap/apps.h"

class QComboBox;

namespace pellium::app {

using AppList = std::vector<proccap::AudioAppEntry>;
using DeviceList = std::vector<devcap::DeviceEntry>;

// One refresh's result. programs: none when not asked for. running: whether
// a saved program missing from the list runs, none when not asked. outputs:
// the active outputs (empty when listing them failed), none when the
// running check failed, so the last known devices stay.
struct PollResult {
  std::optional<AppList> programs;
  std::optional<bool> running;
  std::optional<DeviceList> outputs;
};

// The services the poll asks; tests give tables.
struct PollServices {
  std::function<AppList()> apps;                                // AudioEngine::apps
  std::function<bool(const std::string& exe)> runs;             // root_pid finds a process
  std::function<DeviceList()> outputs;                          // list_devices of the outputs
};
PollServices real_poll_services();

// The worker's whole work: never raises.
PollResult poll_work(const Json& saved, bool want_programs, const PollServices& svc);

// The result as the window's signal carries it: [programs or null, running
// or null, outputs or null], programs as {"exe", "name", "pid", "active"}
// and outputs as {"id", "name", "adapter", "default", "flow"}; and back.
Json poll_json(const PollResult& r);
PollResult poll_from_json(const Json& j);

// The last program list and the running flag of a missing saved program.
struct AppsState {
  AppList programs;
  std::optional<bool> running;
};

// The window keeps the lists as [programs, running] and the outputs' list.
std::optional<AppsState> apps_state(const std::optional<Json>& apps);
std::optional<DeviceList> device_list(const std::optional<Json>& devs);

// One entry of a drop-down list: its text and item data (an invalid
// QVariant for a separator).
struct ComboEntry {
  QString text;
  QVariant data;
  bool operator==(const ComboEntry&) const = default;
};

// A source in list form as item data, and back.
QVariant source_variant(const Json& list);
Json source_json(const QVariant& data);
// A saved "source" setting as a list (an empty list for anything else).
Json saved_list(const Json& setting);

// The source list's entries, in order: the song file (while one plays),
// "All apps", the saved program when it is not listed, the programs, a
// separator and the outputs (the saved device first when it is missing).
std::vector<ComboEntry> source_entries(const std::optional<AppsState>& apps, const std::optional<DeviceList>& devs,
                                       const Json& saved, const std::optional<audio::Source>& current);

// The first two items of a source, each as lower-cased text (a program's
// executable name as the engine compares it); none for a missing or empty
// source.
std::optional<QStringList> selection_key(const QVariant& data);
std::optional<QStringList> selection_key(const Json& list);

// The play-through list's entries: automatic, off, the outputs other than
// the device source's own, and the chosen output when it is not listed.
std::vector<ComboEntry> pass_entries(const std::optional<DeviceList>& devs, const Json& saved,
                                     const std::string& chosen);

// The combo's (text, item data) pairs in order.
std::vector<ComboEntry> combo_entries(const QComboBox& combo);
// Rebuilds the combo with its signals blocked when its entries differ from
// `entries`; true when it did.
bool refill_combo(QComboBox& combo, const std::vector<ComboEntry>& entries);
// Makes the first entry whose item data has `key` current; none matches
// nothing (the separator never matches). True when one was found.
bool select_by_key(QComboBox& combo, const std::optional<QStringList>& key);

}  // namespace pellium::app
