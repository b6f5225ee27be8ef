#include "pellium/audio/song.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "pellium/audio/source.h"
#include "pellium/base/regular_file.h"
#include "pellium/probe/probe.h"
#include "platform/process/child.h"


namespace pellium::audio {

static_assert(std::endian::native == std::endian::little, "FFmpeg's f32le output is read in place");

namespace {

// `floats` x 4 bytes rounded up to whole pages; none when that does not fit.
std::optional<std::size_t> page_bytes(std::size_t floats) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(floats, sizeof(float), &bytes) || bytes > SIZE_MAX - page) return std::nullopt;
  return (bytes + page - 1) / page * page;
}

// Frames libsndfile reads per call, between two looks at the cancel test.
constexpr sf_count_t SF_CHUNK = 1 << 16;
// libsndfile's first room: the file's bytes times this (float PCM from
// 16-bit PCM is 2 times, FLAC about 4, Vorbis and Opus 25 to 100); it
// doubles as the sound comes in.
constexpr std::uint64_t SF_FIRST_RATIO = 32;
// FFmpeg's output room at first; it doubles as needed.
constexpr std::size_t FIRST_ROOM = std::size_t(1) << 22;
// Standard-error text kept from FFmpeg, at most.
constexpr std::size_t STDERR_MAX = 1 << 16;
// FFmpeg's output, always 48000 Hz stereo floats.
constexpr int FFMPEG_RATE = 48000;
constexpr std::uint64_t FFMPEG_FRAME_BYTES = 2 * sizeof(float);
// A song's own length says how much FFmpeg may give for it: that much, a
// tenth more and one second, for resampling and a short tail.
constexpr double LENGTH_MARGIN = 1.1;
constexpr double LENGTH_SLACK_SECONDS = 1.0;
// The least a decode must give of the length its container states, before
// the same slack: a stated length may be rounded or count a short tail, and
// one FFmpeg guesses from the bit rate may be far off, but a decode that
// ends much sooner (a cut or damaged file) is no whole song.
constexpr double SHORT_SHARE = 0.9;
constexpr double SHORT_SHARE_ESTIMATED = 0.5;
// The longest FFmpeg may take to read a song's header (a fraction of a
// second as a rule); past it the song is decoded with no length to reach.
constexpr std::chrono::milliseconds PROBE_LIMIT{5000};

// "3 hours", "90 minutes", "2.5 seconds".
std::string length_text(double seconds) {
  auto count = [](double n, const char* unit) {
    std::ostringstream o;
    o << n << ' ' << unit << (n == 1.0 ? "" : "s");
    return o.str();
  };
  if (seconds >= 3600 && std::fmod(seconds, 3600) == 0) return count(seconds / 3600, "hour");
  if (seconds >= 60 && std::fmod(seconds, 60) == 0) return count(seconds / 60, "minute");
  return count(seconds, "second");
}

std::runtime_error too_long(const DecodeLimits& limits) {
  return std::runtime_error("it is longer than " + length_text(limits.max_seconds) +
                            ", the longest song Orvane can play");
}

struct SongFile {
  FileDescriptor fd;
  std::uint64_t bytes = 0;
};

// The song's file, open for reading, once it is known to be a regular file.
SongFile open_song(const std::string& path) {
  try {
    RegularFile f = open_regular(path);
    return SongFile{std::move(f.fd), f.bytes};
  } catch (const NotRegularFile& e) {
    if (e.folder()) throw std::runtime_error("it is a folder, not a song file");
    throw std::runtime_error("it is not a regular file (a pipe or a device cannot be played as a song)");
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    if (err == ENOENT || err == ENOTDIR)
      throw std::runtime_error("the file is not there (it may have been moved, renamed or deleted)");
    throw std::runtime_error(std::string("the file cannot be read: ") + std::strerror(err));
  }
}

// What libsndfile made of a file: the song, or none when it cannot take it;
// the length the file's header gives, when libsndfile could read that.
struct SndfileRead {
  std::optional<Decoded> decoded;
  std::optional<double> seconds;
};

// libsndfile reads the checked descriptor through these, at an offset of
// its own: given the descriptor itself, a file it cannot take has that
// descriptor closed under its owner, whose number the next pipe then reuses
// (FFmpeg, handed it next, would read that pipe).
struct SongReader {
  int fd;
  sf_count_t at = 0;

