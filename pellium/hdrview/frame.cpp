// The HDR view's frame loop: pacing, one frame from the owner's values to
// the present, the once-a-second re-read of the monitor and the picture's
// Output with its cache of colour tables.
#include <QScreen>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "pellium/base/numbers.h"
#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/spectrum/hue.h"

namespace pellium {
namespace {

std::array<double, 8> chromaticities(const hdr::DisplayInfo& info) {
  return {info.red_xy[0],   info.red_xy[1],   info.green_xy[0], info.green_xy[1],
          info.blue_xy[0],  info.blue_xy[1],  info.white_xy[0], info.white_xy[1]};
}

}  // namespace

int sync_interval(double max_fps, std::optional<double> screen_hz) {
  return max_fps <= screen_hz.value_or(60.0) + 0.5 ? 1 : 0;
}

void HdrRingView::_schedule() {
  const PaceStep s = pace_next(_due, _clock(), 1.0 / max_fps());
  _due = s.due;
  _pace.start(s.at_once ? 0 : s.timer_ms);
}

void HdrRingView::_frame() {
  try {
    if (!_presenter || _failed || _closed || _stopped) return;
    if (!isExposed() || !handle()) return;
    const auto [w, h, dpr] = _size();
    if (w < 1 || h < 1) {
      _schedule();
      return;
    }
    const FrameTick t = frame_tick(_frames, _clock());
    if (t.fps) fps = *t.fps;
    frame_steps(w, h, dpr, t.dt);
  } catch (const hdr::HdrError& e) {
    _fbo = 0;
    _fail(e.what());
  } catch (const std::exception& e) {
    unexpected("a frame", &e);
  } catch (...) {
    unexpected("a frame", nullptr);
  }
}

void HdrRingView::frame_steps(int w, int h, double dpr, double dt) {
  if (!make_current()) throw hdr::HdrError("the OpenGL context could not be made current");
  _read_display();
  if (!_presenter) return;  // the re-read failed the view
  if (w != _presenter->width || h != _presenter->height) _presenter->resize(w, h);
  const std::shared_ptr<const Output> out = _output();
  if (!step) throw std::logic_error("the view has no frame callback");
  const FrameValues f = step(dt);
  _fbo = _presenter->begin();
  _plain_state();
  gl_->draw(f, w, h, false, out.get());
  if (!caption.title.isEmpty() || !caption.song.isEmpty() || (dev && dev->visible)) _draw_layer(w, h, dpr);
  std::optional<double> hz;
  if (const QScreen* s = screen()) hz = static_cast<double>(s->refreshRate());
  _presenter->end_and_present(sync_interval(max_fps(), hz));
  _fbo = 0;
  if (after_frame) after_frame(*this, f);
  _schedule();
}

void HdrRingView::_read_display(bool force) {
  const double now = _clock();
  if (!_presenter) return;
  if (!force && now - _info_t < 1.0) return;
  _info_t = now;  // before the read: a failing read is not repeated within the second
  try {
    info = _presenter->refresh_display_info();
  } catch (const std::exception& e) {
    _fail(std::string("the monitor could not be read: ") + e.what());
    return;
  }
  if (!hdr_ready(info)) _fail("HDR was switched off for this monitor");
}

std::optional<std::pair<double, double>> HdrRingView::nits() const {
  if (!info) return std::nullopt;
  return std::make_pair(level_nits(level, *info), info->max_luminance);
}

void HdrRingView::make_table_ahead(const hdr::DisplayInfo& monitor) {
  if (!hdr_ready(monitor)) return;
  const double judged = round_to(sdr_white_of(monitor), 1);
  ColourKey key{chromaticities(monitor), judged, MODEL()};
  if (_ahead.valid() && _ahead_key == key) return;
  // A table kept from an earlier start is not made again.
  if (std::any_of(_tables.begin(), _tables.end(), [&](const auto& e) { return e.first == key; })) return;
  try {
    // Everything the thread reads is its own copy: it may run on while the
    // view is taken down, whose destruction waits for it.
    auto making = std::async(std::launch::async, [gamut = gamut_of(monitor), judged, peak = monitor.max_luminance,
                                                  model = std::get<2>(key)] {
      return std::make_shared<const Output>(hdr_output(gamut, judged, peak, std::nullopt, model));
    });
    _ahead = std::move(making);
    _ahead_key = std::move(key);
  } catch (const std::system_error&) {
    // No thread to be had: the first frame makes the table.
  }
}

void HdrRingView::_make_table_ahead() {
  if (info) make_table_ahead(*info);
}

std::shared_ptr<const Output> HdrRingView::_output() {
  const auto n = nits();
  if (!n) throw std::logic_error("the picture's output is asked for before the monitor is known");
  const auto [lvl, peak] = *n;
  const std::array<double, 8> xy = chromaticities(*info);
  OutKey key{xy, round_to(lvl, 2), round_to(peak, 1), MODEL()};
  if (output && _out_key && *_out_key == key) return output;

  // The hues are judged at the desktop's white whatever the level, so a
  // new level only wraps the same table (and its texture) in a new scale.
  const double judged = round_to(sdr_white_of(*info), 1);
  ColourKey table_key{xy, judged, std::get<3>(key)};
  auto hit = std::find_if(_tables.begin(), _tables.end(), [&](const auto& e) { return e.first == table_key; });
  std::shared_ptr<const Output> base;
  if (hit != _tables.end()) {
    base = hit->second;
  } else {
    if (_ahead.valid() && _ahead_key == table_key) {
      base = _ahead.get();  // an error in making it is this call's
    } else {
      base = std::make_shared<const Output>(hdr_output(gamut_of(*info), judged, peak));
    }
    // First in, first out: a table used since does not stay longer.
    while (_tables.size() >= TABLES_KEPT) _tables.pop_front();
    _tables.emplace_back(table_key, base);
  }
  output = std::make_shared<const Output>(base->bounds, base->table, base->matrix, true, lvl / 80.0, peak / lvl,
                                          "HDR scRGB, " + format_fixed(lvl, 0) + " cd/m2, peak " +
                                              format_fixed(peak, 0));
  _out_key = key;
  return output;
}

}  // namespace pellium
