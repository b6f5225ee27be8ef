#include "pellium/app/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "pellium/dsp/axis.h"
#include "pellium/dsp/eq.h"
#include "pellium/sphere/sphere.h"

namespace pellium::app {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spill(const std::string& path, const std::string& text) {
  QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class Store : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::string base() const { return dir.path().toStdString(); }
  // Reads `text` as a file in the folder `folder`.
  Settings read(const std::string& text, const std::string& folder = SETTINGS_DIR) {
    const std::string path = base() + "/" + folder + "/settings.json";
    spill(path, text);
    Settings s = default_settings();
    return read_settings(path, s);
  }
};

struct ReadCase {
  const char* file;
  std::vector<std::pair<const char*, Json>> expect;  // keys that must read so
  const char* folder = SETTINGS_DIR;
};

TEST_F(Store, ReadRepairsKeyByKey) {
  const Settings d = default_settings();
  const double r90 = ring_param(90);
  const ReadCase cases[] = {
      {R"({"rings": 1.7})", {{"rings", 1.0}, {"ring_count", 1024}}},
      {R"({"rings": true, "eq": null})", {{"rings", r90}}},
      {R"({"rings": "0.5", "eq": null})", {{"rings", r90}}},
      {R"({"rings": NaN, "eq": null})", {{"rings", r90}}},
      {R"({"gate": 123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345})",
       {{"gate", 0.25}}},
      {R"({"ring_count": 5000, "rings": 0.1})", {{"rings", ring_param(1024)}, {"ring_count", 1024}}},
      {R"({"ring_count": 3})", {{"rings", ring_param(10)}, {"ring_count", 10}}},
      {R"({"ring_count": 90.9})", {{"rings", r90}, {"ring_count", 90}}},
      {R"({"ring_count": 1e300})", {{"rings", ring_param(1024)}}},
      // A file from before the equaliser counted over 8192 stops.
      {R"({"rings": 1.0})", {{"rings", ring_param(1024)}}},
      {R"({"rings": 0.0})", {{"rings", 0.0}, {"ring_count", 10}}},
      {R"({"rings": 0.5, "eq": null})", {{"rings", 0.5}}},
      {R"({"eq": null})", {{"eq", eq_to_json(eq_points(Json()))}}},
      {R"({"bass": 0.5, "mid": 0.5, "treble": 0.5})", {{"eq", eq_to_json(eq_from_sliders(0.5, 0.5, 0.5))}}},
      {R"({"bass": 0.5, "mid": 0.5})", {{"eq", d["eq"]}}},
      {R"({"eq_show": ["size"], "eq_active": "weight"})", {{"eq_show", Json::array({"size"})}, {"eq_active", "size"}}},
      {R"({"eq_show": []})", {{"eq_show", d["eq_show"]}}},
      {R"({"eq_show": ["nope", 3]})", {{"eq_show", d["eq_show"]}}},
      {R"({"eq_show": ["size", "weight", "size"]})", {{"eq_show", Json::array({"weight", "size"})}}},
      {R"({"stem_picks": []})", {{"stem_picks", Json::array()}}},
      {R"({"stem_picks": ["inst", "vocal", "drums"]})", {{"stem_picks", Json::array({"vocal", "inst"})}}},
      {R"({"hue_model": ["ictcp"], "stems": {"off": 1}, "gate": 0.5})",
       {{"hue_model", "ictcp"}, {"stems", "off"}, {"gate", 0.5}}},
      {R"({"hue_model": "jzazbz", "stems_last": "off"})", {{"hue_model", "jzazbz"}, {"stems_last", Json()}}},
      {R"({"folded": ["caption", "blend", "x", "blend"]})", {{"folded", Json::array({"blend", "caption"})}}},
      {R"({"eq_geom": [10, 20, 64.9, -4.5]})", {{"eq_geom", Json::array({10, 20, 64, -4})}}},
      {R"({"eq_geom": [10, 20, 1000000, 4]})", {{"eq_geom", Json()}}},
      {R"({"eq_geom": [10, 20, 30]})", {{"eq_geom", Json()}}},
      {R"({"eq_geom": [1, 2, 3, 4, 5]})", {{"eq_geom", Json()}}},
      {R"({"waveform": 0, "invert": 1, "on_top": true})", {{"waveform", true}, {"invert", false}, {"on_top", true}}},
      {R"({"blend": false, "blend_vocal": true, "blend_inst": true})", {{"blend", true}}},
      {R"({"blend": true, "blend_vocal": false})", {{"blend_vocal", true}, {"blend_inst", true}}},
      {R"({"blend": false, "blend_vocal": false})", {{"blend", false}, {"blend_inst", true}}},
      {R"({"caption": true})", {{"caption_song", true}}},
      {R"({"caption": true, "caption_song": false})", {{"caption_song", false}}},
      {R"({"sphere": true})", {{"orb", true}, {"sphere", false}, {"rect", false}}, "Pellium v2.6.0"},
      {R"({"sphere": true})", {{"orb", false}, {"sphere", true}}, "Pellium v2.7.0"},
      {R"({"sphere": true, "orb": false})", {{"orb", false}, {"sphere", true}}, "Pellium v2.6.0"},
      {R"({"sphere": true, "rect": true})", {{"sphere", true}, {"rect", false}}},
      {R"({"orb": true, "sphere": true, "rect": true})", {{"orb", true}, {"sphere", false}, {"rect", false}}},
      {R"({"sphere_yaw": -90, "sphere_pitch": 100})", {{"sphere_yaw", 270.0}, {"sphere_pitch", sphere::PITCH_MAX}}},
      {R"({"sphere_yaw": 720, "sphere_pitch": -30})", {{"sphere_yaw", 0.0}, {"sphere_pitch", sphere::PITCH_MIN}}},
      {R"({"bpm": 20})", {{"bpm", 40.0}}},
      {R"({"bpm": 300})", {{"bpm", 240.0}}},
      {R"({"bpm": Infinity})", {{"bpm", 120.0}}},
      {R"({"rec_res": 7})", {{"rec_res", 2}}},
      {R"({"rec_res": 6.9})", {{"rec_res", 6}}},
      {R"({"rec_res": -0.5})", {{"rec_res", 0}}},
      {R"({"rec_fps": 180})", {{"rec_fps", 120}}},
      {R"({"rec_fps": 90})", {{"rec_fps", 60}}},
      {R"({"rec_fps": 60.0})", {{"rec_fps", 60}}},
      {R"({"rec_fps": 360})", {{"rec_fps", 360}}},
      {R"({"source": ["app", "Player.exe", 4242]})", {{"source", Json::array({"app", "Player.exe"})}}},
      {R"({"source": ["file", "/music/a.wav"]})", {{"source", d["source"]}}},
      {R"({"source": ["device", ""]})", {{"source", d["source"]}}},
      {R"({"source": ["all", "x"]})", {{"source", d["source"]}}},
      {R"({"source": ["all"]})", {{"source", Json::array({"all"})}}},
      {R"({"source": ["device", "{0.0.0}.{abc}"]})", {{"source", Json::array({"device", "{0.0.0}.{abc}"})}}},
      {R"({"passthrough": "speakers", "last_real": "x"})", {{"passthrough", "auto"}, {"last_real", Json()}}},
      {R"({"passthrough": ""})", {{"passthrough", "auto"}}},
      {R"({"passthrough": "off"})", {{"passthrough", "off"}}},
      {R"({"passthrough": "{out}", "last_real": "{out}"})", {{"passthrough", "{out}"}, {"last_real", "{out}"}}},
      // A byte-order mark before the text, as some editors write.
      {"\xEF\xBB\xBF{\"gate\": 0.75}", {{"gate", 0.75}}},
  };
  for (const auto& c : cases) {
    const Settings s = read(c.file, c.folder);
    ASSERT_EQ(s.size(), 51u) << c.file;
    for (const auto& [key, want] : c.expect) EXPECT_EQ(s[key], want) << c.file << " -> " << key;
    EXPECT_EQ(s["ring_count"], Json(ring_count(s["rings"].as_double()))) << c.file;
  }
}

TEST_F(Store, UnreadableFilesGiveTheDefaults) {
  const Settings d = default_settings();
  for (const char* text : {"[1, 2]", "{\"rings\": 0.5", "", "\xff\xfe{}", "null", "{\"rings\": 0.1}garbage"})
    EXPECT_EQ(read(text), d) << text;
  Settings s = default_settings();
  EXPECT_EQ(read_settings(base() + "/missing/settings.json", s), d);
  // A member the table does not know is dropped.
  EXPECT_FALSE(read(R"({"mystery": 1, "gate": 0.5})").contains("mystery"));
}

TEST_F(Store, SavedDefaultsMatchTheGoldenFileByteForByte) {
  const auto paths = SettingsPaths::under(base());
  save_settings(default_settings(), paths);
  const std::string golden = slurp(PELLIUM_SOURCE_DIR "/tests/app/data/defaults.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(slurp(paths.current), golden);
  // Read back it is the same record, numbers whole and real as written.
  EXPECT_EQ(load_settings(paths), default_settings());
}

TEST_F(Store, TextsOutsideAsciiRoundTripAsEscapes) {
  const auto paths = SettingsPaths::under(base());
  Settings s = default_settings();
  const std::string exe = "M\u00fcsik \u65e5\u672c \U0001F3B5.exe";
  s.set("source", Json::array({"app", exe}));
  save_settings(s, paths);
  const std::string text = slurp(paths.current);
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "the file is plain ASCII";
  EXPECT_NE(text.find("\\ud83c\\udfb5"), std::string::npos) << "a pair of surrogate escapes beyond the BMP";
  EXPECT_EQ(load_settings(paths)["source"], Json::array({"app", exe}));
}

TEST_F(Store, FileChoiceOverTheCurrentAndOlderFolders) {
  const auto paths = SettingsPaths::under(base());
  // None: the defaults, and nothing is written.
  EXPECT_EQ(load_settings(paths), default_settings());
  EXPECT_FALSE(QDir(QString::fromStdString(base() + "/" + SETTINGS_DIR)).exists());
  // Only an older version's file: it is read, and the first save makes the
  // current one, which wins from then on.
  spill(base() + "/Pellium v2.9.9/settings.json", R"({"gate": 0.75, "eq": null})");
  spill(base() + "/Pellium v1.2/settings.json", R"({"gate": 0.125, "eq": null})");
  Settings s = load_settings(paths);
  EXPECT_EQ(s["gate"], Json(0.75));
  s.set("gate", 0.5);
  save_settings(s, paths);
  EXPECT_EQ(load_settings(paths)["gate"], Json(0.5));
  EXPECT_EQ(slurp(base() + "/Pellium v2.9.9/settings.json"), R"({"gate": 0.75, "eq": null})") << "never changed";
  // A damaged current file gives the defaults; the older files stay unread.
  spill(paths.current, "{\"gate\": ");
  EXPECT_EQ(load_settings(paths), default_settings());
}

TEST_F(Store, PathsFollowAppdataElseTheConfigFolder) {
  ASSERT_EQ(OLDER_DIRS.size(), 39u);
  const auto p = SettingsPaths::under("/base");
  EXPECT_EQ(p.current, "/base/Pellium Zuve v3.2.0/settings.json");
  EXPECT_EQ(p.older.front(), "/base/Pellium Zuve v3.1.0/settings.json");
  EXPECT_EQ(p.older.back(), "/base/Pellium v1.2/settings.json");
  const char* saved = std::getenv("APPDATA");
  const std::string keep = saved ? saved : "";
  setenv("APPDATA", "/appdata", 1);
  EXPECT_EQ(SettingsPaths::from_env().current, "/appdata/Pellium Zuve v3.2.0/settings.json");
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(SettingsPaths::from_env().current, "/cfg/Pellium Zuve v3.2.0/settings.json");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SettingsPaths::from_env().current,
            QDir::homePath().toStdString() + "/.config/Pellium Zuve v3.2.0/settings.json");
  if (saved) setenv("APPDATA", keep.c_str(), 1);
}

// Counts the log's lines that hold `what` while it lives.
class LogCount {
 public:
  explicit LogCount(std::string what) : old_(qInstallMessageHandler(&LogCount::handle)) {
    what_ = std::move(what);
    count_ = 0;
  }
  ~LogCount() { qInstallMessageHandler(old_); }
  int count() const { return count_; }

