// Kernel event stand-in: one process-wide mutex guards every event, which keeps multi-event waits simple.
// Each blocked wait has a condition variable of its own, listed on the events it waits for, so that setting
// an event wakes only the threads that wait for it (not every waiting thread of the process).
#include "platform/KernelEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/Sockets.h"

namespace nq::platform {

namespace {
std::mutex& EventMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

struct KernelEvent::Waiter {
  std::condition_variable condition;
};

KernelEvent::KernelEvent(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

void KernelEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(EventMutex());
    set_ = true;
    for (Waiter* waiter : waiters_) waiter->condition.notify_one();
    if (companion_ != nullptr) companion_->Set();
    TouchClock();
  }
}

void KernelEvent::SetCompanion(WakeSignal* signal) {
  std::lock_guard<std::mutex> lock(EventMutex());
  companion_ = signal;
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
  int r = ready();
  if (r >= 0) return r;
  if (timeoutMs == 0) return -1;

  // Listed on every event until the wait ends, under the event mutex, so no Set between a look at the
  // events and the wait that follows is missed.
  Waiter waiter;
  for (int i = 0; i < count; ++i) events[i]->waiters_.push_back(&waiter);
  std::optional<ClockWaitScope> waiting;
  for (;;) {
    ClockSource& clock = GetClockSource();
    if (!waiting) waiting.emplace(clock);
    // A look at the events and the time that finds nothing confirms the wait for a manual clock's driver;
    // a Set starts a new generation, and needs the event mutex held here.
    const uint64_t generation = waiting->Generation();
    r = ready();
    if (r >= 0) break;
    int64_t remainingUs = 0;
    if (timeoutMs > 0) {
      remainingUs = startUs + timeoutMs * 1000 - clock.MonotonicUs();
      if (remainingUs <= 0) break;
    }
    waiting->Confirm(generation);
    if (timeoutMs > 0) {
      // A manual clock moves without notifying: poll it in short real slices.
      auto slice = clock.IsManual() ? std::chrono::microseconds(500) : std::chrono::microseconds(remainingUs);
      waiter.condition.wait_for(lock, slice);
    } else if (clock.IsManual()) {
      waiter.condition.wait_for(lock, std::chrono::microseconds(500));
    } else {
      waiter.condition.wait(lock);
    }
  }
  for (int i = 0; i < count; ++i) {
    std::vector<Waiter*>& list = events[i]->waiters_;
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == &waiter) {
        list.erase(it);
        break;
      }
  }
  return r;
}

}  // namespace nq::platform
