// The stream format record, result-code texts, COM work on a thread of its
// own, and the packet conversions both capture modules share.
#include "pellium/proccap/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pellium/proccap/packet.h"
#include "tests/proccap/fixture.h"

namespace pellium::proccap {
namespace {

using testing::Scripted;

TEST(ResultText, LowThirtyTwoBitsInUpperCaseHex) {
  struct Case {
    long long v;
    const char* text;
  } cases[] = {
      {-2147467262, "0x80004002"},        // E_NOINTERFACE as a signed value
      {0, "0x00000000"},
      {1, "0x00000001"},
      {0x1'8000'4005LL, "0x80004005"},    // wider than 32 bits: the low 32 only
      {-1, "0xFFFFFFFF"},
      {static_cast<long long>(coreaudio::AUDCLNT_E_DEVICE_INVALIDATED), "0x88890004"},
  };
  for (const auto& c : cases) EXPECT_EQ(_hr(c.v), c.text) << c.v;
}

TEST(StreamFormat, FloatAndPcm16Records) {
  struct Case {
    double rate;
    bool use_float;
    std::uint16_t tag, channels;
    std::uint32_t rate_out, bytes_per_sec;
    std::uint16_t block, bits;
  } cases[] = {
      {48000, true, 3, 2, 48000, 384000, 8, 32},
      {44100, false, 1, 2, 44100, 176400, 4, 16},
      {48000.7, true, 3, 2, 48000, 384000, 8, 32},  // a fractional rate is cut
  };
  for (const auto& c : cases) {
    WAVEFORMATEX f = _make_format(c.rate, c.use_float);
    EXPECT_EQ(f.wFormatTag, c.tag);
    EXPECT_EQ(f.nChannels, c.channels);
    EXPECT_EQ(f.nSamplesPerSec, c.rate_out);
    EXPECT_EQ(f.nAvgBytesPerSec, c.bytes_per_sec);
    EXPECT_EQ(f.nBlockAlign, c.block);
    EXPECT_EQ(f.wBitsPerSample, c.bits);
    EXPECT_EQ(f.cbSize, 0);
  }
}

class InThread : public Scripted {};

TEST_F(InThread, ReturnsTheValueOrNothing) {
  EXPECT_EQ(_in_thread([] { return std::string(current_thread_name()); }), "proccap-list");
  bool ran = false;
  _in_thread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(InThread, RaisesTheWorkersFailureAfterItLeftTheApartment) {
  struct Odd : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
  };
  try {
    _in_thread([]() -> int {
      // an object made on the worker goes with the failure's unwinding
      ComPtr<IMMDeviceEnumerator> e;
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator, e.put_void());
      throw Odd("bad thing");
    });
    FAIL() << "no failure";
  } catch (const Odd& e) {
    EXPECT_STREQ(e.what(), "bad thing");
    auto ends = audio->apartment_ends();
    ASSERT_EQ(ends.size(), 1u);  // the worker had left when the caller saw the failure
    EXPECT_EQ(ends[0].thread, "proccap-list");
    EXPECT_EQ(ends[0].live, 0u);
  }
}

TEST_F(InThread, WorksInTheMultithreadedApartmentWhateverTheCallersIs) {
  auto apartment = [] {
    APTTYPE t;
    return failed(CoGetApartmentType(&t)) ? std::string("none") : t == APTTYPE_MTA ? "mta" : "sta";
  };
  // A caller that never joined, and one in a single-threaded apartment.
  EXPECT_EQ(_in_thread(apartment), "mta");
  EXPECT_EQ(apartment(), "none");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(_in_thread(apartment), "mta");
  EXPECT_EQ(apartment(), "sta");
  CoUninitialize();
}

TEST(Packets, ConversionAndMix) {
  // Float packets: mono is 0.5 x (left + right) in 32-bit float; stereo as delivered.
  float f[] = {0.5f, 0.25f, -1.0f, 1.0f, 0.1f, 0.3f};
  PacketCopy pf(f, 3, 0, true);
  MonoBlock mono = pf.mono();
  ASSERT_EQ(mono.size(), 3u);
  EXPECT_EQ(mono[0], 0.375f);
  EXPECT_EQ(mono[1], 0.0f);  // equal and opposite: silence
  EXPECT_EQ(mono[2], 0.5f * (0.1f + 0.3f));
  StereoBlock st = pf.take_stereo();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(std::memcmp(st.data(), f, sizeof f), 0);

  // 16-bit packets at both extremes, and a left/right pair that cancels.
  std::int16_t s[] = {-32768, -32768, 32767, 32767, 1000, -1000};
  PacketCopy ps(s, 3, 0, false);
  mono = ps.mono();
  EXPECT_EQ(mono[0], -1.0f);
  EXPECT_EQ(mono[1], 0.999969482421875f);
  EXPECT_EQ(mono[2], 0.0f);
  st = ps.take_stereo();
  EXPECT_EQ(st[0][0], -1.0f);
  EXPECT_EQ(st[1][1], 0.999969482421875f);
  EXPECT_EQ(st[2][0], 1000.0f / 32768.0f);
  EXPECT_FALSE(audible(MonoBlock{0.0f, -0.0f}));
  EXPECT_TRUE(audible(MonoBlock{0.0f, 1e-30f}));
}

TEST(Packets, AudibleByTheMonoMix) {
  // A packet is heard when its mono mix is: frames that cancel, or whose
  // half-sum is too small for a float, are not.
  struct Case {
    const char* what;
    std::vector<float> floats;
    std::vector<std::int16_t> pcm;
    bool audible;
  } cases[] = {
      {"float, one loud frame", {0.0f, 0.0f, 0.0f, 0.25f}, {}, true},
      {"float, left and right cancel", {0.5f, -0.5f, -0.0f, 0.0f}, {}, false},
      {"float, half-sum underflows", {1e-45f, 0.0f}, {}, false},
      {"pcm16, smallest step", {}, {0, 0, 1, 0}, true},
      {"pcm16, the extremes nearly cancel", {}, {1000, -1000, -32768, 32767}, true},
      {"pcm16, all cancel", {}, {1000, -1000, -7, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool is_float = !c.floats.empty();
    const void* data = is_float ? static_cast<const void*>(c.floats.data()) : c.pcm.data();
    const auto frames = static_cast<std::uint32_t>((is_float ? c.floats.size() : c.pcm.size()) / 2);
    PacketCopy p(data, frames, 0, is_float);
    EXPECT_EQ(p.audible(), c.audible);
    EXPECT_EQ(audible(p.mono()), c.audible);
  }
}

TEST(Packets, SilenceIsNeverRead) {
  // A silent flag, or a null pointer with frames, is silence: the data (here
  // loud garbage, or nothing at all) is not read.
  float loud[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  struct Case {
    const void* data;
    std::uint32_t flags;
    bool is_float;
  } cases[] = {
      {loud, AUDCLNT_BUFFERFLAGS_SILENT, true},
      {loud, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, false},
      {nullptr, 0, true},
      {nullptr, 0, false},
  };
  for (const auto& c : cases) {
    PacketCopy p(c.data, 4, c.flags, c.is_float);
    EXPECT_TRUE(p.silent());
    EXPECT_FALSE(p.audible());
    EXPECT_EQ(p.mono(), MonoBlock(4, 0.0f));
    EXPECT_EQ(p.take_stereo(), StereoBlock(4, Frame{0.0f, 0.0f}));
  }
  // Other flags do not make a packet silent.
  EXPECT_FALSE(PacketCopy(loud, 4, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, true).silent());
}

}  // namespace
}  // namespace pellium::proccap
