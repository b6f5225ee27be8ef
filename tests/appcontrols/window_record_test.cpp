// The window's recording and export controls over stand-in writers.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressDialog>
#include <QShortcut>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/appcontrols/widgets.h"
#include "tests/appwindow/fixture.h"
#include "tests/record/media.h"
#include "tests/record/record_fixture.h"
#include "tests/record/temp_dir.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

// A tapped recording whose completion waits until the test lets it go.
class HeldRecording : public Recording {
 public:
  void attach(View&) override {}
  void stop_drawing() override {}
  double fps() const override { return 60.0; }
  bool hdr() const override { return false; }
  bool tapped() const override { return true; }
  double seconds() const override { return 2.5; }
  std::string finish() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return "/videos/Orvane - take.mp4";
  }
  void release() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

class WindowRecord : public ::testing::Test, public testing::WindowFixture {
 protected:
  void SetUp() override { QStandardPaths::setTestModeEnabled(true); }
  std::vector<std::string> warnings;
  std::shared_ptr<record::FakeSink::State> sink = std::make_shared<record::FakeSink::State>();
  bool sink_fails = false;
  WindowParts record_parts() {
    WindowParts p = parts();
    p.poll_services = testing::empty_poll;
    p.warn = [this](QWidget*, const QString&, const QString& text) { warnings.push_back(text.toStdString()); };
    p.live_parts.sink = [this](const record::SinkSpec& want) -> std::unique_ptr<record::FrameSink> {
      if (sink_fails) throw recorder::RecordError("No video encoder works on this PC.");
      sink->want = want;
      return std::make_unique<record::FakeSink>(sink);
    };
    p.live_parts.grab = [](int, int, const std::optional<hdrrec::HdrSpec>&) {
      return std::make_unique<record::FakeGrab>(std::make_shared<record::FakeGrab::State>());
    };
    return p;
  }
  std::unique_ptr<MainWindow> make(WindowParts p) {
    auto w = std::make_unique<MainWindow>(false, std::move(p));
    testing::wire_record_widgets(*w);
    w->_rec_choices_for.reset();
    w->_rec_choices();
    return w;
  }
  // Ticks until every stopped recording has been reported.
  static void finished(MainWindow& w) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          w._rec_tick();
          return w._finishing.empty();
        },
        20000));
  }
  Json last_action(const std::string& name) {
    const auto acts = tracker->of("action");
    for (auto it = acts.rbegin(); it != acts.rend(); ++it)
      if (it->key == name) return it->value;
    return Json();
  }
};

TEST_F(WindowRecord, AStartThatFailsChangesNothing) {
  sink_fails = true;
  auto w = make(record_parts());
  w->toggle_recording();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Could not start recording:\nNo video encoder works on this PC.");
  EXPECT_FALSE(w->rec);
  EXPECT_TRUE(last_action("record_start").is_null());
  EXPECT_EQ(w->rec_btn->text(), QStringLiteral("Start recording  (Ctrl+R)"));
  EXPECT_TRUE(w->res_combo->isEnabled());
}

