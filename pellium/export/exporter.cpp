// The exporter's set-up, its song decoding and its drawing steps.
#include "pellium/export/exporter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSocketNotifier>
#include <QSurfaceFormat>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "pellium/base/clock.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/dsp/eq.h"
#include "pellium/frames/frames.h"
#include "pellium/recorder/paths.h"
#include "pellium/render/ringgl.h"
#include "pellium/settings/tables.h"
#include "pellium/stems/stems.h"

namespace pellium::exporter {

namespace {

// Keeps only the last part of the path, which is how the messages below name the song.
std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Any value between -1 and 1 truncates to zero and is refused like zero itself, and so are NaN and
// infinity, before recorder::even gets the number.
int checked_side(double v) {
  if (!std::isfinite(v) || std::trunc(v) == 0.0)
    throw std::invalid_argument("FileExporter needs a real width and height");
  return recorder::even(v);
}

// A missing key and a value that is not text both give the fallback, so a setting of the wrong
// kind never throws here.
std::string text_of(const Json* v, const std::string& fallback) {
  return v && v->is_text() ? v->as_text() : fallback;
}

// The decode worker: the song, or the failure's message, into the job.
void decode_into(const std::shared_ptr<FileExporter::Job>& job, const std::string& song_path,
                 const Settings& settings, const ExportParts& parts) {
  const std::string name = file_name(song_path);
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(song_path, ec)) throw RecordError(name + " was not found.");
    // The lambda holds the job itself, not a reference to the exporter, so the flag can still be
    // read by a worker that was detached.
    auto cancelled = [job] { return job->cancelled.load(); };
    const std::string whole = record::absolute(song_path);  // FFmpeg may decode it
    audio::Decoded decoded = parts.decode ? parts.decode(whole, cancelled) : audio::decode_file(whole, cancelled);
    std::string method = text_of(settings.find("stems"), std::string(stems::OFF));
    // "stems" may be off while other settings still need stems; the method used last is then
    // taken, or stems::best() when none is recorded.
    if (method == stems::OFF && stems::needs_stems(settings)) {
      const std::string last = text_of(settings.find("stems_last"), "");
      method = !last.empty() ? last : stems::best();
    }
    if (method != stems::OFF) {
      // No separator exists in this program: every split fails, so the
      // stems never reach the drawing.
      try {
        (void)stems::split_stems(decoded.samples->span(), decoded.samples->channels(), decoded.rate, method,
                                 cancelled);
      } catch (const std::exception& e) {
        throw RecordError("Could not split " + name + " into stems: " + e.what());
      }
    }
    // A cancelled decode leaves both slots empty; _poll_decode returns on its own cancelled flag
    // before it would report that as nothing decoded.
    if (!job->cancelled.load()) job->decoded = std::move(decoded);
  } catch (const RecordError& e) {
    // RecordError carries a finished message and is stored unchanged; the two handlers after it
    // put the song's name in front.
    job->decode_error = e.what();
  } catch (const audio::FfmpegError& e) {
    // FFmpeg's error text may be blank once trimmed, so a fixed sentence stands in for the reason.
    const QString words = QString::fromUtf8(audio::ffmpeg_words(e.stderr_text())).trimmed();
    const std::string why = words.isEmpty() ? std::string("ffmpeg could not decode it") : words.toStdString();
    job->decode_error = "Could not read " + name + ": it is not a sound or video file Orvane can open.\n" + why;
  } catch (const std::exception& e) {
    job->decode_error = "Could not read " + name + ": " + e.what();
  }
}

}  // namespace

