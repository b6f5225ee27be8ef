#pragma once
// What the shell needs of a live recording: moving it between views, its
// rate and HDR facts, and completing its file. The recorder that draws and
// encodes comes later; the window holds recordings through this interface.
// A recording is started and stopped on the GUI thread; `finish` may run on
// a worker thread.

#include <string>

#include "pellium/render/view.h"

namespace pellium {

class Recording {
 public:
  virtual ~Recording() = default;
  // Takes the view's after-frame hook, leaving the view it had.
  virtual void attach(View& view) = 0;
  // Lets go of a view that is being replaced: it draws for nobody after.
  virtual void detach(View& view);
  // Ends drawing on the GUI thread (the view's hook is given back).
  virtual void stop_drawing() = 0;
  virtual double fps() const = 0;
  virtual bool hdr() const = 0;
  // Whether a song's sound was tapped, which makes completing it slow.
  virtual bool tapped() const = 0;
  // Seconds recorded so far.
  virtual double seconds() const = 0;
  // Completes the file and gives its path; raises on failure.
  virtual std::string finish() = 0;
};

inline void Recording::detach(View& view) { view.after_frame = nullptr; }

}  // namespace pellium