TEST_F(WindowRecord, StartAndStopBothWays) {
  auto w = make(record_parts());
  w->res_combo->setCurrentIndex(w->res_combo->findData(1));  // 1280 x 720
  w->fps_combo->setCurrentIndex(w->fps_combo->findData(120));
  w->toggle_recording();
  ASSERT_TRUE(w->rec);
  EXPECT_EQ(sink->want.width, 1280);
  EXPECT_EQ(sink->want.fps, 120);
  EXPECT_EQ(last_action("record_start"),
            Json(Json::Object{{"size", "1280x720"}, {"fps", 120LL}, {"hdr", false}}));
  EXPECT_EQ(w->rec_btn->text(), QStringLiteral("Stop recording  (Ctrl+R)"));
  EXPECT_FALSE(w->res_combo->isEnabled());
  EXPECT_FALSE(w->fps_combo->isEnabled());
  EXPECT_FALSE(w->rec_hdr->isEnabled());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Orvane  \u25CF REC 0:00"));
  EXPECT_DOUBLE_EQ(w->view->rec_fps, 120.0);
  w->_rec_tick();
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("\u25CF Recording 0:00  (1280 x 720, 120 fps)"));

  sink->written = 240;  // what FFmpeg took
  w->toggle_recording();
  EXPECT_FALSE(w->rec);
  finished(*w);
  EXPECT_TRUE(sink->closed);
  EXPECT_TRUE(w->rec_label->text().startsWith(QStringLiteral("Saved Orvane - Spotify - "))) << w->rec_label->text().toStdString();
  EXPECT_TRUE(w->rec_label->text().endsWith(QStringLiteral(".mp4  (0 s, 1280 x 720)")));
  EXPECT_EQ(last_action("record_stop"), Json(Json::Object{{"seconds", 0.0}}));
  EXPECT_EQ(w->rec_btn->text(), QStringLiteral("Start recording  (Ctrl+R)"));
  EXPECT_TRUE(w->res_combo->isEnabled());
  EXPECT_TRUE(w->rec_hdr->isEnabled());
  EXPECT_EQ(w->windowTitle(), w->title);
  EXPECT_DOUBLE_EQ(w->view->rec_fps, 0.0);
  if (w->tray_rec) {
    EXPECT_EQ(w->tray_rec->text(), QStringLiteral("Start recording"));
  }

  // Nothing drawn: no file, the recorder's reason, and the report says so.
  sink = std::make_shared<record::FakeSink::State>();
  w->toggle_recording();
  w->toggle_recording();
  finished(*w);
  EXPECT_TRUE(w->rec_label->text().startsWith(QStringLiteral("Nothing was recorded")));
  EXPECT_EQ(last_action("record_stop"), Json(Json::Object{{"seconds", 0.0}, {"failed", true}}));
}

TEST_F(WindowRecord, AFailingWriterStopsTheRecordingWithinATick) {
  auto w = make(record_parts());
  w->toggle_recording();
  ASSERT_TRUE(w->rec);
  sink->error = "The disk is full. Free some space or save the video somewhere else.";
  w->_rec_tick();
  EXPECT_FALSE(w->rec);
  finished(*w);
  EXPECT_EQ(w->rec_label->text().toStdString(), *sink->error);
}

// A stopped recording whose encoder takes 2 s to drain. The drain asks the
// window's thread every 100 ms for an answer and waits for it before going
// on (10 s at most for each): a window thread that waits for the drain, or
// runs it, cannot answer, so every answer given shows the thread free at
// that moment, however slowly a loaded machine lets both threads run.
TEST_F(WindowRecord, AStoppedVideoIsCompletedOffTheWindowsThread) {
  struct Drain {
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0, answered = 0, unanswered = 0;
    bool on_window_thread = false;
    std::atomic<bool> done{false};
    double slowest_ms = 0.0;
  };
  auto d = std::make_shared<Drain>();
  QObject* window_thread = qApp;
  const std::thread::id window_id = std::this_thread::get_id();
  sink->on_close = [d, window_thread, window_id] {
    if (std::this_thread::get_id() == window_id) {
      d->on_window_thread = true;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      d->done = true;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      const auto asked_at = std::chrono::steady_clock::now();
      int want;
      {
        std::lock_guard lock(d->mu);
        want = ++d->asked;
      }
      QMetaObject::invokeMethod(
          window_thread,
          [d] {
            std::lock_guard lock(d->mu);
            ++d->answered;
            d->cv.notify_all();
          },
          Qt::QueuedConnection);
      std::unique_lock lock(d->mu);
      if (!d->cv.wait_for(lock, std::chrono::seconds(10), [&] { return d->answered >= want; })) ++d->unanswered;
      d->slowest_ms = std::max(
          d->slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked_at).count());
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    d->done = true;
  };
  auto w = make(record_parts());
  w->toggle_recording();
  ASSERT_TRUE(w->rec);
  sink->written = 120;
  w->toggle_recording();
  EXPECT_FALSE(w->rec);
  EXPECT_FALSE(d->done) << "the stop came back before the file was complete";
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("Finishing the video\u2026"));
  EXPECT_EQ(w->windowTitle(), w->title) << "the title no longer says it records";
  EXPECT_FALSE(w->rec_btn->isEnabled());
  // A press meanwhile starts nothing while the file is written, and a
  // second press takes it back (what a single press starts once the file is
  // whole: APressWhileTheVideoIsFinishingStartsTheNextTakeOnceItIsSaved).
  w->toggle_recording();
  EXPECT_FALSE(w->rec);
  w->toggle_recording();
  EXPECT_FALSE(w->rec);
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("Finishing the video\u2026"));

  bool saved_early = false;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        w->_rec_tick();
        if (w->rec_label->text().startsWith(QStringLiteral("Saved")) && !d->done) saved_early = true;
        return w->_finishing.empty();
      },
      30000));
  EXPECT_FALSE(d->on_window_thread) << "the drain ran on the window's thread";
  EXPECT_FALSE(saved_early) << "the saved line came before the file was complete";
  {
    std::lock_guard lock(d->mu);
    EXPECT_GE(d->asked, 2);
    EXPECT_EQ(d->unanswered, 0) << "the window's thread did not answer while the file was completed";
    EXPECT_EQ(d->answered, d->asked);
    std::printf("slowest answer during the drain: %.1f ms over %d questions\n", d->slowest_ms, d->asked);
  }
  EXPECT_TRUE(w->rec_label->text().startsWith(QStringLiteral("Saved Orvane - "))) << w->rec_label->text().toStdString();
  EXPECT_EQ(last_action("record_stop"), Json(Json::Object{{"seconds", 0.0}}));
  EXPECT_TRUE(w->rec_btn->isEnabled());
  // Once the file is whole a press starts the next recording.
  sink->on_close = nullptr;
  w->toggle_recording();
  EXPECT_TRUE(w->rec);
  w->toggle_recording();
  finished(*w);
}

