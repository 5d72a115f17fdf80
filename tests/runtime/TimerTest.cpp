// Timer and Rate on the manual clock, and the wrapping tick count.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "runtime/Timer.h"

namespace {

using nq::platform::ScopedManualClock;

TEST(TimerTest, StopAndResume) {
  ScopedManualClock clock;
  Timer t(false);
  clock->AdvanceMs(30);
  EXPECT_EQ(t.Elapsed(), 0u);
  t.Start();
  clock->AdvanceMs(50);
  EXPECT_EQ(t.Stop(), 50u);
  clock->AdvanceMs(100);
  EXPECT_EQ(t.Elapsed(), 50u);
  EXPECT_EQ(t.Start(), 50u);
  clock->AdvanceMs(7);
  EXPECT_EQ(t.Elapsed(), 57u);
  EXPECT_EQ(t.Start(), 57u);  // starting a running timer changes nothing
  EXPECT_EQ(t.Elapsed(), 57u);
}

TEST(TimerTest, RestartKeepsRunningFromZero) {
  ScopedManualClock clock;
  Timer t(true);
  clock->AdvanceMs(40);
  EXPECT_EQ(t.Restart(), 40u);
  EXPECT_TRUE(t.IsRunning());
  clock->AdvanceMs(3);
  EXPECT_EQ(t.Elapsed(), 3u);
}

TEST(TimerTest, WallClockStepDoesNotMoveTimers) {
  ScopedManualClock clock;
  Timer t(true);
  const int64_t wall = GetTimeMs();
  clock->StepWallUs(-3600LL * 1000000);
  EXPECT_EQ(GetTimeMs(), wall - 3600 * 1000);
  EXPECT_EQ(t.Elapsed(), 0u);
}

TEST(RateTest, SmoothsOverThePeriod) {
  ScopedManualClock clock;
  Rate r(2.0);
  EXPECT_EQ(r.Update(), 0);
  EXPECT_NEAR(r.GetRate(), 0.0, 1e-6);
  r.Add(1000);
  clock->AdvanceMs(1000);
  EXPECT_EQ(r.Update(), 1000);
  EXPECT_NEAR(r.GetRate(), 500.0, 1e-6);  // alpha 0.5 of an instant rate of 1000/s
  r.Add(10);
  EXPECT_EQ(r.Update(), 10);              // same millisecond: dt 0, rate unchanged
  EXPECT_NEAR(r.GetRate(), 500.0, 1e-6);
  r.Add(300);
  clock->AdvanceMs(3000);
  r.Update();
  EXPECT_NEAR(r.GetRate(), 100.0, 1e-6);  // a full period or more replaces the rate
  EXPECT_EQ(r.GetCount(), 1310);
  r.Reset();
  EXPECT_EQ(r.GetCount(), 0);
  EXPECT_EQ(r.GetRate(), 0.0);
}

TEST(ClockTest, TickCountWraps) {
  ScopedManualClock clock;
  const uint32_t start = nq::platform::GetTickCount();
  clock->AdvanceMs(int64_t(0xFFFFFFFFu) - start + 5);
  EXPECT_EQ(nq::platform::GetTickCount(), 4u);
}

}  // namespace
