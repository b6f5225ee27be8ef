/*
 * Chooses names for new videos and does the small file operations around them. default_output_path
 * makes the folder, cleans the title, adds the time and counts up until neither the video nor one
 * of its side files exists under that name. Apart from asking the toolkit where the folders are
 * and making paths absolute, the disk is reached through files::world(). Failures come back as
 * errno values or booleans, and default_output_path alone turns one into an exception.
 */
#include "pellium/recorder/paths.h"

#include <QDir>
#include <QStandardPaths>
#include <QList>
#include <QString>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files/files.h"

namespace pellium::recorder {

namespace {

bool white(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  return QChar::category(c) == QChar::Separator_Space;
}

bool trimmed_end(char32_t c) { return c == U' ' || c == U'.'; }

void trim(std::vector<char32_t>& t) {
  std::size_t b = 0;
  while (b < t.size() && trimmed_end(t[b])) ++b;
  t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(b));
  while (!t.empty() && trimmed_end(t.back())) t.pop_back();
}

// What must not end a title that was cut: a joiner, variation selector, combining mark or modifier
// there has lost its neighbour.
bool cut_mark(char32_t c) {
  if (c == 0x200D || c == 0xFE0F || (c >= 0xD800 && c <= 0xDFFF)) return true;
  const auto cat = QChar::category(c);
  return cat == QChar::Mark_NonSpacing || cat == QChar::Symbol_Modifier;
}

std::string normalised_lower(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) abs = std::filesystem::path(p);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return QString::fromStdString(s).toLower().toStdString();
}

}  // namespace

// Works in two passes over code points: the first replaces or drops characters, the second folds
// runs of white space into one blank. Only then is the text trimmed and cut, so the limits count
// what the file name will really hold.
std::string _safe_title(std::optional<std::string_view> title) {
  if (!title || title->empty()) return {};
  const QString q = QString::fromUtf8(title->data(), static_cast<qsizetype>(title->size()));
  const QList<uint> in = q.toUcs4();
  std::vector<char32_t> t;
  std::size_t kept = 0;  // what a replacement made is not trimmed again
  for (qsizetype i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    // "Foo : Bar" loses the blank before the colon, gains " - ", and the blank after the colon is
    // skipped, giving "Foo - Bar". In "a::b" the second colon leaves the first one's blank alone;
    // the second pass folds the two blanks and gives "a - - b".
    if (c == U':' || c == U'|') {
      while (t.size() > kept && white(t.back())) t.pop_back();
      t.insert(t.end(), {U' ', U'-', U' '});
      while (i + 1 < in.size() && white(in[i + 1])) ++i;
      kept = t.size();
    } else if (c == U'/' || c == U'\\') {
      t.push_back(U'-');
    } else if (c == U'<' || c == U'>' || c == U'"' || c == U'?' || c == U'*') {
    } else if (QChar::category(c) == QChar::Other_Control) {
      t.push_back(U' ');
    } else if (QChar::category(c) == QChar::Other_Format && c != 0x200D) {
    } else {
      t.push_back(c);
    }
  }
  std::vector<char32_t> r;
  for (char32_t c : t) {
    if (white(c)) {
      if (r.empty() || r.back() != U' ') r.push_back(U' ');
    } else {
      r.push_back(c);
    }
  }
  trim(r);
  // 80 characters at most, and no more bytes than a file name leaves for
  // the title: a name of 75 CJK characters would otherwise not fit.
  std::size_t bytes = 0, keep = 0;
  while (keep < r.size() && keep < 80) {
    // The length of this code point in UTF-8. TITLE_MAX_BYTES is 202, so a title of three-byte
    // characters stops at 67 of them, 201 bytes, before the limit of 80 is reached.
    const std::size_t n = r[keep] < 0x80 ? 1 : r[keep] < 0x800 ? 2 : r[keep] < 0x10000 ? 3 : 4;
    if (bytes + n > TITLE_MAX_BYTES) break;
    bytes += n;
    ++keep;
  }
  if (keep < r.size()) {
    r.resize(keep);
    while (!r.empty() && cut_mark(r.back())) r.pop_back();
  }
  // The cut may have left a blank or a dot at the end, so the text is trimmed once more.
  trim(r);
  return QString::fromUcs4(r.data(), static_cast<qsizetype>(r.size())).toStdString();
}

