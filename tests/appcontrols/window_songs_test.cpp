// The window's song import and song row with the real engine and decoder,
// playing silently on the test run's sound server.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>

#include "pellium/audio/engine.h"
#include "tests/appcontrols/widgets.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium {
namespace {

class PulseWindowSongs : public ::testing::Test, public testing::WindowFixture {
 protected:
  QTemporaryDir folder;
  std::vector<std::string> warnings;
  std::vector<std::string> decoded;  // every path the decoder was given
  // Guards decoded alone. decode_hook is read by the decoding thread without it, so change the
  // hook while no decode is under way: before an import or after settle().
  std::mutex mu;
  std::function<audio::Decoded(const std::string&)> decode_hook;

  std::string song(const std::string& name) const { return folder.path().toStdString() + "/" + name; }

  std::unique_ptr<MainWindow> make(bool refuse_recording = false) {
    WindowParts p = parts();
    // The return type is spelled out because the body just throws; without it the lambda would be
    // deduced to return void and would not fit the sink.
    if (refuse_recording)
      p.live_parts.sink = [](const record::SinkSpec&) -> std::unique_ptr<record::FrameSink> {
        throw recorder::RecordError("No video encoder works on this PC.");
      };
    p.engine = testing::silent_engine;
    p.poll_services = testing::empty_poll;
    p.warn = [this](QWidget*, const QString&, const QString& text) { warnings.push_back(text.toStdString()); };
    p.decode = [this](const std::string& path) {
      {
        // The lock ends before the decoding starts, so decodes() does not block behind a slow or
        // held decode. The path is noted first, so failed decodes count too.
        std::lock_guard lock(mu);
        decoded.push_back(path);
      }
      if (decode_hook) return decode_hook(path);
      return audio::decode_file(path);
    };
    auto w = std::make_unique<MainWindow>(false, p);
    testing::wire_source_widgets(*w);
    testing::wire_song_widgets(*w);
    return w;
  }

  void SetUp() override {
    testing::ToneFile tone(440.0, 0.3, 44100, 3.0);
    // Copies, because the tone object ends with SetUp while the songs must last for the whole
    // test. The names set Forward's order: A, B, C, D.
    for (auto name : {"A.wav", "D.wav"}) std::filesystem::copy_file(tone.path, song(name));
    for (auto name : {"B.mp3", "C.mp3"}) std::ofstream(song(name)).flush();  // zero bytes: no song
  }

  // Imports and waits until Import is enabled again.
  void play(MainWindow& w, std::optional<std::string> path, std::optional<std::string> from = std::nullopt) {
    w.import_song(path, from);
    settle(w);
  }
  void settle(MainWindow& w) {
    // A timeout here ends settle() but not the test that called it, so callers check _song_path()
    // themselves before relying on the song.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.import_btn->isEnabled(); }, 30000));
  }
  std::size_t decodes() {
    std::lock_guard lock(mu);
    return decoded.size();
  }
};

TEST_F(PulseWindowSongs, ForwardPassesOverBadFilesOnceAndThenAtOnce) {
  PELLIUM_REQUIRE(testing::require_pulse);
  auto w = make();
  play(*w, song("A.wav"));
  ASSERT_EQ(w->_song_path(), song("A.wav")) << w->audio->status();
  EXPECT_EQ(w->src_combo->itemText(0), QStringLiteral("Song file: A"));
  EXPECT_EQ(w->src_combo->currentIndex(), 0);
  EXPECT_TRUE(w->next_btn->isEnabled());
  EXPECT_EQ(w->play_btn->text(), QStringLiteral(" Pause"));
  // The song is already playing, so the last digit of the position is left open: 0:00 and 0:01
  // both pass.
  EXPECT_TRUE(w->song_label->text().startsWith(QStringLiteral("A  0:0"))) << w->song_label->text().toStdString();
  EXPECT_TRUE(w->song_label->text().endsWith(QStringLiteral(" / 0:03")));
  // An import is reported as a change of source, with the kind "file" and neither the song's name
  // nor its path.
  EXPECT_EQ(tracker->of("action").back().value, Json(Json::Object{{"from", "spotify"}, {"v", "file"}}));

  w->song_next();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->_song_path() == song("D.wav") && w->import_btn->isEnabled(); }, 30000));
  // The streamed text is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(decodes(), 4u) << "A, then B, C and D once each";
  EXPECT_EQ(w->_song_bad().size(), 2u);

  play(*w, song("A.wav"));
  // Taken after A was imported again, so the one extra decode counted below can be D's alone: B
  // and C are remembered as bad.
  const std::size_t before = decodes();
  w->song_next();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->_song_path() == song("D.wav") && w->import_btn->isEnabled(); }, 30000));
  EXPECT_EQ(decodes(), before + 1) << "the bad ones are skipped at once";
  EXPECT_TRUE(warnings.empty());
  // Forward from the last wraps to the first.
  EXPECT_EQ(w->_next_song(song("D.wav")), song("A.wav"));
}

