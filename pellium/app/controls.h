#pragma once
// Helpers the window's source, song, recording and export controls share:
// background workers with a thread name, the hand-over of their results to
// the GUI thread, and a source's name for the usage report.

#include <functional>
#include <memory>
#include <string>

#include "pellium/base/json.h"

namespace pellium {

struct PostBox;

// Runs fn on the GUI thread later, unless the window that made the box has
// gone by then (the call is then dropped). Any thread.
void post(const std::shared_ptr<PostBox>& box, std::function<void()> fn);
// Starts a detached background thread with the given name; it ends by itself.
void start_worker(const char* name, std::function<void()> work);
// usage::source_name of a source in list form ("" for none, "other" for a
// list that is no source).
std::string report_name(const Json& list);

}  // namespace pellium
