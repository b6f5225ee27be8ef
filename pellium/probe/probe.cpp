/*
 * Runs FFmpeg on an input with no output file and reads the length out of what it prints.
 * media_length starts the child with length_args, gathers its error stream until that closes,
 * waits for the exit, and only then searches the text with parse_duration. One deadline covers
 * both the reading and the wait. The exit status is not looked at: the text alone decides the
 * result.
 */
#include "pellium/probe/probe.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/process/child.h"

namespace pellium::probe {

std::vector<std::string> length_args(const std::string& ffmpeg, const std::string& input) {
  // Without an output FFmpeg reports the input and ends (with status 1, "At
  // least one output file must be specified"): the header is all it reads.
  return {ffmpeg, "-nostdin", "-hide_banner", "-i", input};
}

std::optional<double> parse_duration(std::string_view report) {
  const auto at = report.find("Duration: ");
  if (at == std::string_view::npos) return std::nullopt;
  // The view need not end in a zero, which sscanf needs, so a short piece is copied; 10 is the
  // length of "Duration: ".
  const std::string rest(report.substr(at + 10, 32));
  int h = 0, m = 0;
  double s = 0;
  int used = 0;
  // %n is not counted in sscanf's result, so 3 means all numbers were read. "00:03:25.50" uses 11
  // characters and gives 205.5 seconds; "N/A" matches nothing, and "1:2:3" is refused as shorter
  // than 8.
  if (std::sscanf(rest.c_str(), "%d:%d:%lf%n", &h, &m, &s, &used) != 3 || used < 8 || h < 0 || m < 0 || m > 59 ||
      s < 0 || s >= 60)
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

namespace {
constexpr std::size_t REPORT_MAX = 1 << 20;

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  const auto nl = t.find_last_of("\r\n");
  return nl == std::string::npos ? t : t.substr(nl + 1);
}
}  // namespace

Length media_length(const std::string& ffmpeg, const std::string& input, int stdin_fd,
                    std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
  Length out;
  std::optional<process::Child> child;
  try {
    child.emplace(length_args(ffmpeg, input), process::Child::Streams{false, false, true, stdin_fd});
  } catch (const std::exception& e) {
    out.error = std::string("FFmpeg could not be started: ") + e.what();
    return out;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string report;
  for (;;) {
    if (cancelled && cancelled()) {
      out.error = "stopped";
      return out;  // the child is killed with `child`
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.error = "FFmpeg did not answer";
      return out;
    }
    pollfd p{child->err_fd(), POLLIN, 0};
    // Slices of at most 100 ms let the loop ask `cancelled` and check the deadline while FFmpeg is
    // silent.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[16384];
    const long k = child->read_err(buf, sizeof buf);
    if (k <= 0) break;
    // A report past its first MiB (metadata without end) says no more.
    if (report.size() < REPORT_MAX) report.append(buf, static_cast<std::size_t>(k));
  }
  // A closed error stream does not mean the process has ended, so the exit gets whatever time is
  // left, or zero.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (!child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
    out.error = "FFmpeg did not answer";
    return out;
  }
  out.seconds = parse_duration(report);
  out.estimated = report.find("Estimating duration from bitrate") != std::string::npos;
  // With "Input #0" in the report the file was opened, and the last line is only the complaint
  // about the missing output.
  if (report.find("Input #0") == std::string::npos) out.error = last_line(report);
  return out;
}

}  // namespace pellium::probe
