// The scripted world's virtual clock: its system thread, its waits, and the devices' clocks on it.

#include "platform/coreaudio/scripted_world_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace pellium::coreaudio {

namespace {

// How long settle() and run_for() wait in real time for the threads.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(10);

}  // namespace

ScriptedWorld::Event::~Event() {
  auto lk = w_->lock();
  if (counted_) --w_->open_events_;
  for (auto& c : w_->clients_)
    if (c->event == this) {
      if (c->rec.alive) w_->violations_.push_back("an event was closed while an audio client still used it");
      c->event = nullptr;
    }
}

// Both events must exist before the thread starts, since system_thread() goes to wait on
// system_event_ as soon as it has no job due.
ScriptedWorld::ScriptedWorld() {
  system_event_ = new Event(this, false, false);
  stall_event_ = new Event(this, false, false);
  system_ = std::thread([this] { system_thread(); });
}

ScriptedWorld::~ScriptedWorld() {
  {
    auto lk = lock();
    stopping_ = true;
    // The system thread is usually parked on this event. Setting stopping_ alone would not get it
    // out of wait_locked().
    system_event_->signalled_ = true;
    cv_.notify_all();
  }
  if (system_.get_id() == std::this_thread::get_id())
    system_.detach();
  else
    system_.join();
  jobs_.clear();
  kept_.clear();  // the handlers' last references, on the test's thread
  // An event's destructor takes the world's lock and walks clients_, so these must be deleted
  // without the lock held and while the other members still exist.
  delete system_event_;
  delete stall_event_;
}

// Runs due jobs one by one in the order of the queue. The thread stays in members_ throughout, and
// during a job it is not in waiters_, so virtual time stands still until the job is done.
void ScriptedWorld::system_thread() {
  auto lk = lock();
  members_.insert(std::this_thread::get_id());
  while (!stopping_) {
    if (!jobs_.empty() && jobs_.front().due <= now_us_) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // A job may call back into the world, which takes this same non-recursive mutex.
      lk.unlock();
      job.run();
      job.run = nullptr;  // what the job held goes outside the lock
      lk.lock();
      ++jobs_done_;
      changed_locked();
      continue;
    }
    std::int64_t deadline = jobs_.empty() ? NEVER : jobs_.front().due;
    wait_locked(lk, system_event_, deadline);
  }
  members_.erase(std::this_thread::get_id());
  changed_locked();
}

std::uint64_t ScriptedWorld::post_job_locked(std::int64_t due, std::function<void()> run) {
  // upper_bound puts a new job after those with the same due time, so jobs due together run in the
  // order they were posted.
  auto at = std::upper_bound(jobs_.begin(), jobs_.end(), due, [](std::int64_t d, const Job& j) { return d < j.due; });
  jobs_.insert(at, Job{due, std::move(run)});
  system_event_->signalled_ = true;
  changed_locked();
  return ++jobs_posted_;
}

std::uint32_t ScriptedWorld::wait_locked(std::unique_lock<std::mutex>& lk, Event* ev, std::int64_t deadline) {
  const auto me = std::this_thread::get_id();
  // The thread must be registered before advance_locked(), or it would count as busy itself and
  // time would not move.
  waiters_[me] = Waiter{ev, deadline};
  for (;;) {
    // The event is tested before the deadline, so a wait that meets both at once returns
    // WAIT_OBJECT_0. An auto-reset event is used up by the one waiter that sees it.
    if (ev->signalled_) {
      if (!ev->manual_) ev->signalled_ = false;
      waiters_.erase(me);
      return WAIT_OBJECT_0;
    }
    if (now_us_ >= deadline) {
      waiters_.erase(me);
      return WAIT_TIMEOUT;
    }
    advance_locked();
    // The advance may have signalled this very event or reached the deadline. Sleeping then would
    // miss a notification already sent.
    if (ev->signalled_ || now_us_ >= deadline) continue;
    cv_.notify_all();  // this thread now waits: settle() may be done
    cv_.wait(lk);
  }
}

