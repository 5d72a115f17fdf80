// The per-thread dispatcher: registration, the run loop and WaitForEvents.
#include "runtime/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "runtime/Trace.h"

namespace {

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
constexpr uint32_t kMinimumSleepMs = 10;

// A time-out counting down on the process clock; -1 never runs out.
class Countdown {
 public:
  explicit Countdown(int timeoutMs) : timeoutMs_(timeoutMs), startMs_(nq::platform::MonotonicMs()) {}
  // [ms] left: unlimited for -1, 0 once passed.
  uint32_t Left() const {
    if (timeoutMs_ < 0) return kUnlimited;
    const int64_t left = timeoutMs_ - (nq::platform::MonotonicMs() - startMs_);
    return left > 0 ? static_cast<uint32_t>(left) : 0;
  }

 private:
  int timeoutMs_;
  int64_t startMs_;
};

int ToTimeoutMs(uint32_t ms) { return ms == kUnlimited ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT_MAX)); }

// The thread's dispatcher; released with the thread, after unregistering its events, so nothing stays
// in the allocator's records once a thread has ended.
struct DispatchSlot {
  Dispatch* dispatch = nullptr;
  ~DispatchSlot() {
    Dispatch* d = dispatch;
    dispatch = nullptr;
    if (d != nullptr) NQ_ALLOCATOR.Delete(d);
  }
};
thread_local DispatchSlot dispatchSlot;
std::atomic<int> tlsIndex_{0};

// The descriptors of a wait's socket events, waited on together with the signal its bell sets. A socket
// that the system reports ready while its event stays clear (or a descriptor it no longer knows) is handed
// back to polling, so the wait never spins.
class SocketWatch {
 public:
  SocketWatch(const std::vector<Event*>& polled, const std::vector<bool>& rings, bool alone,
              nq::platform::KernelEvent& bell)
      : polled_(polled), bell_(bell), watched_(polled.size(), false) {
    // The thread's signal, made once: a dispatcher waits many times a second.
    thread_local nq::platform::WakeSignal signal;
    if (!alone || !signal.IsValid()) return;  // kernel handles cannot be waited on with descriptors
    for (size_t i = 0; i < polled.size(); ++i) {
      int fds[3] = {-1, -1, -1};
      if (rings[i] || !polled[i]->GetSockets(&fds[0], &fds[1], &fds[2])) continue;
      const int conditions[3] = {nq::platform::kSocketReadable, nq::platform::kSocketWritable,
                                 nq::platform::kSocketException};
      for (int k = 0; k < 3; ++k)
        if (fds[k] >= 0) {
          entries_.push_back({fds[k], conditions[k], 0});
          owners_.push_back(i);
          watched_[i] = true;
        }
    }
    if (entries_.empty()) return;
    signal_ = &signal;
    signal_->Reset();
    bell_.SetCompanion(signal_);
    entries_.push_back({signal_->GetFd(), nq::platform::kSocketReadable, 0});
  }
  ~SocketWatch() {
    if (signal_ != nullptr) bell_.SetCompanion(nullptr);
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  bool Active() const { return signal_ != nullptr; }
  bool Watches(size_t polledIndex) const { return watched_[polledIndex]; }

  // Counted as the clock's waiter, as a wait on the bell is; the time-out runs on the process clock.
  void Wait(int timeoutMs) {
    nq::platform::ClockWaitScope waiting(nq::platform::GetClockSource());
    const int result = nq::platform::WaitSockets(entries_.data(), entries_.size(), timeoutMs);
    bool anyReady = false;
    for (const nq::platform::SocketWait& entry : entries_) anyReady = anyReady || entry.ready != 0;
    if (entries_.back().ready != 0) {
      signal_->Reset();
      bell_.Reset();
    }
    if (result < 0 || (result > 0 && !anyReady)) Stop();  // a failed wait or a descriptor gone: poll again
  }

  // After a look at the events: those whose socket was ready yet which stayed clear go back to polling.
  void DropUnsignalled() {
    if (!Active()) return;
    for (size_t k = 0; k + 1 < entries_.size();) {
      const size_t owner = owners_[k];
      if (entries_[k].ready != 0 && !polled_[owner]->IsSignalled()) {
        for (size_t j = 0; j < owners_.size(); ++j)
          if (owners_[j] == owner) entries_[j].fd = -1;  // poll() skips negative descriptors
        watched_[owner] = false;
      }
      entries_[k].ready = 0;
      ++k;
    }
  }

 private:
  void Stop() {
    bell_.SetCompanion(nullptr);
    signal_ = nullptr;
    std::fill(watched_.begin(), watched_.end(), false);
  }

  const std::vector<Event*>& polled_;
  nq::platform::KernelEvent& bell_;
  std::vector<bool> watched_;                     // by index into polled_
  std::vector<nq::platform::SocketWait> entries_;  // the sockets, then the signal
  std::vector<size_t> owners_;                    // polled_ index of each socket entry
  nq::platform::WakeSignal* signal_ = nullptr;    // null: nothing watched, the events are polled
};

}  // namespace

