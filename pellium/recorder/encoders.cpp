/*
 * Finds a video encoder that works on this computer by having ffmpeg encode one blank frame with
 * each candidate. A request goes through choose, which first asks pick_encoder for the best
 * encoder at a small test size, then tests the real size and rate where that result is not enough.
 * The argument builders turn an encoder's name into its quality, colour and HDR options. Results
 * are kept in a State shared by all copies of an EncoderChoice and guarded by its lock, so a
 * search begun by warm_up also serves later callers.
 */
#include "pellium/recorder/encoders.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "pellium/recorder/hdrrec.h"
#include "platform/process/child.h"
#include "platform/thread/named_thread.h"

namespace pellium::recorder {

// Only successes are remembered: a search that found nothing, or a size that failed its test, is
// tried again at the next request.
struct EncoderChoice::State {
  std::string ffmpeg;
  Limits limits;
  std::mutex lock;  // not re-entrant: never held across pick_encoder
  std::optional<std::string> enc_best, hdr_best;
  std::set<Key> rate_ok;
  mutable std::atomic<int> runs{0};
};

// Chroma at quarter size makes 1.5 samples a pixel, of one byte in 8-bit video and two in HDR: 256
// x 256 gives 98304 or 196608 bytes. The cast comes before the product, so large sizes do not
// overflow int.
long long _frame_bytes(int w, int h, bool hdr) {
  const long long px = static_cast<long long>(w) * h;
  return hdr ? px * 3 : px * 3 / 2;
}

bool is_hevc(const std::string& name) { return name.rfind("hevc", 0) == 0 || name == "libx265"; }

// The two software encoders take planar 10-bit frames, the others p010le. The hvc1 tag names HEVC,
// so the AV1 encoder goes without it.
Args _hdr_tags(const std::string& name) {
  Args a{"-pix_fmt", name == "libsvtav1" || name == "libx265" ? "yuv420p10le" : "p010le"};
  a.insert(a.end(), _HDR_TAGS.begin(), _HDR_TAGS.end());
  if (name != "libsvtav1") a.insert(a.end(), {"-tag:v", "hvc1"});
  return a;
}

namespace {
// Chooses by pixels per second, with lower preset numbers being faster. In real time 1920 x 1080
// at 120 fps is exactly 248832000 and still gets p5; 3840 x 2160 at 60 fps gets p4, at 120 fps p3,
// and anything above that p1.
std::string nvenc_preset(int w, int h, long long fps, bool realtime) {
  const long long rate = static_cast<long long>(w) * h * fps;
  if (!realtime || rate <= 248832000LL) return "p5";
  if (rate <= 497664000LL) return "p4";
  if (rate <= 995328000LL) return "p3";
  return "p1";
}

// Allows 0.12 bits per pixel and frame, held between 4 and 100 Mbit/s. 1920 x 1080 at 30 fps comes
// to about 7.46 million; 640 x 480 at 30 fps would be about 1.1 million and is raised to 4
// million.
std::string mf_rate(int w, int h, long long fps) {
  double r = ((0.12 * w) * h) * static_cast<double>(fps);
  r = std::min(std::max(r, 4000000.0), 100000000.0);
  return std::to_string(static_cast<long long>(r));
}
}  // namespace

// Every name in the search lists needs a branch here: an unknown one throws invalid_argument,
// which ends the whole search instead of passing on to the next encoder.
Args _encoder_args(const std::string& name, int w, int h, long long fps, bool realtime) {
  Args a{"-c:v", name};
  auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  if (name == "h264_nvenc")
    add({"-preset", nvenc_preset(w, h, fps, realtime), "-tune", "hq", "-rc", "vbr", "-cq", "19", "-b:v", "0"});
  else if (name == "h264_qsv")
    add({"-preset", "medium", "-global_quality", "20"});
  else if (name == "h264_amf")
    add({"-quality", "quality", "-rc", "cqp", "-qp_i", "18", "-qp_p", "20", "-qp_b", "22"});
  else if (name == "h264_mf")
    add({"-b:v", mf_rate(w, h, fps)});
  else if (name == "libx264")
    add({"-preset", realtime ? "veryfast" : "medium", "-crf", "19"});
  else if (name == "hevc_nvenc")
    add({"-profile:v", "main10", "-preset", nvenc_preset(w, h, fps, realtime), "-tune", "hq", "-rc", "vbr", "-cq",
         "20", "-b:v", "0"});
  else if (name == "hevc_qsv")
    add({"-profile:v", "main10", "-preset", "medium", "-global_quality", "20"});
  else if (name == "hevc_amf")
    add({"-profile:v", "main10", "-quality", "quality", "-rc", "cqp", "-qp_i", "18", "-qp_p", "20", "-qp_b", "22"});
  else if (name == "libx265")
    add({"-preset", realtime ? "superfast" : "fast", "-crf", "20"});
  else if (name == "libsvtav1")
    add({"-preset", realtime ? "10" : "8", "-crf", "26"});
  else
    throw std::invalid_argument("unknown encoder " + name);
  return a;
}

// An empty result also means that the encoder does not carry the HDR10 metadata; _carries_hdr10
// and the search order rest on that.
Args _hdr_params(const std::string& name, const hdrrec::HdrSpec& hdr10) {
  if (name == "libx265")
    return {"-x265-params",
            "log-level=error:master-display=" + hdr10.mastering_display() + ":max-cll=" + hdr10.content_light()};
  if (name == "libsvtav1")
    return {"-svtav1-params",
            "mastering-display=" + hdr10.mastering_display_decimal() + ":content-light=" + hdr10.content_light()};
  return {};
}

// Options before "-i" describe the raw frame arriving on standard input, those after it the
// encoding. The null output discards the result, so a test leaves no file behind.
Args _test_args(const std::string& ff, const std::string& name, int w, int h, long long fps, bool hdr) {
  Args a{ff, "-nostdin", "-hide_banner", "-v", "error", "-f", "rawvideo", "-pix_fmt", hdr ? "p010le" : "yuv420p",
         "-s", decimal(w) + "x" + decimal(h), "-r", decimal(fps), "-i", "-"};
  auto append = [&](const Args& more) { a.insert(a.end(), more.begin(), more.end()); };
  append(hdr ? _HDR_INPUT_PARAMS : _INPUT_PARAMS);
  append(_encoder_args(name, w, h, fps, false));
  if (hdr) append(_hdr_params(name, hdrrec::HdrSpec::standard()));
  append(hdr ? _hdr_tags(name) : _COLOUR_TAGS);
  append({"-frames:v", "1", "-f", "null", "-"});
  return a;
}

EncoderChoice::EncoderChoice(std::string ffmpeg, Limits limits) : state_(std::make_shared<State>()) {
  state_->ffmpeg = std::move(ffmpeg);
  state_->limits = limits;
}

// The object is never destroyed, so it can still be used while other statics are torn down at
// exit.
EncoderChoice& EncoderChoice::program() {
  static EncoderChoice* const p = new EncoderChoice();
  return *p;
}

const std::string& EncoderChoice::ffmpeg() const { return state_->ffmpeg; }
const Limits& EncoderChoice::limits() const { return state_->limits; }

int EncoderChoice::runs() const { return state_->runs.load(); }

// An ffmpeg that cannot be started throws, as no other encoder would fare better with it. An
// encoder that fails or runs past the time limit only gives false, and the search goes on.
bool EncoderChoice::_try_encoder(const std::string& ff, const std::string& name, int w, int h, long long fps,
                                 bool hdr) const {
  const Args args = _test_args(ff, name, w, h, fps, hdr);
  state_->runs.fetch_add(1);
  std::optional<process::Child> child;
  try {
    child.emplace(args, process::Child::Streams{true, true, true});
  } catch (const std::system_error& e) {
    // The system error stays attached as the cause.
    std::throw_with_nested(RecordError("Could not start ffmpeg (" + ff + "): " + std::strerror(e.code().value())));
  }
  const std::string frame(static_cast<std::size_t>(_frame_bytes(w, h, hdr)), '\0');
  const auto outcome = child->exchange(frame, state_->limits.test);
  return !outcome.timed_out && outcome.code == 0;
}

bool _carries_hdr10(const std::string& name) { return !_hdr_params(name, hdrrec::HdrSpec::standard()).empty(); }

namespace {
// The order of the search: for HDR10 the encoders that carry the metadata
// come first, each part in the list's order.
std::vector<std::string> search_order(bool hdr) {
  if (!hdr) return ENCODERS;
  std::vector<std::string> order = HDR_ENCODERS;
  std::stable_partition(order.begin(), order.end(), _carries_hdr10);
  return order;
}
}  // namespace

// The lock is held for the whole search, so a second caller waits and then takes the stored answer
// instead of running the same tests.
std::string EncoderChoice::pick_encoder(bool hdr) {
  std::lock_guard lock(state_->lock);
  auto& best = hdr ? state_->hdr_best : state_->enc_best;
  if (best) return *best;
  const std::string ff = ffmpeg_exe(state_->ffmpeg);
  for (const auto& name : search_order(hdr)) {
    // This small size shows only that the encoder works at all; choose deals with the size and
    // rate really wanted.
    if (_try_encoder(ff, name, 256, 256, 30, hdr)) {
      best = name;
      return name;
    }
  }
  if (hdr)
    throw RecordError(
        "This computer has no 10-bit video encoder that works for an HDR video. Untick HDR video to record in 8 bits.");
  throw RecordError(
      "This computer has no H.264 video encoder that works: not the graphics card's, nor FFmpeg's own (this FFmpeg "
      "was built without libx264: Debian's \"ffmpeg\" package has it).");
}

std::string EncoderChoice::choose_encoder(int w, int h, long long fps, bool hdr) {
  if (hdr) return _choose_hdr(w, h, fps);
  return choose(w, h, fps, false);
}

std::string EncoderChoice::_choose_hdr(int w, int h, long long fps) { return choose(w, h, fps, true); }

// Throws only when each candidate has failed at this size and rate, or when pick_encoder finds
// none.
std::string EncoderChoice::choose(int w, int h, long long fps, bool hdr) {
  const std::string best = pick_encoder(hdr);
  const std::string& fallback = hdr ? HDR_FALLBACK : FALLBACK;
  std::vector<std::string> candidates{best};
  if (best != fallback) candidates.push_back(fallback);
  const int side = std::max(w, h);
  // A side over the limit, or a picture under the minimum size, rules out the best encoder and
  // leaves the fallback alone.
  if (side > (hdr ? HDR_HW_MAX_SIDE : HW_MAX_SIDE) || w < HW_MIN_W || h < HW_MIN_H) candidates = {fallback};
  // Up to 60 fps the best encoder is taken without a test at this size, except for HDR with a side
  // over HW_MAX_SIDE. A request for 120 fps goes on to the loop.
  if (fps <= 60 && candidates.front() == best && (!hdr || side <= HW_MAX_SIDE)) return best;
  for (const auto& c : candidates) {
    // Taken anew for each candidate and only after pick_encoder has returned, since that locks the
    // same mutex.
    std::lock_guard lock(state_->lock);
    const Key key{c, w, h, fps, hdr};
    if (!state_->rate_ok.count(key)) {
      const std::string ff = ffmpeg_exe(state_->ffmpeg);
      if (_try_encoder(ff, c, w, h, fps, hdr)) state_->rate_ok.insert(key);
    }
    if (state_->rate_ok.count(key)) return c;
  }
  throw RecordError("This computer's video encoder cannot make a " + decimal(w) + " x " + decimal(h) +
                    (hdr ? " HDR video at " : " video at ") + decimal(fps) +
                    " fps. Choose a lower frame rate or a smaller size.");
}

void EncoderChoice::warm_up() {
  EncoderChoice copy = *this;  // shares the state, which the thread keeps alive
  std::thread t([copy]() mutable {
    ::pthread_setname_np(::pthread_self(), os_thread_name("Orvane encoder test").c_str());
    _quiet([&] { copy.pick_encoder(false); });
  });
  // Nobody waits for the thread. A pick_encoder call made meanwhile blocks on the shared lock
  // until the test is done.
  t.detach();
}

}  // namespace pellium::recorder
