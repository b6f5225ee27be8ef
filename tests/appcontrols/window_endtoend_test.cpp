// The real window on the private servers: a song recorded with its sound,
// and the source list over the real device list (with a screenshot).
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QTest>
#include <filesystem>

#include "pellium/audio/engine.h"
#include "tests/appcontrols/widgets.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium {
namespace {

// Drives the real window against a running sound server and display, with the real poll and an
// engine that plays silently. One test imports a song, records it through the shortcut and
// inspects the finished file with ffprobe; the other picks a virtual output and checks the
// play-through row. Both wait by running the event loop, since imports, polls and the completion
// of a video arrive later. Warnings are collected in the fixture, so a window must not outlive it.
class PulseEndToEnd : public ::testing::Test, public testing::WindowFixture {
 protected:
  void SetUp() override { QStandardPaths::setTestModeEnabled(true); }
  std::vector<std::string> warnings;
  std::unique_ptr<MainWindow> make() {
    WindowParts p = parts();
    p.engine = testing::silent_engine;
    p.poll_services = [] { return app::real_poll_services(); };
    p.warn = [this](QWidget*, const QString&, const QString& text) { warnings.push_back(text.toStdString()); };
    return std::make_unique<MainWindow>(false, p);
  }
};

TEST_F(PulseEndToEnd, ASongRecordedWithItsSound) {
  PELLIUM_REQUIRE(testing::require_pulse);
  PELLIUM_REQUIRE(testing::require_display);
  QTemporaryDir dir;
  testing::ToneFile tone(440.0, 0.3, 48000, 10.0);
  const std::string song = dir.path().toStdString() + "/Tone Song.wav";
  // The window takes the song's title from the file name, and "Tone Song" is looked for in the
  // video's name below.
  std::filesystem::copy_file(tone.path, song);
  auto w = make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->res_combo->setCurrentIndex(w->res_combo->findData(1));
  w->fps_combo->setCurrentIndex(w->fps_combo->findData(30));
  w->import_song(song);
  // The import ends later, so recording before this point would miss the song. The tone lasts 10
  // s, which outlasts the 3 s take.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->_song_path() == song; }, 30000)) << w->audio->status();

  // Ctrl+R as its shortcut delivers it (no window manager activates the
  // window on this display).
  QShortcut* ctrl_r = nullptr;
  for (auto* sc : w->findChildren<QShortcut*>())
    if (sc->key() == QKeySequence(QStringLiteral("Ctrl+R"))) ctrl_r = sc;
  ASSERT_TRUE(ctrl_r);
  emit ctrl_r->activated();
  ASSERT_TRUE(w->rec) << (warnings.empty() ? "" : warnings.front());
  QTest::qWait(3000);
  emit ctrl_r->activated();
  ASSERT_FALSE(w->rec);
  // The stop returns before the file is whole; the label changes only once the writer is done.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->_finishing.empty() && w->rec_label->text().startsWith("Saved"); },
                              60000))
      << w->rec_label->text().toStdString();
  const QString label = w->rec_label->text();
  // The first group captures the bare file name, which is then looked up in the videos folder.
  const QRegularExpression form(
      QStringLiteral("^Saved (Orvane - Tone Song - \\d{4}-\\d\\d-\\d\\d \\d{6}\\.mp4)  \\(3 s, 1280 x 720\\)$"));
  const auto m = form.match(label);
  ASSERT_TRUE(m.hasMatch()) << label.toStdString();
  const QString file = QDir(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + "/Orvane")
                           .filePath(m.captured(1));
  ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  QProcess probe;
  probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                                          "csv=p=0", file});
  ASSERT_TRUE(probe.waitForFinished(30000));
  const QString streams = QString::fromUtf8(probe.readAllStandardOutput());
  EXPECT_TRUE(streams.contains(QStringLiteral("video"))) << streams.toStdString();
  // ffprobe prints one line for each stream with the codec name before its type, so this matches
  // an AAC sound track.
  EXPECT_TRUE(streams.contains(QStringLiteral("aac,audio"))) << streams.toStdString();
  // The video lies outside the temporary folder, so nothing else removes it.
  QFile::remove(file);
}

TEST_F(PulseEndToEnd, AVirtualOutputShowsThePlayThroughRowWithoutItself) {
  PELLIUM_REQUIRE(testing::require_pulse);
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const QString b = QStringLiteral("Output device: Pellium-Null-B");
  // The row appears only after a poll has read the server's devices.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->src_combo->findText(b) >= 0; }, 10000));
  // Setting the index from code does not emit activated, so the user's choice is imitated by
  // emitting it.
  emit w->src_combo->activated(w->src_combo->findText(b));
  EXPECT_FALSE(w->pass_row->isHidden());
  EXPECT_EQ(w->pass_combo->currentText(), QStringLiteral("Automatic (your usual speakers)"));
  EXPECT_EQ(w->pass_combo->findText(QStringLiteral("Pellium-Null-B")), -1);
  // Finding the other virtual output shows that the list was filled, so the absence checked above
  // is not that of an empty list.
  EXPECT_GE(w->pass_combo->findText(QStringLiteral("Pellium-Null-A")), 0);

  w->src_combo->showPopup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->src_combo->view()->isVisible(); }, 5000));
  // Gives the popup time to be painted before the picture is taken.
  QTest::qWait(300);
  // The popup is a window of its own, so the whole screen is grabbed rather than the main window.
  if (QScreen* screen = w->screen())
    screen->grabWindow(0).save(QStringLiteral(PELLIUM_BINARY_DIR "/panel-sources.png"));
  w->src_combo->hidePopup();

  emit w->src_combo->activated(w->src_combo->findText(QStringLiteral("All apps")));
  // Capturing all programs needs no play-through, so the row goes away again.
  EXPECT_TRUE(w->pass_row->isHidden());
}

}  // namespace
}  // namespace pellium
