// Clock readings, the millisecond stopwatch Timer and the smoothed Rate.
#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1 January 1970 UTC (trace stamps, values shown to the host).
int64_t GetTimeMs();
// Monotonic microseconds with millisecond resolution (intervals, rates); never steps with the wall clock.
int64_t GetTimeUs();

// A millisecond stopwatch on the monotonic clock.
class Timer {
 public:
  explicit Timer(bool start = true);
  virtual ~Timer() = default;

  // Milliseconds counted so far (low 32 bits).
  uint32_t Elapsed() const;
  // Starts (or resumes) counting; returns Elapsed as it was before the call.
  uint32_t Start();
  // Stops counting; returns Elapsed afterwards.
  uint32_t Stop();
  // Returns the elapsed time and starts again from 0, keeping the running state.
  uint32_t Restart();
  bool IsRunning() const { return running_; }

 private:
  static int64_t Now();
  bool running_ = false;
  int64_t start_ = 0;  // [ms] monotonic
  int64_t stop_ = 0;   // [ms] monotonic
};

// An exponentially smoothed rate of events (or bytes) per second.
class Rate {
 public:
  explicit Rate(double periodSeconds = 2.0) : period_(periodSeconds) {}
  virtual ~Rate() = default;

  virtual int32_t GetCount() const { return count_; }
  virtual double GetRate() const { return rate_; }
  virtual int32_t Add(int32_t n);
  // Blends in the rate since the previous update; returns the count added since then.
  virtual int32_t Update();
  virtual void Reset();

 private:
  double period_;           // [s]
  int32_t count_ = 0;
  int32_t prevCount_ = 0;
  double lastTime_ = 0;     // [s]
  double rate_ = 0;         // per second
};
