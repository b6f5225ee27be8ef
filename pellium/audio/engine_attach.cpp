// Attaching to a program or a device, the once-a-second source watcher, and
// the play-through that follows a device source's output.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "pellium/audio/engine.h"
#include "pellium/devcap/capture.h"
#include "pellium/devcap/passthrough.h"
#include "pellium/proccap/loopback.h"
#include "pellium/proccap/proctree.h"
#include "platform/process/process.h"

namespace pellium::audio {

namespace {

// Connects the engine to the sound of one program, of everything but this process, or of an output
// device, and keeps the connection up. _attach builds a capture stream whose callbacks push blocks
// into the engine. _watch sleeps between passes of _watch_once, which under _lock runs an attach
// that has come due, replaces a capture that ended, or hands a running device source to
// _watch_pass. For device sources, _resolve_output picks where the sound is played on, and
// _start_pass and _stop_pass swap that output. The two halves meet in cap and pt, and a new output
// takes its rate from cap.
constexpr double WATCH_SLEEP = 1.0;     // seconds between watcher passes
constexpr double ATTACH_RETRY = 5.0;    // seconds after a failed attach in the watcher
constexpr double SERVICE_RETRY = 2.0;   // seconds after the outputs could not be listed
constexpr double PASS_RETRY = 5.0;      // seconds after a play-through failed to start
constexpr int CAPTURE_RATE = 48000;

const char* const ECHO_NOTE =
    "Not passing the sound on: that is the device Orvane listens to, so it would echo for ever. Pick another output.";
const char* const OFF_NOTE = "Not passing the sound on (Play through: Off).";

// Strips spaces only, and a string of nothing but spaces gives an empty one. Callers join a note
// and a sentence with a space between, so an empty note would otherwise leave a leading space.
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

// A device's known, non-empty name, or `fallback`.
std::string name_or(const std::string& id, const char* fallback) {
  auto n = devcap::device_name(id);
  return n && !n->empty() ? *n : std::string(fallback);
}

// A program's or a device's capture stream as the engine holds it; the two
// name the rate they run at differently.
template <class S, std::optional<int> (S::*Rate)() const>
class Held : public CaptureStream {
 public:
  explicit Held(std::unique_ptr<S> s) : s_(std::move(s)) {}
  bool running() const override { return s_->running(); }
  std::optional<std::string> error() const override { return s_->error(); }
  // unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
  std::optional<int> rate() const override { return (s_.get()->*Rate)(); }
  void stop() override { s_->stop(); }
  S& stream() { return *s_; }

