#include "pellium/app/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pellium/audio/source.h"
#include "pellium/base/numbers.h"
#include "pellium/base/regular_file.h"
#include "pellium/dsp/axis.h"
#include "pellium/dsp/constants.h"
#include "pellium/dsp/eq.h"
#include "pellium/eq/curves.h"
#include "pellium/recorder/paths.h"
#include "pellium/settings/tables.h"
#include "pellium/spectrum/hue.h"
#include "pellium/sphere/sphere.h"
#include "pellium/stems/stems.h"
#include "platform/files/files.h"
#include "platform/files/replace.h"

namespace pellium::app {

const std::array<std::string_view, 39> OLDER_DIRS = {
    "Pellium Zuve v3.1.0", "Pellium v3.0.2.2", "Pellium v3.0.2.1", "Pellium v3.0.2", "Pellium v3.0.1", "Pellium v3.0.0",
    "Pellium v2.9.9",      "Pellium v2.9.8",   "Pellium v2.9.7",   "Pellium v2.9.6", "Pellium v2.9.5", "Pellium v2.9.4",
    "Pellium v2.9.3",      "Pellium v2.9.2",   "Pellium v2.9.1",   "Pellium v2.9.0", "Pellium v2.8.0", "Pellium v2.7.0",
    "Pellium v2.6.0",      "Pellium v2.5.0",   "Pellium v2.4.0",   "Pellium v2.3.0", "Pellium v2.2.2", "Pellium v2.2.1",
    "Pellium v2.2.0",      "Pellium v2.1.1",   "Pellium v2.1.0",   "Pellium v2.0.0", "Pellium v1.9.1", "Pellium v1.9.0",
    "Pellium v1.8.0",      "Pellium v1.7.0",   "Pellium v1.6.0",   "Pellium v1.5.0", "Pellium v1.4.0", "Pellium v1.3.0",
    "Pellium v1.2.2",      "Pellium v1.2.1",   "Pellium v1.2"};

SettingsPaths SettingsPaths::under(const std::string& base) {
  namespace fs = std::filesystem;
  SettingsPaths p;
  p.current = (fs::path(base) / SETTINGS_DIR / SETTINGS_FILE).string();
  for (auto dir : OLDER_DIRS) p.older.push_back((fs::path(base) / dir / SETTINGS_FILE).string());
  return p;
}

SettingsPaths SettingsPaths::from_env() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::string base = env("APPDATA");
  if (base.empty()) base = env("XDG_CONFIG_HOME");
  if (base.empty()) base = QDir::home().filePath(QStringLiteral(".config")).toStdString();
  return under(base);
}

const SettingsPaths& SETTINGS_PATHS() {
  static const SettingsPaths paths = SettingsPaths::from_env();
  return paths;
}

bool num(const Json& v) { return v.is_number() && std::isfinite(v.as_double()); }