TEST_F(PulseWindowSongs, WhenEveryOtherFileIsBadOneMessageAndTheSongPlaysOn) {
  PELLIUM_REQUIRE(testing::require_pulse);
  // With D gone, Forward from A tries B, then C, and has no playable file left but A itself.
  std::filesystem::remove(song("D.wav"));
  auto w = make();
  play(*w, song("A.wav"));
  ASSERT_EQ(w->_song_path(), song("A.wav"));
  w->song_next();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !warnings.empty() && w->import_btn->isEnabled(); }, 30000));
  EXPECT_EQ(warnings.size(), 1u);
  // rfind with start 0 can match at the beginning alone, so this is a "starts with" test. The
  // message names C, the last file tried; B's failure gets no message of its own.
  EXPECT_TRUE(warnings[0].rfind("Could not play C.mp3:\nit is not a sound or video file Orvane can open", 0) == 0)
      << warnings[0];
  EXPECT_EQ(w->_song_path(), song("A.wav"));
  w->_song_buttons();
  // isVisible() also needs the window to be shown, while !isHidden() asks about the label itself,
  // so the check holds for a window that was never shown.
  EXPECT_TRUE(w->song_label->isVisible() || !w->song_label->isHidden());
  EXPECT_TRUE(w->song_label->text().startsWith(QStringLiteral("A  ")));
}

TEST_F(PulseWindowSongs, AFailedOpenBringsThePreviousSongBackWhereItWas) {
  PELLIUM_REQUIRE(testing::require_pulse);
  auto w = make();
  play(*w, song("A.wav"));
  auto f = w->audio->file.get();
  ASSERT_TRUE(f);
  // About 1.1 s in (50000 / 44100) and paused: both differ from a freshly opened song, which
  // starts at 0 and plays, so a plain reopening of A would fail the checks below.
  f->pos.store(50000);
  f->playing.store(false);
  // A song the output cannot take: a rate no device opens.
  decode_hook = [](const std::string& path) {
    audio::Decoded d = audio::decode_file(path);
    // The decoding succeeds and the opening fails, which is the path that has to restore the
    // previous song and must not mark D as bad.
    d.rate = 1;
    return d;
  };
  play(*w, song("D.wav"));
  decode_hook = nullptr;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].rfind("Could not open ", 0) == 0) << warnings[0];
  ASSERT_EQ(w->_song_path(), song("A.wav"));
  auto back = w->audio->file.get();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pos.load(), 50000);
  EXPECT_FALSE(back->playing.load());
  EXPECT_EQ(w->_song_bad().count(w->_song_key(song("D.wav"))), 0u) << "it decoded: not a bad file";
  EXPECT_EQ(w->play_btn->text(), QStringLiteral("\u25B6  Play"));
}

