// The PulseAudio world's program captures on a PipeWire server: one capture
// stream that the graph mixes, through libpipewire.

#include "platform/coreaudio/pipewire_capture.h"

#include <QtGlobal>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "platform/coreaudio/pulse_world_internal.h"
#include "platform/process/process.h"

namespace pellium::coreaudio {

namespace {

// How long a start may wait for the server, in all.
constexpr std::int64_t START_TIMEOUT_NS = 2'000'000'000;
constexpr char PLAYBACK_CLASS[] = "Stream/Output/Audio";

const char* lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

// A number as a property gives it: decimal digits only, else 0.
std::uint32_t number_of(const char* text) {
  if (!text || !*text || std::strlen(text) >= 10 || std::strspn(text, "0123456789") != std::strlen(text)) return 0;
  return static_cast<std::uint32_t>(std::stoul(text));
}

// Which of the capture's two channels a program's channel is heard on: the
// left ones on the left, the right ones on the right, the middle ones on
// both. A low-frequency channel is left out, as a stereo downmix leaves it.
std::vector<const char*> heard_on(const std::string& channel) {
  static constexpr const char* LEFT[] = {"FL", "RL", "SL", "FLC", "RLC", "TFL", "TRL"};
  static constexpr const char* RIGHT[] = {"FR", "RR", "SR", "FRC", "RRC", "TFR", "TRR"};
  static constexpr const char* BOTH[] = {"MONO", "FC", "RC", "TC", "TFC", "TRC"};
  auto among = [&](const auto& names) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return channel == n; });
  };
  if (among(LEFT)) return {"FL"};
  if (among(RIGHT)) return {"FR"};
  if (among(BOTH)) return {"FL", "FR"};
  return {};
}

// The loop's lock while it lives; an exception lets go of it.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

void unhook(spa_hook& h) {
  if (h.link.next) spa_hook_remove(&h);
  h = spa_hook{};
}

}  // namespace

GraphCapture::GraphCapture(Capture& c, Parents parent)
    : c_(c), parent_(std::move(parent)), self_pid_(static_cast<std::uint32_t>(::getpid())) {}

std::unique_ptr<GraphCapture> GraphCapture::start(Capture& c, Parents parent) {
  std::unique_ptr<GraphCapture> g(new GraphCapture(c, std::move(parent)));
  try {
    g->open();
  } catch (...) {
    g->close();
    throw;
  }
  return g;
}

GraphCapture::~GraphCapture() { close(); }

template <class F>
bool GraphCapture::await_locked(F done, const timespec& until) {
  while (!done())
    if (pw_thread_loop_timed_wait_full(loop_, const_cast<timespec*>(&until)) != 0) return done();
  return true;
}

int GraphCapture::sync_locked() { return pw_core_sync(core_, PW_ID_CORE, 0); }