// A press of Ctrl+R, of the tray's entry or of the floating picture's keys
// (which call the toggle) while the video just stopped is still being
// written: the label says the next take follows, and it starts once that
// file is whole, after the file was reported. A second press takes the wish
// back. The button, greyed meanwhile, asks nothing.
TEST_F(WindowRecord, APressWhileTheVideoIsFinishingStartsTheNextTakeOnceItIsSaved) {
  const QString waiting = QStringLiteral("Finishing the video\u2026 The next recording starts once it is saved.");
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Each way presses once; false when this window has no such way.
  struct Case {
    const char* name;
    std::function<bool(MainWindow&)> press;
  } cases[] = {
      {"Ctrl+R",
       [](MainWindow& w) {
         int fired = 0;
         for (QShortcut* sc : w.findChildren<QShortcut*>())
           if (sc->key() == QKeySequence(QStringLiteral("Ctrl+R"))) {
             emit sc->activated();
             ++fired;
           }
         EXPECT_EQ(fired, 1);
         return fired == 1;
       }},
      {"the tray's entry",
       [](MainWindow& w) {
         if (!w.tray_rec) return false;  // no tray on this desktop
         w.tray_rec->trigger();
         return true;
       }},
      {"the floating picture's keys",
       [](MainWindow& w) {
         w.toggle_recording();
         return true;
       }},
  };
  for (const auto& c : cases) {
    for (const int presses : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(presses) + " press(es)");
      tracker->calls.clear();
      auto gate = std::make_shared<Gate>();
      sink->on_close = [gate] {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
      };
      auto w = make(record_parts());
      w->toggle_recording();
      ASSERT_TRUE(w->rec);
      sink->written = 60;
      w->toggle_recording();
      ASSERT_FALSE(w->rec);
      ASSERT_EQ(w->rec_label->text(), QStringLiteral("Finishing the video\u2026"));
      EXPECT_FALSE(w->rec_btn->isEnabled());
      bool pressed = true;
      for (int i = 0; i < presses; ++i) pressed = c.press(*w) && pressed;
      if (!pressed) {
        std::printf("%s: not on this desktop\n", c.name);
        std::lock_guard lock(gate->mu);
        gate->open = true;
        gate->cv.notify_all();
        continue;
      }
      EXPECT_FALSE(w->rec) << "nothing starts while the file is written";
      EXPECT_EQ(w->rec_label->text(), presses == 1 ? waiting : QStringLiteral("Finishing the video\u2026"));
      w->_rec_tick();
      EXPECT_FALSE(w->rec);
      {
        std::lock_guard lock(gate->mu);
        gate->open = true;
        gate->cv.notify_all();
      }
      finished(*w);
      sink->on_close = nullptr;
      std::vector<std::string> order;
      for (const auto& a : tracker->of("action"))
        if (a.key == "record_start" || a.key == "record_stop") order.push_back(a.key);
      if (presses == 1) {
        ASSERT_TRUE(w->rec) << "the wished take did not start";
        EXPECT_EQ(order, (std::vector<std::string>{"record_start", "record_stop", "record_start"}));
        EXPECT_EQ(w->rec_btn->text(), QStringLiteral("Stop recording  (Ctrl+R)"));
        EXPECT_TRUE(w->rec_label->text().startsWith(QStringLiteral("\u25CF Recording ")))
            << w->rec_label->text().toStdString();
        w->toggle_recording();
        finished(*w);
      } else {
        EXPECT_FALSE(w->rec) << "taken back, yet it started";
        EXPECT_EQ(order, (std::vector<std::string>{"record_start", "record_stop"}));
        EXPECT_TRUE(w->rec_label->text().startsWith(QStringLiteral("Saved Orvane - ")))
            << w->rec_label->text().toStdString();
      }
      EXPECT_TRUE(w->rec_btn->isEnabled());
      EXPECT_FALSE(w->rec);
    }
  }
}

