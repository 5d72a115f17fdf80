// The controller's timing rules: the tick schedule's slack and the meters' report pacing.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ControllerTiming.h"
#include "platform/Clock.h"

using nq::platform::ScopedManualClock;

namespace {

struct TickCase {
  const char* name;
  std::vector<uint32_t> elapsedMs;  // since the previous tick, one per tick
  std::vector<int32_t> waitMs;      // the wait each tick returns
};

}  // namespace

TEST(TickSchedule, SlackRepaysStallsAndNeverWaitsLongerThanThePeriod) {
  const TickCase cases[] = {
      {"steady", {0, 20, 20, 20}, {20, 20, 20, 20}},
      // Steady at slack 20, then a tick 90 ms late: three ticks back to back, then 10, then 20.
      {"stall", {20, 0, 90, 0, 0, 0, 10}, {0, 20, 0, 0, 0, 10, 20}},
      // Woken early again and again: the lead grows but the wait stays at the period.
      {"woken early", {0, 0, 0, 5, 20, 45}, {20, 20, 20, 20, 20, 20}},
      {"late by a little", {0, 25, 25, 25}, {20, 15, 10, 5}},
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.name);
    TickSchedule schedule;
    ASSERT_EQ(c.elapsedMs.size(), c.waitMs.size());
    for (size_t i = 0; i < c.elapsedMs.size(); ++i) EXPECT_EQ(schedule.Advance(c.elapsedMs[i]), c.waitMs[i]) << i;
  }
}

TEST(TickSchedule, MeasuresTheTimeBetweenTicksOnTheClock) {
  ScopedManualClock clock;
  TickSchedule schedule;
  schedule.Start();
  clock->AdvanceMs(20);
  EXPECT_EQ(schedule.Next(), 0);
  EXPECT_EQ(schedule.Next(), 20);
  clock->AdvanceMs(30);
  EXPECT_EQ(schedule.Next(), 10);
  EXPECT_EQ(schedule.SlackMs(), 10);
}

namespace {

// One block: the clock moves by advanceMs, then the block's level arrives.
struct MeterStep {
  int64_t advanceMs;
  int32_t level;
  bool canReport;
  int32_t report;  // -1: no report expected
};

}  // namespace

TEST(LevelMeter, ReportsThePeakAtOnceThenAtMostEvery250Ms) {
  ScopedManualClock clock;
  LevelMeter meter;
  const MeterStep steps[] = {
      {0, 10, false, -1},   // no callback yet: only the peak accumulates
      {10, 30, false, -1},
      {10, 20, true, 30},   // the first report comes at once, with the peak so far
      {10, 70, true, -1},   // within 250 ms: kept
      {100, 40, true, -1},
      {139, 5, true, -1},   // 249 ms after the report
      {1, 0, true, 70},     // 250 ms: the highest level since the last report
      {250, 15, true, 15},  // the peak started again from 0
      {300, 0, true, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const MeterStep& s = steps[i];
    clock->AdvanceMs(s.advanceMs);
    int32_t report = -1;
    EXPECT_EQ(meter.Update(s.level, s.canReport, report), s.report >= 0);
    EXPECT_EQ(report, s.report);
    EXPECT_EQ(meter.Level(), s.level);
  }
}
