// The setup window: layout at two DPIs, texts, page transitions with a real
// install in the scripted worlds, cancel during copying, Enter in the
// agreement, and screenshots of every page, dark and light (on the test
// services' X display).

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <future>

#include "fixture.h"
#include "installer/resources.h"
#include "installer/window.h"

namespace pellium::installer::testing {
namespace {

// Checks the window from the inside out: first the pure layout and text functions, then a live
// SetupWindow clicked through its pages while a worker does the install. Pages 0 to 2 are
// agreement, summary and copying; 3 is success and 4 is failure or cancellation. The worker
// reports back through the event loop, so tests wait for the last page with
// QTRY_COMPARE_WITH_TIMEOUT instead of reading it at once. What the worker meets, such as held
// files, box answers and payload, is shared fixture state and must be set before the install is
// started.
TEST(SetupWindowLayout, SizesAt96And144Dpi) {
  const SetupLayout a = layout_setup_window(96);
  EXPECT_EQ(a.client, QSize(600, 480));
  EXPECT_EQ(a.right_button, QRect(460, 418, 112, 34));
  EXPECT_EQ(a.left_button, QRect(338, 418, 112, 34));
  EXPECT_EQ(a.agreement, QRect(28, 150, 544, 252));
  EXPECT_EQ(a.agreement_text, QMargins(10, 8, 10, 8));
  EXPECT_EQ((std::vector<int>{a.title_px, a.normal_px, a.small_px, a.agreement_px}), (std::vector<int>{29, 15, 12, 13}));
  EXPECT_EQ(a.page_text(0), QRect(28, 104, 544, 42));
  EXPECT_EQ(a.page_text(2), QRect(28, 112, 544, 88));
  EXPECT_EQ(a.page_text(3), QRect(28, 112, 544, 218));
  EXPECT_EQ(a.progress_track, QRect(28, 206, 544, 8));
  EXPECT_EQ(a.accent_bar, QRect(0, 0, 600, 4));

  const SetupLayout b = layout_setup_window(144);
  EXPECT_EQ(b.client, QSize(900, 720));
  // Rectangles scale by 144 / 96 = 1.5: 460, 418, 112 and 34 become 690, 627, 168 and 51.
  EXPECT_EQ(b.right_button, QRect(690, 627, 168, 51));
  EXPECT_EQ(b.left_button, QRect(507, 627, 168, 51));
  EXPECT_EQ(b.agreement, QRect(42, 225, 816, 378));
  EXPECT_EQ(b.agreement_text, QMargins(15, 12, 15, 12));
  // Font sizes are not the 96 DPI pixels times 1.5, since 15 would give 22.5 and round to 23. They
  // fit 22, 11, 9 and 10 points times dpi / 72: 11 points is 14.67 at 96 DPI, so 15, and exactly
  // 22 at 144.
  EXPECT_EQ((std::vector<int>{b.title_px, b.normal_px, b.small_px, b.agreement_px}), (std::vector<int>{44, 22, 18, 20}));
  EXPECT_EQ(b.title, QRect(42, 39, 816, 66));
  EXPECT_EQ(mul_div(7, 3, 2), 11);  // 10.5 rounds away from zero
  // Negative halves also round away from zero: -21 / 2 is -10.5 and gives -11, where plain integer
  // division would give -10.
  EXPECT_EQ(mul_div(-7, 3, 2), -11);
}

TEST(SetupWindowText, SummaryAndAgreement) {
  SetupOptions o;
  o.root_folder = "/opt/Orvane";
  // The size is counted in units of 1048576 bytes: 623240559 / 1048576 is about 594.4, shown as
  // 594.
  EXPECT_EQ(summary_text(623240559, o),
            "This installs Orvane (about 594 MB) for everyone on this computer, in:\n/opt/Orvane/App\n\n"
            "It adds Orvane to the applications menu.");
  EXPECT_NE(summary_text(0, o).find("(about 0 MB)"), std::string::npos);
  o.folder_given = true;
  EXPECT_EQ(summary_text(0, o).find("applications menu"), std::string::npos);
  // Starts with a UTF-8 byte order mark and has one CRLF line end; loading must drop the mark and
  // leave plain newlines. The L after the last escape is no hex digit, so it ends that escape.
  const std::string text = "\xEF\xBB\xBFLine one\r\nLine two\n";
  set_resource(RES_AGREEMENT, std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(load_agreement_text(), "Line one\nLine two\n");
  set_resource(RES_AGREEMENT, {});
  EXPECT_EQ(load_agreement_text(), "");
}

// A box that holds the worker until the test lets it go.
class HeldBoxes : public dialogs::World {
 public:
  // Runs on the worker's thread: it tells the test that the question has come up, then blocks
  // until the test sets the answer. Both promises can be set only once, so an object of this class
  // serves a single box; a second call would throw.
  dialogs::Answer show(const dialogs::Box&) override {
    asked.set_value();
    return answer.get_future().get();
  }
  bool can_show() override { return true; }
  std::promise<void> asked;
  std::promise<dialogs::Answer> answer;
};

class Window : public InstallerTest {
 protected:
  // A window without an agreement goes straight to the failure page, so the text is set before any
  // window is made.
  void SetUp() override {
    InstallerTest::SetUp();
    const std::string text = "The agreement.\nSecond line.\n";
    set_resource(RES_AGREEMENT, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  // Returns a started window that is already on screen. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value. Pass false for focus where no key presses
  // are sent, as the screenshot test does.
  std::unique_ptr<SetupWindow> make_window(bool focus = true) {
    auto w = std::make_unique<SetupWindow>(options(false));
    w->show();
    w->start();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    if (focus) {
      // Keyboard focus needs the active window.
      w->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }
    return w;
  }
  void accept_and_install(SetupWindow& w) {
    QTest::mouseClick(w.left_button(), Qt::LeftButton);
    ASSERT_EQ(w.page(), 1);
    QTest::mouseClick(w.left_button(), Qt::LeftButton);
    ASSERT_EQ(w.page(), 2);
  }
};

TEST_F(Window, AgreementSummaryCopyingDone) {
  auto w = make_window();
  EXPECT_EQ(w->page(), 0);
  EXPECT_TRUE(w->agreement_box()->isVisible());
  EXPECT_TRUE(w->agreement_box()->isReadOnly());
  EXPECT_TRUE(w->agreement_box()->hasFocus());
  // The agreement opens at its beginning, with neither the view nor the cursor moved to the end of
  // the text.
  EXPECT_EQ(w->agreement_box()->verticalScrollBar()->value(), 0);
  EXPECT_EQ(w->agreement_box()->textCursor().position(), 0);
  EXPECT_EQ(w->left_button()->text(), "I agree");
  // Enter in the agreement box does not accept it; Tab to "I agree" and Enter does.
  QTest::keyClick(w->agreement_box(), Qt::Key_Return);
  EXPECT_EQ(w->page(), 0);
  QTest::keyClick(w->agreement_box(), Qt::Key_Tab);
  ASSERT_TRUE(w->left_button()->hasFocus());
  QTest::keyClick(w->left_button(), Qt::Key_Return);
  EXPECT_EQ(w->page(), 1);
  EXPECT_NE(log().find("License Agreement accepted (\"I agree\" clicked).\n"), std::string::npos);
  EXPECT_EQ(w->left_button()->text(), "Install");
  EXPECT_TRUE(w->page_text().contains("(about 0 MB)"));  // the standard payload is below half a MiB
  EXPECT_FALSE(w->agreement_box()->isVisible());
  QTest::mouseClick(w->left_button(), Qt::LeftButton);
  EXPECT_EQ(w->page(), 2);
  EXPECT_FALSE(w->left_button()->isVisible());
  // Keeps the event loop running while it waits, which the worker's reports need in order to reach
  // the window.
  QTRY_COMPARE_WITH_TIMEOUT(w->page(), 3, 20000);
  EXPECT_EQ(w->per_mille(), 1000);
  EXPECT_EQ(w->exit_code(), SetupResult::Done);
  EXPECT_EQ(w->right_button()->text(), "Close");
  EXPECT_TRUE(exists(app() + "/Pellium"));
  QTest::mouseClick(w->right_button(), Qt::LeftButton);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(Window, ClosingBeforeCopyingCancels) {
  // Zero clicks leaves the window on the agreement, closed by close(); one click leaves it on the
  // summary, closed by Escape. Both ways must end as Cancelled.
  for (int clicks = 0; clicks < 2; ++clicks) {
    auto w = make_window();
    for (int i = 0; i < clicks; ++i) QTest::mouseClick(w->left_button(), Qt::LeftButton);
    EXPECT_EQ(w->page(), clicks);
    if (clicks == 0)
      w->close();
    else
      QTest::keyClick(w.get(), Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->exit_code(), SetupResult::Cancelled);
  }
  EXPECT_FALSE(exists(app()));
}

TEST_F(Window, NoAgreementShowsTheFailure) {
  set_resource(RES_AGREEMENT, {});
  auto w = make_window();
  // The failure page comes up from start() alone, with no button pressed.
  EXPECT_EQ(w->page(), 4);
  EXPECT_EQ(w->exit_code(), SetupResult::Failed);
  EXPECT_TRUE(w->page_text().startsWith("Not installed. This setup program has no License Agreement in it. Download it "
                                        "again from "));
  EXPECT_TRUE(w->page_text().endsWith("."));
}

TEST_F(Window, CloseDuringCopyingWaitsForTheInstallThenCancels) {
  {
    // An install has to be there first: it provides the file to hold, and the tree that must be
    // unchanged at the end.
    InstallRequest first;
    ASSERT_EQ(run_install(options(), first), SetupResult::Done);
  }
  const auto before = tree(app());
  auto boxes = std::make_shared<HeldBoxes>();
  dialogs::set_world(boxes);
  lockers_->hold(app() + "/Pellium", 4242, 10);  // held for the first ten looks
  auto w = make_window();
  accept_and_install(*w);
  // The worker waits in its question.
  ASSERT_EQ(boxes->asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Closing during the copying is only a request: the window stays on its page with the button
  // disabled until the worker has ended.
  w->close();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->page(), 2);
  EXPECT_FALSE(w->right_button()->isEnabled());
  // Retry by itself would let the install go on, so the Cancelled result below shows that the
  // earlier close was remembered.
  boxes->answer.set_value(dialogs::Answer::retry);
  QTRY_COMPARE_WITH_TIMEOUT(w->page(), 4, 20000);
  EXPECT_EQ(w->exit_code(), SetupResult::Cancelled);
  EXPECT_EQ(w->page_text(), "Not installed. Cancelled. Nothing was changed.");
  EXPECT_TRUE(w->right_button()->isEnabled());
  EXPECT_EQ(tree(app()), before);
}

TEST_F(Window, InUseAndFailurePages) {
  {
    InstallRequest first;
    ASSERT_EQ(run_install(options(), first), SetupResult::Done);
  }
  // Held with no limit on the number of looks, so only the scripted cancel can end this install.
  lockers_->hold(app() + "/Pellium", 4242);
  dialogs_->answer(dialogs::Answer::cancel);
  auto w = make_window();
  accept_and_install(*w);
  QTRY_COMPARE_WITH_TIMEOUT(w->page(), 4, 20000);
  EXPECT_EQ(w->exit_code(), SetupResult::InUse);
  EXPECT_EQ(w->page_text(), "Not installed. Orvane is running. Nothing was changed.");
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].owner, w.get());

  lockers_->release(app() + "/Pellium");
  // Pellium is present only inside bin, which does not count as the program at the top of the
  // folder, so the payload is taken as damaged.
  set_payload({{"bin\\Pellium", "x"}});
  auto failed = make_window();
  accept_and_install(*failed);
  QTRY_COMPARE_WITH_TIMEOUT(failed->page(), 4, 20000);
  EXPECT_EQ(failed->exit_code(), SetupResult::Failed);
  EXPECT_EQ(failed->page_text(), "Not installed. The setup program is damaged (Pellium is missing).\nThe Orvane that "
                                 "was on this computer before, if any, is unchanged.");
}

// The worker's question is a real box on the window thread, owned by the
// window, and the worker waits for its answer.
TEST_F(Window, InUseQuestionWaitsOnTheWindowThread) {
  {
    InstallRequest first;
    ASSERT_EQ(run_install(options(), first), SetupResult::Done);
  }
  // Replaces the scripted dialogs with the real Qt ones, so somebody has to press a button; the
  // timer below does.
  dialogs::set_world(std::make_shared<dialogs::QtDialogs>());
  lockers_->hold(app() + "/Pellium", 4242);
  auto w = make_window();
  QString text;
  QWidget* owner = nullptr;
  QTimer answer;
  // The timer goes on firing while the box is open and does nothing until a message box is the
  // active modal widget. Text and owner are read before the click, because the box may be gone
  // afterwards.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text = box->text();
      owner = box->parentWidget();
      box->button(QMessageBox::Cancel)->click();
    }
  });
  answer.start(20);
  accept_and_install(*w);
  QTRY_COMPARE_WITH_TIMEOUT(w->page(), 4, 20000);
  EXPECT_EQ(w->exit_code(), SetupResult::InUse);
  EXPECT_TRUE(text.startsWith("Close Orvane (also from its icon by the clock, if it is there) and press Retry."));
  EXPECT_EQ(owner, w.get());
}

TEST_F(Window, FollowsTheDpi) {
  auto w = make_window();
  const qreal dpr = w->devicePixelRatioF();
  w->set_dpi(144);
  // The layout is in device pixels and widget sizes are in logical ones, so the expected values
  // are divided by the ratio: at a ratio of 2, 900 by 720 becomes 450 by 360.
  EXPECT_EQ(w->size(), QSize(qRound(900 / dpr), qRound(720 / dpr)));
  EXPECT_EQ(w->right_button()->geometry().width(), qRound(168 / dpr));
  w->set_dpi(96);
  EXPECT_EQ(w->size(), QSize(qRound(600 / dpr), qRound(480 / dpr)));
}

// Every page in both palettes, saved into the build folder for a look.
TEST_F(Window, Screenshots) {
  // main() picks the offscreen platform unless the filter is exactly this test and DISPLAY is set,
  // so in a full run this test is skipped.
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "run on its own on an X display";
  const QPalette light = QApplication::style()->standardPalette();
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 34));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  dark.setColor(QPalette::Base, QColor(24, 24, 28));
  dark.setColor(QPalette::Text, QColor(230, 230, 230));
  dark.setColor(QPalette::Button, QColor(45, 45, 50));
  dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  dark.setColor(QPalette::Highlight, QColor(138, 108, 255));
  for (const auto& [name, palette] : {std::pair{"dark", dark}, std::pair{"light", light}}) {
    QApplication::setPalette(palette);
    auto w = make_window(false);
    const QString long_failure =
        "Not installed. Could not create /opt/Orvane/App.installing: No space left on device (error 28)\nThe Orvane that "
        "was on this computer before, if any, is unchanged.";
    const std::vector<std::pair<int, QString>> pages = {
        {0, "Please read the License Agreement. Click \u201cI agree\u201d to accept it and continue."},
        {1, QString::fromStdString(summary_text(623240559, options()))},
        {2, "Copying files\u2026"},
        {3, "Installed. Open Orvane from the applications menu."},
        {4, long_failure}};
    for (const auto& [page, text] : pages) {
      // Pages are shown directly with sample texts; no install runs here.
      w->show_page(page, text);
      // Progress is in thousandths, so 420 fills 42 percent of the track.
      if (page == 2) w->on_progress(420);
      QApplication::processEvents();
      const QImage shot = w->grab().toImage();
      // grab() returns device pixels, hence the logical size times the ratio.
      EXPECT_EQ(shot.size(), w->size() * w->devicePixelRatioF());
      // The accent bar along the top and the background below it.
      const SetupColours c = setup_colours(w->palette());
      // Row 1 lies inside the accent bar, which is 4 pixels high at 96 DPI. Column 5 below lies
      // left of the 28 pixel margin, where no text or control can cover the background.
      EXPECT_EQ(shot.pixelColor(10, 1), c.accent);
      EXPECT_EQ(shot.pixelColor(5, 300), c.background);
      shot.save(QString("%1/setup-window-%2-%3.png").arg(PELLIUM_BINARY_DIR).arg(page).arg(name));
    }
  }
  // The palette belongs to the application object that all the tests share, so it is reset here.
  QApplication::setPalette(QPalette());
}

}  // namespace
}  // namespace pellium::installer::testing
