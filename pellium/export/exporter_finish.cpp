// The exporter's finishing worker, its polling, cancelling and clean-up.
#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "pellium/base/clock.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/export/exporter.h"
#include "pellium/frames/frames.h"
#include "pellium/recorder/paths.h"
#include "pellium/recorder/writer.h"
#include "pellium/render/ringgl.h"
#include "platform/process/child.h"

namespace pellium::exporter {

namespace {

std::string six_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}
}  // namespace

std::vector<std::string> FileExporter::_mux_args(const FinishPlan& p, const std::string& ff) {
  using record::absolute;
  // The -t stands before the second -i, so it limits how much of the song is read, to the length
  // of the picture. The picture is copied without encoding it again; only the sound is encoded.
  std::vector<std::string> a{ff, "-nostdin", "-hide_banner", "-nostats", "-v",   "error", "-y",   "-i",  absolute(p.video_path),
                             "-t",   six_decimals(p.duration), "-i",  absolute(p.song_path), "-map", "0:v:0", "-map",
                             "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart"};
  // Apple's players expect the hvc1 tag on HEVC in an MP4.
  if (recorder::is_hevc(p.encoder)) a.insert(a.end(), {"-tag:v", "hvc1"});
  a.insert(a.end(), {"-f", "mp4", absolute(p.out_path)});
  return a;
}

void FileExporter::_finish(const std::shared_ptr<Job>& job, const FinishPlan& plan) {
  try {
    const double t0 = monotonic_seconds();
    try {
      plan.writer->close();
    } catch (...) {
      // The time is stored on both paths, since _poll_finish adds it to render_seconds even when
      // closing failed.
      job->close_seconds = monotonic_seconds() - t0;
      throw;
    }
    job->close_seconds = monotonic_seconds() - t0;
    if (plan.include_audio && !job->cancelled.load()) {
      const std::string ff = recorder::ffmpeg_exe(plan.ffmpeg);
      const auto args = _mux_args(plan, ff);
      std::shared_ptr<process::Child> proc;
      {
        // A cancel raises `cancelled` before its kills, which take the
        // same lock as this start: once the kills have run, no sound run
        // starts.
        std::lock_guard lock(job->mu);
        if (!job->cancelled.load()) {
          // Listed before the process starts, so a run that is killed or fails halfway still has
          // its output deleted by the clean-up.
          job->ours.insert(plan.out_path);
          proc = std::make_shared<process::Child>(args, process::Child::Streams{false, false, true});
          job->mux_proc = proc;
        }
      }
      if (proc) {
        // 100 ms for each second of video on top of the fixed limit: a 200 s song adds 20000 ms,
        // that is 20 s.
        const auto limit = plan.limits.mux + std::chrono::milliseconds(static_cast<long long>(
                                                 std::ceil(std::max(0.0, plan.duration) * 100.0)));
        const process::Child::Outcome o = proc->exchange({}, limit);
        // After a cancel the process was probably killed, so its exit code and output say nothing
        // worth reporting.
        if (!job->cancelled.load()) {
          if (o.timed_out)
            throw RecordError("Adding the sound to the video did not finish within " +
                              std::to_string(static_cast<long long>(std::ceil(limit.count() / 1000.0))) + " s.");
          if (o.code != 0) {
            const QString whole = QString::fromUtf8(o.err.data(), static_cast<qsizetype>(o.err.size())).trimmed();
            const std::string tail = recorder::last_chars(whole.toStdString(), 1200);
            // A problem with the place being written to explains more than FFmpeg's own words, so
            // it is looked for first.
            if (auto place = recorder::_place_message(plan.out_path)) throw RecordError(*place);
            throw RecordError("Adding the sound to the video failed:\n" + tail);
          }
          // An exit code of 0 is not taken as proof: the output is still checked against the
          // expected length.
          if (auto bad = recorder::_unsaved_message(ff, plan.out_path, plan.duration, o.err)) throw RecordError(*bad);
        }
      }
      // Reached only with sound, so this is the side file and not the output. When something above
      // throws, the side file is left to _cleanup(true).
      recorder::_remove(plan.video_path);
    }
  } catch (const RecordError& e) {
    job->finish_error = e.what();
  } catch (const std::exception& e) {
    job->finish_error = std::string("Export failed: ") + e.what();
  } catch (...) {
    job->finish_error = "Export failed: unknown failure";
  }
  std::set<std::string> left;
  bool abandoned;
  {
    // done is raised and abandoned read under one lock, the same one cancel uses to read done and
    // set abandoned. So either cancel sees a finished worker, or the worker sees that it must
    // delete its files itself.
    std::lock_guard lock(job->mu);
    job->done.store(true);
    abandoned = job->abandoned;
    if (abandoned) left = job->ours;
  }
  // The exporter gave up waiting and has cleaned up already: what this
  // worker made since is its own to delete, and then the record.
  for (const auto& p : left) recorder::_remove(p);
  if (abandoned) {
    std::lock_guard lock(job->mu);
    job->part.reset();
  }
}