 private:
  static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.toStdString().find(what_) != std::string::npos) ++count_;
  }
  static inline std::string what_;
  static inline int count_ = 0;
  QtMessageHandler old_;
};

TEST_F(Store, AFileThatDoesNotReadWholeIsKeptBesideBeforeTheFirstSave) {
  const auto paths = SettingsPaths::under(base());
  const std::string bad = paths.current + ".bad";
  std::string good = settings_text(default_settings());
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string cases[] = {
      good.substr(0, 100) + "\xff" + good.substr(101),  // one bad byte
      good.substr(0, good.size() / 2),                 // cut off
      R"({"gate": 0.75,})",                           // a trailing comma
      std::string("\xff\xfe{\0}\0", 6),                // UTF-16
      "{\"eq\": " + deep + "}",                       // nested too deep
      "[1, 2]",                                        // not an object
  };
  for (const std::string& text : cases) {
    std::filesystem::remove(bad);
    spill(paths.current, text);
    Settings s = load_settings(paths);
    EXPECT_EQ(s, default_settings());
    s.set("gate", 0.5);
    LogCount said(".bad");
    save_settings(s, paths);
    EXPECT_EQ(slurp(bad), text) << "kept byte for byte";
    EXPECT_EQ(load_settings(paths)["gate"], Json(0.5));
    s.set("gate", 0.625);
    save_settings(s, paths);
    EXPECT_EQ(said.count(), 1) << "said once";
    EXPECT_EQ(slurp(bad), text) << "a readable file is replaced without a copy";
  }
  // One copy, the newest: a second damaged file takes the place of the first.
  spill(paths.current, "{\"second\": ");
  save_settings(default_settings(), paths);
  EXPECT_EQ(slurp(bad), "{\"second\": ");
  // A byte-order mark alone is no damage.
  std::filesystem::remove(bad);
  spill(paths.current, "\xEF\xBB\xBF" + good);
  save_settings(default_settings(), paths);
  EXPECT_FALSE(std::filesystem::exists(bad));
}