void GraphCapture::open() {
  static const pw_core_events CORE_EVENTS = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &GraphCapture::on_core_done;
    e.error = &GraphCapture::on_core_error;
    return e;
  }();
  static const pw_registry_events REGISTRY_EVENTS = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &GraphCapture::on_global;
    e.global_remove = &GraphCapture::on_global_remove;
    return e;
  }();
  static const pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &GraphCapture::on_stream_state;
    e.process = &GraphCapture::on_process;
    return e;
  }();

  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("pellium-pipewire", nullptr);
  if (!loop_) throw Refused("PipeWire's loop could not be made");
  // The client's real-time setup: the data thread that carries the sound
  // must keep the graph's deadlines, or the cycles it misses are lost.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!context_) throw Refused(std::string("PipeWire could not be set up (") + std::strerror(errno) + ")");
  if (pw_thread_loop_start(loop_) < 0) throw Refused("PipeWire's loop thread could not be started");

  LoopLock lock(loop_);
  core_ = pw_context_connect(
      context_, pw_properties_new(PW_KEY_APP_NAME, "Orvane", PW_KEY_APP_ID, "Pellium.Ring", nullptr), 0);
  if (!core_) throw Refused(std::string("PipeWire's socket does not answer (") + std::strerror(errno) + ")");
  pw_core_add_listener(core_, &core_listener_, &CORE_EVENTS, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (!registry_) throw Refused("PipeWire's registry could not be read");
  pw_registry_add_listener(registry_, &registry_listener_, &REGISTRY_EVENTS, this);

  // The session manager links the stream to nothing: the links are ours.
  // The stream runs with a driver of the graph's even while no chosen
  // program plays (none yet, or every one paused), so that the capture
  // hands on silence at the sound card's pace rather than nothing.
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_NAME, "Orvane capture", PW_KEY_APP_NAME, "Orvane",
                                           PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                                           PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                           PW_KEY_OBJECT_LINGER, "false", nullptr);
  if (!props) throw std::bad_alloc();
  stream_ = pw_stream_new(core_, "Orvane capture", props);
  if (!stream_) throw Refused(std::string("PipeWire made no capture stream (") + std::strerror(errno) + ")");
  pw_stream_add_listener(stream_, &stream_listener_, &STREAM_EVENTS, this);

  std::uint8_t pod[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.rate = c_.rate;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // The sound comes on the data thread: the loop thread's registry work
  // never holds it up.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                                  PW_STREAM_FLAG_DONT_RECONNECT);
  if (int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1); res < 0)
    throw Refused(std::string("PipeWire refused the capture stream (") + spa_strerror(res) + ")");

  timespec until{};
  pw_thread_loop_get_time(loop_, &until, START_TIMEOUT_NS);
  auto answered = [&](int seq) {
    if (!await_locked([&] { return done_seq_ == seq || !broken_.empty(); }, until))
      throw Refused("PipeWire did not answer within 2 s");
    if (!broken_.empty()) throw Refused(broken_);
  };
  // Every object there is now has been announced.
  answered(sync_locked());
  if (!link_factory_) throw Refused("PipeWire offers no link factory");
  if (!may_link_) throw Refused("PipeWire does not let this program link other programs' sound");
  auto own_ports = [&] {
    return std::count_if(ports_.begin(), ports_.end(),
                         [&](const auto& p) { return p.second.node == self_node_ && !p.second.out; });
  };
  if (!await_locked([&] { return own_ports() >= 2 || !broken_.empty(); }, until))
    throw Refused("the capture stream's ports did not appear within 2 s");
  if (!broken_.empty()) throw Refused(broken_);
  // The nodes' facts (their processes), and with them the links; then the
  // server's answers to the links.
  link_locked();
  answered(sync_locked());
  answered(sync_locked());
  if (!refused_.empty()) throw Refused("PipeWire refused to link the programs' sound (" + refused_ + ")");
}