TEST_F(PulseWindowSongs, ButtonsFollowTheSong) {
  PELLIUM_REQUIRE(testing::require_pulse);
  auto w = make();
  w->_song_buttons();
  EXPECT_FALSE(w->play_btn->isEnabled());
  EXPECT_FALSE(w->next_btn->isEnabled());
  EXPECT_TRUE(w->song_label->isHidden());
  play(*w, song("A.wav"));
  auto f = w->audio->file.get();
  ASSERT_TRUE(f);
  w->toggle_play();
  EXPECT_FALSE(f->playing.load());
  EXPECT_EQ(w->play_btn->text(), QStringLiteral("\u25B6  Play"));
  // 2 s into the 3 s song. Back rewinds this same song object to 0 instead of opening another
  // file.
  f->pos.store(44100 * 2);
  w->song_back();
  EXPECT_EQ(f->pos.load(), 0);
  EXPECT_FALSE(f->playing.load()) << "Back keeps the song paused";
  // While an import decodes: Import, Back and Forward off, the open song's line.
  std::promise<void> gate;
  // Shared, because std::function needs a copyable callable and a plain std::future can only be
  // moved.
  auto opened = gate.get_future().share();
  decode_hook = [opened](const std::string& path) {
    opened.wait();
    return audio::decode_file(path);
  };
  // Called directly, since play() would wait for Import to be enabled, which cannot happen until
  // the gate opens.
  w->import_song(song("D.wav"));
  EXPECT_FALSE(w->import_btn->isEnabled());
  EXPECT_EQ(w->song_label->text(), QStringLiteral("Loading D.wav\u2026"));
  // A refresh during the import replaces the loading text with the line of A, which is still open
  // and paused at 0:00.
  w->_song_buttons();
  EXPECT_TRUE(w->play_btn->isEnabled());
  EXPECT_FALSE(w->back_btn->isEnabled());
  EXPECT_FALSE(w->next_btn->isEnabled());
  EXPECT_TRUE(w->song_label->text().startsWith(QStringLiteral("A  0:00 / 0:03")));
  gate.set_value();
  settle(*w);
  decode_hook = nullptr;
  EXPECT_EQ(w->_song_path(), song("D.wav"));
  // Another source: the song row empties.
  w->_open_source(Json::array({Json("all")}));
  w->_song_buttons();
  EXPECT_FALSE(w->play_btn->isEnabled());
  EXPECT_TRUE(w->song_label->isHidden());
}

TEST_F(PulseWindowSongs, ARecordingThatCannotStartLeavesNoSoundFile) {
  PELLIUM_REQUIRE(testing::require_pulse);
  QStandardPaths::setTestModeEnabled(true);
  const QDir videos(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + "/Orvane");
  auto raw_files = [&] { return videos.entryList({QStringLiteral("*.audio-part.raw")}, QDir::Files).size(); };
  // The count is compared before and after, so files already in the folder do not disturb the
  // result.
  const auto before = raw_files();
  auto w = make(true);
  play(*w, song("A.wav"));
  ASSERT_TRUE(w->audio->file.get());
  // The sink throws here, and the window must undo what it had begun: no recording, no tap on the
  // engine, no raw sound file, and one warning ending in the exception's text.
  w->toggle_recording();
  EXPECT_FALSE(w->rec);
  EXPECT_FALSE(w->audio->tap.get()) << "the engine got no tap";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Could not start recording:\nNo video encoder works on this PC.");
  EXPECT_EQ(raw_files(), before);
}

TEST_F(PulseWindowSongs, AResultAfterTheWindowIsGoneIsDropped) {
  PELLIUM_REQUIRE(testing::require_pulse);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> ran{false};
  {
    auto w = make();
    decode_hook = [opened, &ran](const std::string& path) {
      opened.wait();
      ran = true;
      return audio::decode_file(path);
    };
    // The decode is still held at the gate when the window is destroyed at the end of this block.
    // Closing must not wait for it: the gate opens after the block, so a waiting destructor would
    // hang the test.
    w->import_song(song("A.wav"));
  }
  gate.set_value();
  // Also keeps ran alive until the decoding thread has written to it, as the hook holds it by
  // reference.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.load(); }, 10000));
  QTest::qWait(100);  // the posted result, had it gone anywhere
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace pellium
