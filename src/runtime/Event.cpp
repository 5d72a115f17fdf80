// The Event base, AsyncEvent and TimerEvent.
#include "runtime/Event.h"

#include <algorithm>
#include <sstream>

#include "runtime/Dispatch.h"
#include "runtime/Trace.h"

Event::Event() = default;

Event::~Event() {
  // Loaded once so the null test and the Unregister call see the same dispatcher.
  Dispatch* dispatch = dispatch_.load();
  if (dispatch != nullptr) {
    // The subclass part is gone by now, so the name is always the base's.
    TRACE_LOG(TRACE_DEBUG1, GetName() << ": " << "Deleting a registered event");
    dispatch->Unregister(this);
  }
}

std::string Event::Describe() {
  std::ostringstream text;
  // A clear AsyncEvent gives its address, then 10, -1, AsyncEvent.
  text << static_cast<const void*>(this) << ", " << GetPollInterval() << ", " << GetTimeToDue() << ", " << GetName();
  return text.str();
}

bool Event::Wait(int timeoutMs) {
  // A one-entry array for the general wait; only the count matters, so no signalled list is kept.
  Event* self = this;
  return WaitForEvents(1, &self, nullptr, timeoutMs) > 0;
}

void Event::Fire() {
  // An unregistered event is not delivered.
  Dispatch* dispatch = dispatch_.load();
  if (dispatch != nullptr) dispatch->Deliver(*this);
}

bool Event::GetSockets(int*, int*, int*) { return false; }

bool AsyncEvent::AddWaiter(nq::platform::KernelEvent* bell) {
  SingleLock lock(&bellsMutex_);
  // A bell added twice is stored twice; each RemoveWaiter takes away one copy.
  bells_.push_back(bell);
  return true;
}

void AsyncEvent::RemoveWaiter(nq::platform::KernelEvent* bell) {
  SingleLock lock(&bellsMutex_);
  auto it = std::find(bells_.begin(), bells_.end(), bell);
  if (it != bells_.end()) bells_.erase(it);
}

void AsyncEvent::Set(bool state, bool fireNow) {
  SingleLock lock(&stateMutex_);
  const bool old = state_.exchange(state);
  // Bells ring only on the change from clear to set, while fireNow fires whenever state is true,
  // even on an event that was already set.
  if (state && !old) {
    SingleLock bellsLock(&bellsMutex_);
    for (nq::platform::KernelEvent* bell : bells_) bell->Set();
  }
  if (state && fireNow && GetDispatch() != nullptr) Fire();
  if (old != state) OnStateChanged();
}

TimerEvent::TimerEvent(int intervalMs) : interval_(intervalMs) {}

void TimerEvent::SetInterval(int ms) {
  interval_ = ms;
  OnStateChanged();
}

uint32_t TimerEvent::Remaining() {
  if (interval_ == 0) return 0;
  if (interval_ == -1) return 0xFFFFFFFFu;
  // Interval 100, phase 0, 30 ms elapsed: due at 100, so 70 remains.
  const uint32_t due = static_cast<uint32_t>(phase_) + static_cast<uint32_t>(interval_);
  const uint32_t elapsed = timer_.Elapsed();
  return elapsed < due ? due - elapsed : 0;
}

void TimerEvent::Rearm(bool keepPhase) {
  if (keepPhase && interval_ != -1) {
    // Interval 100, due at 100, rearmed at 130: phase becomes 100, due at 200, 70 ms away; rearmed
    // at 250 instead, it is due at once.
    phase_ += interval_;
  } else {
    phase_ = 0;
    timer_.Restart();
  }
  OnStateChanged();
}