void GraphCapture::close() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    // The stream first: once it is gone the data thread no longer calls.
    if (stream_) {
      unhook(stream_listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    for (auto& [key, l] : links_) drop_link(*l);
    links_.clear();
    for (auto& [id, n] : nodes_) {
      unhook(n->listener);
      if (n->proxy) pw_proxy_destroy(n->proxy);
    }
    nodes_.clear();
    if (registry_) {
      unhook(registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
    if (core_) {
      unhook(core_listener_);
      // The server removes what the connection made: the stream's node and the links.
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
  }
  pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  context_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

// ---------------------------------------------------------------- choice

bool GraphCapture::chosen_pid(std::uint32_t pid) const {
  bool inside = false;
  std::set<std::uint32_t> seen;
  for (std::uint32_t at = pid; at != 0 && seen.insert(at).second;) {
    if (at == c_.target) {
      inside = true;
      break;
    }
    if (auto p = parent_.find(at); p != parent_.end()) {
      at = p->second;
      continue;
    }
    // Younger than the process list the capture began with: asked about alone.
    auto fact = process::world()->parent(at);
    if (fact.access != process::Access::ok) break;
    at = fact.value;
  }
  return c_.exclude ? !inside : inside;
}

void GraphCapture::consider_locked(Node& n, const spa_dict* props) {
  std::uint32_t pid = number_of(lookup(props, PW_KEY_APP_PROCESS_ID));
  if (pid == 0)
    if (auto it = client_pid_.find(n.client); it != client_pid_.end()) pid = it->second;
  const bool want = chosen_pid(pid);
  if (want == n.chosen) return;
  n.chosen = want;
  if (want) {
    link_locked();
    return;
  }
  for (const auto& [id, port] : ports_)
    if (port.node == n.id && port.out) unlink_locked(id);
}

// ---------------------------------------------------------------- links

// Links every output port of every chosen node that is not linked yet.
void GraphCapture::link_locked() {
  static const pw_proxy_events LINK_EVENTS = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.bound = &GraphCapture::on_link_bound;
    e.removed = &GraphCapture::on_link_removed;
    e.error = &GraphCapture::on_link_error;
    return e;
  }();
  if (self_node_ == SPA_ID_INVALID || !may_link_ || !core_) return;
  std::map<std::string, std::uint32_t> mine;  // our input ports by channel
  for (const auto& [id, port] : ports_)
    if (port.node == self_node_ && !port.out) mine[port.channel] = id;
  if (mine.empty()) return;
  for (const auto& [id, port] : ports_) {
    if (!port.out) continue;
    auto n = nodes_.find(port.node);
    if (n == nodes_.end() || !n->second->chosen) continue;
    for (const char* channel : heard_on(port.channel)) {
      auto in = mine.find(channel);
      if (in == mine.end()) continue;
      const auto key = std::make_pair(id, in->second);
      if (links_.count(key)) continue;
      auto l = std::make_unique<Link>();
      l->owner = this;
      pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
      if (!props) throw std::bad_alloc();
      pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", port.node);
      pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", id);
      pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", self_node_);
      pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in->second);
      l->proxy = static_cast<pw_proxy*>(
          pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
      pw_properties_free(props);
      if (l->proxy) pw_proxy_add_listener(l->proxy, &l->listener, &LINK_EVENTS, l.get());
      links_.emplace(key, std::move(l));
    }
  }
}

// Takes away the links of one port of ours or of a program's.
void GraphCapture::unlink_locked(std::uint32_t port) {
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->first.first == port || it->first.second == port) {
      Link& l = *it->second;
      // A link the server still has goes now, not with the connection.
      if (l.proxy && l.global != SPA_ID_INVALID && registry_) pw_registry_destroy(registry_, l.global);
      drop_link(l);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

void GraphCapture::drop_link(Link& l) {
  unhook(l.listener);
  if (l.proxy) pw_proxy_destroy(l.proxy);
  l.proxy = nullptr;
}

// ---------------------------------------------------------------- sound

void GraphCapture::fail_locked(HRESULT hr) {
  bool wake = false;
  {
    std::lock_guard lock(c_.mu);
    if (c_.failure == S_OK) c_.failure = hr;
    wake = c_.event != nullptr;
  }
  if (wake) SetEvent(c_.event);
}

// Hands `n` frames on as packets of at most 10 ms; true when the reader is
// to be woken. A reader that falls behind loses the oldest sound, as a
// shared buffer would.
bool GraphCapture::deliver(const float* frames, std::size_t n) {
  std::lock_guard lock(c_.mu);
  if (c_.failure != S_OK || n == 0) return false;
  const std::size_t per = std::max<std::size_t>(c_.rate / 100, 1);
  for (std::size_t at = 0; at < n; at += per) {
    const std::size_t k = std::min(per, n - at);
    Packet p;
    p.frames = static_cast<std::uint32_t>(k);
    p.flags = c_.discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    c_.discontinuity = false;
    p.position = c_.position;
    c_.position += k;
    const float* src = frames + at * 2;
    if (c_.is_float) {
      p.bytes.resize(k * 8);
      std::memcpy(p.bytes.data(), src, k * 8);
    } else {
      p.bytes.resize(k * 4);
      auto* dst = reinterpret_cast<std::int16_t*>(p.bytes.data());
      for (std::size_t i = 0; i < k * 2; ++i)
        dst[i] = static_cast<std::int16_t>(std::clamp(src[i] * 32768.0f, -32768.0f, 32767.0f));
    }
    c_.packets.push_back(std::move(p));
    c_.queued_frames += k;
  }
  while (c_.queued_frames > c_.max_frames && c_.packets.size() > 1) {
    c_.queued_frames -= c_.packets.front().frames;
    c_.packets.pop_front();
    c_.discontinuity = true;
  }
  return c_.event != nullptr;
}

// ---------------------------------------------------------------- callbacks

void GraphCapture::on_global(void* ud, std::uint32_t id, std::uint32_t permissions, const char* type,
                             std::uint32_t, const spa_dict* props) {
  static const pw_node_events NODE_EVENTS = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = &GraphCapture::on_node_info;
    return e;
  }();
  auto* g = static_cast<GraphCapture*>(ud);
  guarded(
      [&] {
        const std::string kind = type ? type : "";
        if (kind == PW_TYPE_INTERFACE_Client) {
          if (std::uint32_t pid = number_of(lookup(props, PW_KEY_SEC_PID))) g->client_pid_[id] = pid;
        } else if (kind == PW_TYPE_INTERFACE_Factory) {
          const char* name = lookup(props, PW_KEY_FACTORY_NAME);
          if (name && std::strcmp(name, "link-factory") == 0) {
            g->link_factory_ = true;
            g->may_link_ = (permissions & PW_PERM_X) != 0;
          }
        } else if (kind == PW_TYPE_INTERFACE_Node) {
          const char* cls = lookup(props, PW_KEY_MEDIA_CLASS);
          if (!cls || std::strcmp(cls, PLAYBACK_CLASS) != 0 || g->nodes_.count(id)) return;
          auto n = std::make_unique<Node>();
          n->owner = g;
          n->id = id;
          n->client = number_of(lookup(props, PW_KEY_CLIENT_ID));
          // The process id is in the node's own facts, not in what the registry tells of it.
          n->proxy = static_cast<pw_proxy*>(pw_registry_bind(g->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
          if (n->proxy)
            pw_node_add_listener(reinterpret_cast<pw_node*>(n->proxy), &n->listener, &NODE_EVENTS, n.get());
          g->nodes_.emplace(id, std::move(n));
        } else if (kind == PW_TYPE_INTERFACE_Port) {
          const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
          if (monitor && std::strcmp(monitor, "true") == 0) return;
          const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
          const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
          Port p;
          p.node = number_of(lookup(props, PW_KEY_NODE_ID));
          p.channel = channel ? channel : "";
          p.out = direction && std::strcmp(direction, "out") == 0;
          g->ports_[id] = std::move(p);
          g->link_locked();
        }
      },
      [&](HRESULT hr) { g->fail_locked(hr); });
  pw_thread_loop_signal(g->loop_, false);
}

void GraphCapture::on_global_remove(void* ud, std::uint32_t id) {
  auto* g = static_cast<GraphCapture*>(ud);
  guarded(
      [&] {
        g->client_pid_.erase(id);
        if (g->ports_.erase(id)) {
          // The server took the port's links with it.
          for (auto it = g->links_.begin(); it != g->links_.end();) {
            if (it->first.first == id || it->first.second == id) {
              g->drop_link(*it->second);
              it = g->links_.erase(it);
            } else {
              ++it;
            }
          }
        }
        if (auto n = g->nodes_.find(id); n != g->nodes_.end()) {
          unhook(n->second->listener);
          if (n->second->proxy) pw_proxy_destroy(n->second->proxy);
          g->nodes_.erase(n);
        }
      },
      [&](HRESULT hr) { g->fail_locked(hr); });
}

void GraphCapture::on_core_done(void* ud, std::uint32_t id, int seq) {
  auto* g = static_cast<GraphCapture*>(ud);
  if (id == PW_ID_CORE) g->done_seq_ = seq;
  pw_thread_loop_signal(g->loop_, false);
}

void GraphCapture::on_core_error(void* ud, std::uint32_t id, int, int res, const char* message) {
  auto* g = static_cast<GraphCapture*>(ud);
  if (id == PW_ID_CORE && res == -EPIPE) {
    guarded([&] { g->broken_ = "PipeWire's connection ended"; }, [](HRESULT) {});
    // The server went away under the capture: the reader learns it at its next call.
    g->fail_locked(AUDCLNT_E_SERVICE_NOT_RUNNING);
  } else if (id == PW_ID_CORE) {
    guarded([&] { g->broken_ = std::string("PipeWire: ") + (message ? message : spa_strerror(res)); }, [](HRESULT) {});
  }
  pw_thread_loop_signal(g->loop_, false);
}

void GraphCapture::on_node_info(void* ud, const pw_node_info* info) {
  auto* n = static_cast<Node*>(ud);
  if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
  guarded([&] { n->owner->consider_locked(*n, info->props); }, [&](HRESULT hr) { n->owner->fail_locked(hr); });
}

void GraphCapture::on_link_bound(void* ud, std::uint32_t global) { static_cast<Link*>(ud)->global = global; }

// A link that the server took away, or never made, is not asked for again
// while its ports last.
void GraphCapture::on_link_removed(void* ud) { static_cast<Link*>(ud)->owner->drop_link(*static_cast<Link*>(ud)); }

void GraphCapture::on_link_error(void* ud, int, int res, const char* message) {
  auto* l = static_cast<Link*>(ud);
  GraphCapture* g = l->owner;
  if (res == -EPERM || res == -EACCES)
    guarded([&] { g->refused_ = message ? message : spa_strerror(res); }, [](HRESULT) {});
  g->drop_link(*l);
  pw_thread_loop_signal(g->loop_, false);
}

void GraphCapture::on_stream_state(void* ud, pw_stream_state, pw_stream_state state, const char* error) {
  auto* g = static_cast<GraphCapture*>(ud);
  guarded(
      [&] {
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
          g->streaming_ = true;
          g->self_node_ = pw_stream_get_node_id(g->stream_);
          g->link_locked();
        } else if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && g->streaming_)) {
          g->broken_ = std::string("the capture stream ended (") + (error ? error : "unconnected") + ")";
          g->fail_locked(AUDCLNT_E_SERVICE_NOT_RUNNING);
        }
      },
      [&](HRESULT hr) { g->fail_locked(hr); });
  pw_thread_loop_signal(g->loop_, false);
}

// On the data thread: the graph's sum of the linked programs for one cycle.
void GraphCapture::on_process(void* ud) {
  auto* g = static_cast<GraphCapture*>(ud);
  pw_buffer* b = pw_stream_dequeue_buffer(g->stream_);
  if (!b) return;
  bool wake = false;
  const spa_buffer* buf = b->buffer;
  if (buf && buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* frames = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    guarded([&] { wake = g->deliver(frames, size / 8); },
            [&](HRESULT hr) {
              std::lock_guard lock(g->c_.mu);
              if (g->c_.failure == S_OK) g->c_.failure = hr;
              wake = g->c_.event != nullptr;
            });
  }
  pw_stream_queue_buffer(g->stream_, b);
  if (wake) SetEvent(g->c_.event);
}

// ---------------------------------------------------------------- the choice of path

std::string PulseWorld::Server::server_name_locked() {
  struct Ask {
    pa_threaded_mainloop* loop;
    std::string name;
  } ask{loop_, {}};
  wait_locked(pa_context_get_server_info(
      ctx_,
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* a = static_cast<Ask*>(ud);
        if (i && i->server_name) guarded([&] { a->name = i->server_name; }, [](HRESULT) {});
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &ask));
  return ask.name;
}

std::shared_ptr<GraphCapture> PulseWorld::Server::graph_capture(Capture& c, const Parents& parent) {
  {
    Locked l(*this);
    if (!connect_locked() || server_name_locked().find("on PipeWire") == std::string::npos) return nullptr;
  }
  std::string why;
  try {
    return GraphCapture::start(c, parent);
  } catch (const GraphCapture::Refused& e) {
    why = e.what();
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  if (!graph_told_.exchange(true))
    qWarning("Orvane: program sound is mixed from monitor streams, not in PipeWire's graph: %s", why.c_str());
  return nullptr;
}

}  // namespace pellium::coreaudio
