// Process-wide clock source: the monotonic and wall clocks every time reading goes through, replaceable by tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

struct ClockThreadState;

// A clock that stands still until Advance. Thread-safe.
class ManualClock final : public ClockSource {
 public:
  // Starts at a monotonic origin of 1000 s and the given wall time (default 2026-01-01 00:00:00 UTC).
  explicit ManualClock(int64_t wallStartUs = 1767225600000000LL);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  int64_t MonotonicUs() override { return monotonicUs_.load(); }
  int64_t WallUs() override { return wallUs_.load(); }
  bool IsManual() const override { return true; }

  void AdvanceMs(int64_t ms) { AdvanceUs(ms * 1000); }
  void AdvanceUs(int64_t us);
  // Steps the wall clock alone, as an operator changing the system time would.
  void StepWallUs(int64_t us) { wallUs_ += us; }

  // Wait accounting, so that a test driver moves time only when nothing but time can make progress.
  // A thread that has waited on this clock takes part until it ends. The calling thread enters and leaves
  // its waits (nested waits count once); while waiting, each time it has looked at what it waits for
  // (events, sockets, a condition) and found nothing, it confirms with the generation read before it looked.
  // Anything that may end a wait (a thread entering or leaving a wait or ending, an event set) starts a new
  // generation, so every waiter has to look again before time may move.
  // Threads other than the calling one that wait now; threads that take part.
  int Waiters() const;
  int Participants() const;
  // True when the calling thread takes part in this clock.
  bool TakesPart() const;
  void EnterWait();
  void LeaveWait();
  uint64_t Generation() const;
  void Confirm(uint64_t generation);
  void Touch();
  // Advances by us when at least minWaiters threads wait, every participating thread waits and each has
  // confirmed since the generation began; true when it advanced.
  bool AdvanceUsIfSettled(int64_t us, int minWaiters = 1);
  // One line per thread that takes part: its name and id, and whether it waits and has looked since the
  // generation began (to say which thread holds time still).
  std::string DescribeWaiters() const;

 private:
  friend struct ClockThreadState;
  const uint64_t id_;
  std::atomic<int64_t> monotonicUs_;
  std::atomic<int64_t> wallUs_;
  // Guarded by the process-wide accounting lock (Clock.cpp).
  int waiters_ = 0;
  int confirmed_ = 0;
  uint64_t generation_ = 0;
  std::vector<ClockThreadState*> members_;  // the threads that take part
};

// Counts the calling thread as waiting on the clock for its lifetime, when the clock is manual. The
// accounting goes through the calling thread's own record, so a clock removed during the wait is not touched.
class ClockWaitScope {
 public:
  explicit ClockWaitScope(ClockSource& clock) : manual_(clock.IsManual()) {
    if (manual_) static_cast<ManualClock&>(clock).EnterWait();
  }
  ~ClockWaitScope();
  ClockWaitScope(const ClockWaitScope&) = delete;
  ClockWaitScope& operator=(const ClockWaitScope&) = delete;

  // The generation before a look at what the thread waits for (0 for a system clock).
  uint64_t Generation() const;
  // The look that began at generation found nothing.
  void Confirm(uint64_t generation);

 private:
  bool manual_;
};

// Something a clock waiter may wait for has happened: with a manual clock, every waiter looks again before
// time moves.
void TouchClock();

// The clock a wait for a condition counts against: the current source when it is a manual clock the calling
// thread takes part in (time may then move while the condition is false), else the system clock, which keeps
// no accounting (the thread only looks on).
ClockSource& ConditionWaitClock();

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