// Bytes the calling thread has read through system calls so far.
std::uint64_t bytes_read_by_this_thread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// What a start made of its settings: the record, the bytes its reading
// took and the log's lines about the file; nothing when it had not ended
// within `seconds` (the thread is then left behind, blocked).
struct Start {
  Settings settings;
  std::uint64_t bytes_read = 0;
  int told = 0;
};
std::optional<Start> start_within(const SettingsPaths& paths, double seconds) {
  auto done = std::make_shared<std::promise<Start>>();
  auto got = done->get_future();
  std::thread([paths, done] {
    Start st;
    LogCount said("so it was not read and the defaults are used");
    const std::uint64_t before = bytes_read_by_this_thread();
    st.settings = load_settings(paths);
    st.bytes_read = bytes_read_by_this_thread() - before;
    st.told = said.count();
    done->set_value(std::move(st));
  }).detach();
  if (got.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
  return got.get();
}

TEST_F(Store, WhatIsNoSettingsFileIsNeitherReadNorReplaced) {
  namespace fs = std::filesystem;
  const auto paths = SettingsPaths::under(base());
  const fs::path file(paths.current);
  // A file of `bytes` bytes that reads as a settings file with one key changed.
  auto padded = [](std::size_t bytes) {
    std::string text = R"({"gate": 0.75})";
    text.insert(1, bytes - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    bool read;  // taken as settings, not the defaults
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, false},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, false},
      {"a folder", [&] { fs::create_directory(file); }, false},
      {"a file one byte too large", [&] { spill(file, padded(SETTINGS_MAX_BYTES + 1)); }, false},
      {"a file just at the limit", [&] { spill(file, padded(SETTINGS_MAX_BYTES)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.make();
    const auto kind = fs::symlink_status(file).type();
    const std::string bytes = fs::is_regular_file(file) ? slurp(file) : "";
    // About a second at most even on a loaded machine; a read that blocks
    // or has no end never gets here.
    const auto start = start_within(paths, 20.0);
    if (!start) {
      ADD_FAILURE() << "the start did not end";
      continue;
    }
    EXPECT_LE(start->bytes_read, SETTINGS_MAX_BYTES + (1 << 16)) << "the reading is bounded";
    Settings want = default_settings();
    if (c.read) want.set("gate", 0.75);
    EXPECT_EQ(start->settings, want);
    EXPECT_EQ(start->told, c.read ? 0 : 1) << "the log says why the defaults are used";
    // Nothing of the user's is written into or replaced, by any save.
    Settings changed = start->settings;
    changed.set("gate", 0.5);
    save_settings(changed, paths);
    save_settings(changed, paths);
    EXPECT_EQ(fs::symlink_status(file).type(), kind);
    if (c.read) {
      EXPECT_EQ(load_settings(paths)["gate"], Json(0.5)) << "a real settings file is saved as ever";
    } else {
      if (fs::is_symlink(file)) {
        EXPECT_EQ(fs::read_symlink(file), "/dev/zero");
      }
      if (kind == fs::file_type::regular) {
        EXPECT_TRUE(slurp(file) == bytes) << "the file is as it was";
      }
      EXPECT_FALSE(fs::exists(file.string() + ".bad")) << "what was never read is not copied";
    }
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++beside;
    EXPECT_EQ(beside, 1u) << "no temporary is left";
  }
}

// Every file that appears in the settings folder while a 0600 settings
// file is saved, its damaged copy kept and saved again: none may ever be
// readable by anyone but its owner. A watcher looks at every entry as fast
// as it can while the saves run (a large file keeps each write long).
TEST_F(Store, ASaveOfAPrivateFileNeverShowsItsTextToOthers) {
  namespace fs = std::filesystem;
  const auto paths = SettingsPaths::under(base());
  const fs::path folder = fs::path(paths.current).parent_path();
  Settings s = default_settings();
  s.set("source", Json::array({"app", std::string(600000, 'n')}));
  save_settings(s, paths);
  ASSERT_EQ(::chmod(paths.current.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> widest{0};
  std::atomic<int> looks{0};
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) widest |= st.st_mode & 077;
      }
      ++looks;
    }
  });
  const mode_t mask = ::umask(022);  // new files would be 0644
  for (int i = 0; i < 60; ++i) {
    s.set("gate", i / 100.0);
    save_settings(s, paths);
    if (i % 20 == 10) spill(paths.current, "{\"damaged\": ");  // kept as .bad by the next save
    ::chmod(paths.current.c_str(), 0600);
  }
  ::umask(mask);
  stop = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(widest.load(), 0u) << "a file in the folder was readable by others";
  struct stat st {};
  ASSERT_EQ(::stat(paths.current.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((paths.current + ".bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the copy is as private as the file";
  // A new file takes 0666 less the mask, as any program's.
  fs::remove(paths.current);
  const mode_t old = ::umask(027);
  save_settings(s, paths);
  ::umask(old);
  ASSERT_EQ(::stat(paths.current.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A folder another user may write into lets that user swap the save's
// temporary for a link before it is moved over the settings: no save is
// made there, and the start says so once.
TEST_F(Store, NoSaveIntoAFolderOthersMayWriteInto) {
  namespace fs = std::filesystem;
  const auto paths = SettingsPaths::under(base());
  const fs::path folder = fs::path(paths.current).parent_path();
  struct Case {
    const char* what;
    mode_t mode;
    gid_t group;  // of the folder
    bool saved;
  } cases[] = {
      {"the user's own", 0700, ::getegid(), true},
      {"readable by all", 0755, ::getegid(), true},
      {"the user's private group may write", 0770, ::getegid(), true},
      {"sticky, all may write", 01777, ::getegid(), true},
      {"all may write", 0777, ::getegid(), false},
      {"all may write, set-group-id", 02777, ::getegid(), false},
      {"another group may write", 0770, ::getegid() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    spill(paths.current, settings_text(default_settings()));
    if (c.group != ::getegid() && ::chown(folder.c_str(), static_cast<uid_t>(-1), c.group) != 0) {
      ADD_FAILURE() << "needs root to give the folder another group";
      continue;
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    LogCount said("is not this user's alone");
    Settings s = load_settings(paths);
    s.set("gate", 0.5);
    save_settings(s, paths);
    save_settings(s, paths);
    EXPECT_EQ(said.count(), c.saved ? 0 : 1);
    EXPECT_EQ(load_settings(paths)["gate"], c.saved ? Json(0.5) : default_settings()["gate"]);
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++beside;
    EXPECT_EQ(beside, 1u) << "nothing was made beside";
  }
  // A settings folder that is a link to the user's own folder elsewhere is
  // saved into where it really is.
  fs::remove_all(folder);
  const fs::path real = fs::path(base()) / "elsewhere";
  fs::create_directories(real);
  fs::create_directory_symlink(real, folder);
  Settings s = default_settings();
  s.set("gate", 0.5);
  save_settings(s, paths);
  EXPECT_TRUE(fs::is_symlink(folder));
  EXPECT_EQ(load_settings(paths)["gate"], Json(0.5));
  EXPECT_TRUE(fs::is_regular_file(real / "settings.json"));
}

// The reader takes a file of at most SETTINGS_MAX_BYTES: a save never
// writes more. A record whose text is just at the limit is saved whole; one
// byte more and its largest value goes back to its default (said in the
// log), and the rest is saved and read back.
TEST_F(Store, ASaveAlwaysWritesWhatTheNextStartReads) {
  const auto paths = SettingsPaths::under(base());
  Settings s = default_settings();
  s.set("gate", 0.5);
  s.set("source", Json::array({"app", "x"}));
  const std::size_t base_size = settings_text(s).size();
  struct Case {
    const char* what;
    std::string name;  // of the source
    bool whole;
  } cases[] = {
      {"just at the limit", std::string(SETTINGS_MAX_BYTES - base_size + 1, 'x'), true},
      {"one byte over", std::string(SETTINGS_MAX_BYTES - base_size + 2, 'x'), false},
      // Each DEL is written as six bytes.
      {"400,000 DEL bytes", std::string(400000, '\x7f'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(paths.current);
    Settings big = s;
    big.set("source", Json::array({"app", c.name}));
    LogCount said("\"source\" is too large to save");
    save_settings(big, paths);
    EXPECT_LE(std::filesystem::file_size(paths.current), SETTINGS_MAX_BYTES);
    const Settings back = load_settings(paths);
    EXPECT_EQ(said.count(), c.whole ? 0 : 1);
    EXPECT_EQ(back["gate"], Json(0.5));
    EXPECT_EQ(back["source"], c.whole ? big["source"] : default_settings()["source"]);
    // And the next save is made as ever.
    Settings next = back;
    next.set("gate", 0.25);
    save_settings(next, paths);
    EXPECT_EQ(load_settings(paths)["gate"], Json(0.25));
  }
}

// A process that has ended and been reaped: its id names no running save.
pid_t ended_process() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(Store, StartUpRemovesOnlyTheTemporariesOfSavesThatNoLongerRun) {
  namespace fs = std::filesystem;
  const auto paths = SettingsPaths::under(base());
  const fs::path folder = fs::path(paths.current).parent_path();
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::string ended = std::to_string(ended_process());
  const std::string ended_later = std::to_string(ended_process());
  // Another copy of the program, running, in the middle of a save.
  const pid_t running = fork();
  if (running == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(running, 0);
  const std::string live = std::to_string(running);
  struct {
    std::string name;
    bool stale;  // made before this process started
    bool removed;
  } cases[] = {
      {"settings.json.orvane-save-" + ended, true, true},
      {"settings.json.bad.orvane-save-" + ended, true, true},
      {"settings.json.orvane-save-" + live, true, false},    // the running copy's
      {"settings.json.orvane-save-" + ended_later, false, false},  // made after this start
      {"settings.json.backup", true, false},                 // the user's own copies
      {"settings.json.2024v1", true, false},
      {"settings.json.Ab12Cd", true, false},
      {"settings.json.bad", true, false},
      {"settings.json.orvane-save-", true, false},
      {"settings.json.orvane-save-" + ended + "x", true, false},
      {"settings.json.orvane-save-0" + ended, true, false},
      {"other.json.orvane-save-" + ended, true, false},
  };
  for (const auto& c : cases) {
    spill((folder / c.name).string(), "{\"gate\": ");
    if (c.stale) fs::last_write_time(folder / c.name, hour_ago);
  }
  const std::string as_folder = "settings.json.orvane-save-" + ended + "1";
  fs::create_directory(folder / as_folder);
  fs::last_write_time(folder / as_folder, hour_ago);
  spill(paths.current, R"({"gate": 0.75})");
  EXPECT_EQ(load_settings(paths)["gate"], Json(0.75));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder / as_folder));
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  // A save leaves nothing of its own beside the file.
  save_settings(default_settings(), paths);
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find("orvane-save-" + std::to_string(getpid())), std::string::npos)
        << e.path();
}

TEST_F(Store, ASaveThatCannotBeDoneIsSilentAndChangesNothing) {
  // The settings folder's place is taken by a file.
  spill(base() + "/" + SETTINGS_DIR, "not a folder");
  const auto paths = SettingsPaths::under(base());
  Settings s = default_settings();
  s.set("gate", 0.5);
  const Settings before = s;
  save_settings(s, paths);
  EXPECT_EQ(s, before);
  EXPECT_EQ(slurp(base() + "/" + SETTINGS_DIR), "not a folder");
}

TEST_F(Store, AChildKilledMidSaveNeverLeavesADamagedFile) {
  const auto paths = SettingsPaths::under(base());
  Settings s = default_settings();
  save_settings(s, paths);
  for (int round = 0; round < 300; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Settings mine = default_settings();
      for (int i = 0;; ++i) {
        mine.set("gate", (i % 100) / 100.0);
        save_settings(mine, paths);
      }
    }
    usleep(static_cast<useconds_t>(200 + (round * 37) % 3000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string text = slurp(paths.current);
    ASSERT_NO_THROW(parse_json(text)) << "round " << round;
    ASSERT_EQ(parse_json(text).size(), 51u) << "round " << round;
  }
}

}  // namespace
}  // namespace pellium::app
