// Song files as a source: opening (decoding or reusing the kept decode),
// the PortAudio callback, and the play controls.
#include <algorithm>
#include <cstring>

#include "pellium/audio/engine.h"

namespace pellium::audio {

void AudioEngine::_open_file(const std::string& path) {
  Decoded d;
  if (_song && _song->path == path) {
    d = _song->decoded;
  } else {
    // close() stops a decode under way: it clears _alive before it waits
    // for the lock this decode holds.
    d = decode_file(path, [this] { return !_alive.load(); }, ffmpeg_exe(app_folder_));
    _song = Song{path, d};
  }
  auto player = std::make_shared<FilePlayer>(d.samples, d.rate, strip_extension(base_name(path)));
  if (auto keep = std::exchange(_keep, std::nullopt)) {
    player->pos.store(std::min<std::int64_t>(keep->pos, static_cast<std::int64_t>(player->frames())));
    player->playing.store(keep->playing);
  }
  file.set(player);
  _stream_rate(d.rate);
  const int channels = std::max(1, player->channels());
  _channels.store(channels);
  _rate.store(d.rate);
  try {
    _open_output(channels, d.rate);
  } catch (...) {
    file.set(nullptr);
    throw;
  }
  set_status("Playing " + player->title);
}

// PortAudio starts once for the engine's life, not once a song: each start
// probes every sound system it knows, which takes time. Its devices are
// those it found when it started, so when no output opens it starts again,
// once, to see a sound server that has come up since.
void AudioEngine::_open_output(int channels, int rate) {
  const bool fresh = !_pa;
  if (fresh) _pa = std::make_unique<PaInstance>();
  try {
    _stream = std::make_unique<PaOutput>(channels, rate, BLOCK, &AudioEngine::pa_callback, this);
  } catch (const std::runtime_error&) {
    if (fresh) throw;
    _pa.reset();
    _pa = std::make_unique<PaInstance>();
    _stream = std::make_unique<PaOutput>(channels, rate, BLOCK, &AudioEngine::pa_callback, this);
  }
  _stream->start();
}

int AudioEngine::pa_callback(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                             PaStreamCallbackFlags, void* user) {
  static_cast<AudioEngine*>(user)->_play(static_cast<float*>(out), frames);
  return paContinue;
}

void AudioEngine::_play(float* out, unsigned long n) {
  auto f = file.read();
  auto t = tap.read();
  const bool on = stems.on();
  const int ch = f ? std::max(1, f->channels()) : _channels.load();
  const std::size_t count = n * static_cast<std::size_t>(ch);
  std::span<float> block(out, count);
  if (f)
    f->read_into(n, block);
  else
    std::fill(block.begin(), block.end(), 0.0f);

  const bool sounding = f && f->playing.load();
  if (on) {
    if (sounding) {
      if (auto st = _pool.take(n, 2)) {
        auto x = st->samples();
        for (std::size_t i = 0; i < n; ++i) {
          x[2 * i] = block[i * ch];
          x[2 * i + 1] = block[i * ch + (ch > 1 ? 1 : 0)];
        }
        _push_split(std::move(*st));
      }
    }
  } else if (sounding) {
    if (auto m = _pool.take(n, 1)) {
      auto x = m->samples();
      if (ch == 1)
        std::copy_n(block.begin(), n, x.begin());
      else
        for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * (block[i * ch] + block[i * ch + 1]);
      _push(std::move(*m));
    } else {
      _note_heard(block);
    }
  } else {
    _push(Block());
  }
  if (t) {
    try {
      t->write(block, ch, f ? f->sr : _rate.load());
    } catch (...) {
    }
  }
  if (_mute.load()) std::fill(block.begin(), block.end(), 0.0f);
}

void AudioEngine::open_decoded(const std::string& path, std::shared_ptr<const Samples> samples, int rate) {
  {
    std::lock_guard lock(_lock);
    _song = Song{path, Decoded{std::move(samples), rate}};
  }
  open(Source::file(path));
}

std::optional<bool> AudioEngine::toggle_pause() {
  auto f = file.read();
  if (!f) return std::nullopt;
  return f->toggle();
}

bool AudioEngine::restart() {
  auto f = file.read();
  if (!f) return false;
  f->rewind();
  return true;
}

}  // namespace pellium::audio