  static SongReader& of(void* me) { return *static_cast<SongReader*>(me); }
  static sf_count_t length(void* me) {
    struct stat st {};
    return ::fstat(of(me).fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* me) {
    SongReader& r = of(me);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = r.at;
    else if (whence == SEEK_END) base = length(me);
    else if (whence != SEEK_SET) return -1;
    if (base < 0 || offset < -base) return -1;
    r.at = base + offset;
    return r.at;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* me) {
    SongReader& r = of(me);
    sf_count_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(r.fd, static_cast<char*>(ptr) + done, static_cast<std::size_t>(count - done),
                                static_cast<off_t>(r.at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
      r.at += n;
    }
    return done;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* me) { return of(me).at; }
};

// The length a WAV file's header gives (its data's bytes at the stated bits
// per sample, channels and rate), read where libsndfile turns the file down
// and FFmpeg would decode it: a few KB stamped 1 Hz are hours of sound,
// which FFmpeg makes 48000 frames a second of. Nothing when the file is no
// WAV or its header says too little.
std::optional<double> wav_header_seconds(const SongFile& file) {
  auto u16 = [](const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; };
  auto u32 = [&](const unsigned char* p) { return u16(p) | u16(p + 2) << 16; };
  auto at = [&](std::uint64_t offset, unsigned char* out, std::size_t n) {
    return ::pread(file.fd.get(), out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  };
  unsigned char head[12];
  if (!at(0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::uint32_t channels = 0, rate = 0, bits = 0;
  std::uint64_t offset = 12;
  for (int chunk = 0; chunk < 64 && offset + 8 <= file.bytes; ++chunk) {
    unsigned char c[8 + 16];
    if (!at(offset, c, 8)) return std::nullopt;
    const std::uint64_t size = u32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (size < 16 || !at(offset + 8, c + 8, 16)) return std::nullopt;
      channels = u16(c + 10);
      rate = u32(c + 12);
      bits = u16(c + 22);
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (channels == 0 || rate == 0 || bits == 0) return std::nullopt;
      // A size past the file's end (or the streaming 0xFFFFFFFF) counts
      // what the file holds.
      const std::uint64_t bytes = std::min<std::uint64_t>(size, file.bytes - (offset + 8));
      return static_cast<double>(bytes) * 8.0 / (static_cast<double>(bits) * channels) / rate;
    }
    offset += 8 + size + (size & 1);
  }
  return std::nullopt;
}

SndfileRead by_sndfile(const SongFile& file, const std::function<bool()>& cancelled, const DecodeLimits& limits) {
  SF_INFO info{};
  SF_VIRTUAL_IO io{&SongReader::length, &SongReader::seek, &SongReader::read, &SongReader::write, &SongReader::tell};
  SongReader reader{file.fd.get()};
  SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &reader);
  if (!f) {
    // Only refused here; FFmpeg's own bound stays its own, as a header
    // libsndfile cannot read may count its bits otherwise.
    if (const auto said = wav_header_seconds(file); said && *said > limits.max_seconds) throw too_long(limits);
    return {};
  }
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{f};
  if (info.channels < 1 || info.frames < 0 || info.samplerate <= 0) return {};
  // The header's frame count comes from the file (for Ogg, from its last
  // page) and a damaged or crafted file can make it anything: it bounds the
  // reading and refuses a song that says it is too long, but the room grows
  // with the frames that really come.
  const double seconds = static_cast<double>(info.frames) / info.samplerate;
  if (seconds > limits.max_seconds) throw too_long(limits);
  if (info.channels > 2) return {std::nullopt, seconds};
  const auto ch = static_cast<std::uint64_t>(info.channels);
  const auto frames = static_cast<std::uint64_t>(info.frames);
  if (frames * ch * sizeof(float) > limits.max_bytes())
    throw std::runtime_error("its sound is too large to hold in memory (more than " +
                             length_text(limits.max_seconds) + " of 48 kHz stereo)");
  auto s = std::make_shared<Samples>();
  const std::uint64_t first = std::max<std::uint64_t>(SF_CHUNK * ch, file.bytes * SF_FIRST_RATIO / sizeof(float));
  s->reserve_floats(static_cast<std::size_t>(std::min(frames * ch, first)));
  std::uint64_t done = 0;
  while (done < frames) {
    if (cancelled && cancelled()) throw DecodeCancelled();
    const std::uint64_t want = std::min<std::uint64_t>(SF_CHUNK, frames - done);
    const std::uint64_t room = s->mapped_bytes() / sizeof(float) / ch;
    if (room < done + want) s->reserve_floats(static_cast<std::size_t>(std::min(frames, std::max(done + want, room * 2)) * ch));
    const sf_count_t got = sf_readf_float(f, s->data() + done * ch, static_cast<sf_count_t>(want));
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  // The room beyond the frames read goes back to the system.
  s->reserve_floats(static_cast<std::size_t>(done * ch));
  s->set_frames(static_cast<std::size_t>(done), info.channels);
  return {Decoded{std::move(s), info.samplerate}, seconds};
}

// The child's exit status as one number: its exit code, or 128 + the signal
// that ended it (the child class gives -signal).
int exit_status(int code) { return code < 0 ? 128 - code : code; }

// FFmpeg's input: the song's checked descriptor, its standard input, opened
// anew by FFmpeg through the system's name for it. That is the very file
// that was checked, even when the path names a pipe or a device by now, and
// unlike a pipe it can be read from any place (some formats keep their
// index at the end).
constexpr char CHECKED_INPUT[] = "/proc/self/fd/0";

// `seconds`: the song's own length when libsndfile could read it. FFmpeg
// gives at most that (with a margin), and never more than the limits.
// FFmpeg's report with the checked input's name replaced by the song's own.
std::string named(std::string text, const std::string& name) {
  const std::string_view input = CHECKED_INPUT;
  for (auto at = text.find(input); at != std::string::npos; at = text.find(input, at + name.size()))
    text.replace(at, input.size(), name);
  return text;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

Decoded by_ffmpeg(const std::string& ffmpeg, const SongFile& file, const std::string& name,
                  const std::function<bool()>& cancelled, std::optional<double> seconds,
                  const DecodeLimits& limits) {
  // The length the song's container states, which the decode must reach:
  // libsndfile's, else FFmpeg's own reading of the header.
  std::optional<double> stated = seconds;
  bool estimated = false;
  if (!stated) {
    const probe::Length length = probe::media_length(ffmpeg, CHECKED_INPUT, file.fd.get(), PROBE_LIMIT, cancelled);
    if (cancelled && cancelled()) throw DecodeCancelled();
    stated = length.seconds;
    estimated = length.estimated;
  }
  std::uint64_t most = limits.max_bytes();
  if (seconds) {
    const double said = (*seconds * LENGTH_MARGIN + LENGTH_SLACK_SECONDS) * FFMPEG_RATE * FFMPEG_FRAME_BYTES;
    most = std::min<std::uint64_t>(most, static_cast<std::uint64_t>(said));
  }
  std::optional<process::Child> child;
  try {
    child.emplace(ffmpeg_args(ffmpeg, CHECKED_INPUT), process::Child::Streams{false, true, true, file.fd.get()});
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
      // Room for one byte past the bound, so that going past it is seen.
      if (samples->mapped_bytes() - bytes < 65536)
        samples->reserve_floats(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(FIRST_ROOM, samples->mapped_bytes() * 2), most + 65536) / sizeof(float)));
      const long got = child->read_out(reinterpret_cast<char*>(samples->data()) + bytes,
                                 samples->mapped_bytes() - bytes);
      if (got > 0) bytes += static_cast<std::size_t>(got);
      else out_open = false;
      if (bytes > most) {
        kill_child();
        if (bytes > limits.max_bytes()) throw too_long(limits);
        std::ostringstream o;
        o << "it gives far more sound than its own length (" << *seconds
          << " s) says, so the file is probably damaged";
        throw std::runtime_error(o.str());
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const long got = child->read_err(buf, sizeof buf);
      if (got > 0) err_text.append(buf, static_cast<std::size_t>(std::min<std::size_t>(got, STDERR_MAX - std::min(STDERR_MAX, err_text.size()))));
      else err_open = false;
    }
  }
  const int status = exit_status(child->wait());
  if (status != 0) throw FfmpegError(status, named(err_text, name));
  if (bytes % FFMPEG_FRAME_BYTES != 0)
    throw std::runtime_error("ffmpeg gave " + std::to_string(bytes) +
                             " bytes of sound, which is not a whole number of stereo frames");
  const double got = static_cast<double>(bytes / FFMPEG_FRAME_BYTES) / FFMPEG_RATE;
  if (stated && got < (estimated ? SHORT_SHARE_ESTIMATED : SHORT_SHARE) * *stated - LENGTH_SLACK_SECONDS)
    throw std::runtime_error("it gives only " + one_decimal(got) + " s of sound although the file says it lasts " +
                             one_decimal(*stated) + " s, so it is probably damaged or cut short");
  samples->reserve_floats(bytes / sizeof(float));
  samples->set_frames(bytes / FFMPEG_FRAME_BYTES, 2);
  return Decoded{std::move(samples), FFMPEG_RATE};
}

}  // namespace

namespace {
// frames x channels, or std::length_error when that many floats cannot be held.
std::size_t floats_of(std::size_t frames, int channels) {
  std::size_t floats = 0;
  if (channels < 0 || __builtin_mul_overflow(frames, static_cast<std::size_t>(channels), &floats) ||
      !page_bytes(floats))
    throw std::length_error("Samples: " + std::to_string(frames) + " frames of " + std::to_string(channels) +
                            " channels do not fit in memory");
  return floats;
}
}  // namespace

std::uint64_t DecodeLimits::max_bytes() const {
  return static_cast<std::uint64_t>(std::max(0.0, max_seconds) * FFMPEG_RATE) * FFMPEG_FRAME_BYTES;
}

Samples::Samples(std::size_t frames, int channels) {
  reserve_floats(floats_of(frames, channels));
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
  const auto rounded = page_bytes(floats);
  if (!rounded) throw std::length_error("Samples: " + std::to_string(floats) + " floats do not fit in memory");
  const std::size_t want = *rounded;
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
  if (floats_of(frames, channels) > bytes_ / sizeof(float))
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

std::string ffmpeg_words(const std::string& stderr_text) {
  // FFmpeg's own wording of its usual failures, and what they mean to
  // someone who chose a song.
  static constexpr std::pair<std::string_view, std::string_view> WORDS[] = {
      {"Invalid data found when processing input", "its contents are damaged or in a form FFmpeg does not know"},
      {"moov atom not found", "the file is incomplete: the index at its end is missing"},
      {"does not contain any stream", "it holds no sound"},
      {"matches no streams", "it holds no sound"},
      {"Permission denied", "the file cannot be read (permission denied)"},
      {"End of file", "the file ends too early"},
      {"No such file or directory", "the file is not there"},
      {"Cannot allocate memory", "there is not enough memory for its sound"},
  };
  std::string t = stderr_text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  const auto nl = t.find_last_of("\r\n");
  std::string line = nl == std::string::npos ? t : t.substr(nl + 1);
  for (const auto& [theirs, ours] : WORDS)
    if (line.find(theirs) != std::string::npos) return std::string(ours);
  // "[mov,mp4 @ 0x55d0] text": the tag names FFmpeg's parts, not the song.
  while (line.size() > 1 && line.front() == '[') {
    const auto close = line.find("] ");
    if (close == std::string::npos) break;
    line.erase(0, close + 2);
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
  return line;
}

std::optional<std::string> ffmpeg_exe(std::optional<std::string> folder) {
  const std::filesystem::path p = std::filesystem::path(folder ? *folder : app_folder()) / "ffmpeg" / "ffmpeg";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::string& input) {
  return {ffmpeg, "-nostdin", "-v", "error", "-i", input, "-f", "f32le", "-ac", "2", "-ar", "48000", "-"};
}

Decoded decode_file(const std::string& path, const std::function<bool()>& cancelled) {
  return decode_file(path, cancelled, ffmpeg_exe());
}

Decoded decode_file(const std::string& path, const std::function<bool()>& cancelled,
                    const std::optional<std::string>& ffmpeg, const DecodeLimits& limits) {
  try {
    const SongFile file = open_song(path);
    SndfileRead read = by_sndfile(file, cancelled, limits);
    if (read.decoded) return std::move(*read.decoded);
    if (!ffmpeg) throw std::runtime_error("this format needs ffmpeg");
    return by_ffmpeg(*ffmpeg, file, std::filesystem::path(path).filename().string(), cancelled, read.seconds, limits);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("there is not enough memory for its sound (it may be too long, or damaged)");
  } catch (const std::length_error&) {
    throw std::runtime_error("its sound is too large to hold in memory (the file may be damaged)");
  }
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
