// The block intake and the analysis feed: the bounded queues and the block
// pool, gathering into batches, one guarded feed per batch, and the status
// line's timing rules.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "pellium/audio/batch.h"
#include "tests/audio/fixture.h"

namespace pellium::audio {
namespace {

using testing::EngineTest;
using testing::mono;
using testing::stems_block;

// The queue holds 256 blocks. Filling it with the distinct values 0 to 255 lets the test tell,
// after the refused put of 999, that nothing queued was overwritten and that the order held.
TEST(BlockQueue, PutNeverWaitsAndDropsWhenFull) {
  BlockQueue q;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.put(mono(1, float(i))));
  Block extra = mono(1, 999.0f);
  EXPECT_FALSE(q.put(extra));
  EXPECT_EQ(extra.samples()[0], 999.0f);  // left with the caller
  EXPECT_EQ(q.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    auto b = q.get_nowait();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->samples()[0], float(i));  // first in, first out
  }
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.get_nowait());
  EXPECT_FALSE(q.get(0.01));
}

// Two buffers of 8 samples each. What must fit is frames times dims: 4 frames of 2 dims fill a
// buffer exactly, while 5 frames of 2 dims need 10 samples and are refused even though a buffer is
// free.
TEST(BlockPool, LendsPreparedBuffersAndTakesThemBack) {
  BlockPool pool(2, 8);
  auto a = pool.take(4, 2);
  auto b = pool.take(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frames(), 4u);
  EXPECT_EQ(a->dims(), 2);
  EXPECT_FALSE(pool.take(1));      // every buffer lent: none, as a full queue
  a.reset();
  EXPECT_EQ(pool.free_buffers(), 1u);
  EXPECT_FALSE(pool.take(5, 2));   // larger than a buffer
  BlockQueue q;
  q.put(std::move(*b));
  // The block was moved into the queue, so destroying what is left in b must not hand the buffer
  // back.
  b.reset();
  EXPECT_EQ(pool.free_buffers(), 1u);  // the queued block still holds its buffer
  // The returned block is dropped at once, and its destruction gives the buffer back: the count
  // goes from 1 to 2.
  q.get_nowait();
  EXPECT_EQ(pool.free_buffers(), 2u);
}

// Drops are allowed here, since an empty pool or a full queue makes a putter skip its block. What
// must hold is that the number of accepted blocks equals the number taken.
TEST(BlockQueue, ManyPuttersOneTakerLoseNothingThatFits) {
  BlockPool pool;  // outlives the queue that holds its blocks
  BlockQueue q;
  constexpr int PER = 2000;
  std::atomic<int> put{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < 3; ++t)
    putters.emplace_back([&] {
      for (int i = 0; i < PER; ++i) {
        auto b = pool.take(16);
        // Only an accepted put is counted. A refused block stays in b, whose destruction at the
        // end of the pass returns its buffer to the pool.
        if (b && q.put(std::move(*b))) put.fetch_add(1);
      }
    });
  // A plain int is enough: the taker thread alone changes it, and the test reads it after the
  // join.
  int taken = 0;
  std::atomic<bool> finished{false};
  auto done = [&] { return finished.load(); };
  std::thread taker([&] {
    for (;;) {
      if (q.get(0.05)) {
        ++taken;
      } else if (put.load() == taken && done()) {
        break;
      }
    }
  });
  for (auto& t : putters) t.join();
  finished.store(true);
  taker.join();
  EXPECT_EQ(taken, put.load());
  EXPECT_GT(taken, 0);
  EXPECT_EQ(pool.free_buffers(), BlockPool::BUFFERS);
}

