// HRESULT texts, interface identifiers, the name tables and the colour
// matrices.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "pellium/hdr/matrices.h"
#include "pellium/hdr/vocabulary.h"

namespace pellium::hdr {
namespace {

// Checks pure lookups and arithmetic against literal expected values, without a device or a
// window. Numbers are turned into text, with a fallback spelling for those that have no name, and
// _hr turns a failing number into an HdrError carrying that text. The matrix tests feed
// chromaticities through rgb_to_xyz directly, or through native_to_scrgb by way of monitor(), and
// compare the result within a tolerance. The tests share no changing state, so their order does
// not matter.
TEST(HresultText, WritesEightUpperCaseDigitsAndKnownNames) {
  const struct {
    std::int64_t hr;
    const char* text;
  } cases[] = {
      {0, "0x00000000"},
      {1, "0x00000001"},
      {-2147467259, "0x80004005 (E_FAIL)"},
      {2147500037, "0x80004005 (E_FAIL)"},
      {-2005270490, "0x887A0026 (DXGI_ERROR_ACCESS_LOST)"},
      {0x80070002, "0x80070002"},
      {0x887A0027, "0x887A0027 (DXGI_ERROR_WAIT_TIMEOUT)"},
      {0x887A002B, "0x887A002B (DXGI_ERROR_ACCESS_DENIED)"},
      {0x1'8007000E, "0x8007000E (E_OUTOFMEMORY)"},  // only the low 32 bits count
  };
  // The same code arrives as a signed or an unsigned number: -2147467259 + 2^32 is 2147500037,
  // which is 0x80004005 both times, so the table is 64 bits wide to hold both spellings.
  for (const auto& c : cases) EXPECT_EQ(hresult_text(c.hr), c.text) << c.hr;
}

TEST(HresultCall, FailuresNameTheCallAndSuccessCodesPass) {
  EXPECT_EQ(_hr("IDXGISwapChain::Present", 1), 1);
  // Failure is the sign bit of the 32-bit value, not being nonzero: 0x087A0001 has it clear and
  // comes back unchanged, while 0x887A0001 below has it set and throws.
  EXPECT_EQ(_hr("IDXGISwapChain::Present", 0x087A0001), 0x087A0001);
  try {
    _hr("IDXGISwapChain::ResizeBuffers", display::DXGI_ERROR_INVALID_CALL);
    FAIL() << "no error";
  } catch (const HdrError& e) {
    EXPECT_STREQ(e.what(), "IDXGISwapChain::ResizeBuffers failed: 0x887A0001 (DXGI_ERROR_INVALID_CALL)");
  }
  _release(nullptr);  // nothing to give back
}

TEST(Guid, IsItsSixteenBytesInWindowsOrder) {
  const GUID g("770aae78-f26f-4dba-a829-253c83d1b387");
  EXPECT_EQ(g.d1, 0x770AAE78u);
  EXPECT_EQ(g.d2, 0xF26Fu);
  EXPECT_EQ(g.d3, 0x4DBAu);
  const std::uint8_t d4[8] = {0xA8, 0x29, 0x25, 0x3C, 0x83, 0xD1, 0xB3, 0x87};
  EXPECT_EQ(std::memcmp(g.d4.data(), d4, 8), 0);
  // The first three fields are stored little-endian, so 770aae78 lies in memory as 78 AE 0A 77,
  // while the last eight bytes keep the order of the text. Comparing the object itself also fails
  // if padding or a reordered field creeps in.
  const std::uint8_t bytes[16] = {0x78, 0xAE, 0x0A, 0x77, 0x6F, 0xF2, 0xBA, 0x4D,
                                  0xA8, 0x29, 0x25, 0x3C, 0x83, 0xD1, 0xB3, 0x87};
  EXPECT_EQ(std::memcmp(&g, bytes, 16), 0);
  EXPECT_EQ(GUID("770AAE78-F26F-4DBA-A829-253C83D1B387").iid(), display::IID_IDXGIFactory1);
  // Every identifier of the module is the one the interfaces answer to.
  const Vocabulary& v = vocabulary();
  EXPECT_EQ(v.IID_IDXGIFactory2.iid(), display::IID_IDXGIFactory2);
  EXPECT_EQ(v.IID_IDXGIFactory5.iid(), display::IID_IDXGIFactory5);
  EXPECT_EQ(v.IID_IDXGIOutput6.iid(), display::IID_IDXGIOutput6);
  EXPECT_EQ(v.IID_IDXGISwapChain3.iid(), display::IID_IDXGISwapChain3);
  EXPECT_EQ(v.IID_ID3D11Texture2D.iid(), display::IID_ID3D11Texture2D);
  // The refused texts are an empty one, one without hyphens, one in braces that is a digit short,
  // and one of the right length ending in a character that is not hexadecimal.
  for (const char* bad : {"", "770aae78f26f4dbaa829253c83d1b387", "{770aae78-f26f-4dba-a829-253c83d1b38}",
                          "770aae78-f26f-4dba-a829-253c83d1b38g"})
    EXPECT_THROW(GUID{bad}, std::invalid_argument) << bad;
}

// Unlisted numbers fall back differently per table: bare digits for colour spaces and encodings,
// "type N" for output technologies. The argument's signedness shows in the text, so -1 reads "-1"
// in one table and 4294967295 in the other.
TEST(NameTables, NameListedNumbersAndSpellOutTheRest) {
  EXPECT_EQ(color_space_name(0), "RGB_FULL_G22_NONE_P709 (SDR)");
  EXPECT_EQ(color_space_name(1), "RGB_FULL_G10_NONE_P709 (scRGB)");
  EXPECT_EQ(color_space_name(12), "RGB_FULL_G2084_NONE_P2020 (HDR10)");
  EXPECT_EQ(color_space_name(2), "2");
  EXPECT_EQ(color_space_name(-1), "-1");  // signed
  EXPECT_EQ(output_tech_name(0x80000000u), "internal");
  EXPECT_EQ(output_tech_name(10), "DisplayPort (external)");
  EXPECT_EQ(output_tech_name(6), "type 6");
  EXPECT_EQ(output_tech_name(15), "type 15");
  EXPECT_EQ(output_tech_name(static_cast<std::uint32_t>(-1)), "type 4294967295");  // unsigned
  EXPECT_EQ(color_encoding_name(4), "intensity");
  EXPECT_EQ(color_encoding_name(1), "YCbCr 4:4:4");
  EXPECT_EQ(color_encoding_name(7), "7");
}

void expect_matrix(const Mat3& m, const Mat3& want, double tol) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], want[r][c], tol) << r << "," << c;
}

