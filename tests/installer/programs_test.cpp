// The built programs end to end: "Orvane Setup" installs the real payload
// silently into a temporary setup root, refuses while the program is held,
// and the installed uninstaller removes everything.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <optional>
#include <sstream>

#include "fixture.h"
#include "installer/cabinet.h"
#include "installer/resources.h"
#include "platform/registry/registry.h"

namespace pellium::installer::testing {
namespace {

namespace fs = std::filesystem;

const std::string BUILD = PELLIUM_BINARY_DIR;

struct Outcome {
  int code = -1;
  std::string err;
};

class Programs : public ::testing::Test {
 protected:
  // `display` false: run as from a console with no display at all.
  // `answers` (given): the boxes are shown off screen and answered in turn
  // by the test plugin of tests/support/box_answers, which writes each
  // box's text to boxes_log().
  Outcome run(const std::string& program, const QStringList& args, bool display = true,
              const std::optional<QString>& answers = std::nullopt) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_SETUP_ROOT", QString::fromStdString(tmp_.path()));
    env.insert("HOME", QString::fromStdString(tmp_.path() + "/home"));
    env.remove("SUDO_USER");
    env.remove("XDG_CONFIG_HOME");
    if (!display) {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    }
    if (answers) {
      env.insert("QT_QPA_PLATFORM", "offscreen");
      env.insert("QT_PLUGIN_PATH", QString::fromStdString(BUILD + "/test-plugins"));
      env.insert("QT_QPA_GENERIC_PLUGINS", "box-answers");
      env.insert("ORVANE_TEST_BOX_ANSWERS", *answers);
      env.insert("ORVANE_TEST_BOX_LOG", QString::fromStdString(boxes_log()));
    }
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(program), args);
    EXPECT_TRUE(p.waitForFinished(120000)) << program;
    return Outcome{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError().toStdString()};
  }
  QString log_switch() const { return QString::fromStdString("/LOG=" + tmp_.path() + "/setup.log"); }
  std::string app() const { return tmp_.path() + "/opt/Orvane/App"; }
  std::string setup() const { return BUILD + "/Orvane Setup"; }
  std::string boxes_log() const { return tmp_.path() + "/boxes.log"; }

  // The payload's entries with the files of the application folder they
  // were packed from.
  static std::vector<std::pair<std::string, std::string>> payload_sources() {
    std::string cab = read_file(BUILD + "/installer/payload.cab");
    set_resource(RES_PAYLOAD, std::vector<std::uint8_t>(cab.begin(), cab.end()));
    PayloadJob job;
    EXPECT_TRUE(run_cabinet(job)) << job.error;
    set_resource(RES_PAYLOAD, {});
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : job.entries) {
      std::string rel = e.name;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      std::string source = BUILD + "/" + rel;
      out.emplace_back(rel, source);
    }
    return out;
  }

  TempDir tmp_;
};

