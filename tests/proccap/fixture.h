#pragma once
// The scripted audio world and a process table, installed for one test.

#include <gtest/gtest.h>

#include <memory>

#include "platform/coreaudio/scripted_world.h"
#include "platform/process/table_world.h"

namespace pellium::proccap::testing {

using coreaudio::ScriptedWorld;
using Packet = ScriptedWorld::Packet;

// This program's own process in the table.
inline constexpr process::Pid OWN_PID = 1000;

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio::set_world(audio);
    process::set_world(procs);
    procs->add(1, 0, "/sbin/init", 1.0);
    procs->add(OWN_PID, 1, "/opt/pellium/Pellium", 100.0);
  }
  void TearDown() override {
    // Every thread that joined an apartment left it with nothing held, and
    // no object was used on a thread that does not own it.
    for (const auto& end : audio->apartment_ends()) EXPECT_EQ(end.live, 0u) << "thread " << end.thread;
    EXPECT_TRUE(audio->violations().empty()) << audio->violations().front();
    coreaudio::set_world(nullptr);
    process::set_world(nullptr);
  }

  std::shared_ptr<ScriptedWorld> audio = std::make_shared<ScriptedWorld>();
  std::shared_ptr<process::TableWorld> procs = std::make_shared<process::TableWorld>(OWN_PID);
};

}  // namespace pellium::proccap::testing
