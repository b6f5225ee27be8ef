/*
 * Feeds raw frames to an FFmpeg child process and decides whether the video it wrote is good.
 * Callers push frames into a bounded queue; one thread takes them out and writes them to FFmpeg's
 * input, while a second reads its error output. mu_ guards the queue, the flags, the first error
 * and the kept error lines, and changed_ announces changes to those who wait. An item without a
 * frame marks the end of the queue. A recording ends with close(), which finishes and checks the
 * file, or with abort(), which stops FFmpeg and deletes it.
 */
#include "pellium/recorder/writer.h"

#include <pthread.h>

#include <QList>
#include <QString>
#include <algorithm>
#include <cctype>
#include <exception>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <filesystem>
#include <system_error>

#include "pellium/probe/probe.h"
#include "pellium/recorder/paths.h"
#include "platform/files/files.h"
#include "platform/process/child.h"
#include "platform/thread/named_thread.h"

namespace pellium::recorder {

namespace {
using Clock = std::chrono::steady_clock;

// Made absolute first, so that a bare file name has a parent folder too; when that fails, the path
// is used as it was given.
std::string folder_of(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) abs = std::filesystem::path(path);
  return abs.parent_path().lexically_normal().string();
}

// The folder made for the video is no longer there.
std::optional<std::string> folder_gone_message(const std::string& path) {
  files::Stat st;
  const std::string folder = folder_of(path);
  if (files::world()->stat(folder, &st) == 0) return std::nullopt;
  return "The video was not saved: its folder " + folder + " was removed or renamed while the video was written.";
}

// The file FFmpeg wrote, or its folder, is no longer there.
std::optional<std::string> gone_message(const std::string& path) {
  files::Stat st;
  if (files::world()->stat(path, &st) == 0) return std::nullopt;
  // When the folder went away the file went with it, so the folder is named as the cause first.
  if (auto folder = folder_gone_message(path)) return folder;
  return "The video was not saved: " + path + " was removed or renamed while it was written.";
}

}  // namespace

// A negative code stands for the signal that ended the process: -9 gives "ffmpeg was killed by
// signal 9, SIGKILL". A signal without a known abbreviation is told by its number alone.
std::string ffmpeg_end_text(std::optional<int> code) {
  if (!code) return "ffmpeg exit code unknown, ffmpeg was still running";
  if (*code < 0) {
    const char* abbrev = ::sigabbrev_np(-*code);
    return "ffmpeg was killed by signal " + std::to_string(-*code) + (abbrev ? std::string(", SIG") + abbrev : "");
  }
  return "ffmpeg exit code " + std::to_string(*code);
}

namespace {
std::string seconds_text(std::chrono::milliseconds ms) {
  // Rounded up, so a limit under a second is not told as 0 s.
  return std::to_string(static_cast<long long>(std::ceil(ms.count() / 1000.0)));
}

// Whole seconds, rounded, as the messages tell them.
std::string seconds_text_of(double s) { return std::to_string(static_cast<long long>(std::nearbyint(s))); }

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str()); }
}  // namespace

// Room for one second of frames or QUEUE_MAX, whichever is more, as long as they fit in
// QUEUE_BYTES, but for at least 3 frames however large they are. A frame size of 0 would divide by
// zero and is handled apart.
long long queue_capacity(long long frame_bytes, long long fps) {
  const long long by_bytes = frame_bytes > 0 ? QUEUE_BYTES / frame_bytes : QUEUE_BYTES;
  return std::max(3LL, std::min(std::max<long long>(QUEUE_MAX, fps), by_bytes));
}

std::optional<std::string> _disk_message(const std::string& path) {
  const std::string folder = folder_of(path);
  std::uint64_t free = 0;
  // When the free space cannot be asked for, nothing is claimed about the disk.
  if (files::world()->free_bytes(folder, &free) != 0) return std::nullopt;
  if (free >= LOW_DISK) return std::nullopt;
  const auto mib = static_cast<long long>(std::nearbyint(static_cast<double>(free) / 1048576.0));
  // Linux paths have no drive part: the message names the whole folder.
  return "The disk is full (" + std::to_string(mib) + " MB free on " + folder +
         "). Free some space or save the video somewhere else.";
}

