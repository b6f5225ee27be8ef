// The computer facts: screens from the toolkit's values, the system from
// /etc and /proc, the registry's adapters, monitors matched to screens and
// the list of graphics cards.
#include "tests/usage/fixture.h"

namespace pellium::usage {
namespace {

using testing::Env;
using testing::write_all;

// Builds a monitor record whose rectangle holds left, top, right and bottom edges, always 1920 x
// 1080 in size. A null name leaves "monitor_name" out altogether. The spaces around the adapter
// name are deliberate input for the graphics card test below.
Json monitor(const char* name, int x, int y, bool primary, bool hdr = false, Json peak = 0.0) {
  Json m(Json::Object{{"adapter_name", " GPU A "}});
  if (name) m.set("monitor_name", name);
  m.set("desktop_rect", Json::array({x, y, x + 1920, y + 1080}));
  m.set("primary", primary);
  m.set("hdr_enabled", hdr);
  m.set("max_luminance", peak);
  return m;
}

// Each key is a model name with an x and y position, and `hit` is the expected index into `infos`,
// or nullopt for no match. Two monitors of the same model force the choice to fall to the position
// and then to the primary flag.
TEST(UsageFacts, ScreensMatchMonitorsByNameThenPlaceThenPrimary) {
  const std::vector<Json> two_same = {monitor("DELL", 0, 0, true), monitor("DELL", 1920, 0, false)};
  const struct {
    std::array<Json, 3> key;
    bool primary;
    std::vector<Json> infos;
    std::optional<std::size_t> hit;
  } cases[] = {
      {{"DELL", 1920, 0}, false, two_same, 1},
      {{"DELL", 5000, 0}, false, two_same, 1},  // no place: the one of the same primary flag
      {{"DELL", 5000, 0}, true, two_same, 0},
      {{"", 1920, 0}, false, two_same, 1},      // no model: by place alone
      {{"", 5000, 0}, false, two_same, std::nullopt},
      {{"LG", 5000, 0}, false, {monitor("LG", 0, 0, true)}, 0},  // the one of that name
      {{"LG", 0, 0}, false, {monitor(nullptr, 0, 0, false)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_match_display(c.key, c.primary, c.infos), c.hit);
}

TEST(UsageFacts, ScreenArithmetic) {
  const Json e = screen_entry("HDMI-1", "DELL U2720Q", QRect(10, 20, 1281, 720), 1.5, 59.94, true);
  EXPECT_EQ(dump_json(e, wire_style()),
            R"({"name": "HDMI-1", "width": 1922, "height": 1080, "refresh_hz": 60, "scale": 1.5, "primary": true, )"
            R"("hdr": null, "max_nits": null, "_model": "DELL U2720Q", "_x": 10, "_y": 20})");
  // 1281 x 1.25 = 1601.25; 1.2549 to two decimals; a rate of 0 gives null.
  const Json f = screen_entry("eDP", "", QRect(0, 0, 1281, 721), 1.2549, 0, false);
  // The width comes from the scale as given, not from the rounded one: 1281 x 1.2549 is about
  // 1607.5 and gives 1608, where 1.25 would give 1601.
  EXPECT_EQ(f.at("width"), Json(1608));
  EXPECT_EQ(f.at("scale"), Json(1.25));
  EXPECT_EQ(f.at("refresh_hz"), Json());
  // An exact half goes to the even neighbour: 1023 x 0.5 = 511.5 -> 512, 1025 x 0.5 = 512.5 -> 512.
  EXPECT_EQ(screen_entry("a", "", QRect(0, 0, 1023, 1025), 0.5, 60, false).at("width"), Json(512));
  EXPECT_EQ(screen_entry("a", "", QRect(0, 0, 1023, 1025), 0.5, 60, false).at("height"), Json(512));
}

// Both the registry and the system reader get a temporary root, so the result does not depend on
// the machine that runs the test.
TEST(UsageFacts, SystemFromEtcAndProc) {
  QTemporaryDir root;
  const std::string r = root.path().toStdString();
  std::filesystem::create_directories(r + "/etc");
  std::filesystem::create_directories(r + "/proc");
  write_all(r + "/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  // Two packages of two cores with two threads make eight entries but four distinct pairs of
  // physical and core id, hence 4 cores and 8 threads. Core ids repeat between packages, so
  // counting them alone would give 2. The model name also carries runs of spaces that must
  // collapse.
  std::string cpuinfo;
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 2; ++c)
      for (int h = 0; h < 2; ++h)
        cpuinfo += "processor\t: 0\nmodel name\t: Intel(R)  Xeon(R)   CPU  \nphysical id\t: " + std::to_string(p) +
                   "\ncore id\t\t: " + std::to_string(c) + "\n\n";
  write_all(r + "/proc/cpuinfo", cpuinfo);
  write_all(r + "/proc/meminfo", "MemTotal:       16303428 kB\nMemFree: 1 kB\n");
  const SystemFacts f = system_info(LinuxRegistry(r), r);
  EXPECT_EQ(f.os.at("name"), Json("Debian GNU/Linux"));
  EXPECT_EQ(f.os.at("release"), Json("12"));
  EXPECT_EQ(f.cpu, Json(Json::Object{{"name", "Intel(R) Xeon(R) CPU"}, {"cores", 4}, {"threads", 8}}));
  // 16303428 kB / 1048576 is about 15.55, which is reported as 15.5.
  EXPECT_EQ(f.ram_gb, Json(15.5));
  EXPECT_TRUE(f.vram.empty());
}

// Runs in two stages: registry keys are read into adapters, then those adapters are joined with
// the OpenGL card and the monitors into the report's list.
TEST(UsageFacts, RegistryAdaptersAndGraphicsCards) {
  ScriptedRegistry reg;
  const std::string k = ADAPTERS_KEY;
  reg.add_key(k);
  reg.put(k + "\\Properties", "Other", std::string("x"));  // no DriverDesc: skipped
  reg.put(k + "\\0000", "DriverDesc", std::string("GeForce RTX 3070"));
  reg.put(k + "\\0000", "ProviderName", std::string("NVIDIA"));
  reg.put(k + "\\0000", "HardwareInformation.qwMemorySize", std::vector<std::uint8_t>{0, 0, 0, 0, 2, 0, 0, 0});
  reg.put(k + "\\0001", "DriverDesc", std::string("GPU A"));
  reg.put(k + "\\0001", "HardwareInformation.MemorySize", std::vector<std::uint8_t>{0, 0, 0, 0x80});
  reg.put(k + "\\0002", "DriverDesc", std::string("Removed Card"));
  reg.put(k + "\\0002", "ProviderName", std::string("Old"));
  const auto adapters = _video_memory(reg);
  // The third adapter has no memory size and is still listed; only the key without DriverDesc is
  // left out.
  ASSERT_EQ(adapters.size(), 3u);
  // 8 GiB is 2 x 2^32, so the 2 in the fifth byte shows that the value is read low byte first.
  EXPECT_EQ(adapters[0].bytes, 8ull << 30);
  EXPECT_EQ(adapters[1].bytes, 0x80000000ull);
  EXPECT_EQ(adapters[1].vendor, "");

  // A size stored as text makes the whole read throw. `adapters` was filled before this entry was
  // added, so the rest of the test works with the three good ones.
  reg.put(k + "\\0003", "DriverDesc", std::string("Bad"));
  reg.put(k + "\\0003", "HardwareInformation.MemorySize", std::string("lots"));
  EXPECT_THROW(_video_memory(reg), std::exception);

  Env env;
  TrackerArgs args = env.args();
  args.hdr_facts = true;
  args.displays = Json::array({screen_entry("DP-1", "DELL", QRect(0, 0, 1920, 1080), 1.0, 60, true)});
  args.hooks.system = [adapters] {
    SystemFacts f;
    f.vram = adapters;
    return f;
  };
  args.hooks.monitors = [] {
    // Both monitors hang on the same adapter, spelled " GPU A " and "gpu a", so the match has to
    // ignore outer spaces and case.
    Json m = monitor("DELL", 0, 0, true, true, 400.5);
    Json other = monitor("LG", 1920, 0, false);
    other.set("adapter_name", "gpu a");
    return std::vector<Json>{m, other};
  };
  std::filesystem::create_directories(env.folder);
  auto t = env.make_with(std::move(args));
  // start() is not called: the flag is set by hand and _facts() is called directly, so the facts
  // are gathered before the report is read.
  t->_started = true;
  t->gl(GlInfo{"NVIDIA GeForce RTX 3070/PCIe/SSE2", "NVIDIA Corporation", "4.6.0", true});
  t->_facts();
  const Json rep = testing::report_of(*t);
  const Json gpus = rep.at("system").at("gpus");
  // The OpenGL card comes first, then the adapter that the two monitors share, listed once.
  // "Removed Card" drives no monitor and is absent.
  ASSERT_EQ(gpus.size(), 2u);
  // The renderer name is cut at its first slash, and its memory comes from the registry's "GeForce
  // RTX 3070" although that name lacks the leading "NVIDIA".
  EXPECT_EQ(gpus.as_array()[0], Json(Json::Object{{"name", "NVIDIA GeForce RTX 3070"},
                                                  {"vendor", "NVIDIA Corporation"},
                                                  {"gl_version", "4.6.0"},
                                                  {"vram_gb", 8.0}}));
  EXPECT_EQ(gpus.as_array()[1], Json(Json::Object{{"name", "GPU A"}, {"vendor", nullptr}, {"gl_version", nullptr},
                                                  {"vram_gb", 2.0}}));
  const Json screen = rep.at("system").at("displays").as_array().at(0);
  EXPECT_EQ(screen.at("hdr"), Json(true));
  // A peak of 400.5 is reported as 400, not 401.
  EXPECT_EQ(screen.at("max_nits"), Json(400));
  // The model is there for matching a screen to its monitor and must not reach the report.
  EXPECT_FALSE(screen.contains("_model"));
}

}  // namespace
}  // namespace pellium::usage