void FileExporter::_poll_finish() {
  if (!_job->done.load()) return;
  // The worker's plain fields, such as finish_error and close_seconds, are read only after this
  // join.
  if (_finisher.joinable()) _finisher.join();
  _timer.stop();
  render_seconds += _job->close_seconds;
  // This completes a cancel(false) made in the finish phase, which only killed the processes and
  // returned.
  if (cancelled.load()) {
    _cleanup(true);
    _phase = "done";
    emit failed(QStringLiteral("Export cancelled."));
    return;
  }
  if (_job->finish_error) {
    _fail(*_job->finish_error);
    return;
  }
  // The phase changes before the signals, so a receiver that calls cancel() now changes nothing
  // and the finished video stays.
  _phase = "done";
  _cleanup(false);
  _emit_progress(1.0);
  emit finished(QString::fromStdString(out_path));
}

void FileExporter::cancel(bool wait) {
  if (_phase == "done" || _phase == "idle") return;
  cancelled.store(true);
  // Raised before the lock below is taken, as the worker tests it under that lock before starting
  // the sound run.
  _job->cancelled.store(true);
  if (_phase == "finish") {
    {
      std::lock_guard lock(_job->mu);
      if (_job->mux_proc) _job->mux_proc->kill();
    }
    // The worker may still be closing the writer rather than adding the sound, so both are killed.
    if (_writer) _writer->kill();
    // Without waiting, the timer keeps running and _poll_finish cleans up and reports once the
    // worker is done.
    if (!wait || !_finisher.joinable()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(parts_.cancel_wait);
    while (!_job->done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool done;
    {
      // Read again under the lock, because the worker may have finished just after the loop gave
      // up.
      std::lock_guard lock(_job->mu);
      done = _job->done.load();
      if (!done) _job->abandoned = true;
    }
    if (done) _finisher.join();
    else _finisher.detach();
    _timer.stop();
    _cleanup(true);
    _phase = "done";
    return;
  }
  // In decode or render no finishing worker exists, so everything can be released at once. A
  // decode still running sees the job's flag and keeps its result to itself.
  _timer.stop();
  _cleanup(true);
  _phase = "done";
  if (!_quiet) emit failed(QStringLiteral("Export cancelled."));
}

void FileExporter::_fail(const std::string& msg) {
  _timer.stop();
  _cleanup(true);
  _phase = "done";
  // Emitted last, when the files are gone and the phase is "done".
  emit failed(QString::fromStdString(msg));
}

// The caller must have made _ctx current, as both callers do.
void FileExporter::_free_gl() {
  if (_cap) {
    _cap->del();
    _cap.reset();
  }
  _gl.reset();
}

// Each piece is tested and then reset, so a second call, such as the destructor's after a cancel,
// does no harm.
void FileExporter::_cleanup(bool remove_output) {
  if (_ctx) {
    try {
      if (_cap && _surf && _ctx->makeCurrent(_surf.get())) {
        _free_gl();
        _ctx->doneCurrent();
      }
    } catch (...) {
    }
    // If the context could not be made current, the objects are still dropped here, before the
    // context itself goes.
    _cap.reset();
    _gl.reset();
    _ctx.reset();
  }
  if (_surf) {
    _surf->destroy();
    _surf.reset();
  }
  if (_writer) {
    // The writer is aborted before its files are deleted below. The finishing worker's plan may
    // hold it longer than this handle does.
    if (remove_output) _writer->abort();
    _writer.reset();
  }
  if (remove_output) {
    std::set<std::string> ours;
    {
      // The names are copied under the lock and the files deleted outside it, so a worker still
      // running is not held up by the disk.
      std::lock_guard lock(_job->mu);
      ours = _job->ours;
    }
    for (const auto& p : ours) recorder::_remove(p);
  }
  _mono.clear();
  _mono.shrink_to_fit();
  // The frame maker goes before the analyser it was built on.
  _frames.reset();
  _an.reset();
  // Until the flag is up the slot belongs to the decode worker and must not be touched.
  if (_job->decoded_done.load()) _job->decoded.reset();
  {
    std::lock_guard lock(_job->mu);
    _job->mux_proc.reset();
    // A worker left running removes what it made, and then the record.
    if (!_job->abandoned) _job->part.reset();
  }
}

}  // namespace pellium::exporter
