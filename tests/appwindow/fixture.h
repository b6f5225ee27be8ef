#pragma once
// A main window over test parts: no audio engine and no song-title poller,
// a scripted keyboard, a clock moved by hand, settings in a temporary folder,
// and a report that records every call made to it.

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/audio/source.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/settings/tables.h"
#include "platform/desktop/desktop.h"
#include "platform/keys/keys.h"
#include "tests/support/manual_clock.h"

namespace pellium::testing {

struct TrackerCall {
  TrackerCall(std::string o, std::string k = {}, Json v = {}, usage::SetInfo i = {})
      : op(std::move(o)), key(std::move(k)), value(std::move(v)), info(std::move(i)) {}
  std::string op;  // "set", "drag", "action", "settings", "finish", ...
  std::string key;
  Json value;
  usage::SetInfo info;
  std::vector<std::string> keys;
  Json::Array was;
  double drag_s = -1.0;
};

class RecordingTracker : public usage::Tracker {
 public:
  void action(const std::string& name, Json::Object fields) override {
    calls.push_back({"action", name, Json(std::move(fields))});
  }
  void set(const std::string& key, const Json& value, const usage::SetInfo& info) override {
    calls.push_back({"set", key, value, info});
  }
  void drag(const std::vector<std::string>& keys, const Json::Array& was, const Json::Array& values, double began,
            double drag_s) override {
    TrackerCall c{"drag", "", Json(values)};
    c.keys = keys;
    c.was = was;
    c.info.began = began;
    c.drag_s = drag_s;
    calls.push_back(c);
  }
  void settings(const usage::SettingsBlock& b) override {
    block = b;
    calls.push_back({"settings"});
  }
  void media(const std::string& title, const std::string& source) override {
    calls.push_back({"media", source, Json(title)});
  }
  void tempo(const std::vector<TempoRow>&) override { calls.push_back({"tempo"}); }
  void gl(const GlInfo&) override { calls.push_back({"gl"}); }
  void tick() override { calls.push_back({"tick"}); }
  std::string finish() override {
    calls.push_back({"finish"});
    if (on_finish) on_finish();
    return "off";
  }
  std::vector<TrackerCall> of(const std::string& op) const {
    std::vector<TrackerCall> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::vector<TrackerCall> calls;
  usage::SettingsBlock block;
  std::function<void()> on_finish;
};

struct WindowFixture {
  // A window starts with the process-wide tables as a fresh program has
  // them, whatever the tests before it in the same process left there.
  WindowFixture() {
    audio::NAMES().clear();
    app::HDR_NOW().info.reset();
  }
  QTemporaryDir dir;
  ManualClock clock{1000.0};
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
  std::shared_ptr<keys::ScriptedKeys> keys = std::make_shared<keys::ScriptedKeys>();
  // A desktop that composes see-through windows, so the picture may float.
  std::shared_ptr<desktop::ScriptedDesktop> compositor = std::make_shared<desktop::ScriptedDesktop>(true);
  int saves = 0;
  int windows = 0;
  std::vector<std::string> notices;  // desktop notifications shown
  std::vector<std::string>* log = nullptr;  // where saves are noted, when set

  WindowParts parts() {
    WindowParts p;
    p.usage = tracker;
    p.engine = [](RingAnalyzer&) { return std::unique_ptr<audio::AudioEngine>(); };
    p.now_playing = [] { return std::unique_ptr<NowPlaying>(); };
    p.keys = keys;
    p.compositor = compositor;
    p.clock = clock.clock();
    // Every window its own settings folder, so none reads another's saves.
    p.paths = app::SettingsPaths::under(dir.path().toStdString() + "/" + std::to_string(windows++));
    p.save = [this, paths = *p.paths](const Settings& s) {
      ++saves;
      if (log) log->push_back("save");
      app::save_settings(s, paths);
    };
    p.open_url = [](const QUrl&) { return true; };
    p.warn = [](QWidget*, const QString&, const QString&) {};
    // A desktop with a tray host, on X11.
    p.tray_available = [] { return true; };
    p.native_wayland = false;
    p.notify = [this](const QString&, const QString& text) { notices.push_back(text.toStdString()); };
    return p;
  }
};

}  // namespace pellium::testing
