#pragma once
// The setup window: a fixed-size window that draws itself and leads through
// the licence agreement, a summary, the copying with its progress bar, and
// a done or failed page. The install runs on one worker thread that reports
// progress and its result through queued calls; its in-use question waits
// on the window thread. Every size is the 96-DPI size scaled with rounding
// to dpi = 96 x the screen's device pixel ratio, and follows the screen.
// Everything here runs on the GUI thread.

#include <QColor>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRect>
#include <QWidget>
#include <memory>
#include <thread>

#include "installer/engine.h"
#include "installer/install.h"

namespace pellium::installer {

// Makes the application object and the window, runs until the window is
// closed, and gives the program's exit code.
SetupResult run_setup_window(const SetupOptions& options, int argc, char** argv);

// a x b / c rounded half away from zero, as the sizes are scaled.
int mul_div(int a, int b, int c);

// Every position of the window at one DPI, in device pixels.
struct SetupLayout {
  QSize client;
  QRect left_button, right_button, agreement;
  QMargins agreement_text;  // the agreement's text inside its box
  int title_px, normal_px, small_px, agreement_px;
  QRect accent_bar, title, subtitle, progress_track;
  QRect page_rects[5];  // the page text, by page
  QRect page_text(int page) const { return page_rects[page < 0 || page > 4 ? 4 : page]; }
};
SetupLayout layout_setup_window(int dpi);

// The window's colours: the fixed dark ones on a dark palette, else the
// palette's own roles.
struct SetupColours {
  QColor background, accent, left_pressed, right, right_pressed, text, subtitle, agreement, left_text;
};
SetupColours setup_colours(const QPalette& palette);

// The summary page: size in MiB rounded, the App folder on its own line.
std::string summary_text(std::uint64_t payload_total, const SetupOptions& options);
// The agreement: UTF-8 after an optional byte-order mark, CR dropped.
std::string load_agreement_text();

class AgreementBox;

class SetupButton : public QPushButton {
 public:
  SetupButton(bool accent, QWidget* parent);
  void set_colours(const SetupColours& c) { colours_ = c; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  bool accent_;
  SetupColours colours_;
};

class SetupWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SetupWindow(const SetupOptions& options, QWidget* parent = nullptr);
  ~SetupWindow() override;

  int page() const { return page_; }
  int per_mille() const { return per_mille_; }
  SetupResult exit_code() const { return exit_code_; }
  int dpi() const { return dpi_; }
  const QString& page_text() const { return page_text_; }
  SetupButton* left_button() const { return left_; }
  SetupButton* right_button() const { return right_; }
  QPlainTextEdit* agreement_box() const;
  const SetupLayout& current_layout() const { return layout_; }

  // The first page: the agreement, or the failure without one.
  void start();
  void show_page(int page, const QString& text);
  // The two buttons' commands (1: left, 2: right) and the install's reports.
  void command(int id);
  void on_progress(int per_mille);
  void on_finished(SetupResult result);
  // Lays everything out again for another DPI; follow_screen takes the
  // DPI of the screen the window is on now.
  void set_dpi(int dpi);
  void follow_screen();

 protected:
  void paintEvent(QPaintEvent*) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void apply_layout();
  void start_install();

  SetupOptions options_;
  int page_ = 0;
  int per_mille_ = 0;
  SetupResult exit_code_ = SetupResult::Cancelled;
  int dpi_ = 96;
  QString page_text_;
  QString summary_;
  std::uint64_t payload_total_ = 0;
  SetupLayout layout_;
  SetupColours colours_;
  SetupButton* left_;
  SetupButton* right_;
  AgreementBox* agreement_;
  InstallRequest request_;
  int last_per_mille_ = -1;  // the worker's: the last value it reported
  std::unique_ptr<std::thread> worker_;
};

}  // namespace pellium::installer