// Later writes win: table defaults first, then the derived values, then the caller's own keys.
// With bpm 90 given, 120 is written first and 90 replaces it.
Settings _full_settings(const Settings* given) {
  Settings s;
  try {
    for (const auto& p : app::PARAMS) s.set(p.key, p.def);
    for (const auto& c : app::CHECKS) s.set(c.key, c.def);
  } catch (...) {
  }
  const Settings none;
  const Settings& g = given ? *given : none;
  // The old sliders count only when the caller gave no "eq" and all three are numbers; if one is
  // missing or is text, the other two are ignored and EQ_DEFAULT is used.
  if (!g.contains("eq")) {
    const Json *b = g.find("bass"), *m = g.find("mid"), *t = g.find("treble");
    if (b && m && t && b->is_number() && m->is_number() && t->is_number())
      s.set("eq", eq_to_json(eq_from_sliders(b->as_double(), m->as_double(), t->as_double())));
    else
      s.set("eq", eq_to_json(EQ_DEFAULT));
  }
  s.set("tempo_auto", true);
  s.set("bpm", 120.0);
  for (const auto& [key, value] : g) s.set(key, value);
  // This has to follow the copy loop, since only then does "caption" hold the caller's choice
  // rather than the default.
  if (!g.contains("caption_song")) s.set("caption_song", s.get("caption", false).truthy());
  return s;
}

// Members are initialised in the order the class declares them, so title can read song_path, the
// member already filled: "/music/Song.flac" gives "Song". The frame rate is cut to a whole number,
// so 29.97 becomes 29.
FileExporter::FileExporter(std::string song_path_, std::string out_path_, const Settings* settings_, double width_,
                           double height_, double fps_, bool include_audio_, std::optional<double> max_seconds_,
                           QObject* parent, std::optional<HdrSpec> hdr_, ExportParts parts)
    : QObject(parent),
      hdr(std::move(hdr_)),
      song_path(std::move(song_path_)),
      out_path(std::move(out_path_)),
      settings(_full_settings(settings_)),
      width(checked_side(width_)),
      height(checked_side(height_)),
      fps(static_cast<int>(std::trunc(fps_))),
      include_audio(include_audio_),
      max_seconds(max_seconds_),
      title(std::filesystem::path(song_path).stem().string()),
      parts_(std::move(parts)),
      _job(std::make_shared<Job>()),
      _bell(std::make_shared<RoomBell>()) {
  // Without an eventfd there is nothing to watch, and a full queue is then looked at again every
  // ROOM_LOOK_MS only.
  if (_bell->fd >= 0) {
    _bell_note = std::make_unique<QSocketNotifier>(_bell->fd, QSocketNotifier::Read);
    connect(_bell_note.get(), &QSocketNotifier::activated, this, [this] {
      _bell->clear();
      _room();
    });
  }
  // Pieces the caller left empty get the real ones here; an empty decode is settled later, in
  // decode_into.
  if (parts_.ffmpeg.empty()) parts_.ffmpeg = recorder::FFMPEG;
  if (!parts_.sink) parts_.sink = [](const record::SinkSpec& s) { return record::ffmpeg_sink(s); };
  connect(&_timer, &QTimer::timeout, this, &FileExporter::_tick);
}

FileExporter::~FileExporter() {
  // The writer may outlive this exporter (the finishing worker holds it):
  // it may still ring the bell, which nothing watches any more.
  _bell_note.reset();
  _timer.stop();
  // Set before the cancel below, so that cancel(true) cleans up without emitting failed.
  _quiet = true;
  if (_phase != "idle" && _phase != "done") {
    try {
      cancel(true);
    } catch (...) {
    }
  }
  // Workers still running end on their own with the job they hold.
  if (_decoder.joinable()) {
    // A std::thread destroyed while joinable ends the process, so each one is joined or detached.
    // Joining only when its done flag is up keeps the destructor from waiting on a long decode.
    if (_job->decoded_done.load()) _decoder.join();
    else _decoder.detach();
  }
  if (_finisher.joinable()) {
    if (_job->done.load()) _finisher.join();
    else _finisher.detach();
  }
  // Also covers the phases in which nothing was cancelled; after a cancel it finds the pieces
  // already released.
  _cleanup(false);
}