std::optional<std::string> _folder_message(const std::string& path) {
  const std::string folder = folder_of(path);
  const int e = files::world()->access_write(folder);
  if (e == 0) return std::nullopt;
  return "The folder " + folder + " cannot be written (" + std::strerror(e) +
         "). Save the video somewhere else.";
}

std::optional<std::string> _place_message(const std::string& path) {
  if (auto folder = _folder_message(path)) return folder;
  return _disk_message(path);
}

// The order matters to FFmpeg: options before "-i" describe the headerless frames on its standard
// input, those after it the file to write. The pixel format, size and rate must therefore match
// what the callers push. With `realtime` set, `faststart` has no effect.
Args writer_args(const std::string& ff, const std::string& encoder, const std::string& path, int w, int h,
                 long long fps, bool faststart, bool realtime, const std::optional<hdrrec::HdrSpec>& hdr) {
  Args a{ff, "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
         hdr ? "p010le" : "yuv420p", "-s", decimal(w) + "x" + decimal(h), "-r", decimal(fps),
         "-i", "-", "-an"};
  auto append = [&](const Args& more) { a.insert(a.end(), more.begin(), more.end()); };
  append(hdr ? _HDR_INPUT_PARAMS : _INPUT_PARAMS);
  append(_encoder_args(encoder, w, h, fps, realtime));
  // FFmpeg 5.1 has no options for the HDR10 metadata: the encoders that
  // take it get it as their own parameters.
  if (hdr) append(_hdr_params(encoder, *hdr));
  append(hdr ? _hdr_tags(encoder) : _COLOUR_TAGS);
  append({"-r", decimal(fps)});
  // A live recording is written in fragments of at most a second, each
  // playable once written: a full disk or a killed FFmpeg costs the last
  // second, not the whole video (a plain MP4 is unplayable without the
  // index FFmpeg writes at its end).
  if (realtime) append({"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000"});
  else if (faststart) append({"-movflags", "+faststart"});
  append({"-f", "mp4", path});
  return a;
}

// The comma expression for `encoder` looks for FFmpeg before an encoder is chosen, so a missing
// program is reported as just that. The threads start last, when the process and the other members
// they use are ready; a throw before that leaves no thread behind.
Writer::Writer(std::string path_, int w_, int h_, long long fps_, bool faststart, bool realtime,
               std::optional<hdrrec::HdrSpec> hdr_, EncoderChoice& choice)
    : path(std::move(path_)),
      w(w_),
      h(h_),
      fps(fps_),
      hdr(std::move(hdr_)),
      frame_bytes(_frame_bytes(w_, h_, hdr.has_value())),
      encoder((ffmpeg_exe(choice.ffmpeg()), choice.choose_encoder(w_, h_, fps_, hdr.has_value()))),
      limits_(choice.limits()),
      capacity_(queue_capacity(frame_bytes, fps_)),
      ff_(ffmpeg_exe(choice.ffmpeg())) {
  const std::string& ff = ff_;
  const std::string folder = folder_of(path);
  if (int e = make_folders(folder))
    throw RecordError("Cannot create the folder " + folder + ": " + std::strerror(e));
  // Said now, in words: FFmpeg would only fail on its first write.
  if (auto cannot = _folder_message(path)) throw RecordError(*cannot);
  const Args args = writer_args(ff, encoder, path, w, h, fps, faststart, realtime, hdr);
  try {
    proc_ = std::make_unique<process::Child>(args, process::Child::Streams{true, false, true});
  } catch (const std::system_error& e) {
    // The system error stays attached as the cause.
    std::throw_with_nested(RecordError("Could not start ffmpeg (" + ff + "): " + std::strerror(e.code().value())));
  }
  // The error output needs a reader from the start: once its pipe is full FFmpeg blocks on it,
  // stops reading frames, and the writing thread would hang.
  drain_t_ = std::thread([this] { drain(); });
  t_ = std::thread([this] {
    name_thread("Orvane video writer");
    run();
  });
}

