// The panel's "Record" group (recording, the song player's buttons, export
// and help) and its "Window" group (display modes and Reset).
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/playicons/playicons.h"

namespace pellium {

using app::status_line;

namespace {
// The button is returned without a parent. The layout it is added to gives it to the group box,
// which then owns and deletes it, so a caller that drops the result without placing it leaks it.
// An empty tip sets no tooltip.
QPushButton* button(const QString& text, const QString& tip = QString()) {
  auto* b = new QPushButton(text);
  if (!tip.isEmpty()) b->setToolTip(tip);
  return b;
}
}  // namespace

// Rows appear in the order they are added here. Widgets kept as members are changed later by the
// recording code, while local ones only need their click wired. Each check box gets its saved
// state before its signal is connected, so building the panel writes nothing back to the settings.
void MainWindow::_panel_record(QVBoxLayout* column) {
  auto* group = new QGroupBox(QStringLiteral("Record"));
  column->addWidget(group);
  auto* form = new QFormLayout(group);
  res_combo = new QComboBox;
  fps_combo = new QComboBox;
  // Every change of the current entry writes, but only for a real entry:
  // an emptied list (index -1) leaves the setting alone.
  for (auto [combo, key] : {std::pair{res_combo, "rec_res"}, std::pair{fps_combo, "rec_fps"}})
    connect(combo, &QComboBox::currentIndexChanged, this, slot([this, combo, key = std::string(key)](int i) {
              // The item's data is stored, not its text: a size entry carries its index in
              // RESOLUTIONS and a frame rate its own number, so an entry reading "30 fps" stores
              // 30.
              if (i >= 0) _set(key, app::json_of(combo->itemData(i)));
            }));
  form->addRow(QStringLiteral("Size"), res_combo);
  form->addRow(QStringLiteral("Frame rate"), fps_combo);
  // This must follow the addRow calls: labelForField finds the label only once the row exists, and
  // the bar lands directly below the row added last. _info_bar throws when the key has no help
  // text.
  _info_bar(form, "rec_fps", {form->labelForField(fps_combo), fps_combo});
  // The _rec_choices of recchoices.cpp returns at once while this flag is true. Clearing it first
  // gets the two new, empty lists filled; otherwise a second build would leave them empty. The
  // filling blocks the lists' signals, so showing a saved choice does not store it again.
  _rec_choices_for.reset();
  _rec_choices();

  rec_btn = button(QStringLiteral("Start recording  (Ctrl+R)"),
                   QStringLiteral("Records the ring as a video. An imported song's sound is recorded with it; other "
                                  "apps' sound is not."));
  // One button serves both ways: toggle_recording stops when rec is set and otherwise starts.
  // _rec_start and _rec_stop change its text to match.
  connect(rec_btn, &QPushButton::clicked, this, slot([this] { toggle_recording(); }));
  form->addRow(rec_btn);

  rec_hdr = new QCheckBox(QStringLiteral("Record in HDR"));
  const Json* hdr = s.find("rec_hdr");
  // Only a stored boolean true ticks the box. A missing key or a value of another type leaves it
  // clear, and as_bool is not called on it.
  rec_hdr->setChecked(hdr != nullptr && hdr->is_bool() && hdr->as_bool());
  connect(rec_hdr, &QCheckBox::toggled, this, slot([this](bool on) { _set("rec_hdr", on); }));
  form->addRow(rec_hdr);
  _info_bar(form, "rec_hdr", {rec_hdr});

  form->addRow(status_line("#666", QStringLiteral("App audio not included. Imported songs record with their sound.")));
  // This label is shared: _rec_tick writes the running line into it and _rec_saved the result. It
  // starts as plain text; _rec_tick makes it rich text for an HDR recording and _rec_stop sets it
  // back.
  rec_label = status_line();
  form->addRow(rec_label);

  auto* songs = new QHBoxLayout;
  import_btn = button(QStringLiteral("Import song…"),
                      QStringLiteral("Plays one of your own song files (.mp3, .mp4, .wav, …) in Orvane. Start "
                                     "recording to save the ring with its sound."));
  // The click's checked flag is not a path: the import asks for the file.
  connect(import_btn, &QPushButton::clicked, this, slot([this] { import_song(); }));
  back_btn = button(QString(), QStringLiteral("Back to the start of the song"));
  set_skip_icon(*back_btn, QStringLiteral("back"));
  // Back, Play and Next start disabled, and a disabled button sends no clicks, so their handlers
  // cannot be reached from here until something enables them.
  back_btn->setEnabled(false);
  connect(back_btn, &QPushButton::clicked, this, slot([this] { song_back(); }));
  play_btn = button(QStringLiteral("▶  Play"), QStringLiteral("Pause or play the imported song"));
  play_btn->setEnabled(false);
  connect(play_btn, &QPushButton::clicked, this, slot([this] { toggle_play(); }));
  next_btn = button(QString(), QStringLiteral("Next song in the same folder"));
  set_skip_icon(*next_btn, QStringLiteral("forward"));
  next_btn->setEnabled(false);
  connect(next_btn, &QPushButton::clicked, this, slot([this] { song_next(); }));
  // Import and Play have stretch 1 and share the spare width equally; the two skip buttons keep
  // their own size.
  songs->addWidget(import_btn, 1);
  songs->addWidget(back_btn);
  songs->addWidget(play_btn, 1);
  songs->addWidget(next_btn);
  form->addRow(songs);

  song_label = status_line();
  // The label keeps its place in the form while hidden, so showing it later needs no change to the
  // layout.
  song_label->hide();
  form->addRow(song_label);

  auto* export_btn = button(QStringLiteral("Export a song file to video…"),
                            QStringLiteral("Instantly renders one of your own song files to a video with its sound."));
  connect(export_btn, &QPushButton::clicked, this, slot([this] { export_song(); }));
  form->addRow(export_btn);
  export_audio = new QCheckBox(QStringLiteral("Include the song's sound in exports"));
  export_audio->setChecked(s["export_audio"].as_bool());
  connect(export_audio, &QCheckBox::toggled, this, slot([this](bool on) { _set("export_audio", on); }));
  form->addRow(export_audio);

  bug_btn = button(QStringLiteral("Report a bug"),
                   QStringLiteral("Opens a short form in your browser. What you write is sent to Orvane with this "
                                  "version's number."));
  connect(bug_btn, &QPushButton::clicked, this, slot([this] { report_bug(); }));
  form->addRow(bug_btn);
  auto* videos = button(QStringLiteral("Open videos folder"));
  connect(videos, &QPushButton::clicked, this, slot([this] { _open_videos(); }));
  form->addRow(videos);

  // No recording runs yet, none is being finished and no export runs.
  rec.reset();
  // Each entry holds a std::thread, and destroying one that is still joinable ends the program.
  // The panel may therefore be built only when no finishing worker is waiting to be joined.
  _finishing.clear();
  exporter = nullptr;
}

void MainWindow::_panel_window(QVBoxLayout* column) {
  auto* group = new QGroupBox(QStringLiteral("Window"));
  column->addWidget(group);
  auto* layout = new QVBoxLayout(group);
  auto* full = button(QStringLiteral("Full screen  (F11)"));
  connect(full, &QPushButton::clicked, this, slot([this] { toggle_fullscreen(); }));
  layout->addWidget(full);
  auto* floating = button(QStringLiteral("Float over desktop  (Ctrl+Shift+L to leave)"));
  connect(floating, &QPushButton::clicked, this, slot([this] { toggle_overlay(); }));
  layout->addWidget(floating);
  // The layout here is a plain vertical one, so _info_bar appends the bar with addWidget. Calling
  // it right after the button is added puts the bar directly beneath that button.
  _info_bar(layout, "overlay", {floating});
  top_check = new QCheckBox(QStringLiteral("Always on top"));
  // Set before the signal is connected, so showing the saved state does not call _apply_on_top.
  top_check->setChecked(s["on_top"].as_bool());
  connect(top_check, &QCheckBox::toggled, this, slot([this](bool on) { _apply_on_top(on); }));
  layout->addWidget(top_check);
  auto* reset = button(QStringLiteral("Reset to defaults"));
  connect(reset, &QPushButton::clicked, this, slot([this] { _reset(); }));
  layout->addWidget(reset);
  layout->addWidget(status_line(
      "#888", QStringLiteral("H hides this panel. F11 for full screen. Double-click the ring and hold to move it.")));
}

}  // namespace pellium
