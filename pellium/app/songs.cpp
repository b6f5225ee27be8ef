// Song files in a folder, their natural order, and the import worker.
#include "pellium/app/songs.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "pellium/audio/source.h"
#include "pellium/base/numbers.h"

namespace pellium::app {

namespace {

// Changes only the bytes A to Z, so the bytes of other UTF-8 characters stay whole.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Works on whole code points, so a letter stored as a surrogate pair is lowered too.
std::u32string lower_points(const QString& s) {
  std::u32string out;
  for (char32_t c : s.toUcs4()) out.push_back(QChar::toLower(c));
  return out;
}

int compare_text(const std::u32string& a, const std::u32string& b) { return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1); }

// Numbers as digit strings without leading zeros: the longer is larger.
int compare_number(const std::u32string& a, const std::u32string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return compare_text(a, b);
}

}  // namespace

// Tests the end of the name only, so a name that is nothing but an ending passes.
bool is_song_name(std::string_view name) {
  const std::string low = lower_ascii(name);
  return std::any_of(SONG_EXTS.begin(), SONG_EXTS.end(), [&](std::string_view e) {
    return low.size() >= e.size() && std::string_view(low).substr(low.size() - e.size()) == e;
  });
}

// Splits the name without its extension into text and number pieces in turn, starting and ending
// with text, which may be empty. "Track 07b" gives "track ", "7", "b", and "07" gives "", "7", "".
// So an even index is text in every key, which compare relies on.
NaturalKey::NaturalKey(const QString& name) {
  const std::string utf8 = name.toStdString();
  const std::string stem = audio::strip_extension(utf8);
  ext_ = lower_points(QString::fromStdString(utf8.substr(stem.size())));
  std::u32string piece;
  bool in_digits = false;
  for (char32_t c : QString::fromStdString(stem).toUcs4()) {
    const bool digit = QChar::isDigit(c);
    if (digit != in_digits) {
      pieces_.push_back(std::move(piece));
      piece.clear();
      in_digits = digit;
    }
    if (digit) {
      const int v = QChar::digitValue(c);
      // Leading zeros are dropped, so 007 equals 7, and zero becomes the empty string, shorter
      // than any other number. Digits of other scripts are stored as 0 to 9.
      if (!(piece.empty() && v == 0)) piece.push_back(U'0' + static_cast<char32_t>(v));
    } else {
      piece.push_back(QChar::toLower(c));
    }
  }
  if (in_digits) {
    pieces_.push_back(std::move(piece));
    piece.clear();
  }
  pieces_.push_back(std::move(piece));  // the last text piece, maybe empty
}

// The first differing piece decides: "song 2" comes before "song 10", as "2" has fewer digits. If
// one key runs out first it is the smaller, and the extension counts only between equal names.
int NaturalKey::compare(const NaturalKey& a, const NaturalKey& b) {
  const std::size_t n = std::min(a.pieces_.size(), b.pieces_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = (i % 2 == 0) ? compare_text(a.pieces_[i], b.pieces_[i]) : compare_number(a.pieces_[i], b.pieces_[i]);
    if (c != 0) return c;
  }
  if (a.pieces_.size() != b.pieces_.size()) return a.pieces_.size() < b.pieces_.size() ? -1 : 1;
  return compare_text(a.ext_, b.ext_);
}

// Makes the path absolute and removes "." and ".." steps, so different spellings of one path share
// a key. Symbolic links are not resolved.
std::string song_key(const std::string& path) {
  return QDir::cleanPath(QFileInfo(QString::fromStdString(path)).absoluteFilePath()).toStdString();
}

// Reads the folder anew at each call and gives the song after `path` in natural order, going round
// from the last to the first. There is no result when the folder can't be read or holds no other
// usable song.
std::optional<std::string> next_song(const std::string& path, const std::set<std::string>& bad) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string folder = p.parent_path().string();
  const std::string here = p.filename().string();
  // A bare name stays bare, so the result has the same form as the path given.
  auto joined = [&](const std::string& name) { return folder.empty() ? name : (fs::path(folder) / name).string(); };

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    if (!is_song_name(name)) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    // The current song stays in the list even when marked bad, because its place is where the step
    // starts.
    if (name != here && !bad.empty() && bad.count(song_key(joined(name))) != 0) continue;
    names.push_back(std::move(name));
  }
  // A failed increment leaves the iterator at the end, so the loop stops and the error shows here.
  if (ec) return std::nullopt;
  // The current file may have been deleted or have another ending. Adding it gives the step a
  // starting place and makes sure the search below ends.
  if (std::find(names.begin(), names.end(), here) == names.end()) names.push_back(here);

  // One key per name; the sort is stable, so equal keys keep the listing's
  // order (the current song, added last, follows its equals).
  std::vector<NaturalKey> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.emplace_back(QString::fromStdString(n));
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  if (order.size() < 2) return std::nullopt;
  std::size_t at = 0;
  while (names[order[at]] != here) ++at;
  // With three songs and the last one current, (2 + 1) % 3 leads back to the first.
  return joined(names[order[(at + 1) % order.size()]]);
}

// Minutes are rounded down below zero as well, to match the floored seconds: 75 gives 1:15 and -1
// gives -1:59.
QString mmss(double t) {
  const std::int64_t s = trunc_int(t);
  return QString::number(s >= 0 ? s / 60 : -((-s + 59) / 60)) + QLatin1Char(':') +
         QStringLiteral("%1").arg(floor_mod(s, std::int64_t{60}), 2, 10, QLatin1Char('0'));
}

// Whatever the decoder throws becomes a SongFailed with a reason to show, so the worker has a
// result to post either way.
ImportResult import_work(const std::string& path, const Decoder& decode) {
  try {
    audio::Decoded d = decode(path);
    // A decode that succeeds but yields no frames counts as a failure.
    if (!d.samples || d.samples->frames() == 0) return SongFailed{path, "it has no sound in it"};
    return SongDecoded{path, std::move(d.samples), d.rate};
  } catch (const audio::FfmpegError& e) {
    std::string reason = "it is not a sound or video file Orvane can open";
    const QString last = QString::fromUtf8(audio::ffmpeg_words(e.stderr_text())).trimmed();
    if (!last.isEmpty()) reason += " (" + last.toStdString() + ")";
    return SongFailed{path, reason};
  } catch (const std::exception& e) {
    return SongFailed{path, e.what()};
  } catch (...) {
    return SongFailed{path, "an unknown error"};
  }
}

}  // namespace pellium::app