// Blocks that arrive at given times on a manual clock: a take waits on the
// clock as the real queue waits in time.
struct Arrivals {
  pellium::testing::ManualClock& clock;
  std::deque<std::pair<double, Block>> due;  // seconds after the start
  double start;
  std::vector<double> waits;
  std::optional<Block> operator()(double wait) {
    waits.push_back(wait);
    // Nothing arrives within the wait, so the clock moves by the whole of it, as in a take that
    // times out. The tiny margin lets a block due exactly at the end of the wait count as arrived
    // despite rounding.
    if (due.empty() || start + due.front().first > clock.now() + wait + 1e-12) {
      clock.advance(wait);
      return std::nullopt;
    }
    // A block that arrived earlier must not turn the clock back, hence the later of now and its
    // due time.
    clock.set(std::max(clock.now(), start + due.front().first));
    Block b = std::move(due.front().second);
    due.pop_front();
    return b;
  }
};

// The cases pin the limits of a batch. Reaching 960 frames ends the waiting but not the taking:
// blocks already there still join, up to 32 blocks in all. With fewer frames, gather waits until
// 30 ms after it began.
TEST(Gather, BatchesByFramesTimeAndCount) {
  struct Case {
    const char* what;
    std::function<std::vector<std::pair<double, Block>>()> make;
    std::vector<std::size_t> first_batch;  // frames of each block kept
    std::size_t left;                      // blocks not taken
  } cases[] = {
      {"480 then 480 10 ms later: one batch of 960",
       [] {
         std::vector<std::pair<double, Block>> v;
         v.emplace_back(0.0, mono(480));
         v.emplace_back(0.010, mono(480));
         // The clock stands at 10 ms when 480 + 480 frames are gathered, so this block is neither
         // there yet nor waited for.
         v.emplace_back(0.011, mono(480));
         return v;
       },
       {480, 480}, 1},
      {"1024 first: a block 5 ms later is not waited for",
       [] {
         std::vector<std::pair<double, Block>> v;
         v.emplace_back(0.0, mono(1024));
         v.emplace_back(0.005, mono(480));
         return v;
       },
       {1024}, 1},
      {"a block after the 30 ms deadline is left",
       [] {
         std::vector<std::pair<double, Block>> v;
         v.emplace_back(0.0, mono(100));
         v.emplace_back(0.031, mono(100));
         return v;
       },
       {100}, 1},
      {"33 small blocks waiting: 32 of them",
       [] {
         std::vector<std::pair<double, Block>> v;
         // All 33 have arrived and total just 330 frames, so the count alone stops the batch; the
         // block handed to gather first is one of the 32.
         for (int i = 0; i < 33; ++i) v.emplace_back(0.0, mono(10));
         return v;
       },
       std::vector<std::size_t>(32, 10), 1},
      {"mono, mono, stems: the stems block alone",
       [] {
         std::vector<std::pair<double, Block>> v;
         v.emplace_back(0.0, mono(100));
         v.emplace_back(0.0, mono(100));
         // A change of layout starts the batch anew. The two mono blocks were taken but not kept,
         // which is why no arrival is left over.
         v.emplace_back(0.0, stems_block(100));
         return v;
       },
       {100}, 0},
      {"an empty block adds no frames",
       [] {
         std::vector<std::pair<double, Block>> v;
         v.emplace_back(0.0, mono(900));
         v.emplace_back(0.0, Block());
         v.emplace_back(0.0, mono(60));
         // Joins although 900 + 0 + 60 has already reached 960, because it is waiting and taking
         // it costs no time.
         v.emplace_back(0.0, mono(5));
         return v;
       },
       {900, 0, 60, 5}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellium::testing::ManualClock clock;
    Arrivals a{clock, {}, clock.now(), {}};
    for (auto& [t, b] : c.make()) a.due.emplace_back(t, std::move(b));
    Block first = std::move(a.due.front().second);
    a.due.pop_front();
    std::vector<Block> batch;
    // std::ref keeps gather working on this very object; a copy would leave a.due and a.waits
    // unchanged for the checks below.
    gather(std::move(first), clock.clock(), std::ref(a), batch);
    std::vector<std::size_t> frames;
    for (const auto& b : batch) frames.push_back(b.frames());
    EXPECT_EQ(frames, c.first_batch);
    EXPECT_EQ(a.due.size(), c.left);
    for (double w : a.waits) EXPECT_LE(w, GATHER + 1e-12);
  }
}

TEST(Gather, AfterTheDeadlineOnlyWaitingBlocksAreTaken) {
  pellium::testing::ManualClock clock;
  Arrivals a{clock, {}, clock.now(), {}};
  a.due.emplace_back(0.02, mono(10));
  a.due.emplace_back(0.04, mono(10));  // the clock is past the deadline by then
  std::vector<Block> batch;
  // The first take may wait 30 ms and gets the block due at 20 ms. The second has 10 ms left and
  // times out at 30 ms, before the block due at 40 ms, which ends the batch: two waits, and two
  // blocks counting the one passed in.
  gather(mono(10), clock.clock(), std::ref(a), batch);
  EXPECT_EQ(batch.size(), 2u);
  ASSERT_EQ(a.waits.size(), 2u);
  EXPECT_NEAR(a.waits[0], 0.03, 1e-12);
  EXPECT_NEAR(a.waits[1], 0.01, 1e-9);
}

TEST_F(EngineTest, OneFeedPerBatchJoinedInOrder) {
  std::vector<Block> batch;
  batch.push_back(Block(std::vector<float>{1, 2}));
  batch.push_back(Block(std::vector<float>{3}));
  engine->_analyse(batch);
  ASSERT_EQ(spy.feeds.size(), 1u);
  EXPECT_EQ(spy.feeds[0], (std::vector<float>{1, 2, 3}));

  // A stems block is mixed from the picked stems before the feed.
  std::vector<Block> st;
  st.push_back(stems_block(3, 0.25f, 0.5f));
  engine->_analyse(st);
  // With no picks set both stems are summed, 0.25 + 0.5 = 0.75 per frame. With inst alone picked
  // below, the vocal share falls away and 0.5 remains.
  EXPECT_EQ(spy.feeds[1], (std::vector<float>{0.75f, 0.75f, 0.75f}));
  engine->set_stems(std::nullopt, stems::Picks{"inst"});
  std::vector<Block> st2;
  st2.push_back(stems_block(2, 0.25f, 0.5f));
  engine->_analyse(st2);
  EXPECT_EQ(spy.feeds[2], (std::vector<float>{0.5f, 0.5f}));
}

// One step takes a block and gathers those behind it, so 480 + 480 frames make a single feed of
// 960. On the emptied queue the next step returns false.
TEST_F(EngineTest, TheAnalysisThreadStepTakesOneBatch) {
  engine->_push(mono(480, 0.5f));
  engine->_push(mono(480, 0.5f));
  EXPECT_TRUE(engine->_analysis_step(0.0));
  EXPECT_EQ(spy.feed_sizes(), (std::vector<std::size_t>{960}));
  EXPECT_FALSE(engine->_analysis_step(0.0));
}

TEST_F(EngineTest, AnAnalysisErrorShowsForFourSeconds) {
  engine->set_status("Listening to x");
  spy.fail = "bad block";
  std::vector<Block> batch;
  batch.push_back(mono(4));
  engine->_analyse(batch);
  EXPECT_EQ(engine->status(), "Analysis error: bad block");
  clock.advance(3.9);
  EXPECT_EQ(engine->status(), "Analysis error: bad block");
  // 3.9 + 0.1 s reaches the four seconds, and the status set before the error shows again: the
  // error covered it without replacing it.
  clock.advance(0.1);
  EXPECT_EQ(engine->status(), "Listening to x");
  EXPECT_TRUE(std::atomic_load(&engine->_error));  // kept until a newer one
}

TEST_F(EngineTest, NothingPlayingAfterTwoSecondsOfQuiet) {
  engine->set_status("Listening to x");
  engine->_listening.store(true);
  engine->_heard.store(clock.now());
  // The limit is strict: exactly 2.0 s of quiet still counts as listening, and one more
  // millisecond brings the hint.
  clock.advance(2.0);
  EXPECT_EQ(engine->status(), "Listening to x");
  clock.advance(0.001);
  EXPECT_EQ(engine->status(), "Listening to x — nothing playing");
  // A peak of exactly 0.0001 is no sound; a louder sample is.
  engine->_push(mono(8, 0.0001f));
  EXPECT_EQ(engine->status(), "Listening to x — nothing playing");
  std::vector<float> v(8, 0.0f);
  // Loudness goes by magnitude, so one negative sample among zeros is enough to take the hint
  // away.
  v[5] = -0.00011f;
  engine->_push(Block(std::move(v)));
  EXPECT_EQ(engine->status(), "Listening to x");
  // A song never shows the hint.
  engine->_listening.store(false);
  clock.advance(10.0);
  EXPECT_EQ(engine->status(), "Listening to x");
}

TEST_F(EngineTest, AFullQueueDropsTheBlockButHearsIt) {
  for (int i = 0; i < 256; ++i) engine->_push(mono(4));
  EXPECT_EQ(engine->q.size(), 256u);
  clock.advance(5.0);
  // The blocks that filled the queue were silent, so only this one can set _heard to the new time.
  // It does so without finding room, which keeps a slow analysis from looking like a silent
  // source.
  engine->_push(mono(4, 0.5f));
  EXPECT_EQ(engine->q.size(), 256u);
  EXPECT_EQ(engine->_heard.load(), clock.now());
  // An empty block is queued like any other and leaves _heard alone.
  while (engine->q.get_nowait()) {
  }
  clock.advance(1.0);
  engine->_push(Block());
  EXPECT_EQ(engine->q.size(), 1u);
  EXPECT_EQ(engine->_heard.load(), clock.now() - 1.0);
}

// Each pair is averaged: (1 + 0) / 2 = 0.5, (0.5 - 0.5) / 2 = 0 and (0.25 + 0.75) / 2 = 0.5.
TEST_F(EngineTest, StereoBlocksAreMixedToMonoFromThePool) {
  StereoBlock st = {{1.0f, 0.0f}, {0.5f, -0.5f}, {0.25f, 0.75f}};
  engine->_push_stereo(std::move(st));
  auto b = engine->q.get_nowait();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->pooled());
  EXPECT_EQ(std::vector<float>(b->samples().begin(), b->samples().end()), (std::vector<float>{0.5f, 0.0f, 0.5f}));
}

