// The engine's record, its threads, switching and closing sources, the
// block intake, the analysis thread and the status line.
#include "pellium/audio/engine.h"

#include <algorithm>
#include <cmath>

#include "pellium/devcap/passthrough.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/proccap/core.h"
#include "platform/coreaudio/world.h"

namespace pellium::audio {

namespace {
constexpr double HEARD_PEAK = 0.0001;  // a sample louder than this is sound
constexpr double ERROR_SHOWN = 4.0;    // seconds an error stays on the line
constexpr double QUIET_HINT = 2.0;     // seconds of quiet before " — nothing playing"
}  // namespace

void RingLink::feed(std::span<const float> mono) { an_.feed(mono); }
void RingLink::reset_stream(double sr) { an_.reset_stream(sr); }

const ProcCapComponent& _pc() {
  static const ProcCapComponent c{[] { return proccap::list_audio_apps(); }};
  return c;
}

const DevCapComponent& _dc() {
  static const DevCapComponent c{[](int flow) { return devcap::list_devices(flow); }};
  return c;
}

AudioEngine::AudioEngine(RingAnalyzer& an) : AudioEngine(an, Options{}) {}

AudioEngine::AudioEngine(RingAnalyzer& an, Options options)
    : AudioEngine(nullptr, std::make_unique<RingLink>(an), std::move(options)) {}

AudioEngine::AudioEngine(AnalysisSink& an, Options options) : AudioEngine(&an, nullptr, std::move(options)) {}

// One of an_ptr and own must be set. Members initialise in declaration order, and this relies on
// it: an binds to *own before own_link_ takes the pointer, and levels copies options.clock before
// clock_ moves it out.
AudioEngine::AudioEngine(AnalysisSink* an_ptr, std::unique_ptr<AnalysisSink> own, Options options)
    : an(an_ptr ? *an_ptr : *own),
      levels(options.clock ? options.clock : Clock(monotonic_seconds)),
      own_link_(std::move(own)),
      clock_(options.clock ? std::move(options.clock) : Clock(monotonic_seconds)),
      app_folder_(std::move(options.app_folder)) {
  take_ = [this](double wait) { return wait > 0.0 ? q.get(wait) : q.get_nowait(); };
  batch_.reserve(MAX_BLOCKS);
  split_batch_.reserve(8);
  // The threads start last because their loops use take_ and the batches set up above.
  if (options.start_threads) {
    analysis_ = std::make_unique<NamedThread>("pellium-analysis", [this] { _worker(); });
    split_ = std::make_unique<NamedThread>("pellium-split", [this] { _split_worker(); });
    attach_ = std::make_unique<NamedThread>("pellium-attach", [this] { _watch(); });
  }
}

AudioEngine::~AudioEngine() {
  close();
  analysis_.reset();
  split_.reset();
  attach_.reset();
}

void AudioEngine::set_error(std::string text) {
  // Text and time are swapped in as one immutable note, so status() cannot pair a new text with an
  // old time.
  std::atomic_store(&_error, std::make_shared<const ErrorNote>(ErrorNote{std::move(text), now()}));
}

// ------------------------------------------------------------ switching

void AudioEngine::open(const Source& src) {
  std::lock_guard lock(_lock);
  // Opening the song that is already open keeps its position and play state, as when _choose_split
  // reopens the source. They are read here because _close() clears file.
  std::optional<Keep> keep;
  if (auto f = file.get(); f && src.kind == "file" && source.load() == src)
    keep = Keep{f->pos.load(), f->playing.load()};
  _close();
  if (auto t = tap.get()) {
    try {
      t->break_run();
    } catch (...) {
    }
  }
  source.store(src);
  _keep = keep;
  if (src.kind != "file") _song.reset();
  _want_retry = 0.0;
  const double t = now();
  // With a change at 10.00 s and the next at 10.03 s, the second is quick and its attach falls due
  // at 10.08 s. A third at 10.06 s moves that to 10.11 s. The first change of all is not quick, as
  // _last_change starts at minus infinity.
  const bool quick = t - _last_change < CHANGE_SETTLE;
  _last_change = t;
  // Cancels an attach still waiting from an earlier change, which this one replaces.
  _attach_due.store(0.0);
  if ((src.kind == "app" || src.kind == "all") && coreaudio::world()->windows_build() < proccap::MIN_BUILD) {
    set_status("Orvane needs a newer sound server to listen to a single app. Update PulseAudio or PipeWire to use it.");
    return;
  }
  if (quick && (src.kind == "app" || src.kind == "all" || src.kind == "device")) {
    // Changes come faster than a capture starts: the watcher attaches the
    // last of them once they have settled.
    set_status("Listening to " + source_label(src));
    _attach_due.store(t + CHANGE_SETTLE);
    {
      // The empty lock closes a gap: a waiter that tested its condition under wake_mu_ just before
      // the store is asleep once this lock is gained, so the notify reaches it.
      std::lock_guard wake(wake_mu_);
    }
    wake_.notify_all();
    return;
  }
  // A failure here ends up on the status line instead of reaching the caller, and the source stays
  // stored.
  try {
    if (src.kind == "file")
      _open_file(src.item);
    else
      _attach();
  } catch (const std::exception& e) {
    set_status("Could not open " + source_label(src) + ": " + e.what());
  } catch (...) {
    set_status("Could not open " + source_label(src) + ": unknown failure");
  }
  // Counted from the end of the attach: a change that comes within the
  // settle time of it waits, however long the attach took.
  _last_change = now();
}

// The caller holds _lock. The capture and the song stream are stopped before the queues are
// drained, so that what they last handed in is drained too.
void AudioEngine::_close() {
  _listening.store(false);
  _stop_pass();
  _pt_note.store({});
  _pt_status.store({});
  if (auto c = cap.load()) {
    cap.store(nullptr);
    try {
      c->stop();
    } catch (...) {
    }
  }
  if (_stream) {
    try {
      _stream->stop();
      _stream->close();
    } catch (...) {
    }
    _stream.reset();
  }
  file.set(nullptr);
  // The worker threads take from these queues as well, so a queue can run empty between the test
  // and the take; the break covers that.
  while (!sq.empty())
    if (!sq.get_nowait()) break;
  while (!q.empty())
    if (!q.get_nowait()) break;
  stems.close();
  levels.available.store(false);
}

void AudioEngine::close() {
  _alive.store(false);
  {
    std::lock_guard wake(wake_mu_);
  }
  wake_.notify_all();
  std::lock_guard lock(_lock);
  _close();
  _pa.reset();  // the library stays from the first song until here
}

// -------------------------------------------------------------- intake

void AudioEngine::_note_heard(std::span<const float> mono) {
  float peak = 0.0f;
  for (float s : mono) peak = std::max(peak, std::fabs(s));
  if (peak > HEARD_PEAK) _heard.store(now());
}

void AudioEngine::_push(Block&& block) {
  if (block.frames() > 0) _note_heard(block.samples());
  q.put(block);  // a full queue leaves it here, and it is dropped
}

void AudioEngine::_push_stereo(pellium::StereoBlock&& st) {
  {
    auto p = pt.read();
    if (p) p->push(st);
  }
  const std::size_t n = st.size();
  if (stems.on()) {
    auto b = _pool.take(n, 2);
    if (!b) return;
    std::copy_n(reinterpret_cast<const float*>(st.data()), 2 * n, b->samples().begin());
    _push_split(std::move(*b));
    return;
  }
  auto b = _pool.take(n, 1);
  if (!b) {
    // No room: the block is lost as a full queue loses it, the sound counts.
    float peak = 0.0f;
    // Measures the same mono mix that _note_heard would have seen, so a lost block counts as sound
    // by the same rule.
    for (const auto& f : st) peak = std::max(peak, std::fabs(0.5f * (f[0] + f[1])));
    if (peak > HEARD_PEAK) _heard.store(now());
    return;
  }
  auto out = b->samples();
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * (st[i][0] + st[i][1]);
  _push(std::move(*b));
}

void AudioEngine::_stream_rate(double rate) {
  const int split_rate = stems.open(rate);
  // The analyser runs at the separator's rate only while it listens to the stems. With a shadow
  // method it is fed the plain mix from _push_split, which keeps the capture's rate. The levels
  // are measured on separated sound either way.
  an.reset_stream(stems.listen.load() ? split_rate : rate);
  levels.reset_stream(split_rate);
  levels.available.store(stems.on());
}

// ------------------------------------------------------------ analysis

void AudioEngine::_worker() {
  while (_alive.load()) _analysis_step();
}

bool AudioEngine::_analysis_step(double first_wait) {
  // The wait is bounded so that _worker gets back to testing _alive even when no sound comes in.
  std::optional<Block> first = q.get(first_wait);
  if (!first) return false;
  gather(std::move(*first), clock_, take_, batch_);
  _analyse(batch_);
  // Lets go of the blocks now, so the pool has them back during the next wait.
  batch_.clear();
  return true;
}

void AudioEngine::_analyse(std::vector<Block>& batch) {
  if (batch.empty()) return;
  // An exception leaving the thread's loop would end the program; here it costs one batch and
  // shows as an error.
  try {
    const int dims = batch.back().dims();
    std::span<const float> sound;
    if (batch.size() == 1) {
      sound = batch.front().samples();
    } else {
      join(batch, joined_);
      sound = joined_;
    }
    // _split_step queues two-dimensional blocks while the stems are listened to. The levels need
    // them before the picks mix them down; 1920 values become 960 in mixed_.
    if (dims == 2) {
      if (levels.wanted.load()) levels.feed(sound);
      mixed_.resize(sound.size() / 2);
      stems::mix_into(sound, *stems.picks(), mixed_);
      sound = mixed_;
    }
    an.feed(sound);
  } catch (const std::exception& e) {
    set_error(std::string("Analysis error: ") + e.what());
  } catch (...) {
    set_error("Analysis error: unknown failure");
  }
}

// --------------------------------------------------------- status line

std::string AudioEngine::status() const {
  const double t = now();
  // A recent error hides the normal line: one noted at 100 s shows until 104 s. After that, sound
  // last heard at 110 s brings the quiet hint once 112 s has passed.
  if (auto e = std::atomic_load(&_error); e && t - e->at < ERROR_SHOWN) return e->text;
  std::string s = _status.load();
  if (_listening.load() && t - _heard.load() > QUIET_HINT) s += " — nothing playing";
  return s;
}

std::vector<proccap::AudioAppEntry> AudioEngine::apps() {
  try {
    return _pc().list_audio_apps();
  } catch (...) {
    return {};
  }
}

// ------------------------------------------------------------- stems

double AudioEngine::stem_delay() const {
  auto s = stems.split_();
  // With a shadow method the analyser hears the undelayed mix, so the separator's delay does not
  // count.
  if (!s || !stems.listen.load()) return 0.0;
  const double d = s->delay();
  return std::isfinite(d) && d > 0.0 ? d : 0.0;
}

void AudioEngine::set_stems(std::optional<std::string> method, std::optional<stems::Picks> picks) {
  if (picks) stems.set_picks(std::move(*picks));
  if (method) {
    stem_method.store(std::move(*method));
    _choose_split();
  }
}

void AudioEngine::set_shadow(std::string method) {
  shadow.store(std::move(method));
  _choose_split();
}

void AudioEngine::_choose_split() {
  const std::string chosen = stem_method.load();
  // A listened method wins over the shadow one. With stem_method off and a shadow set, the shadow
  // method runs for the levels alone and listen stays false.
  const bool listen = chosen != stems::OFF;
  const std::string method = listen ? chosen : shadow.load();
  // Without a real change the source is left alone, since reopening it interrupts the sound.
  if (method == stems.method() && listen == stems.listen.load()) return;
  stems.set_method(method);
  stems.listen.store(listen);
  if (auto s = source.load(); s && !s->empty()) open(*s);
}

void AudioEngine::_push_split(Block&& st) {
  const std::size_t n = st.frames();
  auto x = st.samples();
  // While the stems are not listened to, the analyser gets the plain mix at once and does not wait
  // for the split.
  if (!stems.listen.load()) {
    if (auto m = _pool.take(n, 1)) {
      auto out = m->samples();
      for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * (x[2 * i] + x[2 * i + 1]);
      _push(std::move(*m));
    }
  }
  if (n > 0) {
    float peak = 0.0f;
    for (float s : x) peak = std::max(peak, std::fabs(s));
    if (peak > HEARD_PEAK) _heard.store(now());
  }
  sq.put(st);
}

void AudioEngine::_split_worker() {
  while (_alive.load()) _split_step();
}

bool AudioEngine::_split_step(double first_wait) {
  constexpr std::size_t BEHIND = 25;
  constexpr std::size_t SPLIT_BLOCKS = 8;
  std::optional<Block> first = sq.get(first_wait);
  if (!first) return false;
  // With more than 25 blocks still waiting, the backlog is thrown away rather than letting the
  // delay grow. The reset follows because the next samples do not continue the last ones split.
  if (sq.size() > BEHIND) {
    long long dropped = 0;
    while (sq.get_nowait()) ++dropped;
    stems.dropped.fetch_add(dropped);
    stems.reset();
    return true;
  }
  split_batch_.clear();
  split_batch_.push_back(std::move(*first));
  while (split_batch_.size() < SPLIT_BLOCKS) {
    auto b = sq.get_nowait();
    if (!b) break;
    split_batch_.push_back(std::move(*b));
  }
  try {
    join(split_batch_, split_joined_);
    // join has copied the samples, so the blocks can go back to the pool before the split runs.
    split_batch_.clear();
    auto out = stems.split(split_joined_);
    if (!out || out->empty()) return true;
    // Listened stems go through q and get their levels in _analyse. In shadow mode they stop here,
    // and this thread feeds the levels itself.
    if (stems.listen.load()) {
      q.put(Block(std::move(*out), 2));
    } else if (levels.wanted.load()) {
      levels.feed(std::span<const float>(*out));
    }
  } catch (const std::exception& e) {
    set_error(std::string("Stem split error: ") + e.what());
  }
  return true;
}

}  // namespace pellium::audio