namespace {

Json text_array(auto&& list) {
  Json::Array a;
  for (auto k : list) a.emplace_back(std::string(k));
  return Json(std::move(a));
}

double clamp(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

// The keys of `list` that the array `v` holds, in the order of `list`,
// each once.
template <std::size_t N>
Json::Array picked(const Json& v, const std::array<std::string_view, N>& list) {
  Json::Array out;
  for (auto key : list)
    for (const auto& e : v.as_array())
      if (e.is_text() && e.as_text() == key) {
        out.emplace_back(std::string(key));
        break;
      }
  return out;
}

bool is_text(const Json* v, std::string_view t) { return v && v->is_text() && v->as_text() == t; }
bool begins_brace(const Json* v) { return v && v->is_text() && !v->as_text().empty() && v->as_text()[0] == '{'; }

// The bytes of a settings file as an object; nothing when they are not one.
// Editors on some systems put a byte-order mark before the text: it is no
// part of the JSON and is passed over.
std::optional<Json> parse_bytes(const QByteArray& bytes) {
  std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    Json v = parse_json(text);
    if (v.is_object()) return v;
  } catch (...) {
  }
  return std::nullopt;
}

// What reading a settings file gave: its bytes, or nothing, and then why
// when the path holds something that is no settings file at all.
struct FileRead {
  std::optional<QByteArray> bytes;
  std::string refused;  // "a folder", "not a regular file", ...; empty when missing or unreadable
};

// The whole file when it is a regular file of at most SETTINGS_MAX_BYTES.
// A pipe never ends and a device (a link to /dev/zero) fills memory for
// ever: neither is read at all, nor is a file too large to be settings.
FileRead read_bytes(const std::string& path) {
  try {
    const std::string text = read_regular(path, SETTINGS_MAX_BYTES);
    return {QByteArray(text.data(), static_cast<qsizetype>(text.size())), {}};
  } catch (const NotRegularFile& e) {
    return {std::nullopt, e.folder() ? "a folder" : "not a regular file (a pipe or a device)"};
  } catch (const FileTooLarge&) {
    return {std::nullopt, "larger than " + std::to_string(SETTINGS_MAX_BYTES / (1 << 20)) + " MiB"};
  } catch (...) {
    return {};
  }
}

// The file as an object; an empty object when it cannot be read.
Json parse_file(const FileRead& file) {
  try {
    if (!file.bytes) return Json::object();
    return parse_bytes(*file.bytes).value_or(Json::object());
  } catch (...) {
    return Json::object();
  }
}

// The saves' temporary files: the file's name, this mark and the saving
// process's id. No person names a file so, and the process id says whether
// the save that made it can still be running.
constexpr std::string_view TEMPORARY_MARK = ".orvane-save-";

// The mode a new file takes: 0666 less the process's mask, read from the
// system rather than set and put back, which would race other threads.
std::uint32_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Umask:") {
      std::string octal;
      status >> octal;
      try {
        return 0666u & ~static_cast<std::uint32_t>(std::stoul(octal, nullptr, 8));
      } catch (...) {
        break;
      }
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0644;
}

// Why the folder `folder` (open) is no place to save into, or "": another
// user may write into it (nor is it sticky), and so could swap the save's
// temporary for a link to a file of this user's before it is moved over
// the settings, whose next save would then write there.
std::string unsafe_for_saving(files::World& w, int folder) {
  files::Stat st;
  if (int e = w.stat_fd(folder, &st)) return std::strerror(e);
  if (st.uid != w.effective_uid() && st.uid != 0) return "it belongs to another user";
  if (st.mode & 01000) return {};  // sticky: nobody renames or deletes what is this user's
  if (st.mode & 0002) return "every user may write into it";
  // The user's own private group (the usual case on Debian) is the user.
  if ((st.mode & 0020) && st.gid != ::getegid()) return "its group may write into it";
  return {};
}

// The folder of the (link-resolved) settings file `target`, opened, and
// why it is refused for saving ("" when it is not).
struct SaveFolder {
  std::shared_ptr<files::World> world = files::world();
  files::OpenFd fd{*world};
  std::string refused;
};
void open_save_folder(const std::filesystem::path& target, SaveFolder& out) {
  const std::string parent = target.parent_path().empty() ? "." : target.parent_path().string();
  if (int e = out.world->open_folder(files::AT_PATH, parent, &out.fd.fd)) {
    out.refused = std::strerror(e);
    return;
  }
  out.refused = unsafe_for_saving(*out.world, out.fd.fd);
}

// The settings file's path with every link on it followed, so that a
// settings file (or folder) kept elsewhere stays where it is, and the
// folder is opened where it really is; nothing when it cannot be.
std::optional<std::filesystem::path> save_target(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  return target;
}

