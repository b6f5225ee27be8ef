// The audio layer's COM ground: apartments, references and the objects a
// thread still holds when it leaves.
#include "platform/coreaudio/com.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/coreaudio/scripted_world.h"

namespace pellium::coreaudio {
namespace {

// Gives each test a world of its own, so its records start empty. The fixture keeps a reference,
// which lets a test read them after its threads have ended.
class Com : public ::testing::Test {
 protected:
  void SetUp() override { set_world(audio); }
  void TearDown() override { set_world(nullptr); }
  std::shared_ptr<ScriptedWorld> audio = std::make_shared<ScriptedWorld>();
};

TEST_F(Com, ApartmentsCountTheirJoins) {
  // Membership belongs to a thread, so a fresh one keeps the test's own thread out of it. Both
  // S_OK and S_FALSE count as joins and need a leave each; the refused change of mode does not, so
  // two leaves suffice.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_TRUE(in_apartment());
    CoUninitialize();
    EXPECT_FALSE(in_apartment());
  }).join();
  EXPECT_EQ(audio->apartment_ends().size(), 1u);  // one membership, left once
}

TEST_F(Com, CallsNeedAnApartment) {
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator, &out),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Com, ObjectsStillHeldAreCountedWhenTheirThreadLeaves) {
  std::thread([] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IMMDeviceEnumerator> kept, dropped;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator, kept.put_void());
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                     dropped.put_void());
    // Objects are counted, not references: two were made and one dropped, so one is live although
    // two pointers hold it.
    ComPtr<IMMDeviceEnumerator> copy = kept;  // a second reference to one object
    dropped.reset();
    EXPECT_EQ(live_objects_of_this_thread(), 1u);
    CoUninitialize();
    // The pointers go after the thread has left its apartment but still on the thread that made
    // the object, which brings the count to 0 without recording a violation.
    copy.reset();
    kept.reset();
    EXPECT_EQ(live_objects_of_this_thread(), 0u);
  }).join();
  ASSERT_EQ(audio->apartment_ends().size(), 1u);
  EXPECT_EQ(audio->apartment_ends()[0].live, 1u);
  // Releasing on a thread that does not own the object is noticed too.
  EXPECT_TRUE(audio->violations().empty());
  // A raw pointer carries the reference out of the thread, so that the release happens on the
  // test's thread.
  IMMDeviceEnumerator* raw = nullptr;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                     reinterpret_cast<void**>(&raw));
    CoUninitialize();
  }).join();
  raw->Release();
  EXPECT_EQ(audio->violations().size(), 1u);
}

}  // namespace
}  // namespace pellium::coreaudio