// Sets the four chromaticities and leaves the other fields at their defaults, so the matrices
// below depend on nothing else a monitor reports.
DisplayInfo monitor(Xy red, Xy green, Xy blue, Xy white) {
  DisplayInfo i;
  i.red_xy = red;
  i.green_xy = green;
  i.blue_xy = blue;
  i.white_xy = white;
  return i;
}

TEST(Matrices, Bt709AndMonitorGamuts) {
  const Mat3 bt709 = {{{0.4123907993, 0.3575843394, 0.1804807884},
                       {0.2126390059, 0.7151686788, 0.0721923154},
                       {0.0193308187, 0.1191947798, 0.9505321522}}};
  // The expected values have ten decimals, so 5e-11 is half a unit of their last place.
  expect_matrix(vocabulary().BT709_TO_XYZ, bt709, 5e-11);
  const Xy r709{0.64, 0.33}, g709{0.3, 0.6}, b709{0.15, 0.06}, d65{0.3127, 0.329};
  expect_matrix(native_to_scrgb(monitor(r709, g709, b709, d65)), IDENTITY3, 1e-12);
  // Blue is shared with BT.709, so the blue column has no red or green part. The white is shared
  // too, so each row sums to 1 within the rounding of four decimals.
  expect_matrix(native_to_scrgb(monitor({0.68, 0.32}, {0.265, 0.69}, b709, d65)),
                {{{1.2249, -0.2249, 0.0}, {-0.0421, 1.0421, 0.0}, {-0.0196, -0.0786, 1.0983}}}, 6e-5);
  // With BT.709 primaries and another white only the strength of each primary changes, hence a
  // diagonal matrix. Native white stays the monitor's own white, (1.1765, 0.9756, 0.7218) in
  // scRGB, and is not adapted to (1, 1, 1).
  expect_matrix(native_to_scrgb(monitor(r709, g709, b709, {0.3457, 0.3585})),
                {{{1.1765, 0, 0}, {0, 0.9756, 0}, {0, 0, 0.7218}}}, 6e-5);
  // Any white: (1, 1, 1) lands on it at Y = 1.
  const Mat3 m = rgb_to_xyz({0.7, 0.29}, {0.17, 0.8}, {0.13, 0.05}, {0.32, 0.34});
  EXPECT_NEAR(m[1][0] + m[1][1] + m[1][2], 1.0, 1e-12);
  EXPECT_NEAR(m[0][0] + m[0][1] + m[0][2], 0.32 / 0.34, 1e-12);
  EXPECT_NEAR(m[2][0] + m[2][1] + m[2][2], (1 - 0.32 - 0.34) / 0.34, 1e-12);
}

TEST(Matrices, ImpossibleChromaticitiesRaiseNumericErrors) {
  // Reports which error type escaped, so a test fails when a numeric error comes out as an
  // HdrError. An exception of another type passes through and fails the test by itself.
  auto kind = [](auto f) -> std::string {
    try {
      f();
    } catch (const HdrError&) {
      return "HdrError";
    } catch (const std::domain_error&) {
      return "domain_error";
    } catch (const std::invalid_argument&) {
      return "invalid_argument";
    }
    return "none";
  };
  // A chromaticity is scaled by 1 / y, so y = 0 has no XYZ value, for the white here and for a
  // primary in the next check.
  EXPECT_EQ(kind([] { rgb_to_xyz({0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}, {0.3, 0.0}); }), "domain_error");
  EXPECT_EQ(kind([] { rgb_to_xyz({0.64, 0.0}, {0.3, 0.6}, {0.15, 0.06}, {0.3127, 0.329}); }), "domain_error");
  // Red and green coincide, which gives two equal columns: each y is valid, but the matrix has no
  // inverse to solve the primaries' strengths with.
  EXPECT_EQ(kind([] { rgb_to_xyz({0.64, 0.33}, {0.64, 0.33}, {0.15, 0.06}, {0.3127, 0.329}); }), "invalid_argument");
  EXPECT_EQ(kind([] { native_to_scrgb(DisplayInfo{}); }), "domain_error");  // a monitor that reports zeros
}

}  // namespace
}  // namespace pellium::hdr