Writer::~Writer() {
  bool done;
  {
    std::lock_guard lock(mu_);
    done = closed_ || aborted_;
  }
  if (!done) abort();
  // Killing FFmpeg first frees a write that is blocked on its input. The queue is then cut down to
  // one end marker, so run() comes to its end and the joins below return.
  proc_->kill();
  {
    std::lock_guard lock(mu_);
    q_.clear();
    q_.push_back(Item{});
  }
  changed_.notify_all();
  if (t_.joinable()) t_.join();
  if (drain_t_.joinable()) drain_t_.join();
}

std::optional<std::string> Writer::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void Writer::set_error(const std::string& msg) {
  std::lock_guard lock(mu_);
  // The first error stays, since later ones are mostly its consequences. After an abort none is
  // kept, because the failures are then of our own making.
  if (!error_ && !aborted_) error_ = msg;
}

// Frames are refused once there is an error or the writer is closed; the end marker is let through
// even then, because run() needs it to stop, but it too waits for room. False means the item was
// not queued: no room, time over, or refused.
bool Writer::push(Item item, bool block, Clock::time_point until) {
  std::unique_lock lock(mu_);
  const bool marker = !item.frame;
  auto full = [&] { return static_cast<long long>(q_.size()) >= capacity_; };
  if (!marker && (error_ || closed_)) return false;
  if (full()) {
    if (!block) return false;
    if (!changed_.wait_until(lock, until, [&] { return !full() || (!marker && (error_ || closed_)); })) return false;
    // The wait also ends when an error or a close makes the frame pointless, so the cause is
    // looked at again.
    if (!marker && (error_ || closed_)) return false;
  }
  q_.push_back(std::move(item));
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool Writer::put(Frame buf, int repeat, bool block) {
  return push(Item{std::move(buf), repeat}, block, Clock::time_point::max());
}

bool Writer::put_within(Frame buf, int repeat, std::chrono::milliseconds limit) {
  return push(Item{std::move(buf), repeat}, true, Clock::now() + limit);
}

// Sets no flag and keeps the file, unlike abort(): a write that fails because of this is recorded
// as an error.
void Writer::kill() noexcept {
  try {
    proc_->kill();
  } catch (...) {
  }
}

bool Writer::room() const {
  std::lock_guard lock(mu_);
  return static_cast<long long>(q_.size()) < capacity_;
}

void Writer::on_taken(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_taken_ = std::move(fn);
}

// The writing thread. It takes one item at a time and holds the lock only for the taking, so
// callers can queue more while FFmpeg is slow to read.
void Writer::run() {
  for (;;) {
    Item item;
    std::function<void()> taken;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !q_.empty(); });
      item = std::move(q_.front());
      q_.pop_front();
      // Copied under the lock and called without it, so the callback may use room() or put() and
      // may be replaced meanwhile. It runs on this thread, for the end marker too.
      taken = on_taken_;
    }
    changed_.notify_all();
    if (taken) taken();
    if (!item.frame) break;
    {
      std::lock_guard lock(mu_);
      // After an error the queue is still emptied, without writing: callers waiting for room are
      // let go and the end marker is reached.
      if (error_ || aborted_) continue;
    }
    // One buffer stands for `repeat` equal frames, written one after the other; with 0 nothing is
    // written.
    for (int i = 0; i < item.repeat; ++i) {
      if (int e = proc_->write_all(item.frame->data(), item.frame->size())) {
        bool aborted;
        {
          std::lock_guard lock(mu_);
          // abort() sets its flag before it kills FFmpeg, so a write broken by that kill is
          // recognised here and not explained as an encoder failure.
          aborted = aborted_;
        }
        if (!aborted) set_error(explain(e, std::string("writing a frame failed: ") + std::strerror(e), std::nullopt));
        break;
      }
      // Counts written frames, repeats included; check_file() works out the expected length from
      // it.
      written_.fetch_add(1);
    }
  }
  {
    std::lock_guard lock(mu_);
    run_done_ = true;
  }
  changed_.notify_all();
}

