// AudioTap::wav_for: the tapped sound laid on the video's timeline, piece by
// piece, each piece placed by the clock of the runs that played it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "pellium/record/tap.h"
#include "platform/files/files.h"

namespace pellium::record {

namespace {

long long nearest(double x) { return static_cast<long long>(std::nearbyint(x)); }

// Reads errno, so it belongs directly after the system call that failed.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The raw file, mapped read-only for as long as the WAV is built.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("could not open " + path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("could not read " + path);
    bytes_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is turned away here with a clearer message.
    if (bytes_ == 0) throw std::runtime_error(path + " holds no sound");
    // One frame is two 32-bit floats, 8 bytes; a remainder means a frame was cut in the middle.
    if (bytes_ % 8 != 0) throw std::runtime_error(path + " is not a whole number of sample frames");
    void* p = ::mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) fail("could not map " + path);
    data_ = static_cast<const float*>(p);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<float*>(data_), bytes_);
    if (fd_ >= 0) ::close(fd_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  long long frames() const { return static_cast<long long>(bytes_ / 8); }
  // Points at the first of the frame's two floats. There is no range check here: wav_for compares
  // k + m with frames() before it copies.
  const float* frame(long long k) const { return data_ + 2 * k; }

 private:
  int fd_ = -1;
  const float* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// WAV numbers are little-endian; shifting the bytes out one by one gives that order on any host.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The WAV being written, through the file world.
class WavOut {
 public:
  explicit WavOut(const std::string& path) : path_(path) {
    if (int e = files::world()->create(path, &fd_)) {
      fd_ = -1;
      throw std::system_error(e, std::generic_category(), "could not create " + path);
    }
  }
  // Closes the file when an exception cuts the writing short. After close() has run, fd_ is -1 and
  // nothing is left to do.
  ~WavOut() {
    if (fd_ >= 0) files::world()->close(fd_);
  }
  WavOut(const WavOut&) = delete;
  WavOut& operator=(const WavOut&) = delete;
  void write(const void* data, std::size_t n) {
    if (int e = files::world()->write(fd_, data, n))
      throw std::system_error(e, std::generic_category(), "could not write " + path_);
  }
  void close() {
    // fd_ is cleared before the result is known, so the destructor does not close the same
    // descriptor again when this close fails.
    if (int e = files::world()->close(std::exchange(fd_, -1)))
      throw std::system_error(e, std::generic_category(), "could not write " + path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::string wav_header(long long frames, int sr, std::uint64_t riff_limit) {
  // A frame takes 4 bytes, two 16-bit samples: 48000 frames give 192000 bytes of data and a RIFF
  // size of 192036. With the default limit, RF64 starts at 1073741815 frames, where that size
  // first needs more than 32 bits.
  const std::uint64_t data = static_cast<std::uint64_t>(frames) * 4;
  const bool rf64 = 36 + data > riff_limit;
  std::string h;
  h += rf64 ? "RF64" : "RIFF";
  put32(h, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(36 + data));
  h += "WAVE";
  if (rf64) {
    h += "ds64";
    put32(h, 28);
    // The 72 bytes are "WAVE" (4), the ds64 chunk (8 + 28), the fmt chunk (8 + 16) and the data
    // chunk's own header (8). The 32-bit size fields hold 0xFFFFFFFF, which sends a reader to
    // these values.
    put64(h, 72 + data);  // the RIFF size: everything after its own 8 bytes
    put64(h, data);
    put64(h, static_cast<std::uint64_t>(frames));
    put32(h, 0);
  }
  h += "fmt ";
  put32(h, 16);
  put16(h, 1);
  put16(h, 2);
  put32(h, static_cast<std::uint32_t>(sr));
  put32(h, static_cast<std::uint32_t>(sr) * 4);
  put16(h, 4);
  put16(h, 16);
  h += "data";
  put32(h, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data));
  return h;
}

// Each stretch of video is cut into pieces of CHUNK seconds. A piece's place in the output gives
// its wall time, and each run's clock turns that time into a position in the raw file. What no run
// covers stays silent, so a gap in the tapped sound does not move the sound after it.
bool AudioTap::wav_for(const Segments& segments, long long total_frames, double fps, const std::string& out_path) {
  // The log is read below without _lock, which needs the tap thread to have ended and the last
  // blocks to be in the file.
  close();
  if (!sr || samples == 0 || total_frames <= 0 || segments.empty()) return false;
  const Mapped src(path);
  if (src.frames() < samples) throw std::runtime_error(path + " is shorter than its log");
  const std::vector<RunClock> clocks = _clocks();
  const double rate = static_cast<double>(*sr);
  // The output length comes from the video alone: 300 frames at 30 fps and 48000 Hz make 480000
  // sample frames. The header states it before any sound is written, so the writes below must add
  // up to exactly this.
  const long long total = nearest(static_cast<double>(total_frames) * rate / fps);
  const long long step = static_cast<long long>(CHUNK * rate);

  WavOut wav(out_path);
  const std::string header = wav_header(total, *sr, riff_limit);
  wav.write(header.data(), header.size());
  long long done = 0;
  // At least one frame long: with an empty buffer the silence loop would never count down.
  const std::vector<char> zeros(static_cast<std::size_t>(std::max<long long>(step, 1)) * 4, 0);
  auto silence = [&](long long frames) {
    for (long long left = frames; left > 0;) {
      const long long n = std::min<long long>(left, static_cast<long long>(zeros.size() / 4));
      wav.write(zeros.data(), static_cast<std::size_t>(n) * 4);
      left -= n;
    }
  };
  std::vector<float> buf;
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const long long base = segments[i].first;
    const double t = segments[i].second;
    const long long end = i + 1 < segments.size() ? segments[i + 1].first : total_frames;
    long long o0 = nearest(static_cast<double>(std::min(base, total_frames)) * rate / fps);
    const long long o1 = std::min(total, nearest(static_cast<double>(std::min(end, total_frames)) * rate / fps));
    // Output is only appended, so a stretch that begins before the point already reached loses its
    // start.
    o0 = std::max(o0, done);
    // Frames no stretch covers (a stretch that begins past the point
    // reached) stay silent, so every frame keeps its place.
    if (o0 < o1 && o0 > done) {
      silence(o0 - done);
      done = o0;
    }
    // Wall time is counted from the stretch's own first frame and not from o0, so a start that was
    // cut off skips its sound instead of delaying it.
    const long long at_base = nearest(static_cast<double>(base) * rate / fps);
    for (long long c0 = o0; c0 < o1; c0 += step) {
      const long long n = std::min(step, o1 - c0);
      buf.assign(static_cast<std::size_t>(n) * 2, 0.0f);
      // With base 30 at 30 fps, t 100.0 and 48000 Hz, at_base is 48000; the piece at c0 72000 then
      // begins at 100.0 + 24000 / 48000 = 100.5 s.
      const double ta = t + static_cast<double>(c0 - at_base) / rate;
      const double tb = ta + static_cast<double>(n) / rate;
      for (const RunClock& rc : clocks) {
        const double r0 = (static_cast<double>(rc.k0) - rc.a) / rc.rate;
        const double r1 = (static_cast<double>(rc.k1) - rc.a) / rc.rate;
        const double lo = std::max(ta, r0), hi = std::min(tb, r1);
        if (hi <= lo) continue;
        // d is the place in the piece, k the one in the raw file. If the piece starts at 100.5 s
        // and the run at 100.6 s, d is 4800 and k is the run's first frame. m is the shortest of
        // the room left in the piece, the shared time and the rest of the run.
        long long d = nearest((lo - ta) * rate);
        long long k = nearest(rc.a + rc.rate * lo);
        long long m = std::min({n - d, nearest((hi - lo) * rate), rc.k1 - k});
        // Rounding can put k just before the run; d moves by the same amount, so the remaining
        // frames keep their time.
        if (k < rc.k0) {
          d += rc.k0 - k;
          m -= rc.k0 - k;
          k = rc.k0;
        }
        if (m > 0 && d < n) {
          m = std::min(m, n - d);
          if (d < 0 || k + m > src.frames()) throw std::runtime_error(path + " is shorter than its log");
          std::memcpy(buf.data() + 2 * d, src.frame(k), static_cast<std::size_t>(m) * 8);
        }
      }
      pcm.resize(buf.size());
      for (std::size_t j = 0; j < buf.size(); ++j) {
        // clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes
        // silence first.
        const float x = std::isnan(buf[j]) ? 0.0f : buf[j];
        const float v = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
        pcm[j] = static_cast<std::int16_t>(v);  // toward zero
      }
      wav.write(pcm.data(), pcm.size() * sizeof(std::int16_t));
    }
    done = std::max(done, o1);
  }
  // The last stretch may begin after the video's end or stop short of the total; the rest is
  // filled up to the length in the header.
  if (done < total) silence(total - done);
  wav.close();
  return true;
}

}  // namespace pellium::record
