// The live recorder: hooking the view, the frame clock and the hand-over
// of each picture to the writer.
#include "pellium/record/live.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>

#include "pellium/hdrview/view.h"
#include "pellium/record/egl_place.h"
#include "pellium/render/output.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/ringview.h"

namespace pellium::record {

namespace {

// The after-frame hook a recorder installs; comparable, so the recorder
// takes only its own hook away again.
struct Hook {
  LiveRecorder* rec;
  void operator()(View& view, const FrameValues& f) const { rec->_hook(view, f); }
};

// The hook counts as this recorder's own only when the view's function holds a Hook and that Hook
// points at the same recorder. An empty function or one of another type gives a null target, so a
// hook installed by somebody else is left alone.
bool is_ours(const View& view, const LiveRecorder* rec) {
  const Hook* h = view.after_frame.target<Hook>();
  return h && h->rec == rec;
}

std::string reason(const std::exception& e) {
  const std::string what = e.what();
  return what.empty() ? std::string("unknown failure") : what;
}

class WriterSink : public FrameSink {
 public:
  WriterSink(const SinkSpec& s, recorder::EncoderChoice& c)
      : w_(s.path, s.width, s.height, s.fps, s.faststart, s.realtime, s.hdr, c) {}
  bool put(Frame buf, int repeat, bool block) override { return w_.put(std::move(buf), repeat, block); }
  bool put_within(Frame buf, int repeat, double limit_s) override {
    // Rounded up, so a positive limit below a millisecond does not become no wait at all: 0.0004 s
    // gives 1 ms, and 5.0 s gives 5000 ms.
    return w_.put_within(std::move(buf), repeat,
                         std::chrono::milliseconds(static_cast<long long>(std::ceil(limit_s * 1000.0))));
  }
  bool room() const override { return w_.room(); }
  long long written() const override { return w_.written(); }
  std::optional<std::string> error() const override { return w_.error(); }
  void close() override { w_.close(); }
  void abort() noexcept override { w_.abort(); }
  std::string encoder() const override { return w_.encoder; }
  void kill() noexcept override { w_.kill(); }
  void on_taken(std::function<void()> fn) override { w_.on_taken(std::move(fn)); }
  std::optional<double> playable_seconds() const override { return w_.playable_seconds(); }

 private:
  recorder::Writer w_;
};

class GlGrab : public FrameGrab {
 public:
  GlGrab(int w, int h, const std::optional<HdrSpec>& hdr) : c_(w, h, hdr) {}
  void set_caption(const Caption& cap) override { c_.set_caption(cap); }
  Captured capture(const std::function<void(int, int)>& draw, recorder::Tag tag) override {
    return c_.capture(draw, tag);
  }
  Captured flush() override { return c_.flush(); }
  void del() override { c_.del(); }

 private:
  recorder::GLCapture c_;
};

int pixels(int logical, double dpr) { return static_cast<int>(std::nearbyint(static_cast<double>(logical) * dpr)); }

}  // namespace

// The error_code form does not raise a filesystem error when the path cannot be resolved; the path
// then goes on as it was given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(std::filesystem::path(path), ec);
  return ec ? path : p.string();
}

std::unique_ptr<FrameSink> ffmpeg_sink(const SinkSpec& want) {
  return std::make_unique<WriterSink>(want, recorder::EncoderChoice::program());
}
std::unique_ptr<FrameSink> ffmpeg_sink(const SinkSpec& want, recorder::EncoderChoice& choice) {
  return std::make_unique<WriterSink>(want, choice);
}
std::unique_ptr<FrameGrab> gl_grab(int w, int h, const std::optional<HdrSpec>& hdr) {
  return std::make_unique<GlGrab>(w, h, hdr);
}

void _draw_again(RingGL& gl, const FrameValues& f, int w, int h, const Output* out) {
  QOpenGLFunctions_3_3_Core& g = _gl33();
  g.glDisable(GL_SCISSOR_TEST);
  g.glDisable(GL_DEPTH_TEST);
  g.glDisable(GL_STENCIL_TEST);
  g.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  g.glBlendEquation(GL_FUNC_ADD);
  g.glActiveTexture(GL_TEXTURE1);
  g.glBindTexture(GL_TEXTURE_2D, gl.t_axis);
  g.glActiveTexture(GL_TEXTURE0);
  gl.draw(f, w, h, false, out);
}

