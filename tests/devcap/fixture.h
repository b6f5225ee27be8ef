#pragma once
// The scripted audio world installed for one test, with endpoints whose ids
// are unique to the test (the name caches live for the whole test program).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pellium/devcap/stream.h"
#include "platform/coreaudio/scripted_world.h"

namespace pellium::devcap::testing {

using coreaudio::ScriptedWorld;
using Endpoint = ScriptedWorld::Endpoint;
using Packet = ScriptedWorld::Packet;

// An endpoint id of the flow's form, unique to the running test.
inline std::string endpoint_id(int flow, const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(flow == ERENDER ? "{0.0.0.00000000}." : "{0.0.1.00000000}.") + info->test_suite_name() + "." +
         info->name() + "." + tag;
}

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override { coreaudio::set_world(audio); }
  void TearDown() override {
    // Every thread that joined an apartment left it with nothing held, no
    // object was used on a thread that does not own it, no event was left.
    for (const auto& end : audio->apartment_ends()) EXPECT_EQ(end.live, 0u) << "thread " << end.thread;
    EXPECT_TRUE(audio->violations().empty()) << audio->violations().front();
    EXPECT_EQ(audio->open_events(), 0u);
    coreaudio::set_world(nullptr);
  }

  // Adds an endpoint (active unless `e` says otherwise) and returns its id.
  std::string add(int flow, const std::string& tag, Endpoint e = {}) {
    e.id = endpoint_id(flow, tag);
    e.flow = static_cast<coreaudio::EDataFlow>(flow);
    audio->add_endpoint(e);
    return e.id;
  }
  // The same, named by its tag.
  std::string output(const std::string& tag = "out", Endpoint e = {}) {
    e.name = tag;
    return add(ERENDER, tag, std::move(e));
  }
  std::string input(const std::string& tag = "in", Endpoint e = {}) {
    e.name = tag;
    return add(ECAPTURE, tag, std::move(e));
  }

  std::shared_ptr<ScriptedWorld> audio = std::make_shared<ScriptedWorld>();
};

}  // namespace pellium::devcap::testing
