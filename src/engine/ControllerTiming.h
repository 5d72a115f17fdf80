// The controller's timing rules apart from its threads: the 20 ms tick schedule with slack, and the level meter
// with its 250 ms report pacing.
#pragma once

#include <cstdint>

#include "runtime/Timer.h"

// Keeps the average tick period at 20 ms: a late tick builds a debt that the following ticks repay by not
// waiting; an early one builds a lead that absorbs later lateness. The wait never exceeds the period.
// No lock: the controller thread is its only user.
class TickSchedule {
 public:
  static constexpr int32_t kPeriodMs = 20;
  static constexpr int32_t kMinWaitMs = 0;

  // Starts measuring from now.
  void Start() {
    timer_.Start();
    timer_.Restart();
  }
  // Called once per tick: the milliseconds to wait before the next tick.
  int32_t Next() { return Advance(timer_.Restart()); }
  // The rule alone, given the milliseconds since the previous tick.
  int32_t Advance(uint32_t elapsedMs) {
    slackMs_ = slackMs_ - static_cast<int32_t>(elapsedMs) + kPeriodMs;
    if (slackMs_ < kMinWaitMs) return kMinWaitMs;
    return slackMs_ < kPeriodMs ? slackMs_ : kPeriodMs;
  }
  int32_t SlackMs() const { return slackMs_; }

 private:
  Timer timer_{false};
  int32_t slackMs_ = 0;  // [ms] lead (positive) or lag (negative) of the schedule; not clamped
};

// One direction's level: the level of the latest block, the highest level since the last report, and the
// pacing of reports (the first at once, then at most one per 250 ms). No lock: the owner's device lock.
class LevelMeter {
 public:
  static constexpr uint32_t kReportIntervalMs = 250;

  // Takes a block's level 0..100. With canReport, answers true when a report is due now, with the peak since
  // the last report in report (the peak then starts again from 0); without, the peak keeps accumulating.
  bool Update(int32_t level, bool canReport, int32_t& report) {
    level_ = level;
    if (level > peak_) peak_ = level;
    if (!canReport) return false;
    if (timer_.IsRunning()) {
      if (timer_.Elapsed() < kReportIntervalMs) return false;
    } else {
      timer_.Start();
    }
    timer_.Restart();
    report = peak_;
    peak_ = 0;
    return true;
  }
  int32_t Level() const { return level_; }
  int32_t Peak() const { return peak_; }

 private:
  int32_t level_ = 0;  // of the latest block
  int32_t peak_ = 0;   // highest since the last report
  Timer timer_{false};  // since the last report; stopped until the first
};
