#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

// A recording whose completion notes itself, and may hang until let go.
class SlowRecording : public Recording {
 public:
  SlowRecording(std::vector<std::string>* log, bool tapped, bool hang) : log_(log), tapped_(tapped), hang_(hang) {}
  void attach(View&) override {}
  void stop_drawing() override {}
  double fps() const override { return 60.0; }
  bool hdr() const override { return false; }
  bool tapped() const override { return tapped_; }
  double seconds() const override { return 3.0; }
  std::string finish() override {
    if (hang_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    // A hung one ends while the test runs on: it only counts itself.
    if (hang_)
      ++finished;
    else if (log_)
      log_->push_back("rec-finish");
    return "/videos/take.mp4";
  }
  std::atomic<int> finished{0};
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::vector<std::string>* log_;
  bool tapped_, hang_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class Shutdown : public ::testing::Test, public testing::WindowFixture {
 protected:
  std::vector<std::string> events;
  std::unique_ptr<MainWindow> make(std::shared_ptr<SlowRecording> r = nullptr, double limit_s = 60.0) {
    WindowParts p = parts();
    p.finish_limit_s = limit_s;
    p.start_recording = [r](View&) { return r; };
    log = &events;
    tracker->on_finish = [this] { events.push_back("finish"); };
    return std::make_unique<MainWindow>(false, p);
  }
};

TEST_F(Shutdown, StepsRunOnceInOrder) {
  PELLIUM_REQUIRE(testing::require_display);
  auto rec = std::make_shared<SlowRecording>(&events, false, false);
  auto w = make(rec);
  w->show();
  w->toggle_recording();
  w->toggle_overlay();
  events.clear();
  w->_shutdown();
  EXPECT_EQ(events, (std::vector<std::string>{"finish", "rec-finish", "save"}));
  EXPECT_TRUE(w->_done);
  EXPECT_FALSE(w->rec);
  EXPECT_FALSE(w->tray->isVisible());
  ASSERT_TRUE(w->overlay);
  EXPECT_FALSE(w->overlay->view->isVisible()) << "the floating view closed";
  const auto media = tracker->of("media");
  ASSERT_FALSE(media.empty()) << "what plays goes to the report before it finishes";
  w->_shutdown();
  EXPECT_EQ(events.size(), 3u) << "a second way out does nothing";
}

TEST_F(Shutdown, CloseThenQuitSavesOnceAndFinishesOnce) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  events.clear();
  w->close();
  // The about-to-quit signal that follows runs the shutdown once more.
  const bool emitted = QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
  if (!emitted) w->_shutdown();
  EXPECT_EQ(events, (std::vector<std::string>{"finish", "save"}));
  EXPECT_FALSE(w->isVisible());
}

TEST_F(Shutdown, TheExitEndsDespiteAHungFinisher) {
  PELLIUM_REQUIRE(testing::require_display);
  auto earlier = std::make_shared<SlowRecording>(&events, true, true);
  auto running = std::make_shared<SlowRecording>(&events, true, true);
  std::shared_ptr<SlowRecording> next = earlier;
  WindowParts p = parts();
  p.finish_limit_s = 0.2;
  p.start_recording = [&next](View&) { return next; };
  log = &events;
  tracker->on_finish = [this] { events.push_back("finish"); };
  auto w = std::make_unique<MainWindow>(false, p);
  w->toggle_recording();
  w->toggle_recording();  // a tapped song: completed on a worker, which hangs
  ASSERT_EQ(w->_finishing.size(), 1u);
  next = running;
  w->toggle_recording();
  events.clear();
  QElapsedTimer t;
  t.start();
  w->_shutdown();
  EXPECT_LT(t.elapsed(), 3000) << "two waits of 0.2 s, not for ever";
  EXPECT_EQ(events, (std::vector<std::string>{"finish", "save"}));
  earlier->release();
  running->release();
  // The workers end on their own; the window lets them.
  EXPECT_TRUE(QTest::qWaitFor([&] { return earlier->finished + running->finished == 2; }, 5000));
}

TEST_F(Shutdown, AFinishedWorkerIsCollectedByTheTick) {
  auto rec = std::make_shared<SlowRecording>(&events, true, false);
  auto w = make(rec);
  w->toggle_recording();
  w->toggle_recording();
  ASSERT_EQ(w->_finishing.size(), 1u);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        w->_rec_finished();
        return w->_finishing.empty();
      },
      5000));
}

TEST_F(Shutdown, TitleAndHelpActions) {
  auto plain = make();
  EXPECT_EQ(plain->windowTitle(), QStringLiteral("Orvane v3.2.0"));
  WindowParts p = parts();
  std::vector<std::pair<QString, QString>> warnings;
  std::vector<QUrl> opened;
  p.open_url = [&](const QUrl& u) {
    opened.push_back(u);
    return false;
  };
  p.warn = [&](QWidget*, const QString& t, const QString& text) { warnings.push_back({t, text}); };
  MainWindow dev(true, p);
  EXPECT_EQ(dev.windowTitle(), QStringLiteral("Orvane v3.2.0 (developer)"));
  const QUrl url = dev._bug_url();
  EXPECT_EQ(url.path(), QStringLiteral("/api/bug"));
  EXPECT_EQ(url.scheme(), QStringLiteral("https"));
  EXPECT_EQ(url.query(), QStringLiteral("product=app&version=3.2.0"));
  dev.report_bug();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, QStringLiteral("Orvane"));
  EXPECT_EQ(warnings[0].second,
            QStringLiteral("Could not open your browser. To report a bug, go to:\n") + url.toString());
  EXPECT_EQ(tracker->of("action").size(), 0u) << "help actions report nothing";
}

}  // namespace
}  // namespace pellium