// A size that is not finite becomes 0, which attach reads as "take the view's size". With sound,
// the video goes to a side file beside `path`; that choice reads the member `audio`, which is
// declared before `_video_path` and so is already set. A fractional rate is cut to whole frames,
// 59.94 to 59.
LiveRecorder::LiveRecorder(std::string path_, double width_, double height_, double fps, CaptionFn caption_,
                           std::optional<HdrSpec> hdr, std::shared_ptr<AudioTap> audio_, LiveParts parts)
    : path(std::move(path_)),
      audio(std::move(audio_)),
      _video_path(audio ? side_file(path, ".video-part.mp4") : path),
      hdr_spec(std::move(hdr)),
      fps_(static_cast<int>(std::trunc(fps))),
      width(std::isfinite(width_) ? static_cast<int>(std::trunc(width_)) : 0),
      height(std::isfinite(height_) ? static_cast<int>(std::trunc(height_)) : 0),
      caption(std::move(caption_)),
      parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = monotonic_seconds;
  if (!parts_.sink) parts_.sink = [](const SinkSpec& s) { return ffmpeg_sink(s); };
  if (!parts_.grab) parts_.grab = [](int w, int h, const std::optional<HdrSpec>& hdr) { return gl_grab(w, h, hdr); };
  // The pointer serves as an identity to compare with `_ctx`, telling whether the capture objects
  // belong to the current context; it is not dereferenced here.
  if (!parts_.context) parts_.context = [] { return static_cast<const void*>(QOpenGLContext::currentContext()); };
  if (!parts_.restore)
    parts_.restore = [](View& view, int w, int h) {
      QOpenGLContext* ctx = QOpenGLContext::currentContext();
      if (!ctx) return;
      QOpenGLFunctions* g = ctx->functions();
      g->glBindFramebuffer(GL_FRAMEBUFFER, view.defaultFramebufferObject());
      g->glViewport(0, 0, w, h);
    };
  if (!parts_.mux)
    parts_.mux = [](const std::string& video, const std::string& wav, const std::string& out,
                    const std::string& encoder, double seconds) {
      recorder::mux_audio(video, wav, out, encoder, seconds);
    };
}

LiveRecorder::~LiveRecorder() {
  // A recorder dropped while still hooked leaves no dangling hook behind.
  if (_view && is_ours(*_view, this)) _view->after_frame = nullptr;
  if (_draw) {
    // Unlike _release, this flushes nothing, so a picture still held by the capture is lost. The
    // capture's del() is still run as the thread's closing job, where its context is at hand.
    _draw->stop([this](DrawPlace&) {
      try {
        if (_cap) _cap->del();
      } catch (...) {
      }
    });
    _draw.reset();
  }
}

// May be called again with another view while the recording runs. The writer and the size are
// settled on the first call, so later views are drawn at that same size into the same file.
void LiveRecorder::attach(View& view) {
  if (_stopped) throw RecordError("This recording has already been stopped.");
  if (_view && _view != &view) detach(*_view);
  if (!_writer) {
    // One missing side is enough to take both from the view, in device pixels rather than logical
    // ones.
    if (width == 0 || height == 0) {
      const double d = view.devicePixelRatioF();
      width = pixels(view.width(), d);
      height = pixels(view.height(), d);
    }
    width = recorder::even(width);
    height = recorder::even(height);
    // Faststart is asked for only without sound: with sound this file is an intermediate one,
    // still to be muxed into the final file.
    _writer = parts_.sink(SinkSpec{absolute(_video_path), width, height, fps_, !audio, true, hdr_spec});
  }
  _view = &view;
  // With no start moment, the next frame opens a new segment at the present timeline, so the time
  // between two views takes up no slots.
  _t0.reset();
  _base = _timeline;
  view.after_frame = Hook{this};
}

// The recorder is not stopped by this and can be attached again. The release comes before the view
// is forgotten, since it may need the view's context to read back the last picture.
void LiveRecorder::detach(View& view) {
  if (is_ours(view, this)) view.after_frame = nullptr;
  if (&view == _view) {
    _release(view);
    _view = nullptr;
  }
}

void LiveRecorder::set_error(std::string msg) {
  std::lock_guard lock(mu_);
  // The first message stays; failures that follow from it do not replace it.
  if (!_error) _error = std::move(msg);
}