TEST_F(EngineTest, CloseEmptiesBothQueuesAndMarksLevelsUnavailable) {
  engine->_push(mono(4));
  engine->sq.put(stems_block(4));
  engine->levels.available.store(true);
  engine->close();
  EXPECT_TRUE(engine->q.empty());
  EXPECT_TRUE(engine->sq.empty());
  EXPECT_FALSE(engine->levels.available.load());
  EXPECT_FALSE(engine->_alive.load());
  engine->close();  // twice does no harm
}

TEST(EngineThreads, TheThreeThreadsRunAndEndWithClose) {
  testing::SpyAnalyser spy;
  // These options leave the engine its own threads. The spy is declared first and so outlives
  // them, as they may feed it until the engine has joined them.
  auto e = std::make_unique<AudioEngine>(spy, AudioEngine::Options{});
  e->_push(mono(1024, 0.5f));
  // Polls for up to 200 x 10 ms = 2 s. The 1024 frames are past 960, so the feed does not wait for
  // further blocks.
  for (int i = 0; i < 200 && spy.feed_sizes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(spy.feed_sizes(), (std::vector<std::size_t>{1024}));
  EXPECT_EQ(e->status(), "No source");
  const auto t0 = std::chrono::steady_clock::now();
  e.reset();  // close and join: the watcher's sleep ends at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace pellium::audio
