// Process-loopback activation: the completion handler's answers and counts,
// and every way an activation ends, in virtual time.
#include "pellium/proccap/activation.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/proccap/fixture.h"

namespace pellium::proccap {
namespace {

using testing::Scripted;
using Activation = ScriptedWorld::Activation;

// Runs one activation on a thread of its own in the multithreaded apartment
// and tells how it went: "client", the message of its failure, or
// "ComError" and the code.
std::future<std::string> activate(std::uint32_t pid, bool exclude) {
  return std::async(std::launch::async, [=] {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string out;
    try {
      ComPtr<IAudioClient> client = _activate_client(pid, exclude);
      out = client ? "client" : "null";
    } catch (const ComError& e) {
      out = "ComError " + _hr(e.hr());
    } catch (const std::exception& e) {
      out = e.what();
    }
    if (succeeded(hr)) CoUninitialize();
    return out;
  });
}

class CompletionHandler : public Scripted {};

TEST_F(CompletionHandler, AnswersItsThreeInterfacesOnly) {
  auto h = _CompletionHandler::create();
  void* self = h->com();
  for (const IID& iid : _OK_IIDS) {
    void* out = nullptr;
    int before = *_handler_refs(self);
    EXPECT_EQ(_h_query(self, &iid, &out), S_OK);
    EXPECT_EQ(out, self);
    EXPECT_EQ(*_handler_refs(self), before + 1);
  }
  void* out = &out;
  EXPECT_EQ(_h_query(self, &IID_IAudioClient, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(*_handler_refs(self), 4);
  // Through the object's own table, as the system calls it.
  EXPECT_EQ(h->com()->AddRef(), 5u);
  for (int i = 0; i < 4; ++i) h->com()->Release();
  h->release();  // the count reaches zero: the entry goes
  EXPECT_FALSE(_handler_refs(self));
  EXPECT_EQ(_h_release(self), 0u);
}

TEST_F(CompletionHandler, UnregisteredPointersChangeNothing) {
  std::size_t before = _handler_count();
  _HandlerObj stray;
  EXPECT_EQ(_h_addref(&stray), 1u);
  EXPECT_EQ(_h_release(&stray), 0u);
  EXPECT_EQ(_h_completed(&stray, nullptr), S_OK);
  void* out = nullptr;
  EXPECT_EQ(stray.QueryInterface(IID_IAgileObject, &out), S_OK);  // the registry is not consulted
  EXPECT_EQ(out, &stray);
  EXPECT_EQ(_handler_count(), before);
}

class Activate : public Scripted {};

TEST_F(Activate, ParametersAndModes) {
  for (bool exclude : {false, true}) {
    EXPECT_EQ(activate(4242, exclude).get(), "client");
  }
  auto records = audio->activations();
  ASSERT_EQ(records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].path, "VAD\\Process_Loopback");
    EXPECT_TRUE(records[i].iid == IID_IAudioClient);
    EXPECT_EQ(records[i].vt, VT_BLOB);
    EXPECT_EQ(records[i].blob_size, 12u);
    EXPECT_EQ(records[i].type, 1);
    EXPECT_EQ(records[i].pid, 4242u);
    EXPECT_EQ(records[i].mode, i);  // include 0, exclude 1
  }
}

TEST_F(Activate, EveryWayItEnds) {
  struct Case {
    const char* what;
    Activation script;
    const char* fault;  // a call to make fail with E_UNEXPECTED
    std::string outcome;
    bool handler_stays;  // the system still holds the handler afterwards
  } cases[] = {
      {"completes during the call", {}, nullptr, "client", false},
      {"completes on another thread before the call returns", {Activation::before_return}, nullptr, "client", false},
      {"the call fails", {Activation::during_call, 0, E_FAIL}, nullptr,
       "ActivateAudioInterfaceAsync failed (0x80004005)", false},
      {"the call fails but the system keeps the handler", {Activation::during_call, 0, E_FAIL, true}, nullptr,
       "ActivateAudioInterfaceAsync failed (0x80004005)", true},
      {"the activation fails", {Activation::during_call, 0, S_OK, false, hresult(0x80070005)}, nullptr,
       "process loopback activation failed (0x80070005)", false},
      {"success without an interface", {Activation::during_call, 0, S_OK, false, S_OK, true}, nullptr,
       "process loopback activation failed (0x00000000)", false},
      {"the interface is no audio client", {Activation::during_call, 0, S_OK, false, S_OK, false, true}, nullptr,
       "ComError 0x80004002", false},
      {"fetching the result fails", {}, "IActivateAudioInterfaceAsyncOperation::GetActivateResult",
       "ComError 0x8000FFFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = _handler_count();
    audio->script_activation(c.script);
    if (c.fault) audio->fail(c.fault, hresult(0x8000FFFF));
    EXPECT_EQ(activate(1, false).get(), c.outcome);
    EXPECT_EQ(_handler_count(), before + (c.handler_stays ? 1 : 0));
  }
}

TEST_F(Activate, LateCompletionWithinTheTimeOut) {
  audio->script_activation({Activation::later, 4.9});
  auto result = activate(1, false);
  audio->await_waiters(1);
  audio->run_for(4.8);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  audio->run_for(0.1);
  EXPECT_EQ(result.get(), "client");
}

TEST_F(Activate, TimesOutAfterFiveSecondsAndOutlivesALateCompletion) {
  std::size_t before = _handler_count();
  audio->script_activation({Activation::later, 7.0});
  auto result = activate(1, false);
  audio->await_waiters(1);
  audio->run_for(4.999);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  audio->run_for(0.001);
  EXPECT_EQ(result.get(), "process loopback activation timed out");
  // The system still holds the handler: it stays registered and answers
  // the late completion; its last Release then removes it.
  EXPECT_EQ(_handler_count(), before + 1);
  audio->run_for(2.0);
  EXPECT_EQ(_handler_count(), before);
  // A completion that never comes keeps its handler for good.
  audio->script_activation({Activation::never});
  result = activate(1, false);
  audio->await_waiters(1);
  audio->run_for(5.0);
  EXPECT_EQ(result.get(), "process loopback activation timed out");
  EXPECT_EQ(_handler_count(), before + 1);
}

TEST_F(Activate, TwoAtOnceCompleteEachTheirOwn) {
  audio->script_activation({Activation::later, 1.0});
  audio->script_activation({Activation::later, 3.0});
  auto first = activate(1, false);
  audio->await_waiters(1);
  auto second = activate(2, false);
  audio->await_waiters(2);
  audio->run_for(1.5);
  EXPECT_EQ(first.get(), "client");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  audio->run_for(1.5);
  EXPECT_EQ(second.get(), "client");
}

}  // namespace
}  // namespace pellium::proccap
