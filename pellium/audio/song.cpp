#include "pellium/audio/song.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pellium/audio/source.h"
#include "platform/process/child.h"


namespace pellium::audio {

static_assert(std::endian::native == std::endian::little, "FFmpeg's f32le output is read in place");

namespace {

std::size_t page_round(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Frames libsndfile reads per call, between two looks at the cancel test.
constexpr sf_count_t SF_CHUNK = 1 << 16;
// FFmpeg's output room at first; it doubles as needed.
constexpr std::size_t FIRST_ROOM = std::size_t(1) << 22;
// Standard-error text kept from FFmpeg, at most.
constexpr std::size_t STDERR_MAX = 1 << 16;

// libsndfile's reading, or none when it cannot take the file.
std::optional<Decoded> by_sndfile(const std::string& path, const std::function<bool()>& cancelled) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{f};
  if (info.channels < 1 || info.channels > 2 || info.frames < 0 || info.samplerate <= 0) return std::nullopt;
  auto s = std::make_shared<Samples>(static_cast<std::size_t>(info.frames), info.channels);
  sf_count_t done = 0;
  while (done < info.frames) {
    if (cancelled && cancelled()) throw DecodeCancelled();
    const sf_count_t want = std::min(SF_CHUNK, info.frames - done);
    const sf_count_t got = sf_readf_float(f, s->data() + done * info.channels, want);
    if (got <= 0) break;
    done += got;
  }
  s->set_frames(static_cast<std::size_t>(done), info.channels);
  return Decoded{std::move(s), info.samplerate};
}

// The child's exit status as one number: its exit code, or 128 + the signal
// that ended it (the child class gives -signal).
int exit_status(int code) { return code < 0 ? 128 - code : code; }

Decoded by_ffmpeg(const std::string& ffmpeg, const std::string& path, const std::function<bool()>& cancelled) {
  std::optional<process::Child> child;
  try {
    child.emplace(ffmpeg_args(ffmpeg, path), process::Child::Streams{false, true, true});
  } catch (const std::system_error& e) {
    throw std::runtime_error("could not run ffmpeg: " + std::string(std::strerror(e.code().value())));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("could not run ffmpeg: ") + e.what());
  }
  auto samples = std::make_shared<Samples>();
  std::size_t bytes = 0;
  std::string err_text;
  bool out_open = true, err_open = true;
  auto kill_child = [&] {
    child->kill();
    child->wait();
  };
  while (out_open || err_open) {
    if (cancelled && cancelled()) {
      kill_child();
      throw DecodeCancelled();
    }
    pollfd fds[2] = {{out_open ? child->out_fd() : -1, POLLIN, 0}, {err_open ? child->err_fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      kill_child();
      throw std::runtime_error(std::string("could not read ffmpeg's output: ") + std::strerror(errno));
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (samples->mapped_bytes() - bytes < 65536)
        samples->reserve_floats(std::max(FIRST_ROOM, samples->mapped_bytes() * 2) / sizeof(float));
      const long got = child->read_out(reinterpret_cast<char*>(samples->data()) + bytes,
                                 samples->mapped_bytes() - bytes);
      if (got > 0) bytes += static_cast<std::size_t>(got);
      else out_open = false;
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const long got = child->read_err(buf, sizeof buf);
      if (got > 0) err_text.append(buf, static_cast<std::size_t>(std::min<std::size_t>(got, STDERR_MAX - std::min(STDERR_MAX, err_text.size()))));
      else err_open = false;
    }
  }
  const int status = exit_status(child->wait());
  if (status != 0) throw FfmpegError(status, err_text);
  constexpr std::size_t FRAME_BYTES = 2 * sizeof(float);
  if (bytes % FRAME_BYTES != 0)
    throw std::runtime_error("ffmpeg gave " + std::to_string(bytes) +
                             " bytes of sound, which is not a whole number of stereo frames");
  samples->reserve_floats(bytes / sizeof(float));
  samples->set_frames(bytes / FRAME_BYTES, 2);
  return Decoded{std::move(samples), 48000};
}

}  // namespace

Samples::Samples(std::size_t frames, int channels) {
  reserve_floats(frames * static_cast<std::size_t>(channels));
  set_frames(frames, channels);
}

Samples::Samples(Samples&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      bytes_(std::exchange(o.bytes_, 0)),
      frames_(std::exchange(o.frames_, 0)),
      channels_(std::exchange(o.channels_, 0)) {}

Samples& Samples::operator=(Samples&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, bytes_);
    data_ = std::exchange(o.data_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
    frames_ = std::exchange(o.frames_, 0);
    channels_ = std::exchange(o.channels_, 0);
  }
  return *this;
}

Samples::~Samples() {
  if (data_) ::munmap(data_, bytes_);
}

void Samples::reserve_floats(std::size_t floats) {
  const std::size_t want = page_round(floats * sizeof(float));
  if (want == bytes_) return;
  if (want == 0) {
    ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
    return;
  }
  void* p = bytes_ == 0 ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                        : ::mremap(data_, bytes_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<float*>(p);
  bytes_ = want;
}

void Samples::set_frames(std::size_t frames, int channels) {
  if (frames * static_cast<std::size_t>(channels) * sizeof(float) > bytes_)
    throw std::invalid_argument("Samples::set_frames: more frames than room");
  frames_ = frames;
  channels_ = channels;
}

FfmpegError::FfmpegError(int status, std::string stderr_text)
    : std::runtime_error([&] {
        std::string t = stderr_text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
        return "ffmpeg failed with exit status " + std::to_string(status) + (t.empty() ? "" : ": " + t);
      }()),
      status_(status),
      stderr_(std::move(stderr_text)) {}

std::string app_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::optional<std::string> ffmpeg_exe(std::optional<std::string> folder) {
  const std::filesystem::path p = std::filesystem::path(folder ? *folder : app_folder()) / "ffmpeg" / "ffmpeg";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::string& path) {
  return {ffmpeg, "-v", "error", "-i", path, "-f", "f32le", "-ac", "2", "-ar", "48000", "-"};
}

Decoded decode_file(const std::string& path, const std::function<bool()>& cancelled) {
  return decode_file(path, cancelled, ffmpeg_exe());
}

Decoded decode_file(const std::string& path, const std::function<bool()>& cancelled,
                    const std::optional<std::string>& ffmpeg) {
  if (auto d = by_sndfile(path, cancelled)) return std::move(*d);
  if (!ffmpeg) throw std::runtime_error("this format needs ffmpeg");
  return by_ffmpeg(*ffmpeg, path, cancelled);
}

FilePlayer::FilePlayer(std::shared_ptr<const Samples> d, int rate, std::string t)
    : data(d ? std::move(d) : std::make_shared<const Samples>()), sr(rate), title(std::move(t)) {}

std::pair<double, double> FilePlayer::seconds() const {
  return {static_cast<double>(pos.load()) / sr, static_cast<double>(frames()) / sr};
}

void FilePlayer::read_into(std::size_t n, std::span<float> out) {
  const auto ch = static_cast<std::size_t>(std::max(1, channels()));
  if (out.size() < n * ch) throw std::invalid_argument("FilePlayer::read_into: room for n frames is needed");
  if (!playing.load()) {
    std::fill_n(out.begin(), n * ch, 0.0f);
    return;
  }
  std::int64_t at = pos.load();
  const auto total = static_cast<std::int64_t>(frames());
  const std::int64_t from = std::clamp<std::int64_t>(at, 0, total);
  const auto take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), total - from));
  if (take > 0) std::copy_n(data->data() + static_cast<std::size_t>(from) * ch, take * ch, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(take * ch), out.begin() + static_cast<std::ptrdiff_t>(n * ch),
            0.0f);
  if (take < n) {
    // The end: pause at the start, unless a rewind or jump came meanwhile.
    if (pos.compare_exchange_strong(at, 0)) playing.store(false);
  } else {
    pos.compare_exchange_strong(at, from + static_cast<std::int64_t>(take));
  }
}

std::vector<float> FilePlayer::read(std::size_t n) {
  std::vector<float> out(n * static_cast<std::size_t>(std::max(1, channels())));
  read_into(n, out);
  return out;
}

bool FilePlayer::toggle() {
  bool was = playing.load();
  while (!playing.compare_exchange_weak(was, !was)) {
  }
  return !was;
}

}  // namespace pellium::audio