std::optional<std::string> LiveRecorder::error() const {
  std::lock_guard lock(mu_);
  // The writer's own error is copied into `_error` on the first read that finds one, so it holds
  // from then on and a later set_error cannot replace it.
  if (!_error && _writer) {
    if (auto e = _writer->error()) _error = e;
  }
  return _error;
}

// Counts slots given out on the timeline, including those whose pictures are not yet written: 90
// slots at 60 per second are 1.5 s.
double LiveRecorder::seconds() const { return fps_ > 0 ? static_cast<double>(_timeline) / fps_ : 0.0; }
long long LiveRecorder::frames_written() const { return _writer ? _writer->written() : 0; }
bool LiveRecorder::recording() const { return _view != nullptr && !_stopped && !error(); }

// Null means a recording without HDR. For an HDR one, the view's own output is used only when the
// view is showing HDR through a linear output; otherwise the one from the recording's HDR settings
// is used.
std::shared_ptr<const Output> LiveRecorder::_look(View& view) const {
  if (!hdr_spec) return nullptr;
  if (view.hdr()) {
    if (auto* hv = dynamic_cast<HdrRingView*>(&view); hv && hv->output && hv->output->linear) return hv->output;
  }
  return hdr_spec->output();
}

// Gives the frame its slot, or skips it, then has it drawn. An earlier failure makes each later
// call return at once, so an error set anywhere ends the recording without unhooking the view.
void LiveRecorder::_hook(View& view, const FrameValues& f) {
  if (_stopped || !_writer || error()) return;
  const double now = parts_.clock();
  const double fps = fps_;
  long long sent = 0;
  bool refused = false;
  {
    std::lock_guard lock(send_mu_);
    sent = _sent;
    refused = _refused;
    dropped += _refusals;
    _refusals = 0;
  }
  // While waiting, no slot is given out. Gaps of up to PAUSE_GAP add to `left_out`; a longer one
  // is taken for a pause and is not counted. Drawing resumes once the writer is at most BEHIND_OK
  // behind, 30 frames at 60 per second, and the cleared `_t0` opens a new segment.
  if (_waiting) {
    const double gap = now - _wait_seen;
    _wait_seen = now;
    if (gap <= PAUSE_GAP) left_out += gap;
    if (static_cast<double>(sent - _writer->written()) > BEHIND_OK * fps) return;
    _waiting = false;
    _t0.reset();
  } else if ((refused && static_cast<double>(_timeline - sent) > STRETCH_MAX * fps) ||
             static_cast<double>(_timeline - _writer->written()) > BEHIND_MAX * fps) {
    // The slots with no picture sent are taken back and counted as left out: a timeline of 500
    // with 470 sent at 60 per second gives back 30 slots, or 0.5 s. Without this, one picture
    // would be stretched over them all.
    left_out += static_cast<double>(_timeline - sent) / fps;
    _timeline = sent;
    {
      std::lock_guard lock(send_mu_);
      _refused = false;
    }
    _waiting = true;
    _wait_seen = now;
    return;
  }
  // Each segment ties a slot number to a clock moment. After a pause the slots go on from where
  // they stopped, so the pause itself is cut out of the video.
  if (!_t0 || now - _last_shown > PAUSE_GAP) {
    _t0 = now;
    _base = _timeline;
    double delay = 0.0;
    if (audio_delay) {
      try {
        // A delay that cannot be had or is not finite counts as zero, so trouble with the sound
        // does not stop the pictures.
        const double d = audio_delay();
        delay = std::isfinite(d) ? d : 0.0;
      } catch (...) {
        delay = 0.0;
      }
    }
    segments.emplace_back(_base, now - delay);
  }
  _last_shown = now;
  // The frame's slot is the one its moment falls in. A view drawing at the
  // recording's rate jitters by a few milliseconds about the slot edges, so
  // two of its frames can fall in one slot with the next left empty: a frame
  // whose own slot is taken goes to the next free one when that slot begins
  // within half a period, and is skipped only when it is earlier still (a
  // view drawing faster than the recording). No picture goes more than half
  // a period before its moment, so the sound stays with it.
  const double at = (now - *_t0) * fps;
  // `due` is the timeline's length once this frame has its slot. At 60 per second, a frame 25 ms
  // after `_t0` has `at` = 1.5 and gets `_base` + 2.
  long long due = _base + static_cast<long long>(std::trunc(at)) + 1;
  // Say two slots are taken since `_base`. A frame at 1.9 is 0.1 of a period early and moves to
  // the third slot; one at 1.4 is 0.6 early and is skipped.
  if (due <= _timeline) {
    // A frame exactly half a period early (a view at twice the rate) is
    // skipped: the view's next frame is on time for that slot.
    if (static_cast<double>(_timeline - _base) - at >= 0.5 - 1e-6) return;
    due = _timeline + 1;
  }
  // `start` is where this picture begins, and so where the previous one ends. Capturing this frame
  // hands back the previous picture, which is then sent up to `start`: with 2 slots sent and
  // `start` at 4, it is repeated twice.
  const long long start = due - 1;
  _timeline = due;

  Caption cap;
  if (caption) {
    try {
      cap = caption();
    } catch (...) {
      // A caption that fails leaves this frame without one; the recording goes on.
      cap.reset();
    }
  }
  // False comes back only when no drawing thread can be had, and this same frame then falls
  // through to be drawn below, so the first frame is not lost.
  if (!_draws_in_hook() && _hand_over(view, f, cap, start)) return;
  Captured got;
  try {
    const void* ctx = parts_.context();
    if (!_cap || _ctx != ctx) {
      // Dropped without del(), because objects made in another context cannot be deleted through
      // the current one.
      _cap.reset();
      _cap = parts_.grab(width, height, hdr_spec);
      _ctx = ctx;
    }
    _cap->set_caption(cap);
    const std::shared_ptr<const Output> look = _look(view);
    got = _cap->capture(
        [&](int w, int h) {
          RingGL* gl = view.gl();
          if (!gl) throw std::runtime_error("the view has no ring drawing");
          _draw_again(*gl, f, w, h, look.get());
        },
        start);
  } catch (const std::exception& e) {
    set_error("Recording stopped: " + reason(e));
    got.reset();
  } catch (...) {
    set_error("Recording stopped: unknown failure");
    got.reset();
  }
  // Run after a failed capture as well, since the view goes on using this context and must find
  // its own framebuffer and viewport again.
  try {
    const double d = view.devicePixelRatioF();
    parts_.restore(view, pixels(view.width(), d), pixels(view.height(), d));
  } catch (...) {
  }
  if (got) _send(std::move(got->first), start);
}

