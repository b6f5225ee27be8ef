#pragma once
// A window over test parts, with what the setter's, reset's and the
// families' tests read: the keys reported and the settings file on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellium/app/mainwindow.h"
#include "pellium/app/store.h"
#include "pellium/settings/tables.h"
#include "tests/appwindow/fixture.h"

namespace pellium::testing {

class ActWindow : public ::testing::Test, public WindowFixture {
 protected:
  void SetUp() override {
    w = std::make_unique<MainWindow>(false, parts());
    tracker->calls.clear();
    saves = 0;
  }
  void TearDown() override { w.reset(); }
  ~ActWindow() override { w.reset(); }
  // A new window for one case of a table: prepared by `prep`, with nothing
  // counted yet.
  void fresh(const std::function<void(MainWindow&)>& prep) {
    SetUp();
    prep(*w);
    tracker->calls.clear();
    saves = 0;
  }
  // The keys of the "set" actions reported so far, in order.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const auto& c : tracker->of("set")) out.push_back(c.key);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The settings as the file on disk holds them now.
  Settings on_disk() const { return app::load_settings(*w->parts.paths); }

  std::unique_ptr<MainWindow> w;
  // A parent for widgets a test adds beside the window's own; it goes
  // after the window.
  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
};

}  // namespace pellium::testing