// Writes `bytes` to `path` through a temporary file beside it, which
// replaces the old file in one step once it is written whole and on disk;
// false when that cannot be done (the old file then stays as it was). A
// link at the path is followed; the file ends with `mode`, else with the
// old file's mode or a new file's, and the temporary never has a wider one.
// Nothing is written into a folder that another user may write into.
bool write_whole(const std::string& path, std::string_view bytes, std::optional<std::uint32_t> mode = std::nullopt) {
  const auto target = save_target(path);
  if (!target) return false;
  SaveFolder folder;
  open_save_folder(*target, folder);
  if (!folder.refused.empty()) return false;
  const std::string leaf = target->filename().string();
  files::Stat old;
  if (!mode) mode = folder.world->stat_at(folder.fd.fd, leaf, &old) == 0 && old.is_file ? old.mode : new_file_mode();
  const std::string temporary = leaf + std::string(TEMPORARY_MARK) + std::to_string(::getpid());
  // A temporary of this process id is no running save's: saves run one at a
  // time on one thread, so it is left from an earlier process of that id.
  folder.world->unlink_at(folder.fd.fd, temporary, false);
  return files::replace_whole_at(*folder.world, folder.fd.fd, leaf, temporary, bytes, *mode) == 0;
}

// The mode of the file at `path` (links followed), else a new file's.
std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return new_file_mode();
}

// A settings file that does not read whole was read as the defaults, yet it
// is still the user's settings, maybe one bad byte away from being read
// again: before the first save replaces it, it is kept beside as
// "settings.json.bad" (one copy, the newest) and the log says so. False when
// the file is there but cannot be kept: it is not replaced then. What is no
// settings file at all (a pipe, a device, a folder, a file too large) is
// never read, so never kept, and never replaced either: the start said so.
bool keep_unreadable(const std::string& path) {
  if (!QFileInfo::exists(QString::fromStdString(path))) return true;
  const auto bytes = read_bytes(path).bytes;
  if (!bytes) return false;
  if (parse_bytes(*bytes)) return true;
  const std::string bad = path + ".bad";
  if (read_bytes(bad).bytes == bytes) return true;  // kept by an earlier save that then failed
  // The copy is as private as the file it copies.
  if (!write_whole(bad, std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())), mode_of(path)))
    return false;
  qWarning("Orvane: the settings file %s could not be read and gave the defaults; it is kept as %s", path.c_str(),
           bad.c_str());
  return true;
}

// When this process started, in seconds of the wall clock; nothing when the
// system does not say.
std::optional<double> process_started() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The fields after the program's name (which may hold spaces) in brackets;
  // the start is the 22nd field, in clock ticks after boot.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int k = 3; k < 22; ++k) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec boot{}, wall{};
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
    return std::nullopt;
  const double since_boot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) * 1e-9;
  const double now = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) * 1e-9;
  return now - (since_boot - static_cast<double>(ticks) / static_cast<double>(per_second));
}

// A save killed half-way leaves its temporary file (the settings file's
// name or its ".bad" copy's, TEMPORARY_MARK and the saving process's id)
// beside the settings. One whose process has ended and that is older than
// this process belongs to no save still running (a process that took the
// ended one's id after this one started is too young): it is removed.
// Nothing else is: a user's own "settings.json.backup" stays.
void remove_stale_temporaries(const std::string& current) {
  namespace fs = std::filesystem;
  const auto started = process_started();
  if (!started) return;
  const fs::path file(current);
  const std::string settings = file.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view rest;  // the process id
    for (const std::string& of : {settings, settings + ".bad"})
      if (name.starts_with(of + std::string(TEMPORARY_MARK)))
        rest = std::string_view(name).substr(of.size() + TEMPORARY_MARK.size());
    if (rest.empty() || rest.size() > 9 || rest[0] == '0' ||
        !std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest)));
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its process runs (or is another user's)
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    if (mtime < *started) fs::remove(it->path(), ec);
  }
}

// The start's word on a settings file that is no settings file at all.
void say_refused(const std::string& path, const FileRead& file, bool current) {
  if (file.refused.empty()) return;
  qWarning("Orvane: the settings file %s is %s, so it was not read and the defaults are used; it is left as it "
           "is%s",
           path.c_str(), file.refused.c_str(), current ? ", and this run's settings are not saved" : "");
}

