// The source and play-through lists: entries, refills, selection, the poll.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSignalSpy>

#include "pellium/app/sourcelist.h"

namespace pellium::app {
namespace {

// Checks the functions that build the rows of the source and play-through lists, put them into a
// combo box, select a row by key and gather one poll's answers. Small builders make program and
// device records, source_entries and pass_entries turn them into rows, and the tests compare row
// texts, item data or the combo's state. The devices are literals and the poll's services are
// lambdas, so no sound server takes part. The name table behind audio::NAMES() is shared by the
// whole process, so the table test clears it before each case.
proccap::AudioAppEntry prog(std::string exe, std::string name, std::uint32_t pid, bool active) {
  proccap::AudioAppEntry a;
  a.exe = std::move(exe);
  a.name = std::move(name);
  a.pid = pid;
  a.active = active;
  return a;
}

devcap::DeviceEntry dev(std::string id, std::string name) {
  devcap::DeviceEntry d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

Json list(std::initializer_list<Json> items) { return Json::array(items); }

// A row without valid data counts as the separator and becomes "--", so an expected list also pins
// where the separator stands.
std::vector<std::string> texts(const std::vector<ComboEntry>& e) {
  std::vector<std::string> out;
  for (const auto& x : e) out.push_back(x.data.isValid() ? x.text.toStdString() : "--");
  return out;
}

// Neither sorted nor in one letter case. By plain byte order "Speakers" would come before "alpha
// out", so that pair shows that the source list ignores case when it sorts. The play-through list
// is expected in exactly this order.
const DeviceList OUTS = {dev("{0.0.0.s}", "Speakers"), dev("{0.0.0.a}", "alpha out"), dev("{0.0.0.b}", "Pellium-Null-B"),
                         dev("{0.0.0.c}", "PELLIUM-null-a")};

TEST(SourceEntries, EveryRowInItsPlace) {
  audio::NAMES().clear();
  // One program with sound and one without: the active flag is what puts the note sign behind
  // "Firefox" and leaves "mpv" plain.
  const AppList progs = {prog("firefox", "Firefox", 40, true), prog("mpv", "mpv", 41, false)};
  const auto song = audio::Source::file("/music/My Song.flac");
  struct Case {
    const char* name;
    // No value means not known yet, which differs from an empty list. With neither list known, a
    // saved Spotify shows plainly; with an empty program list and no running answer it shows as
    // not running. Devices follow the same rule: unknown leaves the saved output plain, empty
    // marks it as not connected.
    std::optional<AppsState> apps;
    std::optional<DeviceList> devs;
    // The kind comes first, then the program or device id where the kind has one.
    Json saved;
    std::optional<audio::Source> current;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing known yet, saved program", std::nullopt, std::nullopt, list({"app", "Spotify.exe"}), std::nullopt,
       {"All apps", "Spotify"}},
      {"nothing known yet, saved device", std::nullopt, std::nullopt, list({"device", "{0.0.0.x}"}), std::nullopt,
       {"All apps", "--", "Output device: the audio device"}},
      {"closed program", AppsState{progs, false}, DeviceList{}, list({"app", "Spotify.exe"}), std::nullopt,
       {"All apps", "Spotify  (not running)", "Firefox  \u266A", "mpv"}},
      {"no running answer", AppsState{{}, std::nullopt}, DeviceList{}, list({"app", "Spotify.exe"}), std::nullopt,
       {"All apps", "Spotify  (not running)"}},
      {"runs without sound", AppsState{progs, true}, DeviceList{}, list({"app", "Spotify.exe"}), std::nullopt,
       {"All apps", "Spotify  (no sound yet)", "Firefox  \u266A", "mpv"}},
      {"listed in another case", AppsState{progs, std::nullopt}, DeviceList{}, list({"app", "FIREFOX"}), std::nullopt,
       {"All apps", "Firefox  \u266A", "mpv"}},
      {"outputs: pellium first, then by name in any case", AppsState{}, OUTS, list({"all"}), std::nullopt,
       {"All apps", "--", "Output device: PELLIUM-null-a", "Output device: Pellium-Null-B", "Output device: alpha out",
        "Output device: Speakers"}},
      {"saved device gone", AppsState{}, DeviceList{dev("{0.0.0.s}", "Speakers")}, list({"device", "{0.0.0.x}"}),
       std::nullopt, {"All apps", "--", "Output device: the audio device  (not connected)", "Output device: Speakers"}},
      {"saved device in another case is another id", AppsState{}, DeviceList{dev("{0.0.0.s}", "Speakers")},
       list({"device", "{0.0.0.S}"}), std::nullopt,
       {"All apps", "--", "Output device: the audio device  (not connected)", "Output device: Speakers"}},
      {"no devices, no separator", AppsState{}, DeviceList{}, list({"all"}), std::nullopt, {"All apps"}},
      {"no devices but the saved one", AppsState{}, DeviceList{}, list({"device", "{0.0.0.x}"}), std::nullopt,
       {"All apps", "--", "Output device: the audio device  (not connected)"}},
      {"a song plays", AppsState{}, DeviceList{}, list({"all"}), song, {"Song file: My Song", "All apps"}},
      // An input is never among the outputs listed, so its absence there
      // is no sign that it is gone.
      {"saved input", AppsState{}, DeviceList{dev("{0.0.0.s}", "Speakers")}, list({"device", "{0.0.1.00000000}.mic"}),
       std::nullopt, {"All apps", "--", "Input device: the audio device", "Output device: Speakers"}},
      {"nothing known yet, saved input", std::nullopt, std::nullopt, list({"device", "{0.0.1.00000000}.mic"}),
       std::nullopt, {"All apps", "--", "Input device: the audio device"}},
  };
  for (const auto& c : cases) {
    // Building entries stores the names of listed programs, so without this a case could show a
    // name learned in an earlier one instead of its fallback.
    audio::NAMES().clear();
    EXPECT_EQ(texts(source_entries(c.apps, c.devs, c.saved, c.current)), c.want) << c.name;
  }
  // The item data: the process id rides along for a listed program; the kept
  // entry carries the saved setting as it is.
  const auto e = source_entries(AppsState{progs, false}, DeviceList{}, list({"app", "Spotify.exe"}), std::nullopt);
  EXPECT_EQ(e[0].data, QVariant(QVariantList{QStringLiteral("all")}));
  // The closed program is kept directly after "All apps". It has only two elements, since there is
  // no process id to give.
  EXPECT_EQ(e[1].data, QVariant(QVariantList{QStringLiteral("app"), QStringLiteral("Spotify.exe")}));
  // The 40 is the pid given to firefox in progs.
  EXPECT_EQ(e[2].data, QVariant(QVariantList{QStringLiteral("app"), QStringLiteral("firefox"), qlonglong{40}}));
  // Listed programs name the closed ones afterwards.
  EXPECT_EQ(audio::source_label(audio::Source::app("MPV")), "mpv");
}

TEST(SourceCombo, AnIdenticalRefreshTouchesNothing) {
  QComboBox combo;
  const auto entries = source_entries(AppsState{}, OUTS, list({"all"}), std::nullopt);
  // True means the rows were rebuilt, here from an empty combo.
  EXPECT_TRUE(refill_combo(combo, entries));
  EXPECT_EQ(combo.count(), static_cast<int>(entries.size()));
  EXPECT_EQ(combo_entries(combo), entries);  // the separator reads back as ("", none)
  // The key folds letter case, so {0.0.0.A} finds the row of {0.0.0.a}, although source_entries
  // treats a saved device in another case as a different one.
  ASSERT_TRUE(select_by_key(combo, selection_key(list({"device", "{0.0.0.A}"}))));
  EXPECT_EQ(combo.currentText(), QStringLiteral("Output device: alpha out"));

  // Attached only after the first fill and the selection, so both counts start at zero.
  QSignalSpy changed(&combo, &QComboBox::currentIndexChanged);
  QSignalSpy activated(&combo, &QComboBox::activated);
  // Equal entries must leave the combo alone: a rebuild could lose the user's row or close an open
  // list.
  EXPECT_FALSE(refill_combo(combo, source_entries(AppsState{}, OUTS, list({"all"}), std::nullopt)));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(activated.count(), 0);
  EXPECT_EQ(combo.currentText(), QStringLiteral("Output device: alpha out"));

  // A change rebuilds with the signals blocked.
  EXPECT_TRUE(refill_combo(combo, source_entries(AppsState{}, DeviceList{}, list({"all"}), std::nullopt)));
  // Six rows shrink to one, so the current index has to move away from 4 ("alpha out"). A count of
  // zero therefore shows that the signal was held back, not that nothing moved.
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(activated.count(), 0);
}

TEST(SourceCombo, SelectionIgnoresProcessIdAndCase) {
  QComboBox combo;
  refill_combo(combo, source_entries(AppsState{{prog("Spotify.exe", "Spotify", 7, true)}, std::nullopt}, OUTS,
                                     list({"app", "spotify.EXE"}), std::nullopt));
  // The row's data also holds pid 7, which the saved setting lacks, so the match works only
  // because the key leaves the pid out.
  ASSERT_TRUE(select_by_key(combo, selection_key(list({"app", "spotify.EXE"}))));
  EXPECT_EQ(combo.currentIndex(), 1);
  // This combo holds a separator, whose data yields no key either; a missing key must not select
  // it.
  EXPECT_FALSE(select_by_key(combo, std::nullopt));
  EXPECT_FALSE(selection_key(QVariant()));
  EXPECT_FALSE(selection_key(list({})));
}

TEST(PassEntries, Table) {
  struct Case {
    const char* name;
    std::optional<DeviceList> devs;
    Json saved;
    // Either a fixed choice such as "off" or an output's id. An id that has no row in the list
    // gets one of its own at the end, while "off" adds nothing because its row is always there.
    std::string chosen;
    QStringList want;
  } cases[] = {
      {"no list yet, chosen output never seen", std::nullopt, list({"all"}), "{0.0.0.q}",
       {"Automatic (your usual speakers)", "Off (only listen)", "Chosen output  (not connected)"}},
      {"a program: every output", OUTS, list({"app", "x"}), "off",
       {"Automatic (your usual speakers)", "Off (only listen)", "Speakers", "alpha out", "Pellium-Null-B",
        "PELLIUM-null-a"}},
      {"the source's own device left out, the chosen one kept last", OUTS, list({"device", "{0.0.0.b}"}), "{0.0.0.b}",
       {"Automatic (your usual speakers)", "Off (only listen)", "Speakers", "alpha out", "PELLIUM-null-a",
        "Chosen output  (not connected)"}},
  };
  // This program never lists the system's devices, so no name is known
  // for an output that is not in the list.
  for (const auto& c : cases) {
    QStringList got;
    for (const auto& e : pass_entries(c.devs, c.saved, c.chosen)) got.push_back(e.text);
    EXPECT_EQ(got, c.want) << c.name;
  }
  const auto e = pass_entries(OUTS, list({"all"}), "{0.0.0.a}");
  // Two fixed rows come first, then the outputs in the order given, so index 3 is the second
  // output.
  EXPECT_EQ(e[3].data, QVariant(QStringLiteral("{0.0.0.a}")));
  // Two fixed rows and four outputs. The chosen output is among them, so no extra row is added.
  EXPECT_EQ(e.size(), 6u);
}

TEST(PollWork, WhatEachFailureLeaves) {
  PollServices ok;
  ok.apps = [] { return AppList{prog("firefox", "Firefox", 1, true)}; };
  // Says yes to every program, so a missing flag in a result means that the check was not made.
  ok.runs = [](const std::string&) { return true; };
  ok.outputs = [] { return OUTS; };

  // Spotify is not in the program list, so its running state has to be asked for.
  auto r = poll_work(list({"app", "spotify"}), true, ok);
  ASSERT_TRUE(r.programs && r.outputs);
  EXPECT_EQ(r.running, true);
  EXPECT_EQ(r.outputs->size(), OUTS.size());

  // Listed (in any case): not asked.
  EXPECT_EQ(poll_work(list({"app", "FireFox"}), true, ok).running, std::nullopt);
  // Play-through running: only the devices.
  r = poll_work(list({"app", "spotify"}), false, ok);
  // With the second argument false, neither the program list nor the running check is consulted,
  // even though the saved program is not listed.
  EXPECT_FALSE(r.programs);
  EXPECT_FALSE(r.running);
  EXPECT_TRUE(r.outputs);

  PollServices bad_list = ok;
  // The other services still work, so only the device list fails.
  bad_list.outputs = []() -> DeviceList { throw std::runtime_error("no server"); };
  r = poll_work(list({"all"}), true, bad_list);
  ASSERT_TRUE(r.outputs);
  // A list that could not be read arrives as present but empty, not as absent.
  EXPECT_TRUE(r.outputs->empty());

  // A failed running check sends the programs, no flag and no device list.
  PollServices bad_check = ok;
  bad_check.runs = [](const std::string&) -> bool { throw std::runtime_error("walk failed"); };
  r = poll_work(list({"app", "spotify"}), true, bad_check);
  ASSERT_TRUE(r.programs);
  EXPECT_EQ(r.programs->size(), 1u);
  EXPECT_FALSE(r.running);
  // Absent here, although the outputs service itself works. To source_entries that means unknown,
  // so it would not mark a saved device as disconnected.
  EXPECT_FALSE(r.outputs);
}

}  // namespace
}  // namespace pellium::app