// "Open videos folder" hands the folder to the desktop; where nothing can
// show it, the user is told where the videos are.
TEST_F(WindowRecord, OpenVideosFolderSaysWhereItIsWhenNothingShowsIt) {
  const QString folder =
      QFileInfo(QString::fromStdString(recorder::default_output_path("x", std::nullopt, false))).absolutePath();
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    warnings.clear();
    std::vector<QUrl> asked;
    WindowParts p = record_parts();
    p.open_url = [&](const QUrl& u) {
      asked.push_back(u);
      return opens;
    };
    auto w = make(std::move(p));
    w->_open_videos();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], QUrl::fromLocalFile(folder));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    if (opens) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], ("Could not open a file manager. Your videos are saved in:\n" + folder).toStdString());
    }
  }
}

// The song dialogs open in the user's music folder, then in the folder of
// the last song picked in either of them.
TEST_F(WindowRecord, SongDialogsOpenInTheMusicFolderThenWhereTheLastSongWas) {
  record::TempDir songs("/tmp/pellium-dialogs-XXXXXX");
  // The music folder where the user has one, else the home folder.
  QString first = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  if (first.isEmpty() || !QFileInfo(first).isDir()) first = QDir::homePath();
  const QString picked_dir = QString::fromStdString(songs.path.string());
  std::vector<QString> opened_in;
  QString answer;
  WindowParts p = record_parts();
  p.open_file = [&](QWidget*, const QString&, const QString& folder, const QString&) {
    opened_in.push_back(folder);
    return answer;
  };
  p.save_file = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
  p.decode = [](const std::string&) -> audio::Decoded { throw std::runtime_error("not a song"); };
  auto w = make(std::move(p));
  testing::wire_song_widgets(*w);
  w->import_song();  // cancelled
  answer = picked_dir + QStringLiteral("/A.flac");
  w->export_song();  // picked, then the save dialog is cancelled
  answer.clear();
  w->import_song();
  ASSERT_EQ(opened_in.size(), 3u);
  EXPECT_EQ(opened_in[0], first) << "not the working folder " << QDir::currentPath().toStdString();
  EXPECT_EQ(opened_in[1], first) << "a cancelled dialog changes nothing";
  EXPECT_EQ(opened_in[2], picked_dir);
}