// The start's word on a settings folder that saves are refused in (see
// write_whole), said once for the run: every save is then given up.
void say_unsafe_folder(const std::string& current) {
  const auto target = save_target(current);
  if (!target) return;
  SaveFolder folder;
  std::error_code ec;
  if (!std::filesystem::is_directory(target->parent_path(), ec)) return;  // made by the first save
  open_save_folder(*target, folder);
  if (folder.refused.empty() || folder.fd.fd < 0) return;
  qWarning("Orvane: the settings folder %s is not this user's alone (%s), so this run's settings are not saved",
           target->parent_path().c_str(), folder.refused.c_str());
}

// Steps after the parse: the record repaired key by key from `file`, the
// object read from the file at `path`.
Settings& repair(const Json& file, const std::string& path, Settings& s);

}  // namespace

Settings default_settings() {
  Settings s;
  for (const auto& p : PARAMS) s.set(p.key, p.def);
  for (const auto& c : CHECKS) s.set(c.key, c.def);
  s.set("source", Json::array({"app", std::string(audio::DEFAULT_APP)}));
  s.set("tempo_auto", true);
  s.set("bpm", 120.0);
  s.set("on_top", false);
  s.set("rec_res", 2);
  s.set("rec_fps", 60);
  s.set("export_audio", true);
  s.set("passthrough", std::string(audio::PASS_AUTO));
  s.set("last_real", Json());
  s.set("rec_hdr", false);
  s.set("eq", eq_to_json(EQ_DEFAULT));
  s.set("eq_geom", Json());
  s.set("ring_count", ring_count(s["rings"].as_double()));
  s.set("weq", eq_to_json(EQ_DEFAULT));
  s.set("eq_active", std::string(eq::WEIGHT));
  s.set("eq_show", text_array(eq::CURVES));
  s.set("hue_model", "ictcp");
  s.set("stems", std::string(stems::OFF));
  s.set("stem_picks", text_array(stems::STEMS));
  s.set("blend_vocal", true);
  s.set("blend_inst", true);
  s.set("stems_last", Json());
  s.set("folded", Json::array());
  s.set("sphere_yaw", 0.0);
  s.set("sphere_pitch", sphere::PITCH_HOME);
  return s;
}

Settings load_settings(const SettingsPaths& paths) {
  try {
    remove_stale_temporaries(paths.current);
  } catch (...) {
    // Left-over temporaries only take room; reading goes on.
  }
  Settings s = default_settings();
  std::string path = paths.current;
  if (!QFileInfo::exists(QString::fromStdString(path))) {
    for (const auto& p : paths.older)
      if (QFileInfo::exists(QString::fromStdString(p))) {
        path = p;
        break;
      }
  }
  const FileRead file = read_bytes(path);
  say_refused(path, file, path == paths.current);
  say_unsafe_folder(paths.current);
  return repair(parse_file(file), path, s);
}

Settings& read_settings(const std::string& path, Settings& s) { return repair(parse_file(read_bytes(path)), path, s); }

