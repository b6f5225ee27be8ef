// The usage tests run with an application object (the client's network
// access needs one). Run as "--usage-child FOLDER", the program is instead a
// session that starts a tracker, says "ready" and waits to be killed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <iostream>
#include <thread>

#include "pellium/usage/tracker.h"

// Qt is not built for ThreadSanitizer: it cannot see the locks with which
// the network access hands requests between Qt's own threads, so reports
// whose stacks pass through Qt or GLib are Qt's hand-overs, not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libQt6Core.so\nrace:libQt6Network.so\n"
         "called_from_lib:libglib-2.0.so\n";
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--usage-child") == 0) {
    QCoreApplication app(argc, argv);
    pellium::usage::TrackerArgs args;
    args.version = "3.2.0";
    args.send = true;
    auto t = pellium::usage::start(argv[2], std::move(args));
    t->action("overlay", pellium::Json::Object{{"v", true}});
    t->_save();
    std::cout << "ready " << t->session_id << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