bool LiveRecorder::_hand_over(View& view, const FrameValues& f, const Caption& cap, long long start) {
  try {
    // _release drops the thread, so the first frame after a new attach starts another, unless an
    // earlier failure has already moved the drawing into the hook.
    if (!_draw) {
      // From now on the hook draws the recording itself.
      auto draw_in_hook = [this](const std::string& why) {
        qWarning("The recording is drawn on the window's thread: %s", why.c_str());
        _in_hook = true;
        return false;
      };
      std::unique_ptr<DrawPlace> place;
      try {
        place = parts_.place ? parts_.place(view) : egl_place(QOpenGLContext::currentContext());
      } catch (const std::exception& e) {
        return draw_in_hook(reason(e));
      }
      _draw = std::make_unique<DrawThread>(std::move(place), DRAW_DEPTH, [this](const std::string& why) {
        // A failure to open is picked up by wait_open below and leads to drawing in the hook, so
        // it must not be recorded as an error that ends the recording.
        if (_draw_open) set_error("Recording stopped: " + why);
      });
      std::string why;
      if (!_draw->wait_open(DRAW_OPEN_LIMIT, why)) {
        // The thread must be gone before `_in_hook` changes, as _send reads that flag on the
        // drawing thread without a lock.
        _draw.reset();
        return draw_in_hook(why);
      }
      _draw_open = true;
    }
    // The frame maker changes its share array in place on later frames: the
    // drawing thread gets a copy of its own. Every other array is never
    // changed once made.
    FrameValues mine = f;
    if (f.share) mine.share = std::make_shared<const RingArray>(*f.share);
    // The picture's output is chosen here, where the view and the hue
    // model are read.
    std::shared_ptr<const Output> look = _look(view);
    if (!look) look = sdr_output();
    // The job owns its copies of the values and caption and shares ownership of the output,
    // because it may run after the hook has returned.
    const bool taken = _draw->offer(
        [this, mine = std::move(mine), look = std::move(look), cap, start](DrawPlace& p) {
          _draw_job(p, mine, look.get(), cap, start);
        },
        DRAW_WAIT_LIMIT);
    if (!taken) {
      std::lock_guard lock(send_mu_);
      ++dropped;
      // The slot stays on the timeline although nothing was drawn for it. The flag lets a later
      // hook call see that pictures are being stretched and start waiting.
      _refused = true;
    }
  } catch (const std::exception& e) {
    set_error("Recording stopped: " + reason(e));
  } catch (...) {
    set_error("Recording stopped: unknown failure");
  }
  // True after a refusal or a failure as well: the frame is then not drawn a second time in the
  // hook.
  return true;
}