Dispatch* Dispatch::Instance() {
  if (tlsIndex_.load() == 0) {
    int expected = 0;
    if (tlsIndex_.compare_exchange_strong(expected, 1))
      TRACE_LOG(TRACE_DEBUG3, "Allocated new tlsIndex_: " << tlsIndex_.load());
  }
  if (dispatchSlot.dispatch == nullptr) {
    dispatchSlot.dispatch = NQ_ALLOCATOR.New<Dispatch>();
    TRACE_LOG(TRACE_DEBUG3, "Allocated new instance: " << static_cast<const void*>(dispatchSlot.dispatch));
  }
  if (TraceGetVerboseLevel() >= 6) TRACE_LOG(7, "Dispatch event count : " << dispatchSlot.dispatch->Count());
  return dispatchSlot.dispatch;
}

Dispatch::Dispatch() = default;

Dispatch::~Dispatch() { UnregisterAll(); }

bool Dispatch::Register(Event* event, Callback* callback, bool ownsCallback) {
  SingleLock eventLock(&event->registrationMutex_);
  SingleLock lock(&mutex_);
  bool refused = true;
  if (registered_.count(event) != 0) {
    TRACE_LOG(TRACE_DEBUG3, "Attempting to register an event which is already registered.");
  } else if (event->dispatch_.load() != nullptr) {
    TRACE_LOG(TRACE_DEBUG3, "Attempting to register an event which is already handled.");
  } else {
    refused = false;
  }
  if (refused) {
    if (ownsCallback && callback != nullptr) NQ_ALLOCATOR.Delete(callback);
    return false;
  }
  registered_.insert(event);
  SetWaitable(event, true);
  event->dispatch_.store(this);
  event->callback_ = callback;
  event->ownsCallback_ = ownsCallback;
  return true;
}

bool Dispatch::Unregister(Event* event) {
  SingleLock eventLock(&event->registrationMutex_);
  SingleLock lock(&mutex_);
  if (registered_.erase(event) == 0) return false;
  SetWaitable(event, false);
  event->dispatch_.store(nullptr);
  if (event->callback_ != nullptr && event->ownsCallback_) NQ_ALLOCATOR.Delete(event->callback_);
  event->callback_ = nullptr;
  return true;
}

void Dispatch::UnregisterAll() {
  while (!registered_.empty()) Unregister(*registered_.begin());
}

void Dispatch::Dump() {
  TRACE_LOG(TRACE_DEBUG3, "Registered Events Count: " << Count());
  TRACE_LOG(TRACE_DEBUG3, "Waitable events count: " << waitable_.size());
}

bool Dispatch::Run(int timeoutMs) {
  Run(0, nullptr, nullptr, timeoutMs);
  return false;
}

bool Dispatch::WaitFor(Event* event, int timeoutMs) { return Run(1, &event, nullptr, timeoutMs) > 0; }