// The reading thread for FFmpeg's error output. A read may end in the middle of a line, so the
// rest waits in `pending` for the next one. The last 40 lines are kept, enough for the reason of a
// failure without growing during a long recording.
void Writer::drain() {
  std::string pending;
  char buf[4096];
  auto add_line = [&](std::string line) {
    // The way through QString turns invalid bytes into replacement characters, so the messages
    // stay valid UTF-8.
    const QString q = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    std::string clean = q.toStdString();
    while (!clean.empty() && std::isspace(static_cast<unsigned char>(clean.back()))) clean.pop_back();
    std::lock_guard lock(mu_);
    err_.push_back(std::move(clean));
    if (err_.size() > 40) err_.pop_front();
  };
  for (;;) {
    const long k = proc_->read_err(buf, sizeof buf);
    if (k <= 0) break;
    pending.append(buf, static_cast<std::size_t>(k));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      add_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // A line without an end that grows past reason is kept in pieces.
    if (pending.size() > 65536) {
      add_line(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) add_line(pending);
  {
    std::lock_guard lock(mu_);
    drain_done_ = true;
  }
  changed_.notify_all();
}

// Finds the most useful reason for a failure: a vanished folder, then a place that cannot be
// written or is full, then FFmpeg's own last words, then `what`. It may wait up to 7 s and takes
// mu_ itself, so it must be called without the lock.
std::string Writer::explain(std::optional<int> err_no, const std::string& what, std::optional<int> code) {
  proc_->wait_for(std::chrono::seconds(5));
  std::string tail;
  {
    std::unique_lock lock(mu_);
    // The reason is often in the last lines, so the reading thread gets time to reach the end of
    // the output.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return drain_done_; });
    for (std::size_t i = 0; i < err_.size(); ++i) tail += (i ? "\n" : "") + err_[i];
  }
  tail = error_tail(tail);
  if (auto gone = folder_gone_message(path)) return *gone;
  const auto place = _place_message(path);
  if (place || tail.find("No space left") != std::string::npos || err_no == ENOSPC)
    return place ? *place : "The disk is full. Free some space or save the video somewhere else.";
  if (!code) code = proc_->exit_code();
  const std::string detail = !tail.empty() ? tail : !what.empty() ? what : "no error message";
  // A death by signal is no failure of the encoder's own: it was stopped.
  const char* how = code && *code < 0 ? ") stopped (" : ") failed (";
  return "The video encoder (" + encoder + how + ffmpeg_end_text(code) + "):\n" + detail;
}

// Judges a finished file by its length as FFmpeg reads it. With 10 s wanted, 9.6 s passes, while
// 9.4 s fails and is told as "9 s of the 10 s". A full or unwritable place is blamed before the
// file itself.
std::optional<std::string> _unsaved_message(const std::string& ff, const std::string& path, double want,
                                            const std::string& ffmpeg_errors) {
  if (auto gone = gone_message(path)) return gone;
  const probe::Length got = probe::media_length(ff, path);
  // The container rounds: half a second of tolerance.
  if (got.seconds && *got.seconds >= want - 0.5) return std::nullopt;
  const auto place = _place_message(path);
  if (place || ffmpeg_errors.find("No space left") != std::string::npos)
    return place ? *place : "The disk is full. Free some space or save the video somewhere else.";
  if (got.seconds)
    return "The video was not saved whole: FFmpeg reads " + seconds_text_of(*got.seconds) + " s of the " +
           seconds_text_of(want) + " s written.";
  return "The video was not saved: FFmpeg cannot read the finished file" +
         (got.error.empty() ? std::string(".") : " (" + got.error + ").");
}

std::optional<std::string> Writer::check_file() {
  const long long frames = written_.load();
  if (frames == 0) return std::nullopt;  // nothing recorded: the caller says so
  std::string tail;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < err_.size(); ++i) tail += (i ? "\n" : "") + err_[i];
  }
  // 600 frames at 60 a second should give 10 s; the max keeps a rate of 0 from dividing by zero.
  return _unsaved_message(ff_, path, static_cast<double>(frames) / static_cast<double>(std::max(1LL, fps)), tail);
}

