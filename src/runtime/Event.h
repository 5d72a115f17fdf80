// Events a dispatcher waits for and calls back on: the Event base, AsyncEvent, TimerEvent and the Callback interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/KernelEvent.h"
#include "runtime/Mutex.h"
#include "runtime/Timer.h"

class Dispatch;
class Event;

// Called by a dispatcher with itself and the signalled event, on the thread that delivers the event.
class Callback {
 public:
  virtual void Invoke(Dispatch& dispatch, Event& event) = 0;
  virtual ~Callback() = default;
};

// Something a thread can wait for: a condition that is signalled or not. Every event of the library is a
// polled event (no kernel handle): waiters test IsSignalled between sleeps of GetPollInterval, at least
// 10 ms, unless the event rings a waiter's bell when it becomes signalled (AddWaiter), in which case they
// sleep until the bell or their time-out. Registered with at most one Dispatch at a time, which calls its
// callback when it is signalled.
class Event {
 public:
  Event();
  // An event still registered is unregistered (its owned callback freed) with a trace line.
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  virtual std::string GetName() const { return "Event"; }
  virtual void SetUserValue(int value) { userValue_ = value; }
  virtual int GetUserValue() const { return userValue_; }
  virtual bool IsSet() { return IsSignalled(); }
  virtual bool IsClear() { return !IsSignalled(); }
  // Address, poll interval, time to due and name, joined by ", ".
  virtual std::string Describe();
  virtual bool IsSignalled() = 0;
  // Waits for this event alone; timeoutMs -1 waits without limit. True when it was signalled.
  virtual bool Wait(int timeoutMs);
  // Hands the event to its dispatcher, which runs its callback now on the calling thread.
  virtual void Fire();
  // Called after a change of state or interval.
  virtual void OnStateChanged() {}
  // [ms] how long a waiter may sleep before testing again.
  virtual uint32_t GetPollInterval() { return 0; }
  // [ms] until due; -1 never.
  virtual int GetTimeToDue() { return -1; }
  // The descriptor a socket event watches, in its own place (-1 in the others); false for no socket.
  virtual bool GetSockets(int* read, int* write, int* except);
  // The kernel event to wait on, or null for a polled event.
  virtual nq::platform::KernelEvent* GetHandle() { return nullptr; }
  // A waiter's bell, set whenever the event becomes signalled until RemoveWaiter. False when the event
  // has no bells: its waiters keep polling it.
  virtual bool AddWaiter(nq::platform::KernelEvent* /*bell*/) { return false; }
  virtual void RemoveWaiter(nq::platform::KernelEvent* /*bell*/) {}

  Dispatch* GetDispatch() const { return dispatch_.load(); }

 private:
  friend class Dispatch;
  // Written only by Dispatch::Register and Dispatch::Unregister, under registrationMutex_; read by
  // whichever thread fires the event.
  std::atomic<Dispatch*> dispatch_{nullptr};
  Callback* callback_ = nullptr;
  bool ownsCallback_ = false;
  int userValue_ = 0;
  Mutex registrationMutex_;
};

// A boolean state that any thread may set or clear; signalled while set. Nothing clears it when its
// callback runs: that is the owner's business.
class AsyncEvent : public Event {
 public:
  AsyncEvent() = default;
  ~AsyncEvent() override = default;

  std::string GetName() const override { return "AsyncEvent"; }
  bool IsSignalled() override { return state_.load(); }
  // 10 while clear, so a waiter that polls finds a set event within 10 ms (waiters with a bell need not).
  uint32_t GetPollInterval() override { return state_.load() ? 0 : 10; }
  int GetTimeToDue() override { return state_.load() ? 0 : -1; }
  bool AddWaiter(nq::platform::KernelEvent* bell) override;
  void RemoveWaiter(nq::platform::KernelEvent* bell) override;

  // Stores the state; with state and fireNow true on a registered event, runs the callback at once on
  // the calling thread, with this event's state lock held.
  virtual void Set(bool state, bool fireNow);
  virtual bool Set(bool state) {
    Set(state, false);
    return IsSignalled();
  }

 private:
  std::atomic<bool> state_{false};
  Mutex stateMutex_;
  std::vector<nq::platform::KernelEvent*> bells_;  // waiting threads' bells; bellsMutex_
  Mutex bellsMutex_;
};

// Due when its interval has passed since it was constructed or re-armed. Interval 0: always due;
// -1: never. Used on the thread that owns it (no lock).
class TimerEvent : public Event {
 public:
  explicit TimerEvent(int intervalMs);
  ~TimerEvent() override = default;

  std::string GetName() const override { return "TimerEvent"; }
  bool IsSignalled() override { return Remaining() == 0; }
  uint32_t GetPollInterval() override { return Remaining(); }
  int GetTimeToDue() override { return static_cast<int>(Remaining()); }

  // Keeps the start: the next due time is start + phase + the new interval.
  virtual void SetInterval(int ms);
  virtual int GetInterval() const { return interval_; }
  // [ms] until due, 0 when due; all bits set for interval -1.
  virtual uint32_t Remaining();
  // keepPhase: due one interval after the previous due time, so a periodic timer does not drift with
  // late delivery (due again at once when delivery fell more than an interval behind). Otherwise due one
  // interval from now.
  virtual void Rearm(bool keepPhase);

 private:
  Timer timer_;
  int interval_;   // [ms]
  int phase_ = 0;  // [ms] added to the interval since the timer last started
};
