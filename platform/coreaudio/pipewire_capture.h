#pragma once
// A program capture that PipeWire's own graph mixes. On a PipeWire server a
// process capture is one capture stream of this program's, made with
// libpipewire on a connection of its own: the output ports of every chosen
// program's playback nodes are linked to the stream's input ports, so the
// graph sums them in its cycle, at the sound card's pace, while the
// programs go on playing to their own outputs (an output port may have
// several links). Nodes that appear later are linked as they appear; the
// server takes a node's links away with the node. A node is chosen by the
// tree rule of the monitor-stream path: its `application.process.id` (or
// its client's process) is in the target's tree (include mode) or outside
// it (exclude mode).
//
// The session manager is told to link the stream to nothing (no
// autoconnect, no reconnect), and the stream and its links belong to this
// program's connection without lingering: when the capture stops, or the
// program ends or is killed, the server removes them.
//
// Threads: start() and the destructor run on the caller's thread. The
// registry, the links and the stream's state live on the capture's
// PipeWire loop thread ("pellium-pipewire"), under its lock. The sound
// comes on PipeWire's real-time data thread, which takes the capture's own
// lock (`Capture::mu`) and nothing else; it hands packets of at most 10 ms
// on to the reader as the monitor-stream path does. No exception leaves a
// callback: a failure ends the capture with a failure code the reader gets.

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/coreaudio/com.h"

namespace pellium::coreaudio {

struct Capture;

class GraphCapture {
 public:
  using Parents = std::unordered_map<std::uint32_t, std::uint32_t>;

  // Why a capture could not be made on the PipeWire side (no socket, a
  // sandbox that may not link, a server that did not answer): the caller
  // falls back to the monitor streams.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Starts `c`, a program capture (its target, mode, rate and sample
  // format), with `parent` the process list as it stood; returns once the
  // stream is up and the programs playing now are linked. Throws Refused.
  static std::unique_ptr<GraphCapture> start(Capture& c, Parents parent);
  // Stops: no callback reaches the capture afterwards.
  ~GraphCapture();
  GraphCapture(const GraphCapture&) = delete;
  GraphCapture& operator=(const GraphCapture&) = delete;

 private:
  struct Node {
    GraphCapture* owner = nullptr;
    std::uint32_t id = 0;
    std::uint32_t client = 0;
    pw_proxy* proxy = nullptr;  // bound for its info, which carries the process id
    spa_hook listener{};
    bool chosen = false;
  };
  struct Port {
    std::uint32_t node = 0;
    std::string channel;
    bool out = false;
  };
  struct Link {
    GraphCapture* owner = nullptr;
    pw_proxy* proxy = nullptr;  // null once the server removed or refused it
    spa_hook listener{};
    std::uint32_t global = SPA_ID_INVALID;
  };

  GraphCapture(Capture& c, Parents parent);
  void open();
  void close();
  // Waits on the loop's lock until `done` holds or the start's time is up.
  template <class F>
  bool await_locked(F done, const timespec& until);
  int sync_locked();

  bool chosen_pid(std::uint32_t pid) const;
  void consider_locked(Node& n, const spa_dict* props);
  void link_locked();
  void unlink_locked(std::uint32_t port);
  void drop_link(Link& l);
  void fail_locked(HRESULT hr);
  bool deliver(const float* frames, std::size_t n);

  static void on_global(void* ud, std::uint32_t id, std::uint32_t permissions, const char* type,
                        std::uint32_t version, const spa_dict* props);
  static void on_global_remove(void* ud, std::uint32_t id);
  static void on_core_done(void* ud, std::uint32_t id, int seq);
  static void on_core_error(void* ud, std::uint32_t id, int seq, int res, const char* message);
  static void on_node_info(void* ud, const pw_node_info* info);
  static void on_link_bound(void* ud, std::uint32_t global);
  static void on_link_removed(void* ud);
  static void on_link_error(void* ud, int seq, int res, const char* message);
  static void on_stream_state(void* ud, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_process(void* ud);

  Capture& c_;
  const Parents parent_;
  const std::uint32_t self_pid_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;  // set before it connects, constant while the data thread uses it
  spa_hook core_listener_{}, registry_listener_{}, stream_listener_{};

  // Under the loop's lock.
  std::uint32_t self_node_ = SPA_ID_INVALID;
  bool streaming_ = false;          // the stream is past its connection
  int done_seq_ = -1;               // the last sync answered
  bool link_factory_ = false, may_link_ = false;
  std::string broken_;              // why the connection or the stream ended, empty while they live
  std::string refused_;             // a link the server refused for lack of permission
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // other programs' playback nodes
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, std::uint32_t> client_pid_;  // a client's process, as the server saw it
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Link>> links_;  // (out port, our in port)
};

}  // namespace pellium::coreaudio