void FileExporter::start() {
  if (_phase != "idle") return;
  if (auto clash = _path_clash()) {
    _phase = "done";
    const QString msg = QString::fromStdString(*clash);
    // Sent from the event loop, so start() has returned before the failure arrives. With this as
    // the context, the call is dropped if the exporter is destroyed first.
    QTimer::singleShot(0, this, [this, msg] { emit failed(msg); });
    return;
  }
  _phase = "decode";
  // The thread gets copies of the path, settings and parts plus a share of the job, and no pointer
  // to the exporter, because the destructor may detach it.
  _decoder = std::thread([job = _job, song = song_path, s = settings, p = parts_] {
    decode_into(job, song, s, p);
    // Raised last: once the GUI thread sees it, the result or the error is already in its slot.
    job->decoded_done.store(true);
  });
  _timer.start(20);
}

std::optional<std::string> FileExporter::_path_clash() const {
  // The side file is checked too, because it is written during an export with sound and deleted
  // afterwards; a song under that very name would be lost.
  for (const std::string& candidate : {out_path, recorder::side_file(out_path, ".video-part.mp4")})
    if (recorder::_same_file(candidate, song_path))
      return "The video cannot be saved over the song it is made from. Choose another file name.";
  return std::nullopt;
}

void FileExporter::_decode() {
  decode_into(_job, song_path, settings, parts_);
  _job->decoded_done.store(true);
}

void FileExporter::_poll_decode() {
  if (!_job->decoded_done.load()) return;
  // The join comes before the slots are read, as the flag is raised just before the thread ends.
  if (_decoder.joinable()) _decoder.join();
  if (cancelled.load()) return;
  if (_job->decode_error) throw RecordError(*_job->decode_error);
  if (!_job->decoded) throw RecordError("Could not read " + file_name(song_path) + ": nothing was decoded");
  const audio::Decoded d = std::move(*_job->decoded);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  _job->decoded.reset();
  _open(*d.samples, d.rate);
  _phase = "render";
  // An interval of 0 brings the next tick as soon as the event loop has handled its waiting
  // events.
  _timer.setInterval(0);
}

