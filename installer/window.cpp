/*
 * Leads the user through numbered pages: 0 agreement, 1 summary, 2 copying, 3 done, 4 failed. The
 * buttons and keys end in command(), which acts by the current page, and show_page() sets the
 * buttons, text and focus for the next one. On page 2 a worker thread runs run_install with
 * request_, which both threads share: the window sets its cancel flag, and the worker's message is
 * read only after the join in on_finished(). Layout is computed in device pixels, then divided by
 * the pixel ratio for child widgets, while painting scales the painter instead.
 */
#include "installer/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QWindow>
#include <cmath>

#include "installer/cabinet.h"
#include "installer/resources.h"

#ifndef ORVANE_MAKER_URL
#define ORVANE_MAKER_URL ""
#endif

namespace pellium::installer {

namespace {

const char* const AGREEMENT_PROMPT = "Please read the License Agreement. Click \u201cI agree\u201d to accept it and continue.";
const char* const COPYING = "Copying files\u2026";
const char* const DONE = "Installed. Open Orvane from the applications menu.";

// QRect counts both corner points as inside, so one is taken off to make right and bottom
// exclusive: left 28 and right 572 give a width of 544.
QRect from_corners(int left, int top, int right, int bottom) { return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)); }

// A device-pixel rectangle in the widget's logical coordinates.
QRect logical(const QRect& r, qreal ratio) {
  // The division is needed because Qt places child widgets in logical units: at ratio 1.5 a button
  // 168 device pixels wide becomes 112.
  if (ratio == 1.0) return r;
  QRectF f(r.x() / ratio, r.y() / ratio, r.width() / ratio, r.height() / ratio);
  return f.toRect();
}

}  // namespace

// Makes the protected setViewportMargins callable from SetupWindow, which insets the text with it.
class AgreementBox : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  using QPlainTextEdit::setViewportMargins;
};

// The product is formed in 64 bits so it cannot overflow, and the rounding is done on its
// magnitude before the sign returns. For 10 x 120 / 96 that is (1200 + 48) / 96 = 13, from 12.5. c
// must be positive.
int mul_div(int a, int b, int c) {
  long long p = static_cast<long long>(a) * b;
  long long q = (std::llabs(p) + c / 2) / c;
  return static_cast<int>(p < 0 ? -q : q);
}

SetupLayout layout_setup_window(int dpi) {
  auto px = [dpi](int v) { return mul_div(v, dpi, 96); };
  SetupLayout l;
  l.client = QSize(px(600), px(480));
  const int w = l.client.width(), h = l.client.height();
  const int bw = px(112), bh = px(34), margin = px(28), gap = px(10);
  // The buttons are placed from the bottom right corner. At 96 DPI the right one starts at x = 600
  // - 28 - 112 = 460 and the left one at 338, ending at 450, which leaves the gap of 10.
  l.right_button = QRect(w - margin - bw, h - margin - bh, bw, bh);
  l.left_button = QRect(w - 2 * bw - margin - gap, h - margin - bh, bw, bh);
  const int agreement_top = px(150);
  // The box ends 16 units above the buttons: at 96 DPI it runs from 150 to 402.
  l.agreement = from_corners(margin, agreement_top, w - margin, l.right_button.top() - px(16));
  l.agreement_text = QMargins(px(10), px(8), px(10), px(8));
  // Text sizes are in points, 72 to the inch, unlike the other lengths: 22 points at 96 DPI give
  // 29 pixels.
  l.title_px = mul_div(22, dpi, 72);
  l.normal_px = mul_div(11, dpi, 72);
  l.small_px = mul_div(9, dpi, 72);
  l.agreement_px = mul_div(10, dpi, 72);
  l.accent_bar = QRect(0, 0, w, px(4));
  l.title = from_corners(margin, px(26), w - margin, px(70));
  l.subtitle = from_corners(margin, px(72), w - margin, px(94));
  l.progress_track = from_corners(margin, px(206), w - margin, px(214));
  // The text must end above whatever its page shows below it: 146 against the agreement box at 150
  // on page 0, 200 against the progress bar at 206 on page 2. The other pages have room down to
  // 330.
  for (int page = 0; page < 5; ++page) {
    const int top = px(page == 0 ? 104 : 112);
    const int bottom = px(page == 0 ? 146 : page == 2 ? 200 : 330);
    l.page_rects[page] = from_corners(margin, top, w - margin, bottom);
  }
  return l;
}

