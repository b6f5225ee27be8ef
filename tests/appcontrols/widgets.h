#pragma once
// The side panel's widgets that the source, song and recording controls
// use, made and connected as the panel connects them, for windows whose
// panel does not make them.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"

namespace pellium::testing {

// A poll that finds no programs and no outputs.
inline app::PollServices empty_poll() {
  app::PollServices s;
  s.apps = [] { return app::AppList{}; };
  s.runs = [](const std::string&) { return false; };
  s.outputs = [] { return app::DeviceList{}; };
  return s;
}

// The real engine, playing songs silently.
inline std::unique_ptr<audio::AudioEngine> silent_engine(RingAnalyzer& an) {
  auto e = std::make_unique<audio::AudioEngine>(an);
  e->_mute.store(true);
  return e;
}

inline void wire_source_widgets(MainWindow& w) {
  if (!w.src_combo) {
    w.src_combo = new QComboBox(&w);
    QObject::connect(w.src_combo, &QComboBox::activated, &w, [&w](int i) { w._source_chosen(i); });
  }
  if (!w.pass_combo) {
    w.pass_combo = new QComboBox(&w);
    QObject::connect(w.pass_combo, &QComboBox::activated, &w, [&w](int i) { w._pass_chosen(i); });
  }
  if (!w.pass_row) w.pass_row = new QWidget(&w);
  if (!w.pass_status) w.pass_status = new QLabel(&w);
  if (!w.src_hint) w.src_hint = new QLabel(&w);
}

inline void wire_song_widgets(MainWindow& w) {
  auto button = [&w](QPushButton*& b, const char* text) {
    if (!b) {
      b = new QPushButton(QString::fromUtf8(text), &w);
      b->setEnabled(false);
    }
  };
  const bool had_import = w.import_btn != nullptr;
  button(w.import_btn, "Import song\u2026");
  if (!had_import) w.import_btn->setEnabled(true);
  button(w.back_btn, "");
  button(w.play_btn, "\u25B6  Play");
  button(w.next_btn, "");
  if (!w.song_label) {
    w.song_label = new QLabel(&w);
    w.song_label->hide();
  }
}

inline void wire_record_widgets(MainWindow& w) {
  if (!w.rec_btn) w.rec_btn = new QPushButton(QStringLiteral("Start recording  (Ctrl+R)"), &w);
  if (!w.rec_label) w.rec_label = new QLabel(&w);
  if (!w.rec_hdr) w.rec_hdr = new QCheckBox(QStringLiteral("Record in HDR"), &w);
  if (!w.export_audio) {
    w.export_audio = new QCheckBox(QStringLiteral("Include the song's sound in exports"), &w);
    w.export_audio->setChecked(true);
  }
}

}  // namespace pellium::testing
