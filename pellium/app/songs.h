#pragma once
// The song side of the main window without the window: which files of a
// folder are songs, the natural order they are stepped through in (Track 2
// before Track 10), the next song after a given one, the key that tells two
// spellings of one file's path apart from two files, the m:ss times of the
// song line, and the import worker that turns a file into a decoded song or
// a reason for the user.
//
// Threads: everything here is free of shared state. The import worker runs
// on its own thread ("pellium-import"); the rest runs on the GUI thread.

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellium/audio/song.h"
#include "pellium/settings/tables.h"

namespace pellium::app {

// Whether a file name ends, in lower case, with one of SONG_EXTS (tables.h).
bool is_song_name(std::string_view name);

// The natural-order key of a file name: the name without its extension cut
// at every run of decimal digits (of any script, by digit value), text
// pieces lower-cased, digit runs compared by value whatever their length;
// equal names are then told apart by the lower-cased extension. Without the
// extension in the way, "a.mp3" comes before "a1.mp3".
class NaturalKey {
 public:
  explicit NaturalKey(const QString& name);
  // Strict weak order of the keys.
  friend bool operator<(const NaturalKey& a, const NaturalKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const NaturalKey& a, const NaturalKey& b) { return compare(a, b) == 0; }
  static int compare(const NaturalKey& a, const NaturalKey& b);

 private:
  // Alternating text, number, text, ...: even places hold lower-cased code
  // points, odd places the digits of a number without leading zeros.
  std::vector<std::u32string> pieces_;
  std::u32string ext_;
};

// The key of a song file for the set of files that would not decode: the
// absolute path with "." and ".." resolved; letter case is kept, since two
// names that differ only in case are two files here.
std::string song_key(const std::string& path);

// The song file after `path` in its folder in natural order, going on from
// the last to the first, skipping files whose key is in `bad` (never the
// song itself); none when the folder cannot be listed or holds no other
// song file.
std::optional<std::string> next_song(const std::string& path, const std::set<std::string>& bad);

// Whole seconds as m:ss, the fraction dropped and minutes not wrapped:
// 3725 s gives "62:05".
QString mmss(double t);

// The import's outcome: the decoded song, or why it cannot play.
struct SongDecoded {
  std::string path;
  std::shared_ptr<const audio::Samples> samples;
  int rate = 0;
};
struct SongFailed {
  std::string path;
  std::string reason;
};
using ImportResult = std::variant<SongFailed, SongDecoded>;
using Decoder = std::function<audio::Decoded(const std::string& path)>;

// Decodes `path` with `decode` and never raises: a song without frames, an
// FFmpeg failure (its last line of error output in brackets) and every
// other error become a reason for the user.
ImportResult import_work(const std::string& path, const Decoder& decode);

}  // namespace pellium::app