// Both results are filled by position, so their order must match the fields of SetupColours; a
// swapped pair would still compile. Lightness runs from 0 to 255, and below 128 counts as dark.
SetupColours setup_colours(const QPalette& palette) {
  if (palette.color(QPalette::Window).lightness() < 128) {
    return SetupColours{QColor(18, 18, 20),    QColor(138, 108, 255), QColor(115, 88, 224),
                        QColor(42, 42, 48),    QColor(58, 58, 66),    QColor(216, 216, 220),
                        QColor(140, 140, 148), QColor(28, 28, 32),    QColor(255, 255, 255)};
  }
  return SetupColours{palette.color(QPalette::Window),
                      palette.color(QPalette::Highlight),
                      palette.color(QPalette::Highlight).darker(115),
                      // A button of the window's own colour would not show.
                      palette.color(QPalette::Button).darker(112),
                      palette.color(QPalette::Button).darker(125),
                      palette.color(QPalette::WindowText),
                      palette.color(QPalette::PlaceholderText),
                      palette.color(QPalette::Base),
                      palette.color(QPalette::HighlightedText)};
}

std::string summary_text(std::uint64_t payload_total, const SetupOptions& options) {
  // Adding half a MiB before the shift rounds to the nearest: 1,572,864 bytes, exactly 1.5 MiB,
  // are shown as 2.
  const unsigned long long mb = (payload_total + 0x80000) >> 20;
  const std::string app = join_path(options.root_folder, "App");
  // With a folder given, the text leaves out the applications menu.
  if (options.folder_given)
    return format_wide("This installs Orvane (about %llu MB) for everyone on this computer, in:\n%s", mb, app.c_str());
  return format_wide("This installs Orvane (about %llu MB) for everyone on this computer, in:\n%s\n\nIt adds Orvane to "
                     "the applications menu.",
                     mb, app.c_str());
}

// An empty result, also when the resource is not found, makes start() refuse to install.
std::string load_agreement_text() {
  auto res = find_resource(RES_AGREEMENT);
  if (res.empty()) return {};
  std::string text(reinterpret_cast<const char*>(res.data()), res.size());
  if (text.size() > 2 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::erase(text, '\r');
  // The trip through QString replaces invalid UTF-8 with replacement characters, so the result is
  // well formed.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

SetupButton::SetupButton(bool accent, QWidget* parent) : QPushButton(parent), accent_(accent) {
  // A mouse click must give the button the focus on every platform, since command() accepts the
  // agreement only while the left button has it.
  setFocusPolicy(Qt::StrongFocus);
}

// The style draws nothing here, so the pressed, disabled and focused states show only through what
// is painted below.
void SetupButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  if (accent_)
    p.fillRect(r, isDown() ? colours_.left_pressed : colours_.accent);
  else
    p.fillRect(r, isDown() ? colours_.right_pressed : colours_.right);
  p.setPen(!isEnabled() ? colours_.subtitle : accent_ ? colours_.left_text : colours_.text);
  p.setFont(font());
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text().left(63));
  if (hasFocus()) {
    p.setPen(QPen(accent_ ? QColor(Qt::white) : colours_.accent, 1));
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so it is shrunk
    // to stay inside the button.
    p.drawRect(r.adjusted(0, 0, -1, -1));
  }
}

// Enter on a focused button presses it, as Space does.
void SetupButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    if (isEnabled()) click();
    // The key must stop here. Passed on to the window it would run command(1), and Enter on a
    // focused Cancel would act as the left button.
    return;
  }
  QPushButton::keyPressEvent(e);
}

SetupWindow::SetupWindow(const SetupOptions& options, QWidget* parent)
    : QWidget(parent),
      options_(options),
      left_(new SetupButton(true, this)),
      right_(new SetupButton(false, this)),
      agreement_(new AgreementBox(this)) {
  setWindowTitle(SETUP_TITLE);
  // A caption with the system menu, minimise and close; no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  left_->setText("Install");
  right_->setText("Cancel");
  agreement_->setReadOnly(true);
  agreement_->setTabChangesFocus(true);
  agreement_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  agreement_->setFrameShape(QFrame::NoFrame);
  agreement_->setPlainText(QString::fromStdString(load_agreement_text()));
  agreement_->hide();
  setTabOrder(agreement_, left_);
  setTabOrder(left_, right_);
  connect(left_, &QPushButton::clicked, this, [this] { command(1); });
  connect(right_, &QPushButton::clicked, this, [this] { command(2); });

  // This run serves only to get the total size for the summary. If it fails, the total stays 0 and
  // the summary says about 0 MB.
  PayloadJob listing;
  if (run_cabinet(listing)) payload_total_ = listing.total_bytes;
  summary_ = QString::fromStdString(summary_text(payload_total_, options_));
  request_.owner = this;
  // Comes last because the layout touches both buttons and the agreement box.
  set_dpi(qRound(96 * devicePixelRatioF()));
}

// The worker uses this object, and destroying a thread that is still joinable would end the
// program, so it is told to stop and then waited for.
SetupWindow::~SetupWindow() {
  if (worker_ && worker_->joinable()) {
    request_.cancel.exchange(1);
    worker_->join();
  }
}

