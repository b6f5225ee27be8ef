/*
 * Lays a WAV under a finished video by one run of FFmpeg: the picture is copied untouched and the
 * sound encoded as AAC. The run has a time limit that grows with the video, and its result is
 * checked even when FFmpeg reports success.
 */
#include <QList>
#include <cmath>

#include "pellium/recorder/writer.h"
#include "platform/process/child.h"

namespace pellium::recorder {

Args mux_args(const std::string& ff, const std::string& video_path, const std::string& wav_path,
              const std::string& out_path, const std::string& encoder) {
  Args a{ff,     "-nostdin", "-hide_banner", "-nostats", "-v",   "error", "-y",     "-i",    video_path, "-i",
         wav_path, "-map",       "0:v:0",    "-map", "1:a:0", "-c:v",   "copy",  "-c:a",     "aac",
         "-b:a", "256k",         "-shortest", "-movflags", "+faststart"};
  // Apple's players take HEVC in an MP4 only under the hvc1 tag.
  if (is_hevc(encoder)) a.insert(a.end(), {"-tag:v", "hvc1"});
  a.insert(a.end(), {"-f", "mp4", out_path});
  return a;
}

void mux_audio(const std::string& video_path, const std::string& wav_path, const std::string& out_path,
               const std::string& encoder, double video_seconds, const std::string& ffmpeg, Limits limits) {
  const std::string ff = ffmpeg_exe(ffmpeg);
  process::Child child(mux_args(ff, video_path, wav_path, out_path, encoder), process::Child::Streams{false, false, true});
  // 100 ms for each second of video: with the default limit, 600 s of video add 60 s and give 120
  // s.
  const auto limit = limits.mux + std::chrono::milliseconds(static_cast<long long>(
                                      std::ceil(std::max(0.0, video_seconds) * 100.0)));
  const auto o = child.exchange({}, limit);
  if (o.timed_out)
    throw RecordError("Adding the song's sound to the video did not finish within " +
                      std::to_string(static_cast<long long>(std::ceil(limit.count() / 1000.0))) + " s.");
  if (o.code == 0) {
    if (auto bad = _unsaved_message(ff, out_path, video_seconds, o.err)) throw RecordError(*bad);
    return;
  }
  // A folder or disk that cannot take the file explains the failure better than FFmpeg's own
  // words, so it is told first.
  const std::string tail = error_tail(std::string_view(o.err.data(), o.err.size()));
  if (auto place = _place_message(out_path)) throw RecordError(*place);
  throw RecordError("Adding the song's sound to the video failed:\n" + tail);
}

}  // namespace pellium::recorder