namespace {

Settings& repair(const Json& file, const std::string& path, Settings& s) {
  auto f = [&](std::string_view key) { return file.find(key); };
  auto number = [&](std::string_view key) -> const Json* {
    const Json* v = f(key);
    return v && num(*v) ? v : nullptr;
  };

  // Sliders.
  for (const auto& p : PARAMS)
    if (const Json* v = number(p.key)) s.set(p.key, clamp(v->as_double(), 0.0, 1.0));

  // Ring count: a stored count wins; a file from before the equaliser
  // counted its "rings" over the stops of a top count of 8192.
  if (const Json* n = number("ring_count")) {
    const double whole = clamp(std::trunc(n->as_double()), 10.0, MAX_BANDS);
    s.set("rings", ring_param(whole));
  } else if (number("rings") && !f("eq")) {
    static const std::vector<int> old = ring_steps(8192);
    const double at = s["rings"].as_double() * static_cast<double>(old.size() - 1);
    const auto i = static_cast<std::size_t>(round_half_even_int(at));
    s.set("rings", ring_param(std::min<double>(MAX_BANDS, old[std::min(i, old.size() - 1)])));
  }
  s.set("ring_count", ring_count(s["rings"].as_double()));

  // Size line: the equaliser's, or the three tone sliders of older files.
  if (const Json* eq = f("eq")) {
    s.set("eq", eq_to_json(eq_points(*eq)));
  } else if (number("bass") && number("mid") && number("treble")) {
    s.set("eq",
          eq_to_json(eq_from_sliders(clamp(f("bass")->as_double(), 0.0, 1.0), clamp(f("mid")->as_double(), 0.0, 1.0),
                                     clamp(f("treble")->as_double(), 0.0, 1.0))));
  }
  if (const Json* weq = f("weq")) s.set("weq", eq_to_json(eq_points(*weq)));

  // Equaliser editor.
  if (const Json* v = f("eq_active"))
    for (auto c : eq::CURVES)
      if (is_text(v, c)) s.set("eq_active", *v);
  if (const Json* v = f("eq_show"); v && v->is_array()) {
    Json::Array shown = picked(*v, eq::CURVES);
    if (!shown.empty()) s.set("eq_show", Json(std::move(shown)));
  }
  {
    const auto& shown = s["eq_show"].as_array();
    if (std::find(shown.begin(), shown.end(), s["eq_active"]) == shown.end()) s.set("eq_active", shown.front());
  }

  // Hue model and stem split.
  if (const Json* v = f("hue_model"))
    for (const auto& m : MODELS)
      if (is_text(v, m.key)) s.set("hue_model", *v);
  if (const Json* v = f("stems"))
    for (const auto& m : stems::METHODS)
      if (is_text(v, m.first)) s.set("stems", *v);
  if (const Json* v = f("stems_last"))
    for (const auto& m : stems::METHODS)
      if (m.first != stems::OFF && is_text(v, m.first)) s.set("stems_last", *v);
  if (const Json* v = f("stem_picks"); v && v->is_array()) s.set("stem_picks", Json(picked(*v, stems::STEMS)));

  if (const Json* v = f("folded"); v && v->is_array()) s.set("folded", Json(picked(*v, FOLDING)));

  // Floating equaliser window.
  if (const Json* v = f("eq_geom"); v && v->is_array() && v->size() == 4) {
    Json::Array geom;
    for (const auto& e : v->as_array()) {
      if (!num(e) || !(std::fabs(e.as_double()) < 1000000.0)) break;
      geom.emplace_back(static_cast<std::int64_t>(std::trunc(e.as_double())));
    }
    if (geom.size() == 4) s.set("eq_geom", Json(std::move(geom)));
  }

  // Booleans: only true and false count.
  auto take_bool = [&](std::string_view key) {
    if (const Json* v = f(key); v && v->is_bool()) s.set(key, *v);
  };
  for (const auto& c : CHECKS) take_bool(c.key);
  for (auto key : {"tempo_auto", "on_top", "export_audio", "blend_vocal", "blend_inst", "rec_hdr"}) take_bool(key);

  // Diffusion and its two halves agree.
  if (s["blend"].as_bool()) {
    s.set("blend_vocal", true);
    s.set("blend_inst", true);
  } else if (s["blend_vocal"].as_bool() && s["blend_inst"].as_bool()) {
    s.set("blend", true);
  }

  if (const Json* v = number("sphere_yaw")) s.set("sphere_yaw", floor_mod(v->as_double(), 360.0));
  if (const Json* v = number("sphere_pitch"))
    s.set("sphere_pitch", clamp(v->as_double(), sphere::PITCH_MIN, sphere::PITCH_MAX));

  // A file from before the song-name box follows the title box.
  if (const Json* v = f("caption_song"); !v || !v->is_bool()) s.set("caption_song", s["caption"]);

  // Shapes: one at most, orb before ball before rectangle. Version 2.6.0
  // stored its orb as the ball.
  if (const Json* v = f("orb"); (!v || !v->is_bool()) && s["sphere"].as_bool()) {
    const std::string folder = QFileInfo(QString::fromStdString(path)).dir().dirName().toStdString();
    if (folder.rfind("Pellium v2.6.0", 0) == 0) s.set("orb", true);
  }
  if (s["orb"].as_bool()) {
    s.set("sphere", false);
    s.set("rect", false);
  } else if (s["sphere"].as_bool() && s["rect"].as_bool()) {
    s.set("rect", false);
  }

  if (const Json* v = number("bpm")) s.set("bpm", clamp(v->as_double(), 40.0, 240.0));

  if (const Json* v = number("rec_res")) {
    const double n = std::trunc(v->as_double());
    if (n >= 0.0 && n < static_cast<double>(recorder::RESOLUTIONS.size())) s.set("rec_res", static_cast<int>(n));
  }
  if (const Json* v = number("rec_fps")) {
    const double x = v->as_double();
    if (std::find(recorder::FRAME_RATES.begin(), recorder::FRAME_RATES.end(), x) != recorder::FRAME_RATES.end())
      s.set("rec_fps", static_cast<int>(std::trunc(x)));
    else if (x == 180.0)
      s.set("rec_fps", 120);
  }

  if (const Json* v = f("source"); v && v->is_array()) {
    const auto& a = v->as_array();
    if (a.size() == 1 && is_text(&a[0], "all")) {
      s.set("source", Json::array({"all"}));
    } else if (a.size() >= 2 && (is_text(&a[0], "app") || is_text(&a[0], "device")) && a[1].is_text() &&
               !a[1].as_text().empty()) {
      s.set("source", Json::array({a[0], a[1]}));
    }
  }

  if (const Json* v = f("passthrough"); is_text(v, audio::PASS_AUTO) || is_text(v, audio::PASS_OFF) || begins_brace(v))
    s.set("passthrough", *v);
  if (const Json* v = f("last_real"); begins_brace(v)) s.set("last_real", *v);
  return s;
}

}  // namespace

