// Process-wide clock source: the monotonic and wall clocks every time reading goes through, replaceable by tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nq::platform {

// A source of time. Production code never reads the system clocks directly:
// it asks the current source, so a test can substitute a ManualClock and move time by hand.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Microseconds on a clock that never steps backwards (arbitrary origin).
  virtual int64_t MonotonicUs() = 0;
  // Microseconds since 1 January 1970 UTC.
  virtual int64_t WallUs() = 0;
  // True when time only moves when a test says so; timed waits then poll the source.
  virtual bool IsManual() const { return false; }
};

// The system clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
class SystemClock final : public ClockSource {
 public:
  int64_t MonotonicUs() override;
  int64_t WallUs() override;
  static SystemClock& Instance();
};

// A clock that stands still until Advance. Thread-safe.
class ManualClock final : public ClockSource {
 public:
  // Starts at a monotonic origin of 1000 s and the given wall time (default 2026-01-01 00:00:00 UTC).
  explicit ManualClock(int64_t wallStartUs = 1767225600000000LL);
  int64_t MonotonicUs() override { return monotonicUs_.load(); }
  int64_t WallUs() override { return wallUs_.load(); }
  bool IsManual() const override { return true; }

  void AdvanceMs(int64_t ms) { AdvanceUs(ms * 1000); }

  // Threads currently blocked in a wait that this clock ends (timed kernel-event waits, SleepMs).
  // A test driver advances time only while the threads it drives are all waiting, so that time never
  // moves under a thread that is busy and results do not depend on the machine's speed.
  int Waiters() const { return waiters_.load(); }
  void EnterWait() { ++waiters_; }
  void LeaveWait() { --waiters_; }
  void AdvanceUs(int64_t us);
  // Steps the wall clock alone, as an operator changing the system time would.
  void StepWallUs(int64_t us) { wallUs_ += us; }

 private:
  std::atomic<int64_t> monotonicUs_;
  std::atomic<int64_t> wallUs_;
  std::atomic<int> waiters_{0};
};

// Counts the calling thread as waiting on the clock for its lifetime, when the clock is manual.
class ClockWaitScope {
 public:
  explicit ClockWaitScope(ClockSource& clock) : manual_(clock.IsManual() ? static_cast<ManualClock*>(&clock) : nullptr) {
    if (manual_) manual_->EnterWait();
  }
  ~ClockWaitScope() {
    if (manual_) manual_->LeaveWait();
  }
  ClockWaitScope(const ClockWaitScope&) = delete;
  ClockWaitScope& operator=(const ClockWaitScope&) = delete;

 private:
  ManualClock* manual_;
};

// Replaces the process-wide clock source; null restores the system clock.
// The source must outlive its use as the clock.
void SetClockSource(ClockSource* source);
ClockSource& GetClockSource();

// Shorthands over the current source.
int64_t MonotonicUs();
int64_t MonotonicMs();
int64_t WallUs();
int64_t WallMs();

// The Windows millisecond tick count: the low 32 bits of the monotonic clock in ms, wrapping after ~49.7 days.
uint32_t GetTickCount();

// Sleeps for ms on the current clock (a manual clock: until a test advances it far enough).
void SleepMs(int64_t ms);

// Installs a ManualClock for the lifetime of the object (tests).
class ScopedManualClock {
 public:
  explicit ScopedManualClock(int64_t wallStartUs = 1767225600000000LL) : clock_(wallStartUs) {
    SetClockSource(&clock_);
  }
  ~ScopedManualClock() { SetClockSource(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock* operator->() { return &clock_; }
  ManualClock& clock() { return clock_; }

 private:
  ManualClock clock_;
};

}  // namespace nq::platform