// Gives nothing for a file that is missing, unreadable or of no length.
std::optional<double> Writer::playable_seconds() const {
  files::Stat st;
  if (files::world()->stat(path, &st) != 0) return std::nullopt;
  const probe::Length got = probe::media_length(ff_, path);
  if (!got.seconds || *got.seconds <= 0) return std::nullopt;
  return got.seconds;
}

bool Writer::wait_run_done(Clock::time_point until) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, until, [&] { return run_done_; });
}

// Ends a recording in a fixed order: the end marker, the last frame written, FFmpeg's input
// closed, its exit, then the check of the file. One deadline covers the steps up to the exit. It
// throws RecordError with the first error.
void Writer::close() {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mu_);
    // A second call does not repeat the work; it reports the result known so far.
    if (closed_) {
      if (error_) throw RecordError(*error_);
      if (aborted_) throw RecordError("The video was not saved: it was stopped before it was finished.");
      return;
    }
    closed_ = true;
    // What is still queued must be encoded first: with the default limits, 30 waiting frames give
    // 60 + 30 * 2 = 120 s.
    limit = limits_.close + limits_.per_frame * static_cast<long long>(q_.size());
  }
  changed_.notify_all();
  const auto until = Clock::now() + limit;
  auto give_up = [&] {
    // Set before the kill, so that the failing write which follows does not take its place as the
    // first error.
    set_error("The video encoder (" + encoder + ") did not finish within " + seconds_text(limit) + " s.");
    proc_->kill();
  };
  // The marker goes in behind the frames already queued, so these are written before run() ends.
  bool in_time = push(Item{}, true, until) && wait_run_done(until);
  std::optional<int> code;
  if (in_time) {
    // The end of its input tells FFmpeg to finish the file. This must wait until run() is done, or
    // frames would be written to a closed pipe.
    if (int e = proc_->close_in()) {
      bool have;
      {
        std::lock_guard lock(mu_);
        have = error_.has_value();
      }
      if (!have) set_error(explain(e, std::string("closing ffmpeg's input failed: ") + std::strerror(e), std::nullopt));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    code = proc_->wait_for(std::max(left, std::chrono::milliseconds(0)));
    in_time = code.has_value();
  }
  if (!in_time) {
    give_up();
    // The first marker may have found no room. The kill makes run() empty the queue, so there is
    // room now; a marker too many is just left lying.
    push(Item{}, true, Clock::now() + std::chrono::seconds(5));
    wait_run_done(Clock::now() + std::chrono::seconds(5));
    code = proc_->wait_for(std::chrono::seconds(5));
  }
  {
    // The error lines must be complete before they are quoted or searched for a full disk below.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return drain_done_; });
  }
  bool have;
  {
    std::lock_guard lock(mu_);
    have = error_.has_value();
  }
  // An exit code that is still unknown differs from 0 as well, so it counts as a failure.
  if (!have && code != 0) set_error(explain(std::nullopt, {}, code));
  if (!have && code == 0) {
    // An exit code is no proof: FFmpeg 5.1 ends with 0 when it cannot write
    // the file's end, and a file whose folder went away is written to no
    // name at all.
    if (auto bad = check_file()) set_error(*bad);
  }
  std::lock_guard lock(mu_);
  if (error_) throw RecordError(*error_);
  if (aborted_) throw RecordError("The video was not saved: it was stopped before it was finished.");
}

// The flags are set before the kill, so the broken write is not taken for an error and no further
// frame is accepted. The marker goes straight into the emptied queue, past the capacity check, and
// lets run() end. The file is deleted only after waiting for FFmpeg's exit, so that it is no
// longer being written.
void Writer::abort() noexcept {
  try {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      closed_ = true;
    }
    proc_->kill();
    {
      std::lock_guard lock(mu_);
      q_.clear();
      q_.push_back(Item{});
    }
    changed_.notify_all();
    wait_run_done(Clock::now() + std::chrono::seconds(5));
    proc_->wait_for(std::chrono::seconds(5));
    _remove(path);
  } catch (...) {
  }
}

}  // namespace pellium::recorder