int Dispatch::Run(int n, Event** extra, Event** signalled, int timeoutMs) {
  stop_.store(false);
  const Countdown countdown(timeoutMs);
  std::vector<Event*> pass;  // private, so callbacks may register, unregister and run nested loops
  // On a manual clock the run is a clock wait: with nothing to wait for, the loop only looks at the clock,
  // and a look that finds the time not up confirms the wait (waits for events confirm their own).
  nq::platform::ClockSource& clock = nq::platform::GetClockSource();
  nq::platform::ClockWaitScope waiting(clock);
  for (;;) {
    const uint64_t generation = waiting.Generation();
    const bool idle = n == 0 && waitable_.empty();
    for (int i = 0; i < n; ++i) waitable_.push_back(extra[i]);
    pass.assign(waitable_.size(), nullptr);
    int found = 0;
    if (!waitable_.empty())
      found = WaitForEvents(static_cast<int>(waitable_.size()), waitable_.data(), pass.data(),
                            ToTimeoutMs(AdjustTimeout(countdown.Left())));
    // The extra events leave the list before any callback runs.
    waitable_.resize(waitable_.size() - static_cast<size_t>(n));
    pass.resize(static_cast<size_t>(found));

    if (n > 0) {
      const int k = WaitForEvents(n, extra, signalled, 0);
      if (k > 0) return k;
    }
    for (Event* event : pass) {
      // An event unregistered (perhaps deleted) or cleared by an earlier callback is skipped.
      if (registered_.count(event) != 0 && event->IsSignalled()) event->Fire();
      if (n > 0) {
        const int k = WaitForEvents(n, extra, signalled, 0);
        if (k > 0) return k;
      }
      if (stop_.load()) break;
    }
    if (countdown.Left() == 0 || stop_.load()) return 0;
    if (idle && clock.IsManual()) {
      waiting.Confirm(generation);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

void Dispatch::SetWaitable(Event* event, bool waitable) {
  SingleLock lock(&mutex_);
  auto it = std::find(waitable_.begin(), waitable_.end(), event);
  if (it != waitable_.end()) waitable_.erase(it);
  if (waitable) waitable_.push_back(event);
}

void Dispatch::SetWaitable(int n, Event** events, bool waitable) {
  for (int i = 0; i < n; ++i) {
    if (waitable)
      SetWaitable(events[i], true);
    else if (!IsRegistered(events[i]))
      SetWaitable(events[i], false);
  }
}

void Dispatch::Deliver(Event& event) {
  if (event.callback_ != nullptr) event.callback_->Invoke(*this, event);
}

int WaitForEvents(int n, Event** events, Event** signalled, int timeoutMs) {
  std::vector<Event*> polled;
  std::vector<Event*> handled;  // events with a kernel handle, at most the platform's 64 per wait
  for (int i = 0; i < n; ++i) {
    if (events[i] == nullptr) continue;
    if (events[i]->GetHandle() != nullptr) {
      if (handled.size() < static_cast<size_t>(nq::platform::KernelEvent::kMaximumWaitObjects))
        handled.push_back(events[i]);
    } else {
      polled.push_back(events[i]);
    }
  }
  const Countdown countdown(timeoutMs);
  if (polled.empty() && handled.empty()) {
    if (timeoutMs > 0) nq::platform::SleepMs(timeoutMs);
    return 0;
  }

  std::vector<bool> polledCounted(polled.size(), false);
  std::vector<bool> handledCounted(handled.size(), false);
  int count = 0;
  auto add = [&](Event* event) {
    if (signalled != nullptr) signalled[count] = event;
    ++count;
  };
  auto sweepPolled = [&] {
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!polledCounted[i] && polled[i]->IsSignalled()) {
        polledCounted[i] = true;
        add(polled[i]);
      }
    }
  };
  std::vector<nq::platform::KernelEvent*> handles;
  for (Event* event : handled) handles.push_back(event->GetHandle());
  // One wait on every handle (and the bell, when there is one, last); the one that released it first, then
  // every other that is set.
  auto waitHandles = [&](int ms, nq::platform::KernelEvent* bell) {
    std::vector<nq::platform::KernelEvent*> waitOn = handles;
    if (bell != nullptr) waitOn.push_back(bell);
    const int first = nq::platform::KernelEvent::WaitMultiple(waitOn.data(), static_cast<int>(waitOn.size()),
                                                              false, ms);
    if (first == -2) TRACE_LOG(TRACE_DEBUG2, " singleResult = WAIT_FAILED, GetLastError() = " << 0);
    if (first < 0) return;
    if (static_cast<size_t>(first) < handled.size()) {
      handledCounted[static_cast<size_t>(first)] = true;
      add(handled[static_cast<size_t>(first)]);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
      if (!handledCounted[i] && handles[i]->Wait(0) == nq::platform::WaitResult::Signaled) {
        handledCounted[i] = true;
        add(handled[i]);
      }
    }
  };

  if (polled.empty()) {
    waitHandles(timeoutMs < 0 ? -1 : timeoutMs, nullptr);
    return count;
  }
  // Polled events that ring a bell when they become signalled are not polled: the wait ends on the bell.
  // The bell is set up before the first look at the events, so a signal between a look and the wait that
  // follows it is never missed.
  nq::platform::KernelEvent bell(false, false);
  std::vector<bool> rings(polled.size(), false);
  // Takes the bell back from every event that rings it, however the wait ends (an exception included),
  // before the bell is gone.
  struct BellRelease {
    const std::vector<Event*>& polled;
    const std::vector<bool>& rings;
    nq::platform::KernelEvent& bell;
    ~BellRelease() {
      for (size_t i = 0; i < polled.size(); ++i)
        if (rings[i]) polled[i]->RemoveWaiter(&bell);
    }
  } release{polled, rings, bell};
  for (size_t i = 0; i < polled.size(); ++i) rings[i] = polled[i]->AddWaiter(&bell);
  // Socket events are not polled either: their descriptors are waited on, beside the signal the bell sets,
  // so the wait ends when a socket becomes ready, a bell rings or the next timer is due.
  SocketWatch watch(polled, rings, handled.empty(), bell);
  return [&] {
    for (;;) {
      sweepPolled();
      if (count > 0) {
        // With kernel events too, those already set are counted with the polled ones.
        if (!handled.empty()) waitHandles(0, nullptr);
        return count;
      }
      watch.DropUnsignalled();
      const uint32_t left = countdown.Left();
      if (handled.empty() && left == 0) return 0;
      uint32_t sleepMs = left;
      for (size_t i = 0; i < polled.size(); ++i)
        if (!rings[i] && !watch.Watches(i)) sleepMs = std::min(sleepMs, polled[i]->GetPollInterval());
      sleepMs = std::max(sleepMs, kMinimumSleepMs);
      if (watch.Active()) {
        watch.Wait(ToTimeoutMs(sleepMs));
      } else if (handled.empty()) {
        bell.Wait(ToTimeoutMs(sleepMs));
      } else {
        waitHandles(ToTimeoutMs(sleepMs), &bell);
        if (count > 0) return count;
        if (countdown.Left() == 0) return 0;
      }
    }
  }();
}
