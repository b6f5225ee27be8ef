#pragma once
// The rule of one running copy per user: the local socket a running copy
// listens on, and a second launch's hand-over to it.
//
// The socket lies in a folder only the user can enter: the user's runtime
// folder, else "orvane-<uid>" in the temporary folder, made mode 0700 and
// refused when someone else owns it or others may enter it; where either is
// not the user's alone, a private folder in the user's cache folder. Both ends check
// that the peer is the same user (SO_PEERCRED) before they obey or hand
// over. The server reads at most a few bytes from a connection, closes it
// after the message or a short time and holds a bounded number at once, so
// that nothing a peer does (floods, silence, a thousand connections) grows
// the program or uses up its descriptors. It takes its connections itself
// and never stops listening; it holds fewer callers under a low limit of
// descriptors. When the process has no descriptor left for a
// new one, the oldest held connection makes room (or, holding none, a
// descriptor kept in reserve lets the caller be taken and closed), where a
// server that gave up would let a later launch start a copy of its own.
// Everything here runs on the GUI thread (the server through its event
// loop).

#include <sys/types.h>

#include <QObject>
#include <cstddef>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "pellium/base/regular_file.h"

class QSocketNotifier;

namespace pellium::app {

// Milliseconds a second launch waits to connect and to write.
inline constexpr int CONNECT_WAIT_MS = 500;
inline constexpr int WRITE_WAIT_MS = 500;
// The message of a second launch.
inline constexpr char SHOW[] = "show";
// Bytes the server takes in from one connection at most; it closes the
// connection once the message's four have come.
inline constexpr qint64 MESSAGE_MAX = 16;
// Milliseconds a connection stays open when its message does not come.
inline constexpr int MESSAGE_WAIT_MS = 1000;
// Connections the server holds at once; a new one closes the oldest.
inline constexpr std::size_t OPEN_MAX = 32;
// Fewer under a low limit of open descriptors: one for every this many
// the process may open, so that the program's own needs (a thread's wake-up
// descriptor, a file, a pipe to FFmpeg) always have room.
inline constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 16;
// The connections the server holds at once now: OPEN_MAX, or fewer under
// the process's soft RLIMIT_NOFILE (at least one).
std::size_t connections_max();

// The folder `path` made (mode 0700) when missing; true when it is a folder
// (not a link) owned by `uid` that only its owner may enter (mode 0700).
bool private_folder(const QString& path, uid_t uid);

// The single-instance name: "Pellium.Ring.Zuve.v3.2.0." and the user's name
// (USERNAME, else USER, else "user"), as a full path in XDG_RUNTIME_DIR when
// that is set, else in "orvane-<uid>" in the temporary folder. Where that
// folder is not the user's alone (a runtime folder others may write into,
// or "orvane-<uid>" made first by another user), another user could take
// the name, so it lies in the private "orvane-<uid>" of the user's cache
// folder instead, and `note` (when given) gets a sentence for the window
// (the log has it too). Nothing when not even that folder can be made: the
// program then runs without the rule.
std::optional<QString> instance_name(QString* note = nullptr);

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peer_uid(qintptr fd);

// Asks a running copy of this user to come back: true when one answered
// within CONNECT_WAIT_MS and was sent "show"; false when none runs, or when
// what answers is another user's (it is told nothing).
bool hand_over(const QString& name);

class InstanceServer : public QObject {
 public:
  explicit InstanceServer(QObject* parent = nullptr);
  ~InstanceServer() override;
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // What a launch of this user asks for; called once per connection of
  // this user, whatever it sends (or sends nothing).
  std::function<void()> on_call;

  // Listens on `name` (only this user may connect; a socket already there
  // is left alone); true when it does.
  bool start(const QString& name);
  bool isListening() const { return listener_.get() >= 0; }
  // Stops listening and removes the socket; nothing when not listening.
  void close();
  // The connections open now.
  std::size_t open_connections();

 private:
  // Takes every connection waiting.
  void accept_waiting();
  void incoming(FileDescriptor fd);
  void take(FileDescriptor fd);
  // Reads what the connection watched by `n` sent; closes it once the
  // message has come, at its end, or on an error.
  void read_from(QSocketNotifier* n);
  // Closes the connection watched by `n`; nothing when it is gone already.
  void let_go(QSocketNotifier* n);
  // Closes the oldest connection held; false when none is.
  bool drop_oldest();

  // One caller's connection: its descriptor, watched by its own notifier
  // (a child of the server), and the bytes it has sent so far.
  struct Connection {
    FileDescriptor fd;
    QSocketNotifier* notifier;
    qint64 got;
  };

  FileDescriptor listener_;
  FileDescriptor reserve_;  // /dev/null, closed for a moment when no other descriptor is left
  QString path_;
  QSocketNotifier* notifier_ = nullptr;
  std::deque<Connection> open_;  // oldest first
};

// The server of the first copy. A stale socket of that name is removed only
// when connecting to it was refused; a live copy that was slow to answer
// keeps its own, and this copy then does not listen. Listening failing is
// not reported.
std::unique_ptr<InstanceServer> listen_instance(const QString& name);

}  // namespace pellium::app
