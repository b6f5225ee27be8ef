// The tray's messages as the toolkit draws them: its own balloon window
// beside the icon in a real tray host (trayer on the run's display). Their
// text must stand out from the balloon's pale background. It owns the
// display's tray, so its suite is a "Desktop" one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <cmath>
#include <map>

#include "pellium/app/startup.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

double luminance(QColor c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The contrast ratio (1 to 21) of the text drawn in a picture of a label:
// its commonest colour is the background, the colour farthest from it in
// luminance the text.
double text_contrast(const QImage& img) {
  std::map<QRgb, int> count;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ++count[img.pixel(x, y)];
  if (count.empty()) return 0.0;
  QRgb back = count.begin()->first;
  for (const auto& [c, n] : count)
    if (n > count[back]) back = c;
  const double lb = luminance(QColor(back));
  double best = 1.0;
  for (const auto& [c, n] : count) {
    const double lt = luminance(QColor(c));
    best = std::max(best, (std::max(lb, lt) + 0.05) / (std::min(lb, lt) + 0.05));
  }
  return best;
}

TEST(DesktopBalloon, TheFloatingNoticeIsReadable) {
  PELLIUM_REQUIRE(testing::require_display);
  QProcess host;
  host.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                        QStringLiteral("right"), QStringLiteral("--widthtype"),
                                        QStringLiteral("request")});
  ASSERT_TRUE(host.waitForStarted(5000));
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  // The program's own look: its palette and style sheet.
  const QPalette palette = QApplication::palette();
  const QString sheet = qApp->styleSheet();
  app::install_look(*qApp);
  {
    testing::WindowFixture fx;
    MainWindow w(false, fx.parts());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.tray->geometry().isEmpty(); }, 5000)) << "the host embedded the icon";
    w.toggle_overlay();
    // The balloon deletes itself once it closes, which a busy machine may
    // bring on early (its time up, its icon's host changing): it is read the
    // moment it shows, with no event handled in between.
    QPointer<QWidget> balloon;
    QImage whole;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && QLatin1String(top->metaObject()->className()) == QLatin1String("QBalloonTip"))
              balloon = top;
          if (!balloon) return false;
          whole = balloon->grab().toImage();
          return true;
        },
        5000))
        << "no balloon";
    whole.save(QStringLiteral(PELLIUM_BINARY_DIR "/balloon.png"));
    int labels = 0;
    for (QLabel* label : balloon->findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      ++labels;
      const QImage part = whole.copy(QRect(label->mapTo(balloon, QPoint(0, 0)), label->size()));
      EXPECT_GE(text_contrast(part), 4.5) << label->text().toStdString();
    }
    EXPECT_EQ(labels, 2) << "the title and the text";
    w.toggle_overlay();
  }
  QApplication::setPalette(palette);
  qApp->setStyleSheet(sheet);
  host.terminate();
  if (!host.waitForFinished(5000)) {
    host.kill();
    host.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace pellium