// The recorder's count of time given up reaches the saved line; a take that
// lost nothing keeps the plain line.
TEST_F(WindowRecord, TheSavedLineNamesTheTimeLeftOut) {
  for (const double left_out : {0.0, 5.6}) {
    SCOPED_TRACE(left_out);
    auto w = make(record_parts());
    w->toggle_recording();
    auto* live = dynamic_cast<record::LiveRecorder*>(w->rec.get());
    ASSERT_TRUE(live);
    live->left_out = left_out;
    sink->written = 60;
    w->toggle_recording();
    finished(*w);
    const QString line = w->rec_label->text();
    EXPECT_TRUE(line.startsWith(QStringLiteral("Saved Orvane - "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(left_out > 0 ? QStringLiteral(".mp4  (0 s, 1920 x 1080, 6 s left out)")
                                           : QStringLiteral(".mp4  (0 s, 1920 x 1080)")))
        << line.toStdString();
  }
}

TEST_F(WindowRecord, ASongsSoundIsAddedOnAWorkerWhileTheLabelSaysSo) {
  auto held = std::make_shared<HeldRecording>();
  WindowParts p = record_parts();
  p.start_recording = [held](View&) { return held; };
  auto w = make(std::move(p));
  w->toggle_recording();
  w->toggle_recording();
  ASSERT_EQ(w->_finishing.size(), 1u);
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("Adding the song's sound to the video\u2026"));
  w->_rec_tick();
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("Adding the song's sound to the video\u2026"));
  held->release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        w->_rec_tick();
        return w->_finishing.empty();
      },
      5000));
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("Saved Orvane - take.mp4  (2 s, 0 x 0)"));
  EXPECT_EQ(last_action("record_stop"), Json(Json::Object{{"seconds", 2.5}}));
}

TEST_F(WindowRecord, RecordingChoicesShowTheSavedOnesAndStoreNothing) {
  WindowParts p = record_parts();
  auto w = std::make_unique<MainWindow>(false, std::move(p));
  testing::wire_record_widgets(*w);
  w->s.set("rec_res", 4);
  w->s.set("rec_fps", 240);
  const int saves_before = saves;
  w->_rec_choices_for.reset();
  w->_rec_choices();
  EXPECT_EQ(w->res_combo->currentText(), QStringLiteral("3840 x 2160 (4K)"));
  EXPECT_EQ(w->fps_combo->currentText(), QStringLiteral("240 fps"));
  EXPECT_EQ(w->_rec_size(), std::make_pair(3840, 2160));
  EXPECT_EQ(saves, saves_before) << "filling the lists writes nothing";
  // A rate the list does not hold shows the first, unstored.
  w->s.set("rec_fps", 50);
  w->_rec_choices_for.reset();
  w->_rec_choices();
  EXPECT_EQ(w->fps_combo->currentText(), QStringLiteral("30 fps"));
  EXPECT_EQ(w->s["rec_fps"], Json(50));
  // Filled once: a second call changes nothing.
  w->fps_combo->setCurrentIndex(2);
  w->_rec_choices();
  EXPECT_EQ(w->fps_combo->currentIndex(), 2);
  // "Record in HDR" off: 8 bits whatever shows; on without an HDR view: the
  // standard master at the slider's level.
  w->s.set("rec_hdr", false);
  EXPECT_FALSE(w->_rec_hdr_spec());
  w->s.set("rec_hdr", true);
  w->s.set("hdr_level", 0.75);
  ASSERT_TRUE(w->_rec_hdr_spec());
  EXPECT_NEAR(w->_rec_hdr_spec()->level_nits, 287.09, 0.005);
}

// An export whose decoding waits until the test lets it, then fails or not.
struct HeldDecode {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  audio::Decoded wait(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mu);
    while (!go) {
      if (cancelled && cancelled()) throw audio::DecodeCancelled();
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    throw std::runtime_error("it has no sound in it");
  }
  void release() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
};

// The progress dialog shows on the one X display, where other tests read
// the screen back: one such test at a time.
using DesktopWindowExport = WindowRecord;

