// Helpers shared by the test suites: trace capture, a manual-clock driver, bounded waits, own-thread runs.
#pragma once

#include <atomic>
#include <chrono>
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
// time-outs quickly and in order. Time moves as soon as at least minWaiters threads are blocked in clock waits
// (the threads under test have nothing to do until time passes), so results do not depend on the machine's
// speed; a thread that keeps running without waiting still sees time move, one step per couple of real ms.
class ClockDriver {
 public:
  explicit ClockDriver(nq::platform::ManualClock& clock, int stepMs = 1, int minWaiters = 1)
      : thread_([this, &clock, stepMs, minWaiters] {
          auto lastAdvance = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (clock.Waiters() >= minWaiters || now - lastAdvance > std::chrono::milliseconds(2)) {
              clock.AdvanceMs(stepMs);
              lastAdvance = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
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
inline bool WaitUntil(const std::function<bool()>& condition, int limitMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs body on a thread of its own and waits for it: the thread's dispatcher is released when it ends.
inline void RunOnOwnThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

}  // namespace nqtest
