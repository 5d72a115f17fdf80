// Kernel event stand-in: one process-wide mutex and condition variable serve every event,
// which keeps multi-event waits simple; the engine has a few dozen threads, so the broadcast is cheap.
#include "platform/KernelEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/Clock.h"

namespace nq::platform {

namespace {
std::mutex& EventMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& EventCondition() {
  static std::condition_variable c;
  return c;
}
}  // namespace

KernelEvent::KernelEvent(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

void KernelEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(EventMutex());
    set_ = true;
  }
  EventCondition().notify_all();
}

void KernelEvent::Reset() {
  std::lock_guard<std::mutex> lock(EventMutex());
  set_ = false;
}

bool KernelEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(EventMutex());
  return set_;
}

WaitResult KernelEvent::Wait(int64_t timeoutMs) {
  KernelEvent* self = this;
  int r = WaitMultiple(&self, 1, false, timeoutMs);
  return r == 0 ? WaitResult::Signaled : (r == -1 ? WaitResult::Timeout : WaitResult::Failed);
}

int KernelEvent::WaitMultiple(KernelEvent* const* events, int count, bool waitAll, int64_t timeoutMs) {
  if (events == nullptr || count <= 0 || count > kMaximumWaitObjects) return -2;
  for (int i = 0; i < count; ++i)
    if (events[i] == nullptr) return -2;

  // Checks the events and consumes auto-reset ones; called with the event mutex held.
  auto ready = [&]() -> int {
    if (waitAll) {
      for (int i = 0; i < count; ++i)
        if (!events[i]->set_) return -1;
      for (int i = 0; i < count; ++i)
        if (!events[i]->manualReset_) events[i]->set_ = false;
      return 0;
    }
    for (int i = 0; i < count; ++i) {
      if (events[i]->set_) {
        if (!events[i]->manualReset_) events[i]->set_ = false;
        return i;
      }
    }
    return -1;
  };

  std::unique_lock<std::mutex> lock(EventMutex());
  const int64_t startUs = MonotonicUs();
  std::optional<ClockWaitScope> waiting;
  for (;;) {
    int r = ready();
    if (r >= 0) return r;
    if (timeoutMs == 0) return -1;
    ClockSource& clock = GetClockSource();
    if (!waiting) waiting.emplace(clock);
    if (timeoutMs > 0) {
      const int64_t remainingUs = startUs + timeoutMs * 1000 - clock.MonotonicUs();
      if (remainingUs <= 0) return -1;
      // A manual clock moves without notifying: poll it in short real slices.
      auto slice = clock.IsManual() ? std::chrono::microseconds(500) : std::chrono::microseconds(remainingUs);
      EventCondition().wait_for(lock, slice);
    } else if (clock.IsManual()) {
      EventCondition().wait_for(lock, std::chrono::milliseconds(5));
    } else {
      EventCondition().wait(lock);
    }
  }
}

}  // namespace nq::platform
