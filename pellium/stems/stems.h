#pragma once
// The stem separator's interface: its names and values (stored in the
// settings file and shown by the panel), the router the audio engine talks
// to, and the module functions the export calls. The only method there is
// "off": the router never splits, the rings always hear the whole sound.
//
// Threads: the router's `method`, `listen` and `picks` are written whole on
// the GUI thread and read whole by the capture, analysis and split threads;
// `dropped` is written by the split thread alone. Everything else is fixed.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellium {
class Settings;
}

namespace pellium::stems {

inline constexpr std::string_view OFF = "off";
// The order of the stem columns in every stems block.
inline constexpr std::array<std::string_view, 2> STEMS = {"vocal", "inst"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> LABELS = {
    {{"vocal", "Vocal"}, {"inst", "Instrumental"}}};
// Method to label; the methods the panel lists, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> NAMES = {{{"off", "Off"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> METHODS = {{{"off", "Off"}}};
inline constexpr int MODEL_RATE = 44100;  // Hz
// The methods whose program capture runs at MODEL_RATE: none.
inline constexpr std::array<std::string_view, 0> AT_MODEL_RATE = {};

using Picks = std::set<std::string>;

// The label of a stem id or a method; "" for one that is not known.
std::string label(std::string_view id);
bool at_model_rate(std::string_view method);

// "" when the method can be used, else why not.
std::string available(std::string_view method);
bool needs_stems(const Settings& settings);
// Whether the settings choose no separation: "stems" is "off", or absent.
bool is_off(const Settings& settings);
std::string best();

// A running separator; none can be made here.
class Splitter {
 public:
  virtual ~Splitter() = default;
  virtual double delay() const = 0;  // seconds its output lags its input
};
std::unique_ptr<Splitter> make(std::string_view method, double sr);

// The picked stems of a stems block (frames x 2 interleaved, STEMS order)
// summed frame by frame; zeros when none is picked. `out` has one sample
// per frame; mix_into makes nothing new.
std::vector<float> mix(std::span<const float> stems, const Picks& picks);
void mix_into(std::span<const float> stems, const Picks& picks, std::span<float> out);

// Whole-song separation; no method can separate, so both raise
// std::runtime_error at once.
struct SplitResult {
  std::vector<float> stems;  // frames x 2
  int sr = 0;
};
SplitResult split_stems(std::span<const float> data, int channels, int sr, std::string_view method,
                        const std::function<bool()>& cancelled = {});
SplitResult split_song(std::span<const float> data, int channels, int sr, std::string_view method,
                       const Picks& picks, const std::function<bool()>& cancelled = {});

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  std::string method() const;
  void set_method(std::string m);
  std::atomic<bool> listen{true};
  // Replaced as a whole set, never changed in place.
  std::shared_ptr<const Picks> picks() const;
  void set_picks(Picks p);
  // Always absent here.
  std::shared_ptr<Splitter> split_() const { return nullptr; }
  std::atomic<int> rate{0};  // 0: no stream yet
  const std::string error;
  const double load = 0.0;
  std::atomic<long long> dropped{0};
  const std::array<double, 2> levels{0.0, 0.0};

  bool on() const { return false; }
  std::pair<std::string, std::string> health() const { return {}; }
  std::string status() const { return {}; }

  // A stream of sr Hz starts: the rate the split delivers at.
  int open(double sr);
  void close() {}
  void reset() {}
  // The stems of a stereo block (frames x 2), or none while nothing is ready.
  std::optional<std::vector<float>> split(std::span<const float> stereo) const;
  // The mono mix 0.5 x (left + right).
  std::vector<float> feed(std::span<const float> stereo) const;

 private:
  std::shared_ptr<const std::string> method_;
  std::shared_ptr<const Picks> picks_;
};

}  // namespace pellium::stems
