// Process-wide clock source, the system clocks and the manual test clock.
#include "platform/Clock.h"

#include <chrono>
#include <thread>
#include <time.h>

namespace nq::platform {

namespace {
std::atomic<ClockSource*> currentSource{nullptr};

int64_t ReadClockUs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t SystemClock::MonotonicUs() { return ReadClockUs(CLOCK_MONOTONIC); }
int64_t SystemClock::WallUs() { return ReadClockUs(CLOCK_REALTIME); }

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(int64_t wallStartUs) : monotonicUs_(1000000000LL), wallUs_(wallStartUs) {}

void ManualClock::AdvanceUs(int64_t us) {
  monotonicUs_ += us;
  wallUs_ += us;
}

void SetClockSource(ClockSource* source) { currentSource.store(source); }

ClockSource& GetClockSource() {
  ClockSource* source = currentSource.load();
  return source ? *source : SystemClock::Instance();
}

int64_t MonotonicUs() { return GetClockSource().MonotonicUs(); }
int64_t MonotonicMs() { return MonotonicUs() / 1000; }
int64_t WallUs() { return GetClockSource().WallUs(); }
int64_t WallMs() { return WallUs() / 1000; }

uint32_t GetTickCount() { return static_cast<uint32_t>(static_cast<uint64_t>(MonotonicMs())); }

void SleepMs(int64_t ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  ClockSource& clock = GetClockSource();
  if (!clock.IsManual()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  const int64_t deadline = clock.MonotonicUs() + ms * 1000;
  ClockWaitScope waiting(clock);
  while (GetClockSource().MonotonicUs() < deadline && GetClockSource().IsManual())
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace nq::platform