TEST_F(DesktopWindowExport, ExportsOneAtATimeAndReportTheirEnd) {
  auto held = std::make_shared<HeldDecode>();
  WindowParts p = record_parts();
  int asked = 0;
  p.open_file = [&](QWidget*, const QString&, const QString&, const QString&) {
    ++asked;
    return QStringLiteral("/music/My Song.flac");
  };
  p.save_file = [&](QWidget*, const QString&, const QString& proposed, const QString&) {
    EXPECT_TRUE(QFileInfo(proposed).fileName().startsWith(QStringLiteral("Orvane - My Song - ")));
    return QStringLiteral("/tmp/pellium-export-test.mp4");
  };
  p.export_parts = [held] {
    exporter::ExportParts e;
    e.decode = [held](const std::string&, const std::function<bool()>& c) { return held->wait(c); };
    return e;
  };
  auto w = make(std::move(p));
  w->res_combo->setCurrentIndex(w->res_combo->findData(2));
  w->fps_combo->setCurrentIndex(w->fps_combo->findData(60));
  w->s.set("sphere_yaw", 10.0);
  w->frames->_orbit = 25.0;

  auto* ex = w->export_song();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->settings["sphere_yaw"], Json(35.0));
  EXPECT_EQ(w->s["sphere_yaw"], Json(10.0));
  EXPECT_EQ(last_action("export_start"), Json(Json::Object{{"size", "1920x1080"}, {"fps", 60LL}, {"hdr", false}}));
  ASSERT_TRUE(w->_export_dlg);
  EXPECT_EQ(w->_export_dlg->labelText(), QStringLiteral("Exporting My Song\u2026"));
  EXPECT_FALSE(w->_export_dlg->isModal());
  EXPECT_FALSE(w->rec_hdr->isEnabled());
  w->_export_progress(0.4567);
  EXPECT_EQ(w->_export_dlg->value(), 456);

  const auto starts = tracker->of("action").size();
  EXPECT_EQ(w->export_song(), nullptr) << "a second press does nothing";
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tracker->of("action").size(), starts);

  // Cancel in the dialog: no box, the report, everything back.
  QPointer<QProgressDialog> dlg = w->_export_dlg;
  emit dlg->canceled();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->exporter == nullptr; }, 10000));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(tracker->of("action").back().key, "export_cancelled");
  EXPECT_TRUE(w->rec_hdr->isEnabled());
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.isNull(); }, 5000)) << "the dialog goes";

  // A failed export shows its message.
  held->release();
  ASSERT_TRUE(w->export_song());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->exporter == nullptr; }, 10000));
  EXPECT_EQ(tracker->of("action").back().key, "export_failed");
  ASSERT_EQ(warnings.size(), 1u);
}

// A real export of a short song, with the box "Include the song's sound in
// exports" unticked: the window reports its end and the video has no sound.
TEST_F(DesktopWindowExport, AFinishedExportIsReportedAndWithoutSoundHasNone) {
  record::TempDir folder;
  const std::string song = folder.file("Short Song.wav");
  const std::string out = folder.file("short.mp4");
  record::write_tone(song, 0.5);
  WindowParts p = record_parts();
  p.live_parts = {};  // the real writer
  auto w = make(std::move(p));
  w->res_combo->setCurrentIndex(w->res_combo->findData(1));
  w->fps_combo->setCurrentIndex(w->fps_combo->findData(30));
  w->export_audio->setChecked(false);
  auto* ex = w->export_song(song, out);
  ASSERT_TRUE(ex);
  EXPECT_FALSE(ex->include_audio);
  w->export_audio->setChecked(true);  // too late for this export
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->exporter == nullptr; }, 60000));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(tracker->of("action").back().key, "export_done");
  EXPECT_EQ(w->rec_label->text(), QStringLiteral("Exported short.mp4"));
  EXPECT_TRUE(w->rec_hdr->isEnabled());
  EXPECT_FALSE(record::stream_of(out, "video").empty());
  EXPECT_TRUE(record::stream_of(out, "audio").empty()) << "no sound track";
}

TEST_F(WindowRecord, ACancelledDialogStartsNothing) {
  WindowParts p = record_parts();
  p.open_file = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
  auto w = make(std::move(p));
  EXPECT_EQ(w->export_song(), nullptr);
  EXPECT_EQ(w->exporter, nullptr);
  EXPECT_TRUE(last_action("export_start").is_null());
  // A size the exporter refuses ends quietly too.
  w->res_combo->setCurrentIndex(0);
  w->view->widget()->resize(0, 0);
  ASSERT_EQ(w->view->width(), 0);
  EXPECT_EQ(w->export_song("/music/a.flac", "/tmp/a.mp4"), nullptr);
  EXPECT_EQ(w->exporter, nullptr);
  EXPECT_FALSE(w->_export_dlg);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(last_action("export_start").is_null());
}

}  // namespace
}  // namespace pellium