// Defined here because the header only declares AgreementBox and cannot convert it to its base.
QPlainTextEdit* SetupWindow::agreement_box() const { return agreement_; }

void SetupWindow::start() {
  if (!agreement_->toPlainText().isEmpty()) {
    show_page(0, AGREEMENT_PROMPT);
  } else {
    // Without this the exit code would stay Cancelled, its starting value.
    exit_code_ = SetupResult::Failed;
    show_page(4, QString("Not installed. This setup program has no License Agreement in it. Download it again from ") +
                     ORVANE_MAKER_URL + ".");
  }
}

void SetupWindow::show_page(int page, const QString& text) {
  page_ = page;
  page_text_ = text;
  left_->setVisible(page == 0 || page == 1);
  left_->setText(page == 0 ? "I agree" : "Install");
  agreement_->setVisible(page == 0);
  right_->setText(page >= 3 ? "Close" : "Cancel");
  // Undoes the disabling in closeEvent(), so that the page after a cancelled copy can be closed.
  right_->setEnabled(true);
  if (page == 0) {
    QTextCursor c = agreement_->textCursor();
    c.movePosition(QTextCursor::Start);
    agreement_->setTextCursor(c);
    agreement_->verticalScrollBar()->setValue(0);
    agreement_->setFocus();
  } else if (page == 1) {
    left_->setFocus();
  } else {
    right_->setFocus();
  }
  update();
}

void SetupWindow::command(int id) {
  if (id == 2) {
    // Goes through closeEvent(), which turns it into a cancel request while files are being
    // copied.
    close();
    return;
  }
  switch (page_) {
    case 0:
      // Enter while the agreement has the focus must not accept it.
      if (!left_->hasFocus()) return;
      log_line(options_, "License Agreement accepted (\"I agree\" clicked).");
      show_page(1, summary_);
      break;
    case 1:
      start_install();
      break;
    case 3:
    case 4:
      close();
      break;
    // Enter still arrives here on page 2, where it must not start a second worker.
    default:
      break;
  }
}