void LiveRecorder::_draw_job(DrawPlace& place, const FrameValues& f, const Output* look, const Caption& cap,
                             long long start) {
  // Jobs still queued when an error is set pass through without drawing.
  if (error()) return;
  if (!_cap) _cap = parts_.grab(width, height, hdr_spec);
  _cap->set_caption(cap);
  Captured got = _cap->capture(
      [&](int w, int h) {
        RingGL* gl = place.gl();
        if (!gl) throw std::runtime_error("the recording has no ring drawing");
        _draw_again(*gl, f, w, h, look);
      },
      start);
  if (got) _send(std::move(got->first), start);
}

// `end` is the slot count the file should reach with this picture, so the repeat count is whatever
// is missing from `_sent`. A picture that adds no slot is dropped here.
void LiveRecorder::_send(Frame buf, long long end, bool block) {
  long long n = 0;
  {
    // The lock is let go before the put, which can wait up to END_PUT_LIMIT; holding it would
    // stall the hook on the window's thread.
    std::lock_guard lock(send_mu_);
    n = end - _sent;
  }
  if (n <= 0) return;
  const int repeat = static_cast<int>(std::min<long long>(n, INT_MAX));
  const bool ok = block ? _writer->put_within(std::move(buf), repeat, END_PUT_LIMIT)
                        : _writer->put(std::move(buf), repeat, false);
  std::lock_guard lock(send_mu_);
  // `_sent` moves only on success, so a refused picture's slots fall to the next one: with 10
  // sent, a refusal at 11 followed by a picture up to 12 repeats that picture twice.
  if (ok) {
    _sent = end;
    _refused = false;
  } else {
    // Counted where the window reads it: at once when the hook sends.
    ++(_draws_in_hook() ? dropped : _refusals);
    _refused = true;
  }
}

void LiveRecorder::_release(View& view) {
  if (_draw) {
    // The frames handed over are drawn and sent, then the last picture
    // read back; the capture objects go with the drawing thread's context.
    const long long end = _timeline;
    _draw->stop([this, end](DrawPlace&) {
      if (!_cap) return;
      try {
        // The capture runs one picture behind, so the last one is still inside it. It is sent up
        // to the end of the timeline, waiting for room, because no later picture could fill its
        // slots.
        Captured got = _cap->flush();
        if (got) _send(std::move(got->first), end, true);
      } catch (...) {
      }
      try {
        _cap->del();
      } catch (...) {
      }
    });
    _draw.reset();
    _cap.reset();
    std::lock_guard lock(send_mu_);
    // No further hook call may come to collect these, and the thread that counts them has ended.
    dropped += _refusals;
    _refusals = 0;
    return;
  }
  if (!_cap) return;
  try {
    view.makeCurrent();
    // If the view's context is no longer the one the capture was made in, the last picture is
    // given up and the objects are not deleted through the wrong context.
    if (parts_.context() == _ctx) {
      Captured got = _cap->flush();
      if (got) _send(std::move(got->first), _timeline, true);
      _cap->del();
    }
  } catch (...) {
  }
  try {
    view.doneCurrent();
  } catch (...) {
  }
  _cap.reset();
  _ctx = nullptr;
}

// Calling it again does nothing. The hook goes before the release, so no new frame arrives while
// the last picture is read back. After a detach there is no view left, and the release has already
// been done.
void LiveRecorder::end() {
  if (_stopped) return;
  _stopped = true;
  if (!_view) return;
  if (is_ours(*_view, this)) _view->after_frame = nullptr;
  _release(*_view);
  _view = nullptr;
}

}  // namespace pellium::record