 private:
  std::unique_ptr<S> s_;
};
using AppCapture = Held<proccap::ProcessLoopback, &proccap::ProcessLoopback::sample_rate>;
using DevCapture = Held<devcap::DeviceCapture, &devcap::DeviceCapture::rate>;

}  // namespace

// ---------------------------------------------------------------- attach

void AudioEngine::_attach() {
  const std::optional<Source> src = source.load();
  if (!src) return;
  if (src->kind == "device") return _attach_device();
  // A source without items (or a song) has nothing to capture.
  if (src->kind != "app" && src->kind != "all") return;
  std::optional<process::Pid> target;
  bool exclude = false;
  if (src->kind == "all") {
    // With exclude set, the target names what is left out, so "all" does not capture the sound
    // this process makes itself.
    target = process::world()->current_pid();
    exclude = true;
  } else {
    // The pid is a hint. The system may have given the number to another program since, so it
    // counts only while its executable still matches the item; a missing or zero pid goes straight
    // to the lookup by name.
    if (src->pid && *src->pid != 0) {
      try {
        auto image = process::world()->image_path(*src->pid);
        if (image.access == process::Access::ok && proccap::same_exe(process::file_name(image.value), src->item))
          target = *src->pid;
      } catch (...) {
        // A process we may not ask about leaves the choice to the name.
      }
    }
    if (!target) target = proccap::root_pid(src->item);
    if (!target) {
      // A missing sound server is thrown, which makes the watcher wait ATTACH_RETRY. A program
      // that is not open just returns, so it is looked for again on the next pass, about a second
      // later.
      if (auto why = devcap::service_missing()) throw std::runtime_error(*why);
      set_status(label() + " is not open. Start it, or pick another app above.");
      return;
    }
  }
  const int rate = stems::at_model_rate(stems.method()) ? stems::MODEL_RATE : CAPTURE_RATE;
  auto s = std::make_unique<proccap::ProcessLoopback>(
      *target, exclude, [this](proccap::MonoBlock b) { _push(Block(std::move(b))); }, rate);
  auto split_hook = [this](proccap::StereoBlock st) {
    // Reads the stereo frames as interleaved floats, which needs an element to be exactly two
    // packed floats. 480 frames become 960 floats, and the channel count of 2 lets Block::frames()
    // give 480 again.
    std::vector<float> v(reinterpret_cast<const float*>(st.data()),
                         reinterpret_cast<const float*>(st.data()) + 2 * st.size());
    _push_split(Block(std::move(v), 2));
  };
  // The analyser knows the rate before the first block can come.
  _stream_rate(rate);
  if (stems.on()) s->set_on_stereo(split_hook);
  s->start();
  // The rate really used is known after start and may differ from the one asked for; the analyser
  // must then be told again.
  if (auto sr = s->sample_rate(); sr && *sr != 0 && *sr != rate) {
    _stream_rate(*sr);
    s->set_on_stereo(stems.on() ? proccap::ProcessLoopback::StereoCallback(split_hook) : nullptr);
  }
  // Stored after start has succeeded: if start throws, the local pointer destroys the stream and
  // cap is left as it was.
  cap.store(std::make_shared<AppCapture>(std::move(s)));
  cap_pid = *target;
  // A pid alone can be reused, so the start time is kept beside it; _watch_once compares the two
  // to tell whether this is still the same process.
  cap_started = proccap::process_started(*target);
  _heard.store(now());
  _listening.store(true);
  set_status("Listening to " + label());
}

void AudioEngine::_attach_device() {
  const std::optional<Source> src = source.load();
  const std::string id = src->item;
  if (!devcap::device_name(id)) devcap::remember_name(id);
  if (!devcap::device_present(id)) {
    // Without a sound server every device looks unplugged: the server's
    // absence is what the user has to mend.
    if (auto why = devcap::service_missing()) throw std::runtime_error(*why);
    set_status(label() + " is not connected. Plug it in or switch it on, or pick another source above.");
    return;
  }
  auto s = std::make_unique<devcap::DeviceCapture>(id);
  s->start();
  _stream_rate(s->rate().value_or(CAPTURE_RATE));
  auto c = std::make_shared<DevCapture>(std::move(s));
  cap.store(c);
  // Only now: blocks captured before are dropped by the stream, so none
  // reaches the analyser before it knows the rate.
  c->stream().set_on_block([this](pellium::StereoBlock b) { _push_stereo(std::move(b)); });
  _heard.store(now());
  _listening.store(true);
  set_status("Listening to " + label());
  // Must follow the store into cap, since _start_pass reads the capture's rate there and would
  // fall back to CAPTURE_RATE without it.
  _start_pass();
}

// --------------------------------------------------------------- watcher

void AudioEngine::_watch() {
  double next_pass = now() + WATCH_SLEEP;
  while (_alive.load()) {
    const double due = _attach_due.load();
    const double t = now();
    // Sleeps to the earlier of two times; a due of 0 means no attach is waiting. With the next
    // pass at 10.8 and an attach due at 10.3, it wakes at 10.3 and the regular pass still comes at
    // 10.8.
    const double until = due > 0.0 ? std::min(due, next_pass) : next_pass;
    if (t < until) {
      // Woken early by a change of what is due, and at close.
      std::unique_lock wait(wake_mu_);
      wake_.wait_for(wait, std::chrono::duration<double>(until - t),
                     [&] { return !_alive.load() || _attach_due.load() != due; });
      continue;
    }
    // Counted from t and not from the old next_pass, so a pass that took several seconds is not
    // followed by a burst of late ones.
    if (t >= next_pass) next_pass = t + WATCH_SLEEP;
    try {
      _watch_once();
    } catch (...) {
      // A failure outside the attach ends the pass; the next one tries again.
    }
  }
}

void AudioEngine::_watch_once() {
  std::lock_guard lock(_lock);
  std::optional<Source> src = source.load();
  if (!src || src->empty() || src->kind == "file" || !_alive.load()) return;
  if (const double due = _attach_due.load(); due > 0.0) {
    // The source changed in quick succession: nothing but its attach, once
    // the changes have settled, and with the words open itself would use.
    if (now() < due) return;
    // Cleared before the attach, whatever its outcome: a due time left in the past would keep
    // _watch from sleeping at all. After a failure the ordinary retry further down takes over.
    _attach_due.store(0.0);
    try {
      _attach();
    } catch (const std::exception& e) {
      set_status("Could not open " + label() + ": " + e.what());
    } catch (...) {
      set_status("Could not open " + label() + ": unknown failure");
    }
    _last_change = now();  // the settle time counts from the end of the attach
    return;
  }
  const bool device = src->kind == "device";
  std::shared_ptr<CaptureStream> c = cap.load();
  if (c && c->running()) {
    if (device) return _watch_pass();
    if (src->kind == "all") return;
    // The capture can still be running when its program has gone. A changed start time shows that,
    // and control then falls through to a new attach in this same pass.
    if (proccap::process_started(cap_pid) == cap_started) return;
    _close();
  } else if (c) {
    const std::optional<std::string> err = c->error();
    _close();
    if (device) {
      // An empty optional equals neither text, so a capture that ended without an error reads
      // "stopped (ended)".
      const std::string reason = err == "device removed" || err == "not connected"
                                     ? std::string("was disconnected")
                                     : "stopped (" + err.value_or("ended") + ")";
      set_status(label() + " " + reason + ". Waiting for it…");
    } else if (err && *err != "process ended") {
      set_status("Stopped listening to " + label() + ": " + *err);
    }
    // Forgets the pid of the ended capture, so the next attach finds a restarted program by its
    // name.
    if (src->kind == "app" && src->pid) source.store(Source::app(src->item));
  }
  if (now() < _want_retry) return;
  try {
    _attach();
  } catch (const std::exception& e) {
    set_status("Could not listen to " + label() + ": " + e.what());
    _want_retry = now() + ATTACH_RETRY;
  }
}

// ---------------------------------------------------------- play-through

AudioEngine::OutputChoice AudioEngine::_resolve_output(const std::optional<std::vector<devcap::DeviceEntry>>& outputs) {
  // Tries the user's choice first, then the default output, the last real one that worked, other
  // real ones, and finally virtual ones. An output is usable when it is listed and is not the
  // source itself, which would feed its own sound back.
  const std::optional<Source> src = source.load();
  const std::string src_id = src ? src->item : std::string();
  const std::vector<devcap::DeviceEntry> listed = outputs ? *outputs : _dc().list_devices(devcap::ERENDER);
  auto usable = [&](const std::string& id) {
    bool there = false;
    for (const auto& e : listed) there = there || e.id == id;
    return there && !devcap::same_device(id, src_id);
  };
  std::string note;
  const std::string choice = passthrough.load();
  if (choice != PASS_AUTO && choice != PASS_OFF) {
    if (usable(choice)) return {choice, ""};
    // Choosing the source itself gets no substitute, just the reason. A choice that is merely
    // absent falls through to the automatic order and carries a note saying so.
    if (devcap::same_device(choice, src_id)) return {std::nullopt, ECHO_NOTE};
    note = name_or(choice, "The chosen output") + " is not connected.";
  }
  std::vector<std::string> order;
  for (const auto& e : listed)
    if (e.default_) {
      order.push_back(e.id);
      break;
    }
  if (auto lr = last_real.load()) order.push_back(*lr);
  for (const auto& e : listed)
    if (!devcap::looks_virtual(e)) order.push_back(e.id);
  // Repeats in the order do no harm, as the first usable id wins. If the default A is the source,
  // the last real output B is unplugged, and C and a virtual V are listed, A and B are passed over
  // and C is returned.
  for (const auto& e : listed) order.push_back(e.id);
  for (const auto& id : order)
    if (!id.empty() && usable(id)) return {id, note};
  return {std::nullopt, trim(note + " No other output to play the sound on.")};
}

// Without a target it resolves one itself; _watch_pass hands over the one it has just resolved.
// The old output is stopped first, so every failure below leaves pt empty and its reason in
// _pt_status.
void AudioEngine::_start_pass(std::optional<std::string> target, std::string note) {
  _stop_pass();
  _pt_note.store({});
  if (passthrough.load() == PASS_OFF) {
    _pt_status.store(OFF_NOTE);
    return;
  }
  if (!target) {
    OutputChoice choice;
    try {
      choice = _resolve_output();
    } catch (...) {
      _pt_status.store("Waiting for the sound server…");
      _pt_retry = now() + SERVICE_RETRY;
      return;
    }
    if (!choice.id) {
      _pt_status.store(choice.note);
      return;
    }
    target = choice.id;
    note = choice.note;
  }
  const auto c = cap.load();
  const int rate = c ? c->rate().value_or(CAPTURE_RATE) : CAPTURE_RATE;
  auto p = std::make_shared<devcap::Passthrough>(*target, rate);
  try {
    p->start();
  } catch (const std::runtime_error& e) {
    _pt_status.store("Could not play on " + name_or(*target, "the output") + ": " + e.what());
    _pt_retry = now() + PASS_RETRY;
    return;
  }
  // Published once it has started, so no block is pushed to an output that failed to open.
  pt.set(p);
  _pt_note.store(note);
  _pt_status.store({});
  // Virtual outputs are not remembered, so last_real keeps pointing at a real device for later
  // automatic choices.
  if (!devcap::looks_virtual(devcap::device_name(*target))) last_real.store(*target);
}

void AudioEngine::_stop_pass() {
  // Cleared first: a block pushed from now on no longer reaches it.
  if (auto p = pt.take()) {
    try {
      p->stop();
    } catch (...) {
    }
  }
}

// Resolves afresh on each pass, so sound that went to a substitute moves back once the chosen
// output is listed again.
void AudioEngine::_watch_pass() {
  if (passthrough.load() == PASS_OFF) {
    _stop_pass();
    return;
  }
  std::shared_ptr<devcap::Passthrough> p = pt.get();
  if (p && !p->running()) {
    const std::string name = name_or(p->endpoint_id(), "The output");
    const std::string err = p->error().value_or("ended");
    _stop_pass();
    _pt_status.store(name + " stopped (" + err + ").");
    // Zero lifts any waiting time, so a replacement is sought in this very pass.
    _pt_retry = 0.0;
    // Without the reset, an unchanged choice would match the dead output's id below and just
    // update the note instead of starting it again.
    p.reset();
  }
  if (!p && now() < _pt_retry) return;
  OutputChoice choice;
  try {
    choice = _resolve_output();
  } catch (...) {
    // When the outputs cannot be listed, whatever is playing is left alone.
    return;
  }
  if (!p || choice.id != p->endpoint_id()) {
    if (!choice.id) {
      _stop_pass();
      _pt_status.store(choice.note);
    } else {
      _start_pass(choice.id, choice.note);
    }
  } else {
    _pt_note.store(choice.note);
  }
}

void AudioEngine::set_passthrough(const std::string& choice) {
  std::lock_guard lock(_lock);
  const bool same = passthrough.load() == choice;
  passthrough.store(choice);
  const auto src = source.load();
  if (!src || src->kind != "device" || !cap.load()) return;
  // Picking the current setting again must not interrupt an output that is already the right one.
  // If resolving fails, again.id stays empty, matches nothing, and the output is restarted.
  if (same) {
    if (auto p = pt.get(); p && p->running()) {
      OutputChoice again;
      try {
        again = _resolve_output();
      } catch (...) {
      }
      if (again.id == p->endpoint_id()) {
        _pt_note.store(again.note);
        return;
      }
    }
  }
  _start_pass();
}

std::string AudioEngine::pass_status() const {
  const auto src = source.load();
  if (!src || src->kind != "device" || !cap.load()) return {};
  if (auto p = pt.get(); p && p->running()) {
    std::string text = "Playing on " + name_or(p->endpoint_id(), "the output");
    if (auto ms = p->latency_ms()) {
      char buf[32];
      // Rounds to whole milliseconds: 42.6 is shown as 43.
      std::snprintf(buf, sizeof buf, "%.0f", *ms);
      text += std::string(" · ") + buf + " ms delay";
    }
    return trim(_pt_note.load() + " " + text);
  }
  // With no output running, this holds the reason that _start_pass or _watch_pass left.
  return _pt_status.load();
}

}  // namespace pellium::audio