TEST_F(Programs, InstallHeldReinstallAndUninstall) {
  fs::create_directories(tmp_.path() + "/home/Desktop");
  Outcome install = run(setup(), {"/S", log_switch()});
  ASSERT_EQ(install.code, 0) << install.err;
  const auto sources = payload_sources();
  ASSERT_FALSE(sources.empty());
  for (const auto& [rel, source] : sources) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_file(app() + "/" + rel), read_file(source));
    EXPECT_EQ(mode_of(app() + "/" + rel) & 0100, mode_of(source) & 0100);
  }
  registry::FileRegistry entries(tmp_.path() + "/var/lib/orvane/installed-apps");
  auto values = entries.read_key("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 12u);  // with the desktop entry's path and the made applications folder
  EXPECT_EQ(values->at(3).second, registry::Value(app()));
  const std::string menu = tmp_.path() + "/usr/local/share/applications/Pellium.Ring.desktop";
  const std::string desktop = tmp_.path() + "/home/Desktop/Pellium.Ring.desktop";
  EXPECT_NE(read_file(menu).find("Exec=\"" + app() + "/Pellium\"\n"), std::string::npos);
  EXPECT_EQ(read_file(desktop), read_file(menu));
  const std::string uninstaller = tmp_.path() + "/opt/Orvane/Uninstall/uninstall";
  EXPECT_EQ(read_file(uninstaller), read_file(BUILD + "/uninstall"));

  {
    // A program holds App/Pellium: both programs refuse and change nothing.
    const auto before = tree(app());
    QProcess sleeper;
    sleeper.setStandardInputFile(QString::fromStdString(app() + "/Pellium"));
    sleeper.start("sleep", {"60"});
    ASSERT_TRUE(sleeper.waitForStarted(10000));
    Outcome again = run(setup(), {"/S", log_switch()});
    EXPECT_EQ(again.code, 2) << again.err;
    Outcome held = run(uninstaller, {"/S", log_switch()});
    EXPECT_EQ(held.code, 2) << held.err;
    EXPECT_EQ(tree(app()), before);
    EXPECT_NE(read_file(tmp_.path() + "/setup.log").find("Orvane is in use (sleep; file " + app() + "/Pellium)."),
              std::string::npos);
    sleeper.kill();
    sleeper.waitForFinished(10000);
  }

  Outcome removed = run(uninstaller, {"/S", log_switch()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(exists(tmp_.path() + "/opt/Orvane"));
  EXPECT_FALSE(exists(menu));
  EXPECT_FALSE(exists(desktop));
  EXPECT_FALSE(entries.read_key("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane"));
  EXPECT_FALSE(exists(tmp_.path() + "/var/lib/orvane"));

  Outcome twice = run(BUILD + "/uninstall", {"/S", log_switch()});
  EXPECT_EQ(twice.code, 0);
  EXPECT_NE(twice.err.find("Removed.\n"), std::string::npos) << twice.err;
}

// The uninstall as a user answers it, through both programs: No keeps
// Orvane and ends with 4, Yes removes it and ends with 0 after the closing
// box, and the silent form with 0, each a normal end that a script or a
// package hook can check.
TEST_F(Programs, AnsweredUninstallEndsWithItsCode) {
  const std::string uninstaller = tmp_.path() + "/opt/Orvane/Uninstall/uninstall";
  const std::string question = "Do you want to remove Orvane from this computer?\\n\\n"
                               "Your settings and your videos stay where they are.\tyes";
  const std::string declined = question.substr(0, question.size() - 3) + "no";
  const std::string removed = "Orvane was removed.\tok";
  const struct {
    std::string program;
    QStringList args;
    std::optional<QString> answers;
    int code;
    std::vector<std::string> boxes;
  } cases[] = {
      {uninstaller, {}, "no", 4, {declined}},
      {uninstaller, {}, "yes,ok", 0, {question, removed}},
      {setup(), {"/uninstall"}, "no", 4, {declined}},
      {setup(), {"/uninstall"}, "yes,ok", 0, {question, removed}},
      {uninstaller, {"/S"}, std::nullopt, 0, {}},
  };
  fs::create_directories(tmp_.path() + "/home/Desktop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.join(" ").toStdString() + " answered " +
                 c.answers.value_or("(silent)").toStdString());
    if (!exists(app())) {
      Outcome install = run(setup(), {"/S", log_switch()});
      ASSERT_EQ(install.code, 0) << install.err;
    }
    fs::remove(boxes_log());
    QStringList args = c.args;
    args << log_switch();
    Outcome r = run(c.program, args, true, c.answers);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(exists(app()), c.code != 0);
    std::vector<std::string> boxes;
    std::istringstream lines(read_file(boxes_log()));
    for (std::string line; std::getline(lines, line);) boxes.push_back(line);
    EXPECT_EQ(boxes, c.boxes);
  }
}

TEST_F(Programs, UnknownSwitchExitsThreeWithItsText) {
  Outcome r = run(setup(), {"/S", "/X", log_switch()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "Unknown switch: /X  (known: /S  /D=<folder>  /uninstall  /LOG=<file>)\n");
}

// Without a display, what would show a box or the window says why on
// stderr and ends with its documented code (never the toolkit's abort).
TEST_F(Programs, NoDisplayEndsWithTheDocumentedCodes) {
  fs::create_directories(tmp_.path() + "/var/log");  // the default log of root
  const struct {
    std::string program;
    QStringList args;
    int code;
    std::string says;
  } cases[] = {
      {setup(), {"/X"}, 3, "Unknown switch: /X  (known: /S  /D=<folder>  /uninstall  /LOG=<file>)\n"},
      {setup(), {}, 1, "The setup window cannot be shown: there is no display."},
      {setup(), {"/uninstall"}, 4, "Orvane was not removed: there is no display to ask on."},
      {BUILD + "/uninstall", {}, 4, "Orvane was not removed: there is no display to ask on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.join(" ").toStdString());
    Outcome r = run(c.program, c.args, false);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(read_file(tmp_.path() + "/var/log/orvane-setup.log").find(c.says), std::string::npos);
  }
  EXPECT_FALSE(exists(app()));
}

// Two setups started together, twenty times over (in ten runs of two
// pairs, each test short enough for a loaded machine): each pair ends with
// both done, or one done and one that found the other running (5), and
// a third setup alone after every pair installs whole; the uninstall then
// leaves nothing.
class TogetherPrograms : public Programs, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(TwoPairs, TogetherPrograms, ::testing::Range(0, 10));

TEST_P(TogetherPrograms, SetupsStartedTogetherLeaveAnInstallTheNextRunMends) {
  const auto sources = payload_sources();
  ASSERT_FALSE(sources.empty());
  auto start = [&](QProcess& p) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_SETUP_ROOT", QString::fromStdString(tmp_.path()));
    env.insert("HOME", QString::fromStdString(tmp_.path() + "/home"));
    env.remove("SUDO_USER");
    env.remove("XDG_CONFIG_HOME");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(setup()), {"/S", log_switch()});
  };
  for (int pair = 2 * GetParam(); pair < 2 * GetParam() + 2; ++pair) {
    SCOPED_TRACE(pair);
    QProcess first, second;
    start(first);
    start(second);
    for (QProcess* p : {&first, &second}) {
      ASSERT_TRUE(p->waitForFinished(120000));
      EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
      const int code = p->exitCode();
      EXPECT_TRUE(code == 0 || code == 5) << code << " " << p->readAllStandardError().toStdString();
    }
    Outcome third = run(setup(), {"/S", log_switch()});
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_TRUE(exists(app() + "/.orvane-app"));
    for (const auto& [rel, source] : sources) {
      EXPECT_EQ(read_file(app() + "/" + rel), read_file(source)) << rel;
    }
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(tmp_.path() + "/opt/Orvane")) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"App", "Uninstall"}));
  }
  Outcome removed = run(tmp_.path() + "/opt/Orvane/Uninstall/uninstall", {"/S", log_switch()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(exists(tmp_.path() + "/opt/Orvane"));
  EXPECT_FALSE(exists(tmp_.path() + "/usr/local/share/applications"));
  EXPECT_FALSE(exists(tmp_.path() + "/var/lib/orvane"));
}

// A disk too small for the payload: the setup says how much it needs and
// where, and leaves nothing.
TEST_F(Programs, FullDiskNamesTheNeed) {
  const std::string disk = tmp_.path() + "/disk";
  fs::create_directories(disk);
  if (::mount("orvane-test", disk.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small disk here: " << std::strerror(errno);
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ORVANE_SETUP_ROOT", QString::fromStdString(disk));
  env.insert("HOME", QString::fromStdString(tmp_.path() + "/home"));
  env.remove("SUDO_USER");
  p.setProcessEnvironment(env);
  p.start(QString::fromStdString(setup()), {"/S", log_switch()});
  const bool finished = p.waitForFinished(120000);
  const std::string err = p.readAllStandardError().toStdString();
  const bool app_left = exists(disk + "/opt/Orvane/App") || exists(disk + "/opt/Orvane/App.installing");
  ::umount2(disk.c_str(), MNT_DETACH);
  ASSERT_TRUE(finished);
  EXPECT_EQ(p.exitCode(), 1) << err;
  EXPECT_NE(err.find("Not enough free space for Orvane in " + disk + "/opt/Orvane: it needs "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" MB, and "), std::string::npos) << err;
  EXPECT_FALSE(app_left);
}

}  // namespace
}  // namespace pellium::installer::testing
