#pragma once
// The song-title poller: the title of the song that plays in the program the
// user listens to, read from the system's media controls (platform/media)
// for the caption and for the names of recording files.
//
// When the source is one program (`exe` set), only that program's media
// session gives a title, paused or not, so another program's media never
// renames a recording; for every other source the current session gives it,
// and only while it plays. The title is the song's title, " - " and its
// artist; the title alone without an artist; empty without a title.
//
// Threads: the poller thread "pellium-nowplaying" reads once at once, then
// every POLL_SECONDS, each read limited to READ_LIMIT_SECONDS; a read that
// fails or runs out keeps the title it had. The owner's thread (the GUI
// thread) reads `title`, writes `exe` and calls `stop`, never waiting for
// the media controls. Each field is replaced whole by an atomic store, so no
// lock is shared between the two.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/media.h"
#include "platform/thread/named_thread.h"

namespace pellium {

// The playback status Playing of the media controls.
inline constexpr int PLAYING = static_cast<int>(media::PlaybackStatus::playing);
// Seconds between the end of one read and the start of the next.
inline constexpr double POLL_SECONDS = 2.0;
// Seconds one read may take; a slower read counts as failed.
inline constexpr double READ_LIMIT_SECONDS = 3.0;
// Seconds the self-check may take for its reading step.
inline constexpr double SELFCHECK_LIMIT_SECONDS = 10.0;
inline constexpr const char* NOWPLAYING_THREAD = "pellium-nowplaying";

// The part of an executable name that a session's application id must
// contain: the name without its extension, in lower case ("Player.exe" gives
// "player").
std::string title_stem(const std::string& exe);

// One read: the title as the poller would set it for `exe` (absent or empty:
// the current session, if it plays). Throws media::MediaError when the
// media controls fail or the deadline runs out.
std::string read_title(media::World& world, const std::optional<std::string>& exe, const media::Deadline& d);

struct SelfCheck {
  bool ok;           // the media controls can be read
  std::string info;  // "<n> media session(s)", or "<failure kind>: <message>"
};

// Whether the media controls can be read, on a connection of its own: lists
// every session and reads its status and media properties within
// SELFCHECK_LIMIT_SECONDS, blocking the caller meanwhile. Never throws.
SelfCheck selfcheck();
// The same on `world` (which is loaded first) with a limit of `limit_s`.
SelfCheck selfcheck(media::World& world, double limit_s = SELFCHECK_LIMIT_SECONDS);

class NowPlaying {
 public:
  // Polls the session bus's media players.
  NowPlaying();
  // Polls `world`, pausing `period_s` between reads (tests shorten it).
  explicit NowPlaying(std::shared_ptr<media::World> world, double period_s = POLL_SECONDS);
  // Stops the poller and waits for a read under way (at most
  // READ_LIMIT_SECONDS): the world is not released under a running read.
  ~NowPlaying();
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;

  // The current song title; empty when there is none.
  std::string title() const;
  // The executable name of the program whose media session counts; absent
  // for every other source. A change applies from the next read.
  std::optional<std::string> exe() const;
  void set_exe(std::optional<std::string> exe);
  // Absent until the poller has tried to reach the media controls, then
  // whether it could; without them the poller ends and the title stays empty.
  std::optional<bool> available() const;
  // Ends the poller after the read under way; returns at once.
  void stop();

 private:
  void run();
  // Waits `period_` seconds, or less when stopped; tells whether still alive.
  bool pause();

  std::shared_ptr<media::World> world_;
  double period_;
  // Swapped whole, only through std::atomic_load / std::atomic_store (the
  // lock-bit std::atomic<std::shared_ptr> of GCC 12 releases its load with
  // relaxed order, which the race checker rightly reports).
  std::shared_ptr<const std::string> title_;
  std::shared_ptr<const std::string> exe_;  // nullptr: absent
  std::atomic<int> available_{-1};                       // -1 absent, 0 false, 1 true
  std::atomic<bool> alive_{true};
  std::mutex pause_mu_;  // pairs the stop with the poller's pause
  std::condition_variable pause_cv_;
  NamedThread thread_;  // last: starts once every other member exists
};

}  // namespace pellium
