#pragma once
// Scheduling for threads that move sound between devices.
//
// An audio thread asks for the system's audio class ("Pro Audio" on
// Windows). On Linux that is a real-time round-robin-free FIFO priority
// where the system grants one (root, or a real-time limit of the user), and
// otherwise a lower nice value of the thread where that is permitted; when
// neither is, the thread stays as it was and works on at normal priority.

#include <memory>

namespace pellium {

// What a raise changed, so that the same thread can put it back.
struct SavedPriority {
  bool fifo = false;  // the scheduling policy was changed (else the nice value)
  int policy = 0;     // the policy and priority before
  int priority = 0;
  int nice = 0;       // the nice value before
};

// Raises the calling thread; nullptr when the system permits nothing.
std::unique_ptr<SavedPriority> raise_audio_priority();
// Puts the calling thread back as it was before `saved` was made (on the
// thread that made it). nullptr does nothing.
void restore_priority(std::unique_ptr<SavedPriority> saved);

// The process's thread-switch interval, in seconds: how long one busy
// thread of the program may run before another ready one of it gets its
// turn. Threads of this program are scheduled by the system one by one, on
// all processors, with no lock that a busy thread would have to give up, so
// nothing needs to be switched: the value is kept (0.005 s at start) so
// that the play-through's save-and-restore of it holds, and a woken audio
// thread gets the processor through its raised priority.
double thread_switch_interval();
void set_thread_switch_interval(double seconds);

}  // namespace pellium
