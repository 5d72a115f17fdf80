// Helpers shared by the test suites: trace capture, a manual-clock driver, bounded waits, own-thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "runtime/Trace.h"

namespace nqtest {

// Collects the trace lines up to maxLevel written while it lives. It starts from a fresh trace state, so
// repeats folded before it was made cannot hide a line.
class TraceCapture {
 public:
  explicit TraceCapture(int maxLevel = 7) {
    TraceResetForTesting();
    TraceSetVerboseStream(&out_);
    TraceSetVerboseLevel(maxLevel);
  }
  ~TraceCapture() { TraceSetVerboseStream(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string Text() {
    TraceLockGuard lock;
    return out_.str();
  }
  bool Contains(const std::string& text) { return Text().find(text) != std::string::npos; }
  bool Has(const std::string& text) { return Contains(text); }

 private:
  std::ostringstream out_;
};

// Moves a manual clock forward by stepMs at a time so code that waits on the clock source runs through its
// time-outs quickly and in order. Time moves only while every thread that takes part in the clock (each
// thread that has waited on it) is blocked in a clock wait, at least minWaiters of them, and each has looked
// at what it waits for since anything last happened: a thread that is busy, or a packet or event not yet
// seen, holds time still, so a loaded machine gives the same results as an idle one.
// With the environment variable NQTEST_CLOCK_STALL_MS set, a driver that has not moved for that many real
// ms says why on stderr (to find a thread that blocks outside clock waits).
class ClockDriver {
 public:
  explicit ClockDriver(nq::platform::ManualClock& clock, int stepMs = 1, int minWaiters = 1)
      : thread_([this, &clock, stepMs, minWaiters] {
          const char* stall = std::getenv("NQTEST_CLOCK_STALL_MS");
          const auto stallLimit = std::chrono::milliseconds(stall ? std::atoi(stall) : 0);
          auto lastAdvance = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (clock.AdvanceUsIfSettled(int64_t(stepMs) * 1000, minWaiters)) {
              lastAdvance = now;
              continue;
            }
            if (stall != nullptr && now - lastAdvance > stallLimit) {
              std::fprintf(stderr, "ClockDriver: no step for %d ms: %d of %d threads wait\n",
                           static_cast<int>(stallLimit.count()), clock.Waiters(), clock.Participants());
              lastAdvance = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~ClockDriver() {
    stop_.store(true);
    thread_.join();
  }
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits (in real time, at most limitMs) until condition holds; the result is the condition's last value.
// A thread that takes part in a manual clock (it has waited on it) waits on the clock here too: a driver may
// move time while the condition is false. Any other thread only looks on.
inline bool WaitUntil(const std::function<bool()>& condition, int limitMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  nq::platform::ClockWaitScope waiting(nq::platform::ConditionWaitClock());
  for (;;) {
    const uint64_t generation = waiting.Generation();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return condition();
    waiting.Confirm(generation);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs body on a thread of its own and waits for it: the thread's dispatcher is released when it ends.
inline void RunOnOwnThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

}  // namespace nqtest
