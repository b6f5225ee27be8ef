// The PulseAudio world's lists of devices (sinks, sources, cards) and of programs (sink inputs, clients).

#include "platform/coreaudio/pulse_world_internal.h"



namespace pellium::coreaudio {

namespace {

// Endpoint ids: the kind prefix Windows gives outputs and inputs, then the
// server's name of the sink or source (stable across restarts).
constexpr char RENDER_PREFIX[] = "{0.0.0.00000000}.";
constexpr char CAPTURE_PREFIX[] = "{0.0.1.00000000}.";

// A process id as a property gives it: decimal digits only.
std::uint32_t pid_of(const char* text) {
  if (!text) return 0;
  std::string p = text;
  if (p.empty() || p.size() >= 10 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(p));
}

// The body of a list's callback: an entry that cannot be stored is left out
// of the list, and the rest are listed.
template <class Body>
void store_entry(Body&& body) noexcept {
  guarded(body, [](HRESULT) {});
}

}  // namespace

std::vector<EndpointFacts> PulseWorld::Server::endpoints_locked(EDataFlow flow) {
  std::vector<EndpointFacts> out;
  if (!connect_locked()) return out;
  auto cards = cards_locked();
  Query<EndpointFacts> q{this, &out, &cards};
  if (flow == eRender)
    wait_locked(pa_context_get_sink_info_list(ctx_, &Server::on_sink, &q));
  else
    wait_locked(pa_context_get_source_info_list(ctx_, &Server::on_source, &q));
  return out;
}

std::optional<EndpointFacts> PulseWorld::Server::endpoint_locked(const std::string& id) {
  EDataFlow flow;
  if (id.rfind(RENDER_PREFIX, 0) == 0)
    flow = eRender;
  else if (id.rfind(CAPTURE_PREFIX, 0) == 0)
    flow = eCapture;
  else
    return std::nullopt;
  for (auto& e : endpoints_locked(flow))
    if (e.id == id) return e;
  return std::nullopt;
}

std::optional<std::string> PulseWorld::Server::default_id_locked(EDataFlow flow) {
  if (!connect_locked()) return std::nullopt;
  std::pair<std::string, std::string> names;
  Query<int> q{this, nullptr, nullptr, &names};
  wait_locked(pa_context_get_server_info(ctx_, &Server::on_server, &q));
  const std::string& name = flow == eRender ? names.first : names.second;
  if (name.empty()) return std::nullopt;
  std::string id = (flow == eRender ? RENDER_PREFIX : CAPTURE_PREFIX) + name;
  if (!endpoint_locked(id)) return std::nullopt;
  return id;
}

// The sink inputs that are linked to a sink. A stream whose program set
// no process id on it (a native PipeWire program, or an ALSA or GStreamer
// one through PipeWire) takes its client's.
std::vector<SinkInputFacts> PulseWorld::Server::sink_inputs_locked() {
  std::vector<SinkInputFacts> out;
  if (!connect_locked()) return out;
  Query<SinkInputFacts> q{this, &out};
  wait_locked(pa_context_get_sink_input_info_list(ctx_, &Server::on_sink_input, &q));
  // PipeWire links a new stream to its sink a moment after announcing it.
  std::erase_if(out, [](const SinkInputFacts& f) { return f.sink == PA_INVALID_INDEX; });
  if (std::any_of(out.begin(), out.end(), [](const auto& f) { return f.pid == 0 && f.client != PA_INVALID_INDEX; })) {
    std::map<std::uint32_t, std::uint32_t> client_pid;
    Query<int> cq{this, nullptr};
    cq.client_pid = &client_pid;
    wait_locked(pa_context_get_client_info_list(ctx_, &Server::on_client, &cq));
    for (auto& f : out)
      if (f.pid == 0 && client_pid.count(f.client)) f.pid = client_pid[f.client];
  }
  return out;
}

std::map<std::uint32_t, std::string> PulseWorld::Server::cards_locked() {
  std::map<std::uint32_t, std::string> cards;
  Query<int> q{this, nullptr, &cards};
  wait_locked(pa_context_get_card_info_list(ctx_, &Server::on_card, &q));
  return cards;
}

std::string PulseWorld::Server::prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

void PulseWorld::Server::on_card(pa_context*, const pa_card_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<int>*>(ud);
  if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
  store_entry([&] {
    (*q->cards)[i->index] = prop(i->proplist, PA_PROP_DEVICE_DESCRIPTION);
  });
}

void PulseWorld::Server::on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<EndpointFacts>*>(ud);
  if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
  store_entry([&] {
    EndpointFacts e;
    e.flow = eRender;
    e.name = i->name ? i->name : "";
    e.id = RENDER_PREFIX + e.name;
    e.description = i->description ? i->description : "";
    e.index = i->index;
    e.monitor = i->monitor_source;
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    if (i->card != PA_INVALID_INDEX && q->cards->count(i->card)) e.adapter = (*q->cards)[i->card];
    q->out->push_back(std::move(e));
  });
}

void PulseWorld::Server::on_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<EndpointFacts>*>(ud);
  if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
  store_entry([&] {
    if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a monitor is an output's loopback, not an input
    EndpointFacts e;
    e.flow = eCapture;
    e.name = i->name ? i->name : "";
    e.id = CAPTURE_PREFIX + e.name;
    e.description = i->description ? i->description : "";
    e.index = i->index;
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    if (i->card != PA_INVALID_INDEX && q->cards->count(i->card)) e.adapter = (*q->cards)[i->card];
    q->out->push_back(std::move(e));
  });
}

void PulseWorld::Server::on_server(pa_context*, const pa_server_info* i, void* ud) {
  auto* q = static_cast<Query<int>*>(ud);
  if (i)
    store_entry([&] {
      q->defaults->first = i->default_sink_name ? i->default_sink_name : "";
      q->defaults->second = i->default_source_name ? i->default_source_name : "";
    });
  pa_threaded_mainloop_signal(q->server->loop_, 0);
}

void PulseWorld::Server::on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<SinkInputFacts>*>(ud);
  if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
  store_entry([&] {
    std::uint32_t pid = pid_of(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    q->out->push_back({i->index, i->sink, i->client, pid, i->corked != 0});
  });
}

void PulseWorld::Server::on_client(pa_context*, const pa_client_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<int>*>(ud);
  if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
  store_entry([&] {
    // PipeWire's own record of the peer's process, where the program set none.
    std::uint32_t pid = pid_of(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    if (pid == 0) pid = pid_of(pa_proplist_gets(i->proplist, "pipewire.sec.pid"));
    if (pid != 0) (*q->client_pid)[i->index] = pid;
  });
}

}  // namespace pellium::coreaudio
