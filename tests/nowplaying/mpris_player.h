#pragma once
// MPRIS players of the tests' own, and private buses to put them on.
//
// Tests of the real media world run on a bus daemon of their own: test
// programs run side by side on the one session bus of a test run, and the
// current session (the first playing player on the bus) or a slow player
// there would leak from one test into another.

#include <QProcess>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellium::testing {

// A bus daemon of its own, stopped with the object.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  QProcess daemon_;
  std::string address_;
};

struct PlayerState {
  std::optional<std::string> desktop_entry;  // absent: the player has none
  std::string status = "Playing";            // the PlaybackStatus text
  std::optional<std::string> title;          // absent: no "xesam:title"
  std::vector<std::string> artists;          // "xesam:artist" as a list
  bool artist_as_text = false;               // send the first artist as one string instead
  double delay_s = 0.0;                      // every answer comes this much later
};

class VirtualPlayer;

// A player with the bus name "org.mpris.MediaPlayer2.<suffix>" on the bus at
// `address`, answering property reads from its own thread.
class MprisPlayer {
 public:
  MprisPlayer(const std::string& address, const std::string& suffix, PlayerState state = {});
  ~MprisPlayer();
  MprisPlayer(const MprisPlayer&) = delete;
  MprisPlayer& operator=(const MprisPlayer&) = delete;

  bool on_bus() const { return on_bus_; }
  void set(PlayerState state);
  // How many property reads the player has received; waits up to
  // `timeout_s` until there were at least `n`.
  int reads() const;
  bool wait_reads(int n, double timeout_s) const;
  // Leaves the bus now, as a player that quits.
  void vanish();

  // Shared with the player's thread.
  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    PlayerState state;
    int reads = 0;
  };

 private:
  std::string connection_;
  std::string service_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<class QThread> thread_;
  VirtualPlayer* object_ = nullptr;  // lives on thread_
  bool on_bus_ = false;
};

}  // namespace pellium::testing
