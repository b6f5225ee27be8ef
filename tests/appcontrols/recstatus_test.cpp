// The recording texts and the choices' sizes and HDR facts.
#include <gtest/gtest.h>

#include "pellium/app/recstatus.h"

namespace pellium::app {
namespace {

TEST(RecStatus, LinesOfARunningRecording) {
  struct Case {
    // Fields in order: seconds, width, height, frame rate, dropped frames, seconds left out. The
    // HDR flag that follows is not given here.
    RecFacts r;
    // Elapsed time is cut, not rounded (7.9 is 0:07), and minutes run past the hour: 4503 is 75
    // times 60 plus 3. Time left out shows from 0.5 s on and rounds halves to even, so 0.5 reads
    // "0 s" and 2.5 reads "2 s".
    const char* line;
  } cases[] = {
      {{7.9, 1920, 1080, 60, 0, 0.0}, "\u25CF Recording 0:07  (1920 x 1080, 60 fps)"},
      {{723, 3840, 2160, 120, 14, 9.2},
       "\u25CF Recording 12:03  (3840 x 2160, 120 fps, 14 dropped. This size and frame rate are more than this computer "
       "can record live: 9 s left out)"},
      {{4503, 1280, 720, 30, 0, 0.0}, "\u25CF Recording 75:03  (1280 x 720, 30 fps)"},
      {{1, 2, 2, 30, 0, 0.4}, "\u25CF Recording 0:01  (2 x 2, 30 fps)"},
      {{1, 2, 2, 30, 0, 0.5},
       "\u25CF Recording 0:01  (2 x 2, 30 fps. This size and frame rate are more than this computer can record live: 0 s "
       "left out)"},
      {{1, 2, 2, 30, 0, 2.5},
       "\u25CF Recording 0:01  (2 x 2, 30 fps. This size and frame rate are more than this computer can record live: 2 s "
       "left out)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rec_status_line(c.r).toStdString(), c.line);
    // Without HDR there is no badge, and the text must equal the plain line.
    EXPECT_EQ(rec_status_text(c.r), rec_status_line(c.r));
  }
  EXPECT_EQ(rec_title(4503).toStdString(), "Orvane  \u25CF REC 75:03");
}

TEST(RecStatus, HdrLineIsEscapedWithItsBadge) {
  // The last field turns the HDR badge on. The badge is markup, so the line in front of it has to
  // be escaped first and the badge added afterwards, or its own tags would be escaped too.
  RecFacts r{7.9, 1920, 1080, 60, 0, 0.0, true};
  EXPECT_EQ(rec_status_text(r).toStdString(),
            "\u25CF Recording 0:07  (1920 x 1080, 60 fps)  <b><span style=\"color: #ff3b3b;\">HDR</span></b>");
  // The escape reaches whatever the line holds.
  EXPECT_EQ(QStringLiteral("a<b&").toHtmlEscaped(), QStringLiteral("a&lt;b&amp;"));
}

TEST(RecStatus, SavedLine) {
  // Only the file name is shown, without its folder. The length is rounded to whole seconds, 42.4
  // to 42.
  EXPECT_EQ(rec_saved_line("/v/Orvane - My Song - 2026-12-19 201530.mp4", 42.4, 1920, 1080, std::nullopt).toStdString(),
            "Saved Orvane - My Song - 2026-12-19 201530.mp4  (42 s, 1920 x 1080)");
  // A note goes on a second line. The length 2.5 is a tie and goes to the even 2.
  EXPECT_EQ(rec_saved_line("/v/a.mp4", 2.5, 2, 2, std::string("no sound")).toStdString(), "Saved a.mp4  (2 s, 2 x 2)\nno sound");
}

// A video shorter than the take says by how much, on the panel and in the
// tray, from the same half second on as the running line.
TEST(RecStatus, SavedTextsNameTheTimeLeftOut) {
  struct Case {
    // Both texts use the same 0.5 s threshold, so 0.4 leaves them unchanged, and the same
    // rounding: 2.5 becomes 2 and 5.73 becomes 6.
    double left_out;
    const char* line;
    const char* message;
  } cases[] = {
      {0.0, "Saved a.mp4  (6 s, 1920 x 1080)", "Recording saved to /v/a.mp4"},
      {0.4, "Saved a.mp4  (6 s, 1920 x 1080)", "Recording saved to /v/a.mp4"},
      {2.5, "Saved a.mp4  (6 s, 1920 x 1080, 2 s left out)",
       "Recording saved to /v/a.mp4. This size and frame rate are more than this computer can record live: 2 s left out"},
      {5.73, "Saved a.mp4  (6 s, 1920 x 1080, 6 s left out)",
       "Recording saved to /v/a.mp4. This size and frame rate are more than this computer can record live: 6 s left out"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its left-out time, since the checks below carry no message.
    SCOPED_TRACE(c.left_out);
    EXPECT_EQ(rec_saved_line("/v/a.mp4", 5.67, 1920, 1080, std::nullopt, c.left_out).toStdString(), c.line);
    // Unlike the panel line, the message keeps the full path.
    EXPECT_EQ(rec_saved_message("/v/a.mp4", c.left_out).toStdString(), c.message);
  }
  EXPECT_EQ(rec_saved_line("/v/a.mp4", 5.67, 2, 2, std::string("no sound"), 3.0).toStdString(),
            "Saved a.mp4  (6 s, 2 x 2, 3 s left out)\nno sound");
}

TEST(RecChoices, DeviceSizeHalvesToEven) {
  // 667 x 1.5 is 1000.5 and goes down to 1000, while 333 x 1.5 is 499.5 and goes up to 500: both
  // ties end on the even number.
  EXPECT_EQ(device_size(667, 333, 1.5), std::make_pair(1000, 500));
  EXPECT_EQ(device_size(1001, 601, 1.0), std::make_pair(1001, 601));
}

TEST(RecChoices, HdrFacts) {
  // With HDR off there are no facts, even when a spec is given.
  EXPECT_FALSE(rec_hdr_facts(false, hdrrec::HdrSpec::standard(300), 0.75));
  const auto std75 = rec_hdr_facts(true, std::nullopt, 0.75);
  ASSERT_TRUE(std75);
  // Without a spec the level follows the slider geometrically from 101.5 to 406, a factor of 4. At
  // 0.75 that is 101.5 x 4^0.75, about 287.09, hence the tolerance.
  EXPECT_NEAR(std75->level_nits, 287.09, 0.005);
  EXPECT_DOUBLE_EQ(std75->peak_nits, 1000.0);
  EXPECT_DOUBLE_EQ(rec_hdr_facts(true, std::nullopt, 0.0)->level_nits, 101.5);
  EXPECT_DOUBLE_EQ(rec_hdr_facts(true, std::nullopt, 1.0)->level_nits, 406.0);
  // A given spec wins over the slider: the same 0.75 now yields the spec's own level and peak.
  const auto view = rec_hdr_facts(true, hdrrec::HdrSpec::standard(321, 600), 0.75);
  EXPECT_DOUBLE_EQ(view->level_nits, 321);
  EXPECT_DOUBLE_EQ(view->peak_nits, 600);
}

}  // namespace
}  // namespace pellium::app