void SetupWindow::start_install() {
  per_mille_ = 0;
  // Page 2 is set before the worker exists, so a close from then on is handled as a cancel.
  show_page(2, COPYING);
  // Called on the worker thread, so it touches no widget and only queues on_progress(). A total of
  // 0 counts as no progress instead of dividing by it, and an unchanged value is dropped to keep
  // the event queue short.
  request_.progress = [this](std::uint64_t written, std::uint64_t total) {
    int per_mille = total ? static_cast<int>(written * 1000 / total) : 0;
    if (per_mille == last_per_mille_) return;
    last_per_mille_ = per_mille;
    QMetaObject::invokeMethod(this, [this, per_mille] { on_progress(per_mille); }, Qt::QueuedConnection);
  };
  try {
    worker_ = std::make_unique<std::thread>([this] {
      SetupResult result = run_install(options_, request_);
      if (result != SetupResult::Done) log_line(options_, request_.message);
      // Queued after the progress reports, so it is also delivered after them; it is the worker's
      // last step.
      QMetaObject::invokeMethod(this, [this, result] { on_finished(result); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    exit_code_ = SetupResult::Failed;
    show_page(4, "Not installed. The copying could not be started.");
  }
}

void SetupWindow::on_progress(int per_mille) {
  per_mille_ = per_mille;
  update();
}

// The join comes first, so that the worker is done with request_ before its message and changed
// flag are read. The "Orvane was copied, but " prefix is matched as text: a different wording in
// the install's message would turn a nearly complete install into "Not installed". Results other
// than Done and Failed reach the last branch.
void SetupWindow::on_finished(SetupResult result) {
  if (worker_ && worker_->joinable()) worker_->join();
  exit_code_ = result;
  const QString message = QString::fromStdString(request_.message);
  if (result == SetupResult::Done) {
    show_page(3, DONE);
  } else if (result == SetupResult::Failed && !request_.changed) {
    show_page(4, "Not installed. " + message + "\nThe Orvane that was on this computer before, if any, is unchanged.");
  } else if (result == SetupResult::Failed && message.startsWith("Orvane was copied, but ")) {
    // The new Orvane is in place but not registered everywhere.
    show_page(4, "Installed, but not completely. " + message);
  } else {
    show_page(4, "Not installed. " + message);
  }
}

void SetupWindow::follow_screen() {
  const int dpi = qRound(96 * devicePixelRatioF());
  if (dpi != dpi_) set_dpi(dpi);
}

void SetupWindow::set_dpi(int dpi) {
  dpi_ = dpi;
  layout_ = layout_setup_window(dpi);
  apply_layout();
}

void SetupWindow::apply_layout() {
  const qreal dpr = devicePixelRatioF();
  // The DPI is 96 times the ratio, so the logical size stays near 600 x 480: at ratio 1.5 the
  // layout's 900 x 720 are divided back.
  setFixedSize(qRound(layout_.client.width() / dpr), qRound(layout_.client.height() / dpr));
  left_->setGeometry(logical(layout_.left_button, dpr));
  right_->setGeometry(logical(layout_.right_button, dpr));
  agreement_->setGeometry(logical(layout_.agreement, dpr));
  auto font_px = [dpr](int px) {
    QFont f = QApplication::font();
    // Qt does not accept a pixel size of 0, hence the lower limit of 1.
    f.setPixelSize(std::max(1, qRound(px / dpr)));
    return f;
  };
  QFont normal = font_px(layout_.normal_px);
  left_->setFont(normal);
  right_->setFont(normal);
  agreement_->setFont(font_px(layout_.agreement_px));
  const QMargins m = layout_.agreement_text;
  agreement_->setViewportMargins(qRound(m.left() / dpr), qRound(m.top() / dpr), qRound(m.right() / dpr),
                                 qRound(m.bottom() / dpr));
  // Read again on each layout, which is why a palette change only has to call this method.
  colours_ = setup_colours(palette());
  left_->set_colours(colours_);
  right_->set_colours(colours_);
  QPalette ap = agreement_->palette();
  ap.setColor(QPalette::Base, colours_.agreement);
  ap.setColor(QPalette::Window, colours_.agreement);
  ap.setColor(QPalette::Text, colours_.text);
  agreement_->setPalette(ap);
  // The text margins lie outside the viewport, so the box fills them itself, using the Window
  // colour set above to match the text area.
  agreement_->setAutoFillBackground(true);
  update();
}

void SetupWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const qreal dpr = devicePixelRatioF();
  p.scale(1 / dpr, 1 / dpr);  // every position below is in device pixels
  const SetupLayout& l = layout_;
  p.fillRect(QRect(QPoint(0, 0), l.client), colours_.background);
  p.fillRect(l.accent_bar, colours_.accent);
  auto font_px = [](int px, int weight) {
    QFont f = QApplication::font();
    // No division by the ratio as in apply_layout(), because this painter is already scaled to
    // device pixels.
    f.setPixelSize(px);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
  };
  p.setPen(colours_.text);
  p.setFont(font_px(l.title_px, 600));
  p.drawText(l.title, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, "Orvane");
  p.setPen(colours_.subtitle);
  p.setFont(font_px(l.small_px, 400));
  p.drawText(l.subtitle, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             QString("Desktop app  \u00b7  version ") + APP_VERSION);
  p.setPen(colours_.text);
  p.setFont(font_px(l.normal_px, 400));
  p.drawText(l.page_text(page_), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, page_text_);
  if (page_ == 2) {
    const QRect track = l.progress_track;
    p.fillRect(track, colours_.right);
    // At 250 per mille a track of 544 pixels gets a bar of 136.
    const int bar = static_cast<int>(std::lround(track.width() * per_mille_ / 1000.0));
    p.fillRect(QRect(track.left(), track.top(), bar, track.height()), colours_.accent);
  }
}

void SetupWindow::closeEvent(QCloseEvent* e) {
  if (page_ == 2) {
    // The install stops at its next write and reports back; the window
    // waits for that.
    request_.cancel.exchange(1);
    // Shows that the request was taken; on_finished() brings the next page and enables the button
    // again.
    right_->setEnabled(false);
    e->ignore();
    return;
  }
  e->accept();
}

// As in a dialog: Enter anywhere is the left button's command (which page 0
// ignores unless the button has the focus), Escape the right one's.
void SetupWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    command(1);
    return;
  }
  if (e->key() == Qt::Key_Escape) {
    command(2);
    return;
  }
  QWidget::keyPressEvent(e);
}

void SetupWindow::changeEvent(QEvent* e) {
  // apply_layout() sets the palette of the agreement box, not of this window, so it does not
  // trigger itself.
  if (e->type() == QEvent::PaletteChange) apply_layout();
  QWidget::changeEvent(e);
}

SetupResult run_setup_window(const SetupOptions& options, int argc, char** argv) {
  QApplication app(argc, argv);
  SetupWindow window(options);
  window.show();
  // The native window exists only once show() has run, so the connection cannot be made earlier.
  if (QWindow* handle = window.windowHandle()) {
    QObject::connect(handle, &QWindow::screenChanged, &window, [&window](QScreen*) { window.follow_screen(); });
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect work = screen->availableGeometry();
    const QRect frame = window.frameGeometry();
    window.move(work.left() + (work.width() - frame.width()) / 2, work.top() + (work.height() - frame.height()) / 2);
  }
  window.start();
  app.exec();
  // Still Cancelled if the window was closed before an install finished or failed.
  return window.exit_code();
}

}  // namespace pellium::installer
