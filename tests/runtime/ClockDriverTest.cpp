// The manual clock's driver moves time only while every thread that takes part in the clock waits on it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/TestSupport.h"
#include "platform/Clock.h"

// A thread that has waited on the clock and then works for a while (here: real time spent outside any
// clock wait, as a starved thread on a loaded machine) sees no time pass while it works; once it waits
// again, time moves on.
TEST(ClockDriver, TimeStandsStillWhileAThreadThatTakesPartIsBusy) {
  nq::platform::ScopedManualClock clock;
  nqtest::ClockDriver driver(clock.clock(), 5);
  std::atomic<int64_t> beforeWork{0}, afterWork{0}, afterWait{0};
  std::thread worker([&] {
    nq::platform::SleepMs(20);
    beforeWork = nq::platform::MonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    afterWork = nq::platform::MonotonicMs();
    nq::platform::SleepMs(20);
    afterWait = nq::platform::MonotonicMs();
  });
  worker.join();
  EXPECT_EQ(afterWork - beforeWork, 0);
  EXPECT_GE(afterWait - afterWork, 20);
}

// A step taken with AdvanceWhenSettled waits for the thread it releases to be in its clock wait: a thread
// that is busy (not yet waiting) holds it, and the failure names that thread. Once the thread waits, the step
// ends its wait, which counted from the time before the step.
TEST(ClockSettling, AStepWaitsForTheThreadItReleasesAndNamesThoseThatNeverSettle) {
  nq::platform::ScopedManualClock clock;
  std::atomic<bool> go{false};
  std::atomic<bool> slept{false};
  nqtest::TestThread worker(
      [&] {
        pthread_setname_np(pthread_self(), "settle-worker");
        nq::platform::SleepMs(10);
        while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        nq::platform::SleepMs(50);
        slept = true;
      },
      [&] {
        go = true;
        clock->AdvanceMs(1000000);
      });
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 10));
  ASSERT_TRUE(nqtest::WaitUntil([&] { return clock->Waiters() == 0; }));
  const int64_t before = nq::platform::MonotonicMs();
  const ::testing::AssertionResult held = nqtest::AdvanceWhenSettled(clock.clock(), 60, 1, 200);
  EXPECT_FALSE(held);
  EXPECT_NE(std::string(held.message()).find("\"settle-worker\""), std::string::npos) << held.message();
  EXPECT_NE(std::string(held.message()).find("busy, not in a clock wait"), std::string::npos) << held.message();
  EXPECT_EQ(nq::platform::MonotonicMs(), before);
  go = true;
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 60));
  ASSERT_TRUE(worker.Join());
  EXPECT_TRUE(slept.load());
}

// A test thread left without a join (as after a failed ASSERT) is released and joined by its destructor.
TEST(ClockSettling, ATestThreadLeftBehindIsReleasedAndJoined) {
  std::atomic<bool> released{false};
  std::atomic<bool> ended{false};
  {
    nqtest::TestThread waiter(
        [&] {
          while (!released.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
          ended = true;
        },
        [&] { released = true; });
    EXPECT_FALSE(waiter.Ended());
  }
  EXPECT_TRUE(ended.load());
}