bool ScriptedWorld::all_parked_locked() const {
  // A waiter whose event is set or whose deadline has come counts as running, even though its
  // thread has not woken yet. This keeps the clock from moving past it.
  for (const auto& [tid, w] : waiters_)
    if (w.event->signalled_ || w.deadline <= now_us_) return false;
  for (const auto& tid : members_)
    if (!waiters_.count(tid)) return false;
  return true;
}

// Jobs need no entry of their own here: the first one's due time is the deadline of the parked
// system thread. Queued packets count only for event-driven streams, because nothing else would be
// woken by them.
std::optional<std::int64_t> ScriptedWorld::next_time_locked() const {
  std::optional<std::int64_t> next;
  auto consider = [&](std::int64_t t) {
    if (t > now_us_ && t != NEVER && (!next || t < *next)) next = t;
  };
  for (const auto& [tid, w] : waiters_) consider(w.deadline);
  for (const auto& c : clients_) {
    if (!c->rec.started) continue;
    if (c->render) {
      consider(c->next_tick);
      continue;
    }
    if (!c->event) continue;
    auto it = sources_.find(c->source);
    if (it == sources_.end()) continue;
    for (const auto& q : it->second) consider(q.due);
  }
  for (const auto& [id, f] : feeds_)
    if (f.running) consider(f.next_due);
  return next;
}

// Moves time in steps to the nearest moment of interest and stops once a thread has something to
// do. With a horizon of 50000 us and a tick at 10000, the first step ends at 10000; with nothing
// ahead it goes straight to the horizon.
void ScriptedWorld::advance_locked() {
  while (all_parked_locked() && now_us_ < horizon_us_) {
    auto next = next_time_locked();
    std::int64_t to = next && *next < horizon_us_ ? *next : horizon_us_;
    std::int64_t from = now_us_;
    now_us_ = to;
    run_devices_locked(to);
    signal_ready_locked(from, to);
    cv_.notify_all();
  }
}

std::int64_t ScriptedWorld::feed_due_locked(const std::string& id, const FeedState& f, std::uint64_t k) {
  const auto* ep = endpoint_locked(id);
  const double per = double(ep->desc.mix_rate) * double(period_us(ep->desc.period_hns)) / 1e6;
  const double frames = std::floor(per);
  // Packets hold whole frames, so their spacing follows the floored count. At 22050 Hz and 10 ms,
  // 220.5 becomes 220 frames and, at 0 ppm, the first packet is due after 9977 us. Counting from
  // the start each time keeps rounding errors from adding up.
  const double us = double(k) * frames / (double(ep->desc.mix_rate) * (1.0 + ep->desc.ppm * 1e-6)) * 1e6;
  return f.start_us + std::llround(us);
}

void ScriptedWorld::update_feeds_locked() {
  for (auto& [id, f] : feeds_) {
    bool wanted = false;
    for (const auto& c : clients_)
      if (c->rec.started && !c->render && c->source == id) wanted = true;
    // Streams on one source share a feed, and a second one does not restart it. After a stop it
    // begins again with sample 0.
    if (wanted && !f.running) {
      f.running = true;
      f.start_us = now_us_;
      f.packets = 0;
      f.next_due = feed_due_locked(id, f, 1);
    } else if (!wanted) {
      f.running = false;
    }
  }
}