std::string settings_text(const Settings& s) {
  return dump_json(Json(Json::Object(s.members().begin(), s.members().end())));
}

std::string fitting_text(const Settings& s) {
  std::string text = settings_text(s);
  if (text.size() <= SETTINGS_MAX_BYTES) return text;
  // The largest values go back to their defaults until the file is one
  // the next start reads: saved whole, it would be refused as too large,
  // and nothing would ever be saved again.
  Settings fit = s;
  const Settings defaults = default_settings();
  while (text.size() > SETTINGS_MAX_BYTES) {
    std::string_view largest;
    std::size_t most = 0;
    for (const auto& [key, value] : fit.members()) {
      const std::size_t n = dump_json(value).size();
      const Json* def = defaults.find(key);
      if (n > most && def && !(value == *def)) most = n, largest = key;
    }
    if (largest.empty()) break;
    const std::string key(largest);
    qWarning("Orvane: the setting \"%s\" is too large to save (%zu bytes); it is saved as its default", key.c_str(),
             most);
    fit.set(key, defaults[key]);
    text = settings_text(fit);
  }
  return text;
}

void save_settings(const Settings& s, const SettingsPaths& paths) {
  try {
    const QString path = QString::fromStdString(paths.current);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return;
    const std::string text = fitting_text(s);
    if (text.size() > SETTINGS_MAX_BYTES) return;
    if (!keep_unreadable(paths.current)) return;
    // The old file stays whole until the new one is written out in full.
    write_whole(paths.current, text);
  } catch (...) {
    // A save that cannot be done waits for the next change.
  }
}

}  // namespace pellium::app
