// The live recorder's drawing thread over stand-ins, on a clock the test
// moves: the view's frames wait for the record draw only when it is the
// whole hand-over behind, every frame the view drew reaches the writer in
// its order and on its slot, a frame given up on after the wait limit is
// counted and its slot still filled, and the place is opened and closed on
// the drawing thread, deleted after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "pellium/record/live.h"
#include "tests/record/record_fixture.h"
#include "tests/support/manual_clock.h"

namespace pellium::record {
namespace {

using testing::ManualClock;
constexpr double T0 = 1000.0;
constexpr int FPS = 60;  // a quarter second of stretch is 15 frames

// Where the draws run; what happened to it, on which thread.
struct PlaceLog {
  std::mutex m;
  std::vector<std::pair<std::string, std::thread::id>> events;
  bool fail_open = false;
  void note(const char* what) {
    std::lock_guard lock(m);
    events.emplace_back(what, std::this_thread::get_id());
  }
};

class FakePlace : public DrawPlace {
 public:
  explicit FakePlace(std::shared_ptr<PlaceLog> log) : log_(std::move(log)) { log_->note("made"); }
  ~FakePlace() override { log_->note("deleted"); }
  void open() override {
    log_->note("opened");
    if (log_->fail_open) throw std::runtime_error("no OpenGL context could be made for the recording");
  }
  void close() noexcept override { log_->note("closed"); }
  RingGL* gl() override { return nullptr; }

 private:
  std::shared_ptr<PlaceLog> log_;
};

// A capture that holds every draw until the test opens the gate, and
// gives back the picture of the call before (its tag as its one byte).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  bool timed_out = false;
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

class GatedGrab : public FrameGrab {
 public:
  explicit GatedGrab(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  void set_caption(const Caption&) override {}
  Captured capture(const std::function<void(int, int)>&, recorder::Tag tag) override {
    {
      std::unique_lock lock(g_->m);
      ++g_->entered;
      g_->cv.notify_all();
      // Bounded, so that a recorder whose hook waits for the draw fails
      // this test instead of hanging it.
      if (!g_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return g_->open; })) g_->timed_out = true;
    }
    Captured prev;
    if (pending_) prev = std::make_pair(Frame{static_cast<std::uint8_t>(**pending_ & 0xff)}, *pending_);
    pending_ = tag;
    return prev;
  }
  Captured flush() override {
    Captured prev;
    if (pending_) prev = std::make_pair(Frame{static_cast<std::uint8_t>(**pending_ & 0xff)}, *pending_);
    pending_.reset();
    return prev;
  }
  void del() override {}