void ScriptedWorld::run_devices_locked(std::int64_t to) {
  for (auto& [id, f] : feeds_) {
    if (!f.running) continue;
    const auto* ep = endpoint_locked(id);
    if (!ep) continue;
    // This must be the same floored count as in feed_due_locked(), or the samples and their due
    // times would drift apart.
    const auto frames = static_cast<std::uint32_t>(
        std::floor(double(ep->desc.mix_rate) * double(period_us(ep->desc.period_hns)) / 1e6));
    while (f.next_due <= to) {
      Packet p;
      p.frames = frames;
      p.floats.resize(std::size_t(frames) * 2);
      const std::uint64_t first = f.packets * frames;
      for (std::uint32_t i = 0; i < frames; ++i) {
        auto v = f.sample(first + i);
        p.floats[2 * i] = v[0];
        p.floats[2 * i + 1] = v[1];
      }
      sources_[id].push_back(Queued{f.next_due, std::move(p)});
      ++f.packets;
      f.next_due = feed_due_locked(id, f, f.packets + 1);
    }
  }
  for (auto& c : clients_) {
    if (!c->render || !c->rec.started) continue;
    auto* ep = endpoint_locked(c->endpoint_id);
    while (c->next_tick <= to) {
      if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) {
        c->next_tick = INT64_MAX;  // a device that has gone plays nothing and signals nothing
        break;
      }
      const std::int64_t per = period_us(ep->desc.period_hns);
      // The fraction carries over to later periods. At a rate of 48048 and 10 ms each tick adds
      // 480.48, so the device wants 480, 480, then 481 frames.
      c->owed += c->take_rate * double(per) / 1e6;
      const auto want = static_cast<std::uint64_t>(std::floor(c->owed));
      c->owed -= double(want);
      const std::uint64_t take = std::min<std::uint64_t>(want, c->queue.size());
      for (std::uint64_t i = 0; i < take; ++i) {
        if (c->kept.size() < keep_played_ * 2) {
          c->kept.push_back(c->queue.front()[0]);
          c->kept.push_back(c->queue.front()[1]);
        }
        c->queue.pop_front();
      }
      c->rec.played += take;
      // If 480 frames are wanted and 300 are queued, 300 count as played and 180 as starved.
      if (c->rec.written > 0) c->rec.starved += want - take;
      ++c->ticks;
      c->next_tick = c->start_us + std::llround(double(c->ticks + 1) * double(per) / (1.0 + ep->desc.ppm * 1e-6));
      if (c->event) static_cast<Event*>(c->event)->signalled_ = true;
    }
  }
}

void ScriptedWorld::signal_ready_locked(std::int64_t from, std::int64_t to) {
  for (const auto& c : clients_) {
    if (!c->rec.started || !c->event || c->render) continue;
    auto it = sources_.find(c->source);
    if (it == sources_.end()) continue;
    for (const auto& q : it->second)
      if (q.due > from && q.due <= to) {
        static_cast<Event*>(c->event)->signalled_ = true;
        break;
      }
  }
}

void ScriptedWorld::changed_locked() {
  advance_locked();
  cv_.notify_all();
}

bool ScriptedWorld::quiet_locked() const {
  if (!all_parked_locked()) return false;
  if (!jobs_.empty() && jobs_.front().due <= now_us_) return false;
  return now_us_ >= horizon_us_;
}

void ScriptedWorld::wait_quiet(std::unique_lock<std::mutex>& lk) {
  advance_locked();
  if (!cv_.wait_for(lk, SETTLE_LIMIT, [&] { return quiet_locked(); })) {
    std::string busy;
    for (const auto& tid : members_)
      if (!waiters_.count(tid)) busy += " (a thread outside every wait)";
    throw std::runtime_error("the scripted world did not settle" + busy);
  }
}

void ScriptedWorld::run_for(double seconds) {
  auto lk = lock();
  // The horizon never moves back, and time does not pass it. A run of 0.5 seconds from 0 sets it
  // to 500000 us.
  horizon_us_ = std::max(horizon_us_, now_us_ + static_cast<std::int64_t>(std::llround(seconds * 1e6)));
  wait_quiet(lk);
}

void ScriptedWorld::await_waiters(std::size_t n) {
  auto lk = lock();
  auto enough = [&] {
    std::size_t parked = 0;
    // The system thread's own wait is left out, as are waits that are already due to end.
    for (const auto& [tid, w] : waiters_)
      if (w.event != system_event_ && !w.event->signalled_ && w.deadline > now_us_) ++parked;
    return parked >= n;
  };
  if (!cv_.wait_for(lk, SETTLE_LIMIT, enough)) throw std::runtime_error("no thread came to wait in the scripted world");
}

void ScriptedWorld::settle() {
  auto lk = lock();
  wait_quiet(lk);
}

}  // namespace pellium::coreaudio
