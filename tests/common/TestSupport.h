// Helpers shared by the test suites: trace capture, a manual-clock driver, settled manual-clock steps, bounded
// waits, test threads that end on every way out, own-thread runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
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

// Moves a manual clock forward by ms once waiters threads other than the caller wait on it and the clock is
// settled: every thread that takes part waits and has looked at what it waits for since anything last
// happened, so a thread released by the step has already counted its wait from the time before it. A caller
// that takes part in the clock counts as waiting while it asks. Fails, naming the threads that never settled,
// when that does not come within limitMs of real time; the clock has not moved then.
inline ::testing::AssertionResult AdvanceWhenSettled(nq::platform::ManualClock& clock, int64_t ms, int waiters = 1,
                                                     int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  std::optional<nq::platform::ClockWaitScope> self;
  if (clock.TakesPart()) self.emplace(clock);
  const int minWaiters = waiters + (self ? 1 : 0);
  for (;;) {
    if (self) self->Confirm(self->Generation());
    if (clock.AdvanceUsIfSettled(ms * 1000, minWaiters)) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > end)
      return ::testing::AssertionFailure() << "the manual clock did not settle within " << limitMs
                                           << " ms to move " << ms << " ms (waiting for " << waiters
                                           << " other thread(s)): " << clock.DescribeWaiters();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Waits until waiters threads other than the caller wait on the clock and it is settled (as above), without
// moving it: the threads have looked at their events and the time since anything last happened.
inline ::testing::AssertionResult WaitSettled(nq::platform::ManualClock& clock, int waiters = 1,
                                              int limitMs = 10000) {
  return AdvanceWhenSettled(clock, 0, waiters, limitMs);
}

// A thread of a test that ends on every way out of the test. Join waits for the body within a bound; when
// the test leaves without having joined (a failed ASSERT, say), the destructor first runs release, which must
// make the body return (set what it waits for, move the clock far), then joins within the bound. A body that
// still has not ended is reported and ends the program: its thread may use what the test has freed.
class TestThread {
 public:
  explicit TestThread(std::function<void()> body, std::function<void()> release = {})
      : release_(std::move(release)), thread_([this, body = std::move(body)] {
          body();
          ended_.store(true);
        }) {}
  ~TestThread() {
    if (!thread_.joinable()) return;
    if (!ended_.load() && release_) release_();
    if (!Join()) {
      std::fprintf(stderr, "TestThread: a test thread did not end within its bound after release; ending\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  bool Ended() const { return ended_.load(); }
  // True once the body has ended and the thread is joined; false when it has not ended within limitMs.
  bool Join(int limitMs = 10000) {
    if (!thread_.joinable()) return true;
    // As a clock wait when the caller takes part in a manual clock, so a driver goes on moving time.
    if (!WaitUntil([this] { return ended_.load(); }, limitMs)) return false;
    thread_.join();
    return true;
  }

 private:
  std::function<void()> release_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Runs body on a thread of its own and waits for it: the thread's dispatcher is released when it ends. A body
// that has not ended within limitMs of real time is reported, and ends the program (see TestThread).
inline void RunOnOwnThread(const std::function<void()>& body, int limitMs = 300000) {
  TestThread thread(body);
  if (!thread.Join(limitMs))
    std::fprintf(stderr, "RunOnOwnThread: the body has not ended within %d ms\n", limitMs);
}

}  // namespace nqtest
