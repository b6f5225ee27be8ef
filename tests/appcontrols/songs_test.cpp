// Natural order, the folder walk, song keys, m:ss and the import worker.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <set>

#include "pellium/app/songs.h"

namespace pellium::app {
namespace {

// Sorts by NaturalKey alone. The sort must be stable, because names with equal keys, such as "01
// x" and "1 x", are expected in the order they came in.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return NaturalKey(QString::fromStdString(a)) < NaturalKey(QString::fromStdString(b));
  });
  return names;
}

TEST(NaturalOrder, EveryExampleOfTheWalkHolds) {
  struct Case {
    // Digit runs compare as numbers and letters without regard to case, so "track 2.MP3" falls
    // between "Track 1" and "Track 10".
    std::vector<std::string> in, out;
  } cases[] = {
      {{"Track 10.mp3", "track 2.MP3", "Track 1.flac"}, {"Track 1.flac", "track 2.MP3", "Track 10.mp3"}},
      // The extension does not take part in the name's own order.
      {{"a1.mp3", "a.mp3"}, {"a.mp3", "a1.mp3"}},
      {{"b.mp3", "a.mp3", "10 x.mp3"}, {"10 x.mp3", "a.mp3", "b.mp3"}},
      // Equal keys keep their order, both ways round.
      {{"01 x.mp3", "1 x.mp3"}, {"01 x.mp3", "1 x.mp3"}},
      {{"1 x.mp3", "01 x.mp3"}, {"1 x.mp3", "01 x.mp3"}},
      // Numbers longer than any machine integer still order by value.
      {{"n 100000000000000000000000.mp3", "n 99999999999999999999999.mp3"},
       {"n 99999999999999999999999.mp3", "n 100000000000000000000000.mp3"}},
      // Arabic-Indic digits count by their values: ١٠ is 10, ٢ is 2.
      {{"t \u0661\u0660.mp3", "t 3.mp3", "t \u0662.mp3"}, {"t \u0662.mp3", "t 3.mp3", "t \u0661\u0660.mp3"}},
      // Same name, other ending: the lower-cased endings decide.
      {{"s.WAV", "s.flac"}, {"s.flac", "s.WAV"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.in), c.out) << c.in.front();
  // Leading zeros do not count, so the keys are equal and not merely unordered in the sort.
  EXPECT_TRUE(NaturalKey(QStringLiteral("01 x.mp3")) == NaturalKey(QStringLiteral("1 x.mp3")));
}

// A scratch folder that is deleted with its contents when the object goes out of scope, so each
// test starts with an empty one.
struct Folder {
  QTemporaryDir dir;
  std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // walk looks for it. An empty body still creates the file.
  void file(const std::string& name, const std::string& body = {}) const { std::ofstream(path(name)) << body; }
};

TEST(NextSong, WalksTheFolderInNaturalOrderAndWraps) {
  Folder f;
  for (auto n : {"Track 10.mp3", "track 2.MP3", "Track 1.flac", "cover.jpg", "notes.txt"}) f.file(n);
  // Its name sorts before "Track 1.flac", so if folders counted, the wrap from the last song would
  // land on it.
  QDir(f.dir.path()).mkdir(QStringLiteral("Live.mp3"));  // a folder is no song
  EXPECT_EQ(next_song(f.path("Track 1.flac"), {}), f.path("track 2.MP3"));
  EXPECT_EQ(next_song(f.path("track 2.MP3"), {}), f.path("Track 10.mp3"));
  EXPECT_EQ(next_song(f.path("Track 10.mp3"), {}), f.path("Track 1.flac"));
}

TEST(NextSong, SkipsBadFilesButNeverTheSongItself) {
  Folder f;
  for (auto n : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"}) f.file(n);
  // Bad songs are held by song_key, not by raw path, so the set has to be filled through the same
  // function the walk uses.
  std::set<std::string> bad{song_key(f.path("b.mp3")), song_key(f.path("c.mp3"))};
  EXPECT_EQ(next_song(f.path("a.mp3"), bad), f.path("d.mp3"));
  // From the last song the walk wraps to the start, and "a" is good, so b and c are never reached.
  EXPECT_EQ(next_song(f.path("d.mp3"), bad), f.path("a.mp3"));
  // The playing song stays in the walk even when its key is bad; the
  // others that are bad do not.
  bad.insert(song_key(f.path("a.mp3")));
  EXPECT_EQ(next_song(f.path("a.mp3"), bad), f.path("d.mp3"));
  // From d, the other three are all bad. The walk then gives nothing rather than offering d as its
  // own successor.
  EXPECT_EQ(next_song(f.path("d.mp3"), bad), std::nullopt);
}

TEST(NextSong, NothingWhenAloneOrTheFolderIsGone) {
  Folder f;
  f.file("only.mp3");
  // A lone song does not follow itself, so the caller gets no next song instead of a repeat.
  EXPECT_EQ(next_song(f.path("only.mp3"), {}), std::nullopt);
  EXPECT_EQ(next_song(f.path("gone/x.mp3"), {}), std::nullopt);
  // A song opened with "All files" takes its place among the songs.
  f.file("b.mp3");
  f.file("a.xyz");
  // The unlisted ending is accepted for the current song only as a starting point: "a.xyz" sorts
  // first, and "b.mp3" comes right after it.
  EXPECT_EQ(next_song(f.path("a.xyz"), {}), f.path("b.mp3"));
}

TEST(SongKey, SpellingsOfOnePathMeetAndCaseIsKept) {
  // The path is cleaned as text: "./" goes away and "x/.." cancels out.
  EXPECT_EQ(song_key("/music/./x/../Song.MP3"), "/music/Song.MP3");
  EXPECT_NE(song_key("/music/Song.MP3"), song_key("/music/song.mp3"));
  // A relative path is taken from the current working directory, so it meets the absolute spelling
  // of the same file.
  EXPECT_EQ(song_key("rel.mp3"), QDir::currentPath().toStdString() + "/rel.mp3");
}

TEST(Mmss, TruncatesAndKeepsMinutesGoing) {
  // Seconds are cut, so 59.999 stays at 0:59 and never reads 1:00. There is no hour field: 3725 is
  // 62 minutes and 5 seconds.
  const std::pair<double, const char*> cases[] = {{0, "0:00"}, {65.9, "1:05"}, {3725, "62:05"}, {59.999, "0:59"}, {222, "3:42"}};
  for (auto [t, want] : cases) EXPECT_EQ(mmss(t).toStdString(), want) << t;
}

// Stands in for a decoder's successful result. With 0 frames it is still a normal return, which
// import_work has to turn into a failure itself.
audio::Decoded decoded(std::size_t frames) {
  auto s = std::make_shared<audio::Samples>(frames, 2);
  return {s, 44100};
}

TEST(ImportWork, EveryOutcomeBecomesASongOrAReason) {
  struct Case {
    const char* name;
    // Replaces the real decoder, so no case needs a sound file or a running FFmpeg.
    Decoder decode;
    // For FFmpeg errors the reason quotes the last line that is not blank, trimmed, with a leading
    // bracketed tag removed and invalid bytes replaced by U+FFFD. Output of blanks only leaves the
    // parentheses out. Other exceptions pass their message on unchanged.
    std::string reason;  // empty: a song
  } cases[] = {
      {"song", [](const std::string&) { return decoded(10); }, ""},
      {"empty", [](const std::string&) { return decoded(0); }, "it has no sound in it"},
      {"ffmpeg with output",
       [](const std::string&) -> audio::Decoded { throw audio::FfmpegError(1, "first\nbad \xff data  \n\n"); },
       "it is not a sound or video file Orvane can open (bad \xEF\xBF\xBD data)"},
      {"ffmpeg's usual failure",
       [](const std::string&) -> audio::Decoded {
         // The last line is FFmpeg's general complaint about invalid data, so a plain explanation
         // takes its place. The more technical line before it is not shown.
         throw audio::FfmpegError(1, "[mov,mp4,m4a @ 0x55d0] moov atom not found\nx.mp3: Invalid data found when "
                                     "processing input\n");
       },
       "it is not a sound or video file Orvane can open (its contents are damaged or in a form FFmpeg does not "
       "know)"},
      {"ffmpeg's tags", [](const std::string&) -> audio::Decoded { throw audio::FfmpegError(1, "[aac @ 0x5a] Reserved bit set.\n"); },
       "it is not a sound or video file Orvane can open (Reserved bit set.)"},
      {"ffmpeg silent", [](const std::string&) -> audio::Decoded { throw audio::FfmpegError(1, "  \n"); },
       "it is not a sound or video file Orvane can open"},
      {"other", [](const std::string&) -> audio::Decoded { throw std::runtime_error("this format needs ffmpeg"); },
       "this format needs ffmpeg"},
  };
  for (const auto& c : cases) {
    // Exceptions from the decoder must not escape: each outcome comes back as one of the two
    // result types.
    const ImportResult r = import_work("/m/x.mp3", c.decode);
    if (c.reason.empty()) {
      // Asserted before std::get, which throws when the variant holds the other type.
      ASSERT_TRUE(std::holds_alternative<SongDecoded>(r)) << c.name;
      EXPECT_EQ(std::get<SongDecoded>(r).samples->frames(), 10u);
      EXPECT_EQ(std::get<SongDecoded>(r).rate, 44100);
    } else {
      ASSERT_TRUE(std::holds_alternative<SongFailed>(r)) << c.name;
      EXPECT_EQ(std::get<SongFailed>(r).reason, c.reason) << c.name;
      // The failure carries the path it was given, so a message can still name the file.
      EXPECT_EQ(std::get<SongFailed>(r).path, "/m/x.mp3");
    }
  }
}

}  // namespace
}  // namespace pellium::app
