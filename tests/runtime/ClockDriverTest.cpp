// The manual clock's driver moves time only while every thread that takes part in the clock waits on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
