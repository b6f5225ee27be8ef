// The display configuration and the output walk in the scripted world.
#include <gtest/gtest.h>

#include "pellium/hdr/display_info.h"
#include "tests/hdr/fixture.h"

namespace pellium::hdr::testing {
namespace {

// Reads the configuration table that _displayconfig builds from the scripted paths. The table is
// keyed by source name, and a fact that a request refused to give stays without a value, which
// differs from an empty name or a zero.
class DisplayConfig : public WorldTest {
 protected:
  DisplayLayout layout_with(std::vector<ScriptedPath> paths) {
    DisplayLayout l = one_hdr_monitor();
    l.paths = std::move(paths);
    return l;
  }
  static ScriptedPath path(std::u16string source, std::uint32_t tech) {
    ScriptedPath p;
    p.source_name = std::move(source);
    p.output_technology = tech;
    return p;
  }
};

TEST_F(DisplayConfig, EachPathGivesTheFactsItsRequestsAnswer) {
  // The advanced value 0b1011 holds four flags from the lowest bit up: supported, enabled, wide
  // colour enforced (clear here) and force disabled. Encoding 5 has no name and comes out as its
  // number, and white level 3375 gives 3375 / 1000 * 80 = 270 cd/m2.
  ScriptedPath full = path(u"A", 0x80000000u);
  full.monitor_name = u"";  // an empty friendly name is still a name
  full.advanced = ScriptedPath::Advanced{0b1011, 5, 12};
  full.sdr_white_level = 3375;
  // The technology is unsigned, so -1 appears as 4294967295. A white level of 0 is still an answer
  // and must come out as 0.0, not as a missing value.
  ScriptedPath white_only = path(u"B", static_cast<std::uint32_t>(-1));
  white_only.sdr_white_level = 0;
  ScriptedPath unnamed = path(u"C", 5);
  unnamed.source_ok = false;  // contributes nothing, whatever its target says
  unnamed.monitor_name = u"never";
  // Both paths share the source name "D". The later one replaces the whole record instead of
  // merging into it, so the name "first" is gone as well.
  ScriptedPath clone_first = path(u"D", 5), clone_last = path(u"D", 15);
  clone_first.monitor_name = u"first";
  world->set_layout(layout_with({full, white_only, unnamed, clone_first, clone_last}));

  const auto table = _displayconfig();
  // The five paths leave three entries: the path without a source name has no key to be stored
  // under, and the two clones share one.
  ASSERT_EQ(table.size(), 3u);
  const DisplayConfigFacts& a = table.at("A");
  EXPECT_EQ(a.connector, "internal");
  EXPECT_EQ(a.monitor_name, "");
  EXPECT_EQ(a.advanced_color_supported, true);
  EXPECT_EQ(a.advanced_color_enabled, true);
  EXPECT_EQ(a.wide_color_enforced, false);
  EXPECT_EQ(a.advanced_color_force_disabled, true);
  EXPECT_EQ(a.wire_bits_per_channel, 12u);
  EXPECT_EQ(a.wire_encoding, "5");
  EXPECT_EQ(a.sdr_white_nits, 270.0);
  const DisplayConfigFacts& b = table.at("B");
  EXPECT_EQ(b.connector, "type 4294967295");
  EXPECT_FALSE(b.monitor_name);
  EXPECT_FALSE(b.advanced_color_supported);
  EXPECT_FALSE(b.wire_encoding);
  EXPECT_EQ(b.sdr_white_nits, 0.0);
  EXPECT_EQ(table.at("D").connector, "type 15");  // the later path of a clone wins
  EXPECT_FALSE(table.at("D").monitor_name);
}

// A refused system call gives an empty table instead of an exception, so callers can go on without
// these facts.
TEST_F(DisplayConfig, RefusalsLeaveFactsOutAndNeverRaise) {
  world->set_layout(layout_with({path(u"A", 5)}));
  world->fail("GetDisplayConfigBufferSizes", ERROR_INVALID_PARAMETER, 1);
  EXPECT_TRUE(_displayconfig().empty());
  world->fail("QueryDisplayConfig", ERROR_INSUFFICIENT_BUFFER, 1);  // the layout changed meanwhile: no retry
  EXPECT_TRUE(_displayconfig().empty());
  // Each failure was scripted for a single call, so this third query succeeds and shows that a
  // refusal leaves nothing behind.
  EXPECT_EQ(_displayconfig().size(), 1u);
  world->set_layout(layout_with({}));
  EXPECT_TRUE(_displayconfig().empty());
  // Two thousandths levels: 1000 is 80 cd/m2, 2500 is 200.
  ScriptedPath p = path(u"A", 5);
  p.sdr_white_level = 1000;
  ScriptedPath q = path(u"B", 5);
  q.sdr_white_level = 2500;
  world->set_layout(layout_with({p, q}));
  EXPECT_EQ(_displayconfig().at("A").sdr_white_nits, 80.0);
  EXPECT_EQ(_displayconfig().at("B").sdr_white_nits, 200.0);
}

class Outputs : public WorldTest {};

// Joins the two sources: the DXGI output supplies handle, rectangle and colour data, and the
// configuration path with the same device name adds connector, monitor name and white level. Level
// 3000 becomes 240 cd/m2.
TEST_F(Outputs, RecordsHoldEveryFieldInOrderMergedByDeviceName) {
  const auto infos = display_info();
  ASSERT_EQ(infos.size(), 1u);
  const DisplayInfo& i = infos[0];
  EXPECT_EQ(i.adapter_index, 0u);
  EXPECT_EQ(i.adapter_name, "Scripted GPU");
  EXPECT_EQ(i.device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(i.hmonitor, MONITOR);
  EXPECT_TRUE(i.primary);
  EXPECT_EQ(i.desktop_rect, (std::array<std::int32_t, 4>{0, 0, 1920, 1080}));
  EXPECT_TRUE(i.hdr_enabled);
  EXPECT_EQ(i.color_space_name, "RGB_FULL_G2084_NONE_P2020 (HDR10)");
  EXPECT_EQ(i.red_xy, (Xy{double(0.68f), double(0.32f)}));  // the 32-bit values, widened
  EXPECT_EQ(i.max_luminance, 1000.0);
  EXPECT_EQ(i.sdr_white_nits, 240.0);
  EXPECT_EQ(i.connector, "DisplayPort (external)");
  EXPECT_EQ(i.monitor_name, "Scripted HDR");
  EXPECT_EQ(i.wire_encoding, "RGB");
  // A record has 19 base keys ending with "sdr_white_nits", and the eight optional facts follow
  // from "connector" on, which makes 27 when a path answers everything.
  EXPECT_EQ(i.keys().size(), 27u);
  EXPECT_EQ(i.keys()[18], "sdr_white_nits");
  EXPECT_EQ(i.keys()[19], "connector");
  // Asking by handle returns the single record of that monitor, equal to the one in the full list.
  EXPECT_EQ(display_info(MONITOR), i);
}

// Puts four outputs on one adapter, of which only the first and the last can be described. The
// walk must pass over the others and still report the rest, even though the adapter's own
// description fails too.
TEST_F(Outputs, GapsMissingFactsAndNullHandles) {
  DisplayLayout l = one_hdr_monitor(1);
  ScriptedAdapter& a = l.adapters[0];
  // Without IDXGIOutput6 there is no colour description to read, so this output is left out. The
  // next one is left out because its description call fails.
  ScriptedOutput no6 = hdr_output(u"X", 0x20002, {}, 0);
  no6.output6 = false;
  ScriptedOutput broken = hdr_output(u"Y", 0x20003, {}, 0);
  broken.desc_hr = coreaudio::E_FAIL;
  // Handle 0 becomes a record without a monitor handle. The rectangle begins at x = 1920 and not
  // at the origin, so the output is not primary.
  ScriptedOutput plain = hdr_output(u"Z", 0, {1920, 0, 3840, 1080}, 2);
  a.outputs.insert(a.outputs.end(), {no6, broken, plain});
  a.desc_hr = coreaudio::E_FAIL;
  ScriptedPath colourless;
  colourless.source_name = u"\\\\.\\DISPLAY1";
  colourless.output_technology = 5;
  colourless.sdr_white_level = 2500;
  l.paths = {colourless};
  world->set_layout(l);
  const auto infos = display_info();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].adapter_name, "");
  EXPECT_FALSE(infos[0].hdr_enabled);  // scRGB is not HDR on
  EXPECT_EQ(infos[0].sdr_white_nits, 200.0);
  EXPECT_EQ(infos[0].connector, "HDMI");
  EXPECT_FALSE(infos[0].monitor_name);
  EXPECT_FALSE(infos[0].wire_encoding);
  // The path adds only its connector to the 19 base keys. The second record has no path at all and
  // stays at 19.
  EXPECT_EQ(infos[0].keys().size(), 20u);
  EXPECT_EQ(infos[1].output_index, 3u);  // the numbering keeps its gap
  EXPECT_FALSE(infos[1].hmonitor);
  EXPECT_FALSE(infos[1].primary);
  EXPECT_EQ(infos[1].color_space_name, "2");
  EXPECT_FALSE(infos[1].sdr_white_nits);
  EXPECT_EQ(infos[1].keys().size(), 19u);
  EXPECT_EQ(world->live(), 0u);  // everything the walk made is given back
}

// A given handle must match an output, and 0 is no exception: it does not mean "all monitors".
// Without a handle, an empty world is simply an empty list.
TEST_F(Outputs, HandlesThatNoOutputHasRaise) {
  for (HMONITOR h : {HMONITOR(65537 + 1), HMONITOR(0)}) {
    try {
      display_info(h);
      FAIL() << h;
    } catch (const HdrError& e) {
      EXPECT_EQ(std::string(e.what()), "no DXGI output belongs to monitor handle " + hex(h));
    }
  }
  world->set_layout({});
  EXPECT_TRUE(display_info().empty());
  try {
    display_info(65537);
    FAIL();
  } catch (const HdrError& e) {
    EXPECT_STREQ(e.what(), "no DXGI output belongs to monitor handle 0x10001");
  }
}

// A walk hands out live references only if a handle is wanted, keeping is asked for and an output
// matches. The loop breaks one of these conditions at a time and expects no object to stay alive.
TEST_F(Outputs, KeptOutputCarriesOneReferenceMoreThanTheWalkTook) {
  DisplayLayout l = one_hdr_monitor();
  l.adapters[0].outputs.push_back(hdr_output(u"twin", MONITOR, {}));  // same handle: only the first is kept
  world->set_layout(l);
  for (auto [want, keep] : {std::pair{std::optional<HMONITOR>{}, true}, {std::optional<HMONITOR>{0x999}, true},
                            {std::optional<HMONITOR>{MONITOR}, false}}) {
    Walk w = _walk_outputs(want, keep);
    EXPECT_EQ(w.infos.size(), 2u);
    EXPECT_FALSE(w.kept);
    EXPECT_EQ(world->live(), 0u);
  }
  Walk w = _walk_outputs(MONITOR, true);
  ASSERT_TRUE(w.kept);
  EXPECT_EQ(w.kept->info.device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(w.kept->info, w.infos[0]);
  EXPECT_EQ(world->live(), 2u);  // the adapter and the IDXGIOutput6
  // The caller owns both kept pointers and has to release each one. The live count falls from 2 to
  // 1 to 0, which shows that the walk itself holds nothing more.
  _release(w.kept->output);
  EXPECT_EQ(world->live(), 1u);
  _release(w.kept->adapter);
  EXPECT_EQ(world->live(), 0u);
}

// Failures before the walk starts raise an error that names the step: loading the library or
// creating the factory. A failure during enumeration only ends the list.
TEST_F(Outputs, WithoutDxgiEveryQueryFailsAndFactoryFailuresAreNamed) {
  world->set_library("dxgi.dll", false);
  try {
    display_info();
    FAIL();
  } catch (const HdrError& e) {
    EXPECT_EQ(std::string(e.what()), "dxgi.dll cannot be loaded: The specified module could not be found.");
  }
  world->set_library("dxgi.dll", true);
  world->fail("CreateDXGIFactory1", coreaudio::E_FAIL, 1);
  try {
    display_info();
    FAIL();
  } catch (const HdrError& e) {
    EXPECT_STREQ(e.what(), "CreateDXGIFactory1 failed: 0x80004005 (E_FAIL)");
  }
  // A failed enumeration ends the walk with what it found.
  world->fail("IDXGIFactory1::EnumAdapters1", coreaudio::hresult(0x887A0005), 1);
  EXPECT_TRUE(display_info().empty());
  // The factory had already been made when the enumeration failed, so it too must be released on
  // this path.
  EXPECT_EQ(world->live(), 0u);
}

// An unknown window gives an empty optional and not a handle of 0, so the result cannot be
// mistaken for a monitor.
TEST_F(Outputs, MonitorFromWindowGivesNoValueForNoMonitor) {
  EXPECT_EQ(monitor_from_window(WINDOW), MONITOR);
  EXPECT_FALSE(monitor_from_window(0x9999));
}

}  // namespace
}  // namespace pellium::hdr::testing
