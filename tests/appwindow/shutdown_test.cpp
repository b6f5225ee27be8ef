#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QProgressDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pellium/app/instance.h"
#include "pellium/audio/engine.h"
#include "pellium/audio/song.h"
#include "platform/media/scripted_world.h"
#include "tests/appwindow/doubles.h"
#include "tests/appwindow/fixture.h"
#include "tests/record/media.h"
#include "tests/record/record_fixture.h"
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

// An export's song decoding that waits until it is cancelled.
audio::Decoded held_decode(std::atomic<bool>& asked, const std::function<bool()>& cancelled) {
  asked = true;
  while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  throw audio::DecodeCancelled();
}

// The shutdown over every part it lets go of. Each step is seen from the
// ones around it: what still runs when the report is finished, and what
// has already ended when the settings are saved. The export's progress
// dialog and the floating picture show on the one X display: one such test
// at a time.
class DesktopShutdown : public Shutdown {
 protected:
  void SetUp() override { QStandardPaths::setTestModeEnabled(true); }
  std::shared_ptr<media::ScriptedWorld> world = std::make_shared<media::ScriptedWorld>();
  record::TempDir videos, songs;
  std::atomic<bool> decoding{false};
  WindowParts full_parts(std::function<std::shared_ptr<SlowRecording>()> next) {
    WindowParts p = parts();
    p.engine = [](RingAnalyzer& an) {
      return std::make_unique<audio::AudioEngine>(an, audio::AudioEngine::Options{{}, false, {}});
    };
    p.now_playing = [this] { return std::make_unique<NowPlaying>(world, 0.01); };
    p.start_recording = [next](View&) { return next(); };
    p.poll_services = [] {
      app::PollServices s;
      s.apps = [] { return app::AppList{}; };
      s.runs = [](const std::string&) { return false; };
      s.outputs = [] { return app::DeviceList{}; };
      return s;
    };
    log = &events;
    return p;
  }
};

TEST_F(DesktopShutdown, StepsRunOnceInOrder) {
  auto earlier = std::make_shared<SlowRecording>(&events, true, true);
  auto running = std::make_shared<SlowRecording>(&events, false, false);
  std::shared_ptr<SlowRecording> next = earlier;
  WindowParts p = full_parts([&next] { return next; });
  p.export_parts = [this] {
    exporter::ExportParts e;
    e.decode = [this](const std::string&, const std::function<bool()>& c) { return held_decode(decoding, c); };
    return e;
  };
  auto w = std::make_unique<MainWindow>(false, p);
  QTemporaryDir runtime;
  app::InstanceServer server;
  ASSERT_TRUE(server.start(runtime.filePath(QStringLiteral("instance"))));
  w->_instance_server = &server;
  w->show();
  w->toggle_recording();
  w->toggle_recording();  // a tapped song: completed on a worker, held until the report is finished
  ASSERT_EQ(w->_finishing.size(), 1u);
  next = running;
  w->toggle_recording();
  w->toggle_equalizer();
  ASSERT_TRUE(w->eq_win && w->eq_win->isVisible());
  const std::string out = videos.file("export.mp4");
  const std::string song = songs.file("a.wav");
  record::write_tone(song, 1.0);
  ASSERT_TRUE(w->export_song(song, out));
  ASSERT_TRUE(QTest::qWaitFor([&] { return decoding.load(); }, 5000));
  w->toggle_overlay();
  ASSERT_TRUE(w->overlay);
  ASSERT_TRUE(world->wait_requests(2, 5.0)) << "the title reader polls";

  // What runs when the report is finished (steps 3 to 6), and what has
  // ended when the settings are saved (steps 7 to 10); what follows the save
  // (steps 12 to 16) still runs then.
  std::vector<std::string> at_finish;
  std::vector<std::vector<std::string>> at_save;  // at each save
  tracker->on_finish = [&] {
    events.push_back("finish");
    if (server.isListening()) at_finish.push_back("server listening");
    if (w->rec) at_finish.push_back("recording");
    if (w->exporter) at_finish.push_back("exporting");
    if (w->eq_win && w->eq_win->isVisible()) at_finish.push_back("equaliser");
    earlier->release();
  };
  const auto saved = [&] {
    std::vector<std::string> running;
    if (!w->_finishing.empty()) running.push_back("finishing");
    if (w->exporter) running.push_back("exporting");
    if (QFile::exists(QString::fromStdString(out))) running.push_back("export file");
    if (w->eq_win && w->eq_win->isVisible()) running.push_back("equaliser");
    if (w->audio->_alive.load()) running.push_back("engine");
    if (w->overlay->view->isVisible()) running.push_back("floating");
    if (w->tray->isVisible()) running.push_back("tray");
    at_save.push_back(running);
  };
  w->parts.save = [&, save = w->parts.save](const Settings& s) {
    saved();
    save(s);
  };
  events.clear();
  const auto media_before = tracker->of("media").size();
  w->_shutdown();
  // The floating equaliser saves its place as it closes, then the settings
  // are saved.
  EXPECT_EQ(events, (std::vector<std::string>{"finish", "rec-finish", "save", "save"}));
  EXPECT_EQ(at_finish, (std::vector<std::string>{"recording", "exporting", "equaliser"}));
  const std::vector<std::string> after_step_10{"engine", "floating", "tray"};
  EXPECT_EQ(at_save, (std::vector<std::vector<std::string>>{after_step_10, after_step_10}));
  EXPECT_EQ(earlier->finished, 1) << "the earlier recording was waited for";
  EXPECT_GT(tracker->of("media").size(), media_before) << "what plays goes to the report before it finishes";
  EXPECT_TRUE(w->_done);
  EXPECT_FALSE(w->rec);
  EXPECT_FALSE(w->exporter);
  EXPECT_FALSE(w->audio->_alive.load());
  EXPECT_FALSE(w->tray->isVisible());
  ASSERT_TRUE(w->overlay);
  EXPECT_FALSE(w->overlay->view->isVisible()) << "the floating view closed";
  const int polled = world->requests();
  QTest::qWait(100);
  EXPECT_LE(world->requests(), polled + 1) << "the title reader stopped";
  w->_shutdown();
  EXPECT_EQ(events.size(), 4u) << "a second way out does nothing";

  // The window goes with the cancelled export: nothing reaches it any more.
  w.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(record::listing(videos.path).empty()) << "no partly written video";
}

