// Clock readings, Timer and Rate over the process clock source.
#include "runtime/Timer.h"

#include "platform/Clock.h"

int64_t GetTimeMs() { return nq::platform::WallMs(); }

int64_t GetTimeUs() { return nq::platform::MonotonicMs() * 1000; }

int64_t Timer::Now() { return nq::platform::MonotonicMs(); }

// Both marks start at the same reading, so a timer built stopped reports 0, and a later Start
// moves start_ up to that moment.
Timer::Timer(bool start) {
  start_ = stop_ = Now();
  if (start) Start();
}

uint32_t Timer::Elapsed() const {
  const int64_t end = running_ ? Now() : stop_;
  return static_cast<uint32_t>(static_cast<uint64_t>(end - start_));
}

uint32_t Timer::Start() {
  const uint32_t before = Elapsed();
  if (!running_) {
    // Shifts start_ by the length of the pause: started at 100, stopped at 150 and resumed at 400,
    // start_ becomes 350 and Elapsed still reads 50.
    start_ += Now() - stop_;
    running_ = true;
  }
  return before;
}

uint32_t Timer::Stop() {
  if (running_) {
    stop_ = Now();
    running_ = false;
  }
  return Elapsed();
}

uint32_t Timer::Restart() {
  const uint32_t before = Elapsed();
  start_ = stop_ = Now();
  return before;
}

int32_t Rate::Add(int32_t n) {
  count_ += n;
  return count_;
}

int32_t Rate::Update() {
  const double now = GetTimeUs() / 1000000.0;
  const int32_t delta = count_ - prevCount_;
  prevCount_ = count_;
  const double dt = now - lastTime_;
  lastTime_ = now;
  const double instant = dt == 0 ? 0.0 : delta / dt;
  // With a period of 2 s, updates 0.5 s apart weigh the new reading by 0.25; a gap of a whole
  // period or more replaces the rate outright.
  const double alpha = dt < period_ ? dt / period_ : 1.0;
  rate_ = (1 - alpha) * rate_ + alpha * instant;
  return delta;
}

void Rate::Reset() {
  count_ = prevCount_ = 0;
  lastTime_ = 0;
  rate_ = 0;
}
