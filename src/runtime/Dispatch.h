// Dispatch: the per-thread event dispatcher, its member callbacks and the wait over several events.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "runtime/Allocator.h"
#include "runtime/Event.h"

// The event dispatcher of one thread, found through Dispatch::Instance. Objects register their events
// with the calling thread's instance; the thread runs the loop, which waits until some events are
// signalled and calls their callbacks on that thread. Run, WaitFor, Stop, IsRegistered and Count are
// called on the owning thread only; registration takes mutex_ (after the event's own lock).
class Dispatch {
 public:
  // Calls a member function of an owner with the dispatcher and the event as its registered type.
  template <typename EventT, typename Owner>
  class MemberCallback : public Callback {
   public:
    using Member = void (Owner::*)(Dispatch&, EventT&);
    MemberCallback(Owner* owner, Member member) : owner_(owner), member_(member) {}
    void Invoke(Dispatch& dispatch, Event& event) override { (owner_->*member_)(dispatch, static_cast<EventT&>(event)); }

    // Raises std::bad_alloc when no memory is left.
    static MemberCallback* Create(Owner* owner, Member member) {
      return NQ_ALLOCATOR.New<MemberCallback>(owner, member);
    }

   private:
    Owner* owner_;  // must outlive the registration
    Member member_;
  };

  // Registers the event with the calling thread's dispatcher and a member callback that the dispatcher
  // owns and frees when the event is unregistered (or at once when the registration is refused).
  template <typename EventT, typename Owner>
  static bool RegisterMember(EventT& event, Owner* owner, void (Owner::*member)(Dispatch&, EventT&)) {
    Dispatch* dispatch = Instance();
    return dispatch->Register(&event, MemberCallback<EventT, Owner>::Create(owner, member), true);
  }

  // The calling thread's dispatcher, made on its first call and released (after unregistering every
  // event) when the thread ends.
  static Dispatch* Instance();

  Dispatch();
  virtual ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // False (with a trace line) when the event is registered already, here or elsewhere; a refused
  // callback is freed when ownsCallback is true.
  virtual bool Register(Event* event, Callback* callback, bool ownsCallback);
  virtual bool Unregister(Event* event);
  virtual void UnregisterAll();
  virtual bool IsRegistered(Event* event) const { return registered_.count(event) != 0; }
  virtual int Count() const { return static_cast<int>(registered_.size()); }
  virtual void Dump();
  // Delivers events for timeoutMs (-1: until Stop). Always false.
  virtual bool Run(int timeoutMs);
  // Delivers registered events until event is signalled (true) or the time is up (false).
  virtual bool WaitFor(Event* event, int timeoutMs);
  // The general run: delivers the registered events until one of the n extra events is signalled;
  // returns how many were (stored in signalled when not null), 0 on time-out or stop.
  virtual int Run(int n, Event** extra, Event** signalled, int timeoutMs);
  // Ends the run after the event being delivered, or when the current wait ends; a run clears it at its start.
  virtual void Stop() { stop_.store(true); }
  virtual void SetWaitable(Event* event, bool waitable);
  // Calls the event's callback on the calling thread.
  virtual void Deliver(Event& event);
  // The hook through which each pass's wait time passes.
  virtual uint32_t AdjustTimeout(uint32_t ms) { return ms; }
  // waitable false makes unwaitable only the events that are not registered.
  virtual void SetWaitable(int n, Event** events, bool waitable);

 private:
  std::unordered_set<Event*> registered_;  // changed under mutex_, read by the owning thread's run
  std::vector<Event*> waitable_;           // in the order made waitable; same rule
  std::atomic<bool> stop_{true};
  Mutex mutex_;
};

// Waits until some of the n events (null entries skipped) are signalled or timeoutMs passes (-1: no
// limit). Polled events are tested between sleeps of at least 10 ms; events with a kernel handle are
// waited on together. Stores the signalled ones in signalled (room for n, may be null), polled ones
// first; returns their number, 0 on time-out.
int WaitForEvents(int n, Event** events, Event** signalled, int timeoutMs);