std::string videos_folder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (base.isEmpty()) base = QDir::home().filePath(QStringLiteral("Videos"));
  return QDir::cleanPath(QDir(base).filePath(QStringLiteral("Orvane"))).toStdString();
}

int make_folders(const std::string& folder) {
  auto w = files::world();
  std::filesystem::path sofar;
  for (const auto& part : std::filesystem::path(folder).lexically_normal()) {
    sofar /= part;
    // The root itself is never made, and a trailing slash gives an empty last part: "/a/b/" tries
    // only "/a" and "/a/b".
    if (part.empty() || sofar == sofar.root_path()) continue;
    files::Stat st;
    const int e = w->stat_follow(sofar.string(), &st);
    if (e == 0) {
      if (!st.is_dir) return ENOTDIR;
      continue;
    }
    if (e != ENOENT) return e;
    const int m = w->mkdir(sofar.string());
    // EEXIST is no failure: another program may have made the folder since the look above.
    if (m != 0 && m != EEXIST) return m;
  }
  return 0;
}

// Only the last extension is replaced: "x 1.2.mp4" with ".audio-part.wav" gives "x
// 1.2.audio-part.wav".
std::string side_file(const std::string& video_path, std::string_view ending) {
  std::filesystem::path p(video_path);
  p.replace_extension();
  return p.string() + std::string(ending);
}

bool _name_taken(const std::string& path) {
  auto w = files::world();
  files::Stat st;
  if (w->stat(path, &st) == 0) return true;
  for (std::string_view side : SIDE_ENDINGS)
    if (w->stat(side_file(path, side), &st) == 0) return true;
  return false;
}

std::string default_output_path(std::string_view title, std::optional<QDateTime> when, bool create) {
  const std::string folder = videos_folder();
  if (create) {
    if (int e = make_folders(folder)) throw std::system_error(e, std::generic_category(), "could not make the folder " + folder);
  }
  const QString stamp = when.value_or(QDateTime::currentDateTime()).toString(QStringLiteral("yyyy-MM-dd HHmmss"));
  const std::string clean = _safe_title(title);
  const std::string stem =
      clean.empty() ? "Orvane - " + stamp.toStdString() : "Orvane - " + clean + " - " + stamp.toStdString();
  const std::filesystem::path dir(folder);
  std::string path = (dir / (stem + ".mp4")).string();
  // The first name carries no number, so the count starts at 2: "x.mp4", then "x (2).mp4".
  for (long long n = 2; _name_taken(path); ++n) path = (dir / (stem + " (" + std::to_string(n) + ").mp4")).string();
  return path;
}

bool _same_file(const std::string& a, const std::string& b) {
  auto w = files::world();
  files::Stat sa, sb;
  const int ea = w->stat_follow(a, &sa);
  const int eb = w->stat_follow(b, &sb);
  // Device and inode see through differently written paths and hard links. The texts are compared
  // only when at least one of the files cannot be looked up, such as an output not yet written.
  if (ea == 0 && eb == 0) return sa.dev == sb.dev && sa.ino == sb.ino;
  return normalised_lower(a) == normalised_lower(b);
}

void _remove(const std::string& path) {
  auto w = files::world();
  for (int i = 0; i < 10; ++i) {
    files::Stat st;
    const int e = w->stat(path, &st);
    if (e == ENOENT || e == ENOTDIR) return;
    // Success ends the loop at once; a refused unlink, or a look that failed for a reason other
    // than absence, is tried again after 50 ms.
    if (e == 0 && w->unlink(path) == 0) return;
    w->wait_ms(50);
  }
}

bool _replace(const std::string& src, const std::string& dst) {
  auto w = files::world();
  for (int i = 0; i < 20; ++i) {
    if (w->rename_replace(src, dst) == 0) return true;
    // No wait after the last try: 20 tries have 19 waits of 100 ms between them.
    if (i < 19) w->wait_ms(100);
  }
  return false;
}

}  // namespace pellium::recorder
