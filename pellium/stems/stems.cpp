/*
 * Answers the program's questions about stem separation, for which "off" is the sole method, and
 * does the arithmetic that turns two stem columns or two stereo channels into one mono signal. The
 * whole-song functions end in an exception, while the label and settings lookups give plain
 * values. Router holds its method and its picks as shared pointers to constant values: a setter
 * swaps the pointer atomically, and a reader keeps what it loaded.
 */
#include "pellium/stems/stems.h"

#include <algorithm>
#include <cmath>

#include "pellium/settings/settings.h"

namespace pellium::stems {

std::string label(std::string_view id) {
  for (const auto& [k, v] : LABELS)
    if (k == id) return std::string(v);
  for (const auto& [k, v] : NAMES)
    if (k == id) return std::string(v);
  return {};
}

bool at_model_rate(std::string_view method) {
  return std::find(AT_MODEL_RATE.begin(), AT_MODEL_RATE.end(), method) != AT_MODEL_RATE.end();
}

std::string available(std::string_view method) {
  if (method == OFF) return {};
  return "no stem separator is built into this version";
}

bool needs_stems(const Settings&) { return false; }

bool is_off(const Settings& settings) {
  const Json* method = settings.find("stems");
  return method == nullptr || *method == Json(OFF);
}

std::string best() { return std::string(OFF); }

std::unique_ptr<Splitter> make(std::string_view, double) { return nullptr; }

void mix_into(std::span<const float> stems, const Picks& picks, std::span<float> out) {
  if (stems.size() % 2 != 0) throw std::invalid_argument("mix: a stems block has two columns");
  const std::size_t frames = stems.size() / 2;
  if (out.size() != frames) throw std::invalid_argument("mix: the output needs one sample per frame");
  // Each lookup builds a string, so both are done once here and the frame loop just tests two
  // flags.
  const bool col[2] = {picks.count(std::string(STEMS[0])) > 0, picks.count(std::string(STEMS[1])) > 0};
  for (std::size_t i = 0; i < frames; ++i) {
    float s = 0.0f;
    if (col[0]) s = stems[2 * i];
    // With both columns picked, the frame (0.25, 0.5) gives 0.75; with the second alone it gives
    // 0.5, taken as it is.
    if (col[1]) s = col[0] ? s + stems[2 * i + 1] : stems[2 * i + 1];
    out[i] = s;
  }
}

std::vector<float> mix(std::span<const float> stems, const Picks& picks) {
  // The division rounds down: a block of 5 samples gets 2 output slots, then fails mix_into's test
  // for an even size.
  std::vector<float> out(stems.size() / 2);
  mix_into(stems, picks, out);
  return out;
}

SplitResult split_stems(std::span<const float>, int, int, std::string_view method, const std::function<bool()>&) {
  throw std::runtime_error("cannot separate stems: the method \"" + std::string(method) +
                           "\" is not built into this version");
}

SplitResult split_song(std::span<const float> data, int channels, int sr, std::string_view method, const Picks&,
                       const std::function<bool()>& cancelled) {
  return split_stems(data, channels, sr, method, cancelled);
}

Router::Router()
    : method_(std::make_shared<const std::string>(OFF)),
      picks_(std::make_shared<const Picks>(Picks{std::string(STEMS[0]), std::string(STEMS[1])})) {}

std::string Router::method() const { return *std::atomic_load(&method_); }
void Router::set_method(std::string m) { std::atomic_store(&method_, std::make_shared<const std::string>(std::move(m))); }
std::shared_ptr<const Picks> Router::picks() const { return std::atomic_load(&picks_); }
void Router::set_picks(Picks p) { std::atomic_store(&picks_, std::make_shared<const Picks>(std::move(p))); }

int Router::open(double sr) {
  // Drops the fraction, so 47999.9 becomes 47999, and both publishes and returns that integer.
  const int r = static_cast<int>(std::trunc(sr));
  rate.store(r);
  return r;
}

std::optional<std::vector<float>> Router::split(std::span<const float>) const { return std::nullopt; }

std::vector<float> Router::feed(std::span<const float> stereo) const {
  std::vector<float> out(stereo.size() / 2);
  // The frame (0.5, -0.25) gives 0.125.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
  return out;
}

}  // namespace pellium::stems
