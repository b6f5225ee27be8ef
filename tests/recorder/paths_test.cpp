/*
 * Checks how a title becomes a file name, how a free output path is found, how files are compared,
 * removed and replaced when the file system refuses, and the numbers of the HDR description with
 * its PQ curve. The Folder tests work in a scratch folder of their own. One of them swaps in
 * scripted files, which act on the real ones but fail on demand and record the waits between
 * tries. That swap is global, so the fixture undoes it after each test.
 */
#include "pellium/recorder/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "pellium/recorder/hdrrec.h"
#include "platform/files/scripted_files.h"

namespace pellium::recorder {
namespace {


TEST(SafeTitle, Table) {
  // Separators become dashes with single spaces around them, one dash for each, while a slash
  // becomes a bare hyphen. Characters such as ? and * vanish, and so do invisible ones, except the
  // joiner U+200D between letters. A title of nothing else ends up empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Artist: Song | Live", "Artist - Song - Live"},
      {"Live/Studio: Take 2", "Live-Studio - Take 2"},
      {"one  :  two", "one - two"},
      {"a:|b", "a - - b"},
      {"Why?", "Why"},
      {"  ...Song...  ", "Song"},
      {"Vol. 2 (Live)", "Vol. 2 (Live)"},
      {"tab\there\nline", "tab here line"},
      {"zero\u200Bwidth", "zerowidth"},
      {"<>?*\"", ""},
      {"nbsp\u00A0\u3000gap", "nbsp gap"},
      {"a\u00ADb\u200Dc", "ab\u200Dc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_safe_title(in), want) << in;
  EXPECT_EQ(_safe_title(std::nullopt), "");
}

TEST(SafeTitle, CutsAtEightyCodePoints) {
  EXPECT_EQ(_safe_title(std::string(81, 'a')), std::string(80, 'a'));
  EXPECT_EQ(_safe_title(std::string(79, 'a') + " b"), std::string(79, 'a'));
  const std::string sk = "^";  // circumflex accent, a modifier symbol (Sk)
  EXPECT_EQ(_safe_title(std::string(79, 'a') + sk), std::string(79, 'a') + sk);  // not cut: kept
  // A modifier symbol left last by a cut is dropped, as is the joiner in the last case.
  EXPECT_EQ(_safe_title(std::string(79, 'a') + sk + "b"), std::string(79, 'a'));
  EXPECT_EQ(_safe_title(std::string(79, 'a') + "e\u0301x"), std::string(79, 'a') + "e");
  // An emoji outside the BMP counts as one; the skin tone after it goes.
  EXPECT_EQ(_safe_title(std::string(79, 'a') + "\U0001F44D\U0001F3FD"), std::string(79, 'a') + "\U0001F44D");
  EXPECT_EQ(_safe_title(std::string(78, 'a') + "\U0001F468\u200D\U0001F469"), std::string(78, 'a') + "\U0001F468");
}

// Titles of many-byte characters: whatever the title, the recording's name
// and each side file's fit in a file name, are made on a real file system,
// and begin with the title's first characters, cut between two of them.
TEST(SafeTitle, LongTitlesOfManyByteCharactersFitAFileName) {
  std::string cjk, emoji, mixed, accents;
  for (int i = 0; i < 100; ++i) cjk += "\u97f3";                   // 3 bytes each
  for (int i = 0; i < 100; ++i) emoji += "\U0001F3B5";             // 4 bytes each
  for (int i = 0; i < 90; ++i) mixed += i % 2 ? "\u00e9" : "\u6c34";  // 2 and 3 bytes
  for (int i = 0; i < 90; ++i) accents += "e\u0301";               // a mark after each letter
  // The one or two ASCII letters in front shift the characters against the byte limit, so the cut
  // is tried at different places inside them. Eighty characters of 4 bytes are 320 bytes, more
  // than a file name of 255 can hold, so counting characters alone would not do.
  const std::string cases[] = {cjk, emoji, mixed, accents, "a" + cjk, "ab" + emoji, std::string(200, 'a')};
  char folder[] = "/tmp/pellium-names-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const QDateTime when(QDate(2026, 12, 27), QTime(21, 45, 0));
  for (const std::string& title : cases) {
    const std::string safe = _safe_title(title);
    EXPECT_LE(safe.size(), TITLE_MAX_BYTES) << title;
    EXPECT_FALSE(safe.empty()) << title;
    EXPECT_EQ(title.compare(0, safe.size(), safe), 0) << "a prefix of the title: " << safe;
    EXPECT_TRUE(QString::fromStdString(safe).toStdString() == safe) << "whole characters: " << safe;
    // A byte of the form 10xxxxxx continues a character, so the first byte left out must not be
    // one.
    EXPECT_FALSE(safe.size() < title.size() && (title[safe.size()] & 0xC0) == 0x80) << "cut inside a character";
    const std::string video = std::filesystem::path(default_output_path(title, when, false)).filename().string();
    std::vector<std::string> names{video, video.substr(0, video.size() - 4) + " (999999).mp4"};
    for (std::string_view side : SIDE_ENDINGS) names.push_back(side_file(names[1], side));
    for (const std::string& name : names) {
      const std::string leaf = std::filesystem::path(name).filename().string();
      EXPECT_LE(leaf.size(), NAME_MAX_BYTES) << leaf;
      std::ofstream made(std::filesystem::path(folder) / leaf);
      EXPECT_TRUE(made.good()) << "made: " << leaf;
    }
  }
  std::filesystem::remove_all(folder);
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/pellium-paths-XXXXXX";
    dir = mkdtemp(t.data());
  }
  void TearDown() override {
    files::set_world(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(Folder, NamesAvoidTakenFilesAndSideFiles) {
  // Set before a path is asked for, so that the videos folder is made in the scratch folder and
  // not in the real home.
  qputenv("XDG_VIDEOS_DIR", QByteArray());
  qputenv("HOME", QByteArray::fromStdString(dir.string()));
  const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
  const std::string first = default_output_path("Artist: Song", when);
  const std::string folder = videos_folder();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(first, folder + "/Orvane - Artist - Song - 2026-03-04 050607.mp4");
  EXPECT_EQ(default_output_path("", when), folder + "/Orvane - 2026-03-04 050607.mp4");
  // A side file alone is enough to make the name taken, and so is a folder of that name further
  // down.
  std::ofstream(folder + "/Orvane - Artist - Song - 2026-03-04 050607.audio-part.raw") << "x";
  EXPECT_EQ(default_output_path("Artist: Song", when), folder + "/Orvane - Artist - Song - 2026-03-04 050607 (2).mp4");
  std::filesystem::create_directory(folder + "/Orvane - Artist - Song - 2026-03-04 050607 (2).mp4");
  EXPECT_EQ(default_output_path("Artist: Song", when), folder + "/Orvane - Artist - Song - 2026-03-04 050607 (3).mp4");
  EXPECT_TRUE(_name_taken(folder + "/Orvane - Artist - Song - 2026-03-04 050607.mp4"));
}

TEST_F(Folder, SameFileRemoveAndReplace) {
  const std::string a = (dir / "a.mp4").string(), b = (dir / "b.mp4").string();
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  std::filesystem::create_symlink(a, dir / "link.mp4");
  EXPECT_TRUE(_same_file(a, (dir / "link.mp4").string()));
  EXPECT_TRUE(_same_file(a, (dir / "." / "a.mp4").string()));
  EXPECT_FALSE(_same_file(a, b));
  // Neither file exists, so there is no identity to compare, and the texts are compared without
  // regard to case.
  EXPECT_TRUE(_same_file((dir / "missing.mp4").string(), (dir / "MISSING.MP4").string()));

  auto files = std::make_shared<files::ScriptedFiles>();
  files::set_world(files);
  // Identity questions that fail fall back to the texts.
  files->fail("stat_follow", "", EACCES);
  EXPECT_TRUE(_same_file(a, (dir / "A.MP4").string()));
  files->clear_failures();

  _remove((dir / "nothing").string());
  EXPECT_TRUE(files->waits().empty());
  // Three refusals and then success: one wait of 50 after each refusal.
  files->fail("unlink", "b.mp4", EBUSY, 3);
  _remove(b);
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_EQ(files->waits(), (std::vector<int>{50, 50, 50}));
  files->fail("unlink", "a.mp4", EBUSY);
  _remove(a);  // held for every try: stays, silently
  EXPECT_TRUE(std::filesystem::exists(a));
  // The waits add up over the test: 3 from before and 10 for this file, which stays busy.
  EXPECT_EQ(files->waits().size(), 13u);
  files->clear_failures();

  std::ofstream(b) << "new";
  EXPECT_TRUE(_replace(b, a));
  std::ifstream in(a);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "new");
  files->fail("rename_replace", "", EBUSY);
  EXPECT_FALSE(_replace(a, b));
  EXPECT_EQ(files->waits().size(), 13u + 19u);
}

TEST(HdrSpec, StandardFactsAndHeldValues) {
  const auto s = hdrrec::HdrSpec::standard();
  EXPECT_EQ(s.level_nits, 203.0);
  EXPECT_EQ(s.peak_nits, 1000.0);
  EXPECT_EQ(s.white_nits, 203.0);
  EXPECT_EQ(s.min_nits, 0.005);
  // Chromaticities count in steps of 1/50000 and light in steps of 0.0001 cd/m2: 0.265 * 50000 =
  // 13250, 1000 / 0.0001 = 10000000 and 0.005 / 0.0001 = 50.
  EXPECT_EQ(s.mastering_display(), "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
  EXPECT_EQ(s.content_light(), "1000,0");
  EXPECT_EQ(s.text(), "HdrSpec(standard: ring white 203, peak 1000, caption 203 cd/m2)");
  const auto out = s.output();
  EXPECT_EQ(out->name, "HDR10, 203 cd/m2, peak 1000");
  EXPECT_DOUBLE_EQ(out->scale, 203.0 / 80.0);
  EXPECT_DOUBLE_EQ(out->peak, 1000.0 / 203.0);
  EXPECT_EQ(s.output().get(), out.get());

  // Values out of range are pulled in, not refused: light stops at 10000, the top of the PQ curve,
  // and a minimum of 0 becomes one step of 0.0001.
  const hdrrec::HdrSpec big(hdrrec::P3_D65, 20000, 20000, 0.0, 0.0);
  EXPECT_EQ(big.peak_nits, 10000.0);
  EXPECT_EQ(big.max_cll(), 10000);
  EXPECT_NE(big.mastering_display().find("L(100000000,1)"), std::string::npos);
  const hdrrec::HdrSpec low(hdrrec::P3_D65, 500, 150, std::nullopt, 5.0);
  EXPECT_EQ(low.level_nits, 150.0);
  EXPECT_EQ(low.white_nits, 150.0);
  EXPECT_EQ(low.min_nits, 1.0);
  EXPECT_EQ(low.text(), "HdrSpec(custom: ring white 150, peak 150, caption 150 cd/m2)");
  EXPECT_EQ(hdrrec::HdrSpec(hdrrec::P3_D65, 1, 0.5).peak_nits, 1.0);
  // Three primaries in one point span no triangle, so no colour matrix can be made from them.
  EXPECT_THROW(hdrrec::HdrSpec(Gamut{{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.3, 0.3}}, 100, 100),
               std::invalid_argument);
}

TEST(HdrSpec, PqCurveEnds) {
  EXPECT_EQ(hdrrec::pq_encode(10000.0), 1.0);
  EXPECT_EQ(hdrrec::pq_encode(20000.0), 1.0);
  // The curve does not start at 0: black encodes to about 7e-7, the first constant of the curve
  // raised to its last exponent. Decoding still gives exactly 0 for 0.
  const double floor = std::pow(0.8359375, 78.84375);
  EXPECT_DOUBLE_EQ(hdrrec::pq_encode(0.0), floor);
  EXPECT_DOUBLE_EQ(hdrrec::pq_encode(-5.0), floor);
  EXPECT_EQ(hdrrec::pq_decode(0.0), 0.0);
  EXPECT_EQ(hdrrec::pq_decode(-1.0), 0.0);
  EXPECT_EQ(hdrrec::pq_decode(1.0), 10000.0);
  EXPECT_EQ(hdrrec::pq_decode(2.0), 10000.0);
  for (double n : {0.01, 1.0, 100.0, 203.0, 1000.0}) EXPECT_NEAR(hdrrec::pq_decode(hdrrec::pq_encode(n)), n, n * 1e-9);
  // A row sum of 1 keeps equal red, green and blue equal, so greys stay grey after the change of
  // primaries.
  for (int r = 0; r < 3; ++r) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) sum += hdrrec::TO_BT2020[r][c];
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  EXPECT_NEAR(hdrrec::TO_BT2020[0][0], 0.6274, 1e-4);
}

}  // namespace
}  // namespace pellium::recorder
