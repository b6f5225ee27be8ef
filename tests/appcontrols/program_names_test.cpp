// A program's executable name as the user saved it and as the process list
// gives it: the source list, its selection and the usage report take two
// names for one program exactly when the engine would attach to it by
// either (any case, with or without ".exe").
#include <gtest/gtest.h>

#include <QComboBox>

#include <algorithm>

#include "pellium/app/sourcelist.h"
#include "pellium/usage/tracker.h"
#include "platform/process/table_world.h"

namespace pellium::app {
namespace {

struct Listed {
  std::string exe;
  std::string name;
  bool active;
};

TEST(ProgramNames, OneEntryPerProgramInTheRightState) {
  struct Case {
    const char* name;
    std::string saved;
    std::vector<Listed> listed;     // programs with an audio session
    std::vector<std::string> runs;  // executables of the running processes
    std::vector<std::string> want;  // the entries after "All apps"
    std::string current;
    std::string report;  // the usage report's name for the saved source
  } cases[] = {
      {"saved the Windows way, playing", "Spotify.exe", {{"spotify", "Spotify", true}}, {"/usr/bin/spotify"},
       {"Spotify  \u266A"}, "Spotify  \u266A", "spotify"},
      {"saved the Windows way, silent", "Spotify.exe", {{"spotify", "Spotify", false}}, {"/usr/bin/spotify"},
       {"Spotify"}, "Spotify", "spotify"},
      {"saved plain, listed with .exe", "spotify", {{"Spotify.exe", "Spotify", false}}, {"/opt/w/Spotify.exe"},
       {"Spotify"}, "Spotify", "spotify"},
      {"other case and extension", "SPOTIFY.EXE", {{"spotify", "Spotify", true}}, {"/usr/bin/spotify"},
       {"Spotify  \u266A"}, "Spotify  \u266A", "spotify"},
      {"runs without a session yet", "Spotify.exe", {{"firefox", "Firefox", true}}, {"/usr/bin/spotify", "/usr/bin/firefox"},
       {"Spotify  (no sound yet)", "Firefox  \u266A"}, "Spotify  (no sound yet)", "spotify"},
      {"not running", "Spotify.exe", {}, {}, {"Spotify  (not running)"}, "Spotify  (not running)", "spotify"},
      {"another name is another program", "firefox.exe", {{"firefox-esr", "Firefox ESR", true}},
       {"/usr/lib/firefox-esr/firefox-esr"}, {"firefox  (not running)", "Firefox ESR  \u266A"},
       "firefox  (not running)", "firefox"},
  };
  for (const auto& c : cases) {
    audio::NAMES().clear();
    auto procs = std::make_shared<process::TableWorld>();
    procs->add(1, 0, "/sbin/init", 1.0);
    process::Pid pid = 100;
    for (const auto& path : c.runs) procs->add(pid++, 1, path, 2.0);
    process::set_world(procs);

    AppList programs;
    for (const auto& l : c.listed) {
      proccap::AudioAppEntry a{};
      a.exe = l.exe;
      a.name = l.name;
      a.pid = 100 + static_cast<std::uint32_t>(&l - c.listed.data());
      a.active = l.active;
      programs.push_back(a);
    }
    PollServices svc = real_poll_services();
    svc.apps = [&] { return programs; };
    svc.outputs = [] { return DeviceList{}; };
    const Json saved = Json::array({Json("app"), Json(c.saved)});
    const PollResult r = poll_work(saved, true, svc);
    ASSERT_TRUE(r.programs) << c.name;

    QComboBox combo;
    refill_combo(combo, source_entries(AppsState{*r.programs, r.running}, DeviceList{}, saved, std::nullopt));
    std::vector<std::string> got;
    for (int i = 1; i < combo.count(); ++i) got.push_back(combo.itemText(i).toStdString());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(select_by_key(combo, selection_key(saved))) << c.name;
    EXPECT_EQ(combo.currentText().toStdString(), c.current) << c.name;

    // The report names the saved program and the entry it selects alike.
    EXPECT_EQ(usage::source_name(saved), c.report) << c.name;
    EXPECT_EQ(usage::source_name(source_json(combo.currentData())), c.report) << c.name;
  }
  process::set_world(nullptr);
  audio::NAMES().clear();
}

}  // namespace
}  // namespace pellium::app