// Closing the window while the export draws its frames (a real FFmpeg
// writes the picture file): the export is cancelled, its file deleted, and
// the window goes without a word from the exporter.
TEST_F(DesktopShutdown, ClosingWhileAnExportDrawsLeavesNoFile) {
  WindowParts p = full_parts([] { return nullptr; });
  const std::string song = songs.file("song.wav");
  record::write_tone(song, 30.0);
  auto w = std::make_unique<MainWindow>(false, p);
  w->res_combo->setCurrentIndex(w->res_combo->findData(1));
  w->show();
  const std::string out = videos.file("export.mp4");
  exporter::FileExporter* ex = w->export_song(song, out);
  ASSERT_TRUE(ex);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ex->phase() == "render" && ex->frames_done > 0; }, 20000));
  w->close();
  EXPECT_FALSE(w->exporter);
  EXPECT_EQ(tracker->of("action").back().key, "export_cancelled");
  w.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(record::listing(videos.path).empty()) << "no partly written video";
}

// Closing the window while the export completes its file: the cancel waits
// a while for the finishing worker and sends nothing; the window lets the
// export go all the same.
TEST_F(DesktopShutdown, ClosingWhileAnExportFinishesLetsItGo) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  auto sink = std::make_shared<record::FakeSink::State>();
  sink->on_close = [held] {
    for (int i = 0; i < 1000 && held->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  WindowParts p = full_parts([] { return nullptr; });
  p.export_parts = [sink] {
    exporter::ExportParts e;
    e.sink = [sink](const record::SinkSpec&) { return std::make_unique<record::FakeSink>(sink); };
    e.cancel_wait = 0.2;
    return e;
  };
  const std::string song = songs.file("short.wav");
  record::write_tone(song, 0.2);
  auto w = std::make_unique<MainWindow>(false, p);
  w->export_audio->setChecked(false);
  w->show();
  exporter::FileExporter* ex = w->export_song(song, videos.file("export.mp4"));
  ASSERT_TRUE(ex);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ex->phase() == "finish"; }, 20000));
  w->close();
  EXPECT_FALSE(w->exporter);
  EXPECT_FALSE(w->_export_dlg);
  EXPECT_TRUE(w->rec_hdr->isEnabled());
  EXPECT_EQ(tracker->of("action").back().key, "export_start") << "nothing reported after the report finished";
  w.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  held->store(false);
}

// The HDR view gives its graphics back at the end; the 8-bit view has no
// such step (it only stops painting, as every view does).
TEST_F(Shutdown, TheHdrViewInUseIsShutDown) {
  for (const bool hdr : {true, false}) {
    SCOPED_TRACE(hdr ? "HDR view" : "8-bit view");
    WindowParts p = parts();
    p.hdr_available = true;
    p.display_of = [hdr](WId) { return testing::facts_of(testing::Monitor{"A", hdr}); };
    p.make_view = [](StepFn st) -> View* { return new testing::PlainView(std::move(st)); };
    p.make_hdr_view = [](StepFn st, double level) -> HdrRingView* {
      return new testing::InertHdrView(std::move(st), level);
    };
    auto w = std::make_unique<MainWindow>(false, p);
    ASSERT_EQ(w->view->hdr(), hdr);
    QPointer<HdrRingView> hv = w->_hdr;
    if (hdr) {
      ASSERT_TRUE(hv && !hv->_closed);
    }
    w->_shutdown();
    if (hdr) {
      EXPECT_TRUE(hv && hv->_closed && hv->_stopped);
    }
    EXPECT_EQ(w->view->hdr(), hdr) << "the view stays in place";
  }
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

// A video stopped just before the exit is still being completed on its
// worker (its encoder drains until the shutdown has begun): the shutdown
// waits for the file before it goes on.
TEST_F(Shutdown, AVideoStillBeingCompletedIsWaitedFor) {
  auto r = std::make_shared<SlowRecording>(nullptr, false, true);
  auto w = make(r);
  tracker->on_finish = [&] {
    events.push_back("finish");
    r->release();
  };
  w->toggle_recording();
  // Completing on the window's thread would wait here for ever: the guard
  // lets it go after 10 s, so that such a build fails instead of hanging.
  std::atomic<bool> stopped{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stopped) r->release();
  });
  w->toggle_recording();
  stopped = true;
  guard.join();
  ASSERT_EQ(w->_finishing.size(), 1u) << "completed on a worker";
  EXPECT_EQ(r->finished, 0);
  w->_shutdown();
  EXPECT_EQ(r->finished, 1) << "the shutdown waited for the file";
  EXPECT_TRUE(w->_finishing.empty());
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