 private:
  std::shared_ptr<Gate> g_;
  std::optional<recorder::Tag> pending_;
};

struct ThreadRig {
  ThreadRig() {
    LiveParts p;
    p.clock = clock.clock();
    p.sink = [this](const SinkSpec& s) {
      sink->want = s;
      return std::make_unique<FakeSink>(sink);
    };
    p.grab = [this](int, int, const std::optional<HdrSpec>&) { return std::make_unique<GatedGrab>(gate); };
    p.place = [this](View&) {
      gui = std::this_thread::get_id();
      return std::make_unique<FakePlace>(log);
    };
    p.restore = [this](View&, int, int) { ++restores; };
    rec = std::make_unique<LiveRecorder>("/tmp/unused.mp4", 0, 0, FPS, nullptr, std::nullopt, nullptr, p);
  }
  // n frames at the recording's rate; the hook returns for each.
  void frames(int n) {
    for (int k = 0; k < n; ++k) {
      view.frame();
      clock.advance(1.0 / FPS);
    }
  }
  ManualClock clock{T0};
  FakeView view;
  std::shared_ptr<FakeSink::State> sink = std::make_shared<FakeSink::State>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<PlaceLog> log = std::make_shared<PlaceLog>();
  std::thread::id gui;
  int restores = 0;
  std::unique_ptr<LiveRecorder> rec;
};

TEST(LiveDrawThread, TheViewWaitsForRoomAndEveryFrameItDrewReachesTheWriterInOrder) {
  constexpr int DEPTH = static_cast<int>(DRAW_DEPTH);
  struct Case {
    const char* name;
    int shown;          // frames the view draws, the drawing thread held at first
    double hold_s;      // how long it stays held after taking the first; < 0: until all are shown
    long long dropped;  // frames the hook gave up waiting for room for
  };
  const Case cases[] = {
      {"one frame", 1, -1, 0},
      {"as many as the thread holds", DEPTH, -1, 0},
      {"five more than it holds, the thread soon going on", DEPTH + 5, 0.05, 0},
      {"one more than it holds, the thread stuck past the limit", DEPTH + 1, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadRig r;
    r.rec->attach(r.view);
    std::atomic<int> returned{0};  // view frames whose hook has returned
    int returned_at_release = -1;
    std::thread opener;
    if (c.hold_s >= 0)
      opener = std::thread([&] {
        {
          std::unique_lock lock(r.gate->m);
          r.gate->cv.wait(lock, [&] { return r.gate->entered > 0; });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(c.hold_s));
        returned_at_release = returned.load();
        r.gate->release();
      });
    for (int k = 0; k < c.shown; ++k) {
      r.view.frame();
      ++returned;
      r.clock.advance(1.0 / FPS);
    }
    if (opener.joinable()) {
      opener.join();
      EXPECT_LE(returned_at_release, DEPTH) << "the view is never more than the hand-over ahead";
    } else {
      std::lock_guard lock(r.sink->m);
      EXPECT_TRUE(r.sink->puts.empty()) << "nothing drawn while the thread is held";
    }
    EXPECT_EQ(r.rec->_timeline, c.shown) << "every frame has its slot on the clock";
    EXPECT_EQ(r.restores, 0) << "the view's own state is never touched";
    r.gate->release();
    r.rec->end();
    EXPECT_FALSE(r.gate->timed_out);
    EXPECT_EQ(r.rec->dropped, c.dropped);
    // Every slot of the clock is in the file: the frames taken each on its
    // own, in the order drawn, the last one taken filling the slots of any
    // refused.
    std::vector<std::pair<int, int>> want;
    const int taken = c.shown - static_cast<int>(c.dropped);
    for (int k = 0; k < taken; ++k) want.emplace_back(k, k + 1 < taken ? 1 : 1 + static_cast<int>(c.dropped));
    EXPECT_EQ(r.sink->puts, want);
    EXPECT_EQ(r.rec->_sent, r.rec->_timeline);
    EXPECT_EQ(r.rec->error(), std::nullopt);
  }
}

TEST(LiveDrawThread, ThePlaceLivesOnTheDrawingThreadAndGoesAfterIt) {
  struct Case {
    const char* name;
    bool fail_open;
  };
  for (const Case& c : {Case{"opens", false}, Case{"cannot open", true}}) {
    SCOPED_TRACE(c.name);
    ThreadRig r;
    r.log->fail_open = c.fail_open;
    r.gate->release();
    r.rec->attach(r.view);
    r.frames(3);
    if (c.fail_open) {
      // The first frame finds the context could not open: the recording
      // goes on, drawn where the view draws, and loses no frame.
      EXPECT_EQ(r.rec->error(), std::nullopt);
      EXPECT_TRUE(r.rec->recording());
      r.frames(3);
    }
    r.rec->end();
    std::vector<std::string> order;
    for (auto& [what, id] : r.log->events) order.push_back(what);
    EXPECT_EQ(order, c.fail_open ? (std::vector<std::string>{"made", "opened", "deleted"})
                                 : (std::vector<std::string>{"made", "opened", "closed", "deleted"}));
    ASSERT_GE(r.log->events.size(), 3u);
    EXPECT_EQ(r.log->events.front().second, r.gui) << "made on the window's thread";
    EXPECT_EQ(r.log->events.back().second, r.gui) << "deleted on the window's thread";
    for (std::size_t k = 1; k + 1 < r.log->events.size(); ++k)
      EXPECT_NE(r.log->events[k].second, r.gui) << r.log->events[k].first << " on the drawing thread";
    EXPECT_EQ(r.rec->_sent, c.fail_open ? 6 : 3) << "every frame the view drew is in the file";
    EXPECT_EQ(r.rec->dropped, 0);
  }
}

}  // namespace
}  // namespace pellium::record