void FileExporter::_open(const audio::Samples& samples, int rate) {
  const std::size_t frames = samples.frames();
  if (frames == 0) throw RecordError(file_name(song_path) + " has no sound in it.");
  const int ch = samples.channels();
  // For a mono song second is 0, so the one channel is averaged with itself and keeps its level.
  // With more than two channels only the first two are mixed.
  const int second = std::min(1, ch - 1);
  _mono.resize(frames);
  const float* x = samples.data();
  for (std::size_t i = 0; i < frames; ++i)
    _mono[i] = 0.5f * (x[i * ch] + x[i * ch + second]);
  sr = rate;
  duration = static_cast<double>(frames) / static_cast<double>(sr);
  // A limit of 0 means no limit, and a limit longer than the song changes nothing.
  if (max_seconds && *max_seconds != 0.0) duration = std::min(duration, *max_seconds);
  // The small amount taken off stops a rounding error from adding a frame: 2 s at 60 fps may come
  // out as 120.0000000001 and must stay 120, while 2.01 s gives 120.6 and so 121. Even the
  // shortest song gets one frame.
  total = std::max(1LL, static_cast<long long>(std::ceil(duration * fps - 0.000001)));
  // Samples per frame, often not whole: 44100 Hz gives 735 at 60 fps but 1837.5 at 24 fps.
  // _render_some carries the fraction in _acc.
  _spf = static_cast<double>(sr) / fps;
  _acc = 0.0;
  _pos = 0;

  // The analyser is made and configured before the frame maker, which is built on a reference to
  // it.
  _an = std::make_unique<RingAnalyzer>();
  const Json* rings = settings.find("rings");
  _an->set_rings(ring_count(rings && rings->is_number() ? rings->as_double() : 0.5));
  _an->reset_stream(sr);
  _frames = std::make_unique<FrameMaker>(*_an, settings);
  _frames->hdr = hdr.has_value();
  _look = hdr ? hdr->output() : nullptr;

  QSurfaceFormat format;
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  _ctx = std::make_unique<QOpenGLContext>();
  _ctx->setFormat(format);
  if (!_ctx->create()) throw RecordError("OpenGL 3.3 is not available for drawing the video.");
  _surf = std::make_unique<QOffscreenSurface>();
  _surf->setFormat(_ctx->format());
  _surf->create();
  if (!_ctx->makeCurrent(_surf.get())) throw RecordError("Could not use OpenGL for drawing the video.");
  // On any failure the context is released before the exception goes on to _tick; _cleanup then
  // makes it current again to free what was made.
  try {
    _gl = std::make_unique<RingGL>();
    _cap = record::gl_grab(width, height, hdr);
    const bool on = settings.get("caption", false).truthy();
    const Json* song = settings.find("caption_song");
    // A missing "caption_song" counts as on, so the title is shown unless the setting turns it
    // off.
    if (on && (!song || song->truthy()))
      _cap->set_caption(std::make_pair(std::string("Orvane"), title));
    else if (on)
      _cap->set_caption(std::make_pair(std::string("Orvane"), std::string()));
    else
      _cap->set_caption(std::nullopt);
  } catch (...) {
    _ctx->doneCurrent();
    throw;
  }
  _ctx->doneCurrent();
  // With sound, the picture goes to a side file that the sound run later reads; without sound,
  // FFmpeg writes the output directly and nothing is joined.
  _video_path = include_audio ? recorder::side_file(out_path, ".video-part.mp4") : out_path;
  // Recorded before FFmpeg makes it: a kill from here on leaves a record
  // for the next start to find the part by.
  if (include_audio)
    _job->part = std::make_unique<PartClaim>(
        parts_.part_records.empty() ? part_records_folder() : parts_.part_records, record::absolute(*_video_path));
  _writer = parts_.sink(record::SinkSpec{record::absolute(*_video_path), width, height, fps, !include_audio, false, hdr});
  {
    // From here on _cleanup(true) deletes this file. The lock is needed because the finishing
    // worker adds to the same set.
    std::lock_guard lock(_job->mu);
    _job->ours.insert(*_video_path);
  }
  encoder = _writer->encoder();
  // The callback shares the bell and not the exporter, so a writer that lives longer can still
  // ring without touching a destroyed object.
  _writer->on_taken([bell = _bell] { bell->ring(); });
}

FileExporter::RoomBell::RoomBell() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FileExporter::RoomBell::~RoomBell() {
  if (fd >= 0) ::close(fd);
}

void FileExporter::RoomBell::ring() noexcept {
  // The exchange lets one ring through per arming, so a run of taken frames costs one write
  // instead of one each.
  if (fd < 0 || !armed.exchange(false)) return;
  const std::uint64_t one = 1;
  // A full counter (never reached) or any failure only leaves the drawing to
  // its own next look.
  (void)!::write(fd, &one, sizeof one);
}

void FileExporter::RoomBell::clear() noexcept {
  // Reading sets the eventfd's counter back to zero; left unread, the descriptor would stay
  // readable and the notifier would keep firing. The descriptor does not block, so an empty
  // counter just returns.
  std::uint64_t n = 0;
  (void)!::read(fd, &n, sizeof n);
}

void FileExporter::_room() {
  // A ring may arrive after drawing has ended; the check keeps it from changing the finish phase's
  // 30 ms polling.
  if (_phase == "render") _timer.setInterval(0);
}

// Each tick does one step of the phase: decode, render, finish. All exceptions end here as a
// failed export, because they must not pass through Qt's event loop.
void FileExporter::_tick() {
  try {
    if (_phase == "decode") _poll_decode();
    else if (_phase == "render") _render_some();
    else if (_phase == "finish") _poll_finish();
  } catch (const RecordError& e) {
    _fail(e.what());
  } catch (const std::exception& e) {
    _fail(std::string("Export failed: ") + e.what());
  } catch (...) {
    _fail("Export failed: unknown failure");
  }
}

