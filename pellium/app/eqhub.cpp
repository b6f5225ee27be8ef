// The hub between the two equaliser editors (the panel's compact one and
// the floating window's): every edit, choice of the active line and choice
// of the shown lines goes into the settings and into the other editor; an
// edit is saved and reported once it ends. Also the floating window itself.
#include <QPushButton>

#include "pellium/app/eqwindow.h"
#include "pellium/app/mainwindow.h"
#include "pellium/eq/curve.h"

namespace pellium {

namespace {
QString text_of(const Json& v, std::string_view fallback) {
  return QString::fromStdString(v.is_text() ? v.as_text() : std::string(fallback));
}

QStringList keys_of(const Json& v) {
  QStringList out;
  for (const std::string& k : texts_of(v)) out << QString::fromStdString(k);
  return out;
}
}  // namespace

// Leaves out the editor an edit came from, since it already shows the change. Before the floating
// window is first opened its slot is null and is skipped; a null source leaves out nothing.
std::vector<EqCurve*> MainWindow::_eq_others(EqCurve* source) const {
  std::vector<EqCurve*> out;
  for (EqCurve* c : {static_cast<EqCurve*>(eq_mini), eq_win ? eq_win->curve : nullptr})
    if (c && c != source) out.push_back(c);
  return out;
}

// An edit arrives as calls with final false and ends with one where it is true. The first call
// keeps the old value and the time, and the last one reports against them: begun at 10.0 s and
// ended at 12.5 s, it gives a drag of 2.5 s. A lone final call is not marked as shaped and reports
// no duration.
void MainWindow::_eq_changed(const QString& which, const EqPoints& pts, bool final, EqCurve* source) {
  const std::string key = which == eq::key(eq::SIZE) ? "eq" : "weq";
  if (_usage_snap) {
    // A change that reports the settings itself (a reset) holds this one.
    _eq_was.erase(key);
  } else if (!_eq_was.count(key)) {
    // Must come before the settings are written below, or the value kept as the old one would be
    // the new one.
    _eq_was[key] = EqEdit{now_s(), s.get(key), !final};
  }
  const EqPoints line = eq_points(std::span<const EqPoint>(pts));
  s.set(key, eq_to_json(line));
  for (EqCurve* c : _eq_others(source)) c->set_points(which, line);
  // Until the edit ends, only the settings in memory and the other editor follow it.
  if (!final) return;
  _save();
  auto it = _eq_was.find(key);
  if (it == _eq_was.end()) return;
  const EqEdit edit = std::move(it->second);
  _eq_was.erase(it);
  const Json now_v = s[key];
  // An edit that ends at the value it began with is saved but not reported.
  if (!_usage_live || _app_made != 0 || edit.was == now_v) return;
  usage::SetInfo info;
  info.was = edit.was;
  info.began = edit.t0;
  info.merge = false;
  if (edit.shaped) info.drag_s = now_s() - edit.t0;
  usage->set(key, now_v, info);
}

void MainWindow::_eq_selected(const QString& which, EqCurve* source) {
  // Drops any edit still being held, so its start cannot be paired with a later one.
  _eq_was.clear();
  s.set("eq_active", which.toStdString());
  for (EqCurve* c : _eq_others(source)) c->set_active(which);
  if (eq_win) eq_win->sync_button();
  _save();
}

void MainWindow::_eq_shown(const QStringList& shown, EqCurve* source) {
  _eq_was.clear();
  Json::Array show;
  QStringList keys;
  // Going through CURVES gives the stored list a fixed order and drops unknown or repeated keys.
  for (auto k : eq::CURVES)
    if (shown.contains(eq::key(k))) show.emplace_back(std::string(k));
  // An empty choice means all lines, so front() below has an element.
  if (show.empty())
    for (auto k : eq::CURVES) show.emplace_back(std::string(k));
  for (const auto& k : show) keys << QString::fromStdString(k.as_text());
  s.set("eq_show", Json(show));
  // The active line has to be a shown one; otherwise the first shown line takes over.
  if (!keys.contains(text_of(s.get("eq_active"), ""))) s.set("eq_active", show.front());
  const QString active = QString::fromStdString(s["eq_active"].as_text());
  for (EqCurve* c : _eq_others(source)) {
    c->set_shown(keys);
    c->set_active(active);
  }
  if (eq_win) eq_win->sync_button();
  _save();
}

void MainWindow::toggle_equalizer() {
  // Built on first use and only hidden later, so the signals are connected once.
  if (!eq_win) {
    auto* w = new EqWindow(s.get("eq"), s.get("weq"), text_of(s.get("eq_active"), eq::WEIGHT), this,
                           keys_of(s.get("eq_show")));
    eq_win = w;
    EqCurve* c = w->curve;
    connect(c, &EqCurve::changed, this, slot([this](const QString& which, const EqPoints& pts, bool final) {
              _eq_changed(which, pts, final, eq_win ? eq_win->curve : nullptr);
            }));
    connect(c, &EqCurve::selected, this,
            slot([this](const QString& which) { _eq_selected(which, eq_win ? eq_win->curve : nullptr); }));
    connect(c, &EqCurve::visible, this,
            slot([this](const QStringList& shown) { _eq_shown(shown, eq_win ? eq_win->curve : nullptr); }));
    connect(w, &EqWindow::hidden, this, slot([this](const Json& geom) { _set("eq_geom", geom, true); }));
    const Json geom = s.get("eq_geom");
    const bool stored = !geom.is_null() && !(geom.is_array() && geom.size() == 0) &&
                        !(geom.is_text() && geom.as_text().empty());
    // A stored position that cannot be restored is treated like none: the window goes to the lower
    // left of the main window, 24 pixels in.
    if (!stored || !w->restore(geom)) {
      const QRect g = geometry();
      w->move(g.left() + 24, g.bottom() - w->height() - 24);
    }
  }
  if (eq_win->isVisible()) {
    eq_win->hide();
  } else {
    eq_win->show();
    eq_win->raise();
    eq_win->activateWindow();
  }
  // Read after the switch, so it reports the new state.
  usage->action("equalizer", Json::Object{{"v", eq_win->isVisible()}});
}

}  // namespace pellium
