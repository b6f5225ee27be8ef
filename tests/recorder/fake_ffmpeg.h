#pragma once
// A scripted stand-in for FFmpeg: a shell script in a fresh folder that logs
// every run's arguments and then acts as its rules say. The key of a run is
// "mux" for a sound muxing run, "write" for a writer's run, else the encoder
// after "-c:v" (a one-frame test). Rules are lines "<key> <action>"; "*"
// gives the action of keys without a line. Actions: pass (reads its input,
// keeps it in input.bin, makes the output file), refuse, slowpass (passes
// after 0.3 s), hang (never reads, never ends), err1 (one error line, exit
// 1), exitN, die (reads a little and is killed by SIGKILL), nospace. A
// reading of a file's length (FFmpeg with only "-i <file>") answers the
// "probe" rule's "HH:MM:SS.ss", or "none" (unreadable), else 99 hours.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/record/temp_dir.h"

namespace pellium::test {

class FakeFfmpeg {
 public:
  FakeFfmpeg() {
    exe = (dir / "ffmpeg").string();
    std::ofstream(exe) << R"(#!/bin/sh
d=$(dirname "$0")
if [ $# -eq 4 ] && [ "$3" = "-i" ]; then
  # A length reading of a finished file: what a "probe" rule says, else a
  # length no video falls short of; not logged as a run.
  p=$(awk '$1=="probe"{print $2; exit}' "$d/behave" 2>/dev/null)
  [ "$p" = none ] && { echo "$4: Invalid data found when processing input" >&2; exit 1; }
  printf "Input #0, mov,mp4, from '%s':\n  Duration: %s, start: 0.000000, bitrate: 1 kb/s\n" "$4" "${p:-99:00:00.00}" >&2
  exit 1
fi
{ printf '%s\n' "$0"; for a in "$@"; do printf '%s\n' "$a"; done; echo '@@end'; } >> "$d/runs.log"
key=; prev=; last=
for a in "$@"; do
  [ "$prev" = "-c:v" ] && key=$a
  prev=$a; last=$a
done
for a in "$@"; do [ "$a" = "mp4" ] && [ "$key" != copy ] && key=write; done
[ "$key" = copy ] && key=mux
act=$(awk -v e="$key" '$1==e{print $2; f=1; exit} $1=="*"{d=$2} END{if(!f && d!="") print d}' "$d/behave" 2>/dev/null)
case "$act" in
  pass|"") cat > "$d/input.bin"; [ "$key" = write ] || [ "$key" = mux ] && : > "$last"; exit 0;;
  slowpass) cat > /dev/null; sleep 0.3; exit 0;;
  refuse) cat > /dev/null; echo "Error: refused" >&2; exit 1;;
  hang) exec sleep 1000;;
  err1) cat > /dev/null; echo "Error while encoding: bad thing" >&2; exit 1;;
  exit*) cat > /dev/null; exit ${act#exit};;
  die) head -c 100 > /dev/null; kill -9 $$;;
  nospace) cat > /dev/null; echo "av_interleaved_write_frame(): No space left on device" >&2; exit 1;;
esac
)";
    ::chmod(exe.c_str(), 0755);
  }
  void behave(const std::string& rules) const { std::ofstream(dir / "behave") << rules; }

  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(dir / "runs.log");
    std::vector<std::vector<std::string>> all(1);
    for (std::string line; std::getline(in, line);) {
      if (line == "@@end") all.emplace_back();
      else all.back().push_back(line);
    }
    all.pop_back();
    return all;
  }

  std::string input() const {
    std::ifstream in(dir / "input.bin", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  record::TempDir folder{"/tmp/pellium-fake-ffmpeg-XXXXXX"};  // deleted with the stand-in
  const std::filesystem::path dir = folder.path;
  std::string exe;
};

}  // namespace pellium::test