void FileExporter::_render_some() {
  if (!_writer->room()) {
    // Nothing can be handed over until FFmpeg takes a frame: rather than come
    // straight back on a 0 ms timer (a core spun, taken from the encoder it
    // waits for), sleep until the writer says so. Armed before looking once
    // more, so a frame taken in between is not missed.
    _bell->armed = true;
    if (!_writer->room()) {
      // A writer that failed may never have room again, so its error is looked at before going to
      // sleep.
      if (auto e = _writer->error()) throw RecordError(*e);
      if (_timer.interval() != ROOM_LOOK_MS) _timer.setInterval(ROOM_LOOK_MS);
      return;
    }
    _bell->armed = false;
  }
  if (_timer.interval() != 0) _timer.setInterval(0);
  const double t0 = monotonic_seconds();
  // Drawing stops taking new frames after about 8 ms, so the GUI thread can handle its other
  // events between ticks.
  const double end = t0 + 0.008;
  if (!_ctx || !_surf || !_ctx->makeCurrent(_surf.get()))
    throw RecordError("Lost the OpenGL context while drawing the video.");
  try {
    const double dt = 1.0 / fps;
    while (frames_done < total && _writer->room() && monotonic_seconds() < end) {
      // Whole samples are fed and the fraction is kept: at 1837.5 per frame the first frame takes
      // 1837 and leaves 0.5, the second takes 1838 and leaves 0. Sound and picture therefore do
      // not drift apart.
      _acc += _spf;
      const long long n = static_cast<long long>(std::floor(_acc));
      _acc -= static_cast<double>(n);
      const long long len = static_cast<long long>(_mono.size());
      // The last piece is cut to what is left of the song; after that nothing is fed, but frames
      // are still drawn up to total.
      if (n > 0 && _pos < len)
        _an->feed(std::span<const float>(_mono.data() + _pos, static_cast<std::size_t>(std::min(n, len - _pos))));
      _pos += n;
      const FrameValues f = (*_frames)(dt);
      record::Captured out = _cap->capture(
          [&](int w, int h) { _gl->draw(f, w, h, false, _look.get()); }, std::nullopt);
      // A capture may hand back nothing for a frame; the flush after the last frame collects what
      // is still held.
      if (out) _writer->put(std::move(out->first), 1, true);
      ++frames_done;
    }
    if (auto e = _writer->error()) throw RecordError(*e);
    if (frames_done >= total) {
      record::Captured out = _cap->flush();
      if (out) _writer->put(std::move(out->first), 1, true);
      // Done here because the GL objects must be freed while their context is current.
      _free_gl();
    }
  } catch (...) {
    if (_ctx) _ctx->doneCurrent();
    render_seconds += monotonic_seconds() - t0;
    throw;
  }
  if (_ctx) _ctx->doneCurrent();
  render_seconds += monotonic_seconds() - t0;
  const double frac = static_cast<double>(frames_done) / static_cast<double>(total);
  // The last 3 or 1 percent is left for the finishing worker; _poll_finish sends 1.0 only after
  // success.
  _emit_progress(frac * (include_audio ? 0.97 : 0.99));
  // A receiver of progress may have cancelled the export during the signal, which resets _writer;
  // going on would hand the finishing worker an empty one.
  if (_phase != "render") return;
  if (frames_done >= total) {
    _phase = "finish";
    _timer.setInterval(30);
    FinishPlan plan{_writer, *_video_path, out_path, song_path, encoder, parts_.ffmpeg,
                    duration, include_audio, parts_.limits};
    // The worker gets the plan by value and a share of the job, so it can go on after the exporter
    // is gone.
    _finisher = std::thread([job = _job, plan] {
      _finish(job, plan);
    });
  }
}

void FileExporter::_emit_progress(double x) {
  // Steps under 0.002 are swallowed, which keeps a long export to about 500 signals. _last_emit
  // starts at -1, so the first value passes.
  if (x - _last_emit >= 0.002 || x >= 1.0) {
    _last_emit = x;
    emit progress(x);
  }
}

}  // namespace pellium::exporter
