// The live recorder's second half: completing the file, deciding whether
// it stays, and laying the tapped song's sound under it.
#include <cmath>
#include <filesystem>

#include "pellium/record/live.h"
#include "pellium/recorder/paths.h"
#include "platform/files/files.h"

namespace pellium::record {

namespace {
bool exists(const std::string& path) {
  files::Stat st;
  return files::world()->stat(path, &st) == 0;
}
// An exception may carry an empty text; the fallback keeps messages built from it from ending in
// nothing.
std::string reason(const std::exception& e) {
  const std::string what = e.what();
  return what.empty() ? std::string("unknown failure") : what;
}
}  // namespace

std::optional<std::string> LiveRecorder::saved_path() const {
  std::lock_guard lock(mu_);
  return saved_as;
}

std::optional<std::string> LiveRecorder::sound_problem() const {
  std::lock_guard lock(mu_);
  return sound_error;
}

// A call after the recorder has stopped finishes nothing again and only reports the outcome:
// nothing after an error, else the name the file really got, which is saved_as when the final name
// could not be used.
std::optional<std::string> LiveRecorder::stop() {
  if (_stopped) {
    if (error()) return std::nullopt;
    if (auto s = saved_path()) return s;
    return path;
  }
  end();
  return finish_file();
}

std::string LiveRecorder::finish() {
  auto p = finish_file();
  if (!p) throw RecordError(error().value_or("Nothing was recorded."));
  return *p;
}

std::optional<std::string> LiveRecorder::finish_file() {
  if (!_writer) {
    set_error("Nothing was recorded.");
    return std::nullopt;
  }
  try {
    _writer->close();
  } catch (const std::exception& e) {
    // A failed close is kept as an error instead of leaving the method, so the clean-up below
    // still runs and can keep what plays.
    set_error(reason(e));
  }
  if (!error() && _writer->written() == 0)
    set_error("Nothing was recorded: the window did not draw while recording (it may have been minimised or hidden).");
  if (error()) {
    _keep_playable();
    _drop_audio();
    return std::nullopt;
  }
  if (audio) return _add_audio();
  return path;
}

// A problem with the sound does not fail the recording: it goes into sound_error and the silent
// video takes the final name. That video is deleted only after a mux has succeeded, as until then
// it is the only copy.
std::optional<std::string> LiveRecorder::_add_audio() {
  const std::string wav = side_file(path, ".audio-part.wav");
  bool muxed = false;
  auto note = [&](std::string msg) {
    std::lock_guard lock(mu_);
    sound_error = std::move(msg);
  };
  try {
    const long long written = _writer->written();
    // False means there was no sound to lay, so the video is saved silent without a note. The
    // length given to the mux comes from the frames written: 300 frames at 30 fps make 10.0 s.
    if (audio->wav_for(segments, written, fps_, wav)) {
      parts_.mux(absolute(_video_path), absolute(wav), absolute(path), _writer->encoder(),
                 static_cast<double>(written) / fps_);
      muxed = true;
    }
  } catch (const RecordError& e) {
    note(e.what());
    recorder::_remove(path);
  } catch (const std::exception& e) {
    note("The song's sound could not be added: " + reason(e));
    recorder::_remove(path);
  }
  recorder::_remove(wav);
  _drop_audio();
  if (muxed) {
    recorder::_remove(_video_path);
    if (exists(_video_path))
      note(std::filesystem::path(_video_path).filename().string() +
           " (the video without sound) could not be deleted; it can be deleted by hand.");
    return path;
  }
  if (recorder::_replace(_video_path, path)) return path;
  // The rename failed but the video is still there, so its working name is returned and kept for
  // later calls of stop().
  if (exists(_video_path)) {
    std::lock_guard lock(mu_);
    saved_as = _video_path;
    return _video_path;
  }
  set_error("The video could not be saved.");
  return std::nullopt;
}

void LiveRecorder::_keep_playable() {
  // A failed recording is no saved one; but the seconds written before a
  // full disk or FFmpeg's end are kept when they play, and the user told.
  std::optional<double> kept;
  if (_writer->written() > 0) kept = _writer->playable_seconds();
  if (!kept || *kept < KEEP_MIN_SECONDS) {
    recorder::_remove(_video_path);
    return;
  }
  std::string where = _video_path;
  if (_video_path != path && recorder::_replace(_video_path, path)) where = path;
  // Halves round to even in the default mode: 2.5 s is told as 2, 3.5 s as 4.
  const auto secs = static_cast<long long>(std::nearbyint(*kept));
  std::lock_guard lock(mu_);
  if (where != path) saved_as = where;
  _error = _error.value_or("The video failed.") + "\nThe first " + std::to_string(secs) + " s were kept" +
           (audio ? ", without the song's sound," : "") + " in " + where + ".";
}

void LiveRecorder::_drop_audio() {
  if (!audio) return;
  // The close ends the tap thread, which may still be writing the raw file, so it must come before
  // the delete. Its error no longer matters for a file about to go.
  try {
    audio->close();
  } catch (...) {
  }
  recorder::_remove(audio->path);
}

}  // namespace pellium::record
