// Events and the per-thread dispatcher: timers, async events, registration, delivery passes and waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "runtime/Dispatch.h"
#include "runtime/SocketEvent.h"
#include "common/TestSupport.h"

namespace {

using nqtest::ClockDriver;
using nqtest::RunOnOwnThread;
using nqtest::TraceCapture;

// Owner of member callbacks: records which event was delivered, when, and on which thread.
struct Recorder {
  std::vector<std::string> names;
  std::vector<int64_t> timesMs;
  std::vector<uint32_t> threads;
  std::function<void(Dispatch&, Event&)> then;  // extra action inside the callback

  void Note(Dispatch& dispatch, Event& event) {
    names.push_back(std::to_string(event.GetUserValue()));
    timesMs.push_back(nq::platform::MonotonicMs());
    threads.push_back(nq::platform::GetCurrentThreadId());
    if (then) then(dispatch, event);
  }
  void OnTimer(Dispatch& dispatch, TimerEvent& event) { Note(dispatch, event); }
  void OnAsync(Dispatch& dispatch, AsyncEvent& event) { Note(dispatch, event); }
};

// An async event that counts its state changes.
class CountingAsyncEvent : public AsyncEvent {
 public:
  int changes = 0;
  void OnStateChanged() override { ++changes; }
};

TEST(TimerEvent, IntervalsAndRearm) {
  nq::platform::ScopedManualClock clock;
  TimerEvent always(0);
  EXPECT_TRUE(always.IsSignalled());
  TimerEvent never(-1);
  EXPECT_FALSE(never.IsSignalled());
  EXPECT_EQ(never.GetPollInterval(), 0xFFFFFFFFu);
  EXPECT_EQ(never.GetTimeToDue(), -1);
  never.Rearm(true);
  clock->AdvanceMs(1000000);
  EXPECT_FALSE(never.IsSignalled());

  TimerEvent timer(100);
  EXPECT_EQ(timer.Remaining(), 100u);
  clock->AdvanceMs(130);  // delivered 30 ms late
  EXPECT_TRUE(timer.IsSignalled());
  timer.Rearm(true);
  EXPECT_EQ(timer.Remaining(), 70u);
  timer.Rearm(false);
  EXPECT_EQ(timer.Remaining(), 100u);
  // Fallen more than one interval behind, a phase-keeping timer is due again at once.
  clock->AdvanceMs(250);
  timer.Rearm(true);
  EXPECT_TRUE(timer.IsSignalled());
  timer.Rearm(true);
  EXPECT_EQ(timer.Remaining(), 50u);
  // A new interval keeps the start and the phase (200 ms of it now, 250 ms elapsed).
  timer.SetInterval(400);
  EXPECT_EQ(timer.Remaining(), 350u);
}

// A dispatcher that runs on simulated time: each pass moves the manual clock by 1 ms instead of waiting,
// so timer tests are exact and independent of the machine's load.
class SteppingDispatch : public Dispatch {
 public:
  explicit SteppingDispatch(nq::platform::ManualClock& clock) : clock_(clock) {}
  uint32_t AdjustTimeout(uint32_t) override {
    clock_.AdvanceMs(1);
    return 0;
  }

 private:
  nq::platform::ManualClock& clock_;
};

TEST(Dispatch, TimerIsDeliveredWhenDueAndAgainUntilRearmed) {
  nq::platform::ScopedManualClock clock;
  SteppingDispatch dispatch(clock.clock());
  TimerEvent timer(30);
  Recorder recorder;
  dispatch.Register(&timer, Dispatch::MemberCallback<TimerEvent, Recorder>::Create(&recorder, &Recorder::OnTimer),
                    true);
  const int64_t start = nq::platform::MonotonicMs();
  EXPECT_FALSE(dispatch.Run(100));
  EXPECT_EQ(nq::platform::MonotonicMs() - start, 100);
  ASSERT_EQ(recorder.timesMs.size(), 71u);  // never re-armed: delivered in every pass from 30 ms on
  EXPECT_EQ(recorder.timesMs[0] - start, 30);
}

TEST(Dispatch, PeriodicTimerRearmedWithPhase) {
  nq::platform::ScopedManualClock clock;
  SteppingDispatch dispatch(clock.clock());
  TimerEvent timer(20);
  Recorder recorder;
  recorder.then = [&](Dispatch&, Event&) {
    clock->AdvanceMs(7);  // a slow callback: the next due time must not drift by it
    timer.Rearm(true);
  };
  dispatch.Register(&timer, Dispatch::MemberCallback<TimerEvent, Recorder>::Create(&recorder, &Recorder::OnTimer),
                    true);
  const int64_t start = nq::platform::MonotonicMs();
  dispatch.Run(105);
  ASSERT_EQ(recorder.timesMs.size(), 5u);
  for (size_t i = 0; i < recorder.timesMs.size(); ++i) EXPECT_EQ(recorder.timesMs[i] - start, 20 * int64_t(i + 1));
  // Re-armed without the phase, the same slow callback pushes every due time back.
  recorder.timesMs.clear();
  recorder.then = [&](Dispatch&, Event&) {
    clock->AdvanceMs(7);
    timer.Rearm(false);
  };
  timer.Rearm(false);
  const int64_t restart = nq::platform::MonotonicMs();
  dispatch.Run(60);
  ASSERT_EQ(recorder.timesMs.size(), 2u);
  EXPECT_EQ(recorder.timesMs[0] - restart, 20);
  EXPECT_EQ(recorder.timesMs[1] - restart, 47);
}

TEST(AsyncEvent, FireNowRunsTheCallbackOnTheSettingThread) {
  std::atomic<bool> registered{false};
  std::atomic<bool> done{false};
  CountingAsyncEvent event;
  Recorder recorder;
  // Unregistered, fireNow only changes the state.
  event.Set(true, true);
  EXPECT_TRUE(event.IsSignalled());
  EXPECT_EQ(event.changes, 1);
  event.Set(false);

  nqtest::TestThread owner(
      [&] {
        Dispatch::RegisterMember<AsyncEvent>(event, &recorder, &Recorder::OnAsync);
        registered = true;
        while (!done.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        Dispatch::Instance()->Unregister(&event);
      },
      [&] { done = true; });
  ASSERT_TRUE(nqtest::WaitUntil([&] { return registered.load(); }));
  event.Set(true, true);
  ASSERT_EQ(recorder.threads.size(), 1u);  // before Set returned
  EXPECT_EQ(recorder.threads[0], nq::platform::GetCurrentThreadId());
  // Already set: the callback runs again, the state change hook does not.
  event.Set(true, true);
  EXPECT_EQ(recorder.threads.size(), 2u);
  EXPECT_EQ(event.changes, 3);
  // Without fireNow nothing is delivered by the setter.
  event.Set(false);
  EXPECT_TRUE(event.Set(true) && recorder.threads.size() == 2u);
  done = true;
  ASSERT_TRUE(owner.Join());
}

TEST(Dispatch, WaitForReturnsOnItsEventWithoutDeliveringTheOthers) {
  RunOnOwnThread([&] {
    AsyncEvent registered;
    AsyncEvent own;
    Recorder recorder;
    Dispatch::RegisterMember(registered, &recorder, &Recorder::OnAsync);
    registered.Set(true);
    own.Set(true);
    Dispatch* dispatch = Dispatch::Instance();
    // Both signalled in the same pass: it returns at once and the other waits for the next run.
    EXPECT_TRUE(dispatch->WaitFor(&own, -1));
    EXPECT_TRUE(recorder.names.empty());
    dispatch->Run(0);
    EXPECT_EQ(recorder.names.size(), 1u);

    // Its event set by a callback: the events signalled before it are delivered first.
    own.Set(false);
    recorder.then = [&](Dispatch&, Event&) {
      registered.Set(false);
      own.Set(true);
    };
    EXPECT_TRUE(dispatch->WaitFor(&own, -1));
    EXPECT_EQ(recorder.names.size(), 2u);
    dispatch->Unregister(&registered);
  });
}

TEST(Dispatch, CallbackDeletingAnotherSignalledEvent) {
  RunOnOwnThread([&] {
    TraceCapture trace;
    AsyncEvent first;
    auto* second = NQ_ALLOCATOR.New<AsyncEvent>();
    first.SetUserValue(1);
    second->SetUserValue(2);
    Recorder recorder;
    Dispatch* dispatch = Dispatch::Instance();
    Dispatch::RegisterMember(first, &recorder, &Recorder::OnAsync);
    Dispatch::RegisterMember(*second, &recorder, &Recorder::OnAsync);
    first.Set(true);
    second->Set(true);
    recorder.then = [&](Dispatch&, Event& event) {
      if (&event == &first && second != nullptr) {
        NQ_ALLOCATOR.Delete(second);  // still registered: its destructor unregisters it
        second = nullptr;
      }
    };
    dispatch->Run(0);
    EXPECT_EQ(recorder.names, std::vector<std::string>{"1"});
    EXPECT_EQ(dispatch->Count(), 1);
    EXPECT_TRUE(trace.Contains("Event: Deleting a registered event"));
    dispatch->Unregister(&first);
  });
}

TEST(Dispatch, StopEndsTheRunAfterTheCurrentEvent) {
  RunOnOwnThread([&] {
    AsyncEvent a;
    AsyncEvent b;
    a.SetUserValue(1);
    b.SetUserValue(2);
    Recorder recorder;
    recorder.then = [](Dispatch& dispatch, Event&) { dispatch.Stop(); };
    Dispatch* dispatch = Dispatch::Instance();
    Dispatch::RegisterMember(a, &recorder, &Recorder::OnAsync);
    Dispatch::RegisterMember(b, &recorder, &Recorder::OnAsync);
    a.Set(true);
    b.Set(true);
    dispatch->Stop();  // a stop before the run does not count
    EXPECT_FALSE(dispatch->Run(-1));
    EXPECT_EQ(recorder.names, std::vector<std::string>{"1"});
    // Making a waitable event waitable again moves it to the end of the list.
    dispatch->SetWaitable(&a, true);
    dispatch->Run(-1);
    EXPECT_EQ(recorder.names, (std::vector<std::string>{"1", "2"}));
    dispatch->UnregisterAll();
    EXPECT_EQ(dispatch->Count(), 0);
  });
}

TEST(Dispatch, RegistrationIsRefusedTwice) {
  TraceCapture trace;
  AsyncEvent event;
  Recorder recorder;
  std::promise<void> registered;
  std::promise<void> done;
  std::thread owner([&] {
    EXPECT_TRUE(Dispatch::RegisterMember(event, &recorder, &Recorder::OnAsync));
    // Twice with the same dispatcher: refused, and the new callback is freed.
    EXPECT_FALSE(Dispatch::RegisterMember(event, &recorder, &Recorder::OnAsync));
    registered.set_value();
    done.get_future().wait();
  });
  registered.get_future().wait();
  RunOnOwnThread([&] {
    EXPECT_FALSE(Dispatch::RegisterMember(event, &recorder, &Recorder::OnAsync));
    EXPECT_FALSE(Dispatch::Instance()->Unregister(&event));
  });
  done.set_value();
  owner.join();
  EXPECT_TRUE(trace.Contains("Attempting to register an event which is already registered."));
  EXPECT_TRUE(trace.Contains("Attempting to register an event which is already handled."));
  // The owner thread ended with the event registered: its dispatcher let go of it.
  EXPECT_EQ(event.GetDispatch(), nullptr);
}

TEST(Dispatch, InstanceBelongsToItsThread) {
  Dispatch* first = nullptr;
  Dispatch* again = nullptr;
  RunOnOwnThread([&] {
    first = Dispatch::Instance();
    again = Dispatch::Instance();
    std::thread other([&] { EXPECT_NE(Dispatch::Instance(), first); });
    other.join();
  });
  EXPECT_EQ(first, again);
}

TEST(Event, WaitPollsOnTheClock) {
  nq::platform::ScopedManualClock clock;
  AsyncEvent event;
  // A time-out of 0 on a clear event returns without sleeping (the manual clock never moves here).
  EXPECT_FALSE(event.Wait(0));
  event.Set(true);
  EXPECT_TRUE(event.Wait(0));
  event.Set(false);
  const int64_t start = nq::platform::MonotonicMs();
  {
    ClockDriver driver(clock.clock());
    EXPECT_FALSE(event.Wait(25));
  }
  EXPECT_GE(nq::platform::MonotonicMs() - start, 25);
  // Without a limit it returns once another thread sets it.
  ClockDriver driver(clock.clock());
  std::thread setter([&] { event.Set(true); });
  EXPECT_TRUE(event.Wait(-1));
  setter.join();
}

// An event with a kernel handle, as the wait over several events still supports.
class HandleEvent : public Event {
 public:
  nq::platform::KernelEvent kernel{true, false};
  bool IsSignalled() override { return kernel.IsSet(); }
  nq::platform::KernelEvent* GetHandle() override { return &kernel; }
};

TEST(WaitForEvents, PolledEventsComeBeforeHandleEvents) {
  HandleEvent handled;
  AsyncEvent polled;
  AsyncEvent clear;
  Event* events[] = {&handled, nullptr, &clear, &polled};
  Event* signalled[4] = {};
  EXPECT_EQ(WaitForEvents(4, events, signalled, 0), 0);
  handled.kernel.Set();
  polled.Set(true);
  ASSERT_EQ(WaitForEvents(4, events, signalled, -1), 2);
  EXPECT_EQ(signalled[0], &polled);
  EXPECT_EQ(signalled[1], &handled);
  Event* only[] = {&handled};
  EXPECT_EQ(WaitForEvents(1, only, nullptr, -1), 1);
  EXPECT_TRUE(handled.Wait(-1));
}

// A waiter sleeps until an async event it waits for is set or its next timer is due, not in 10 ms polling
// slices: with the clock standing still (no driver moves it), a set from another thread ends the wait at
// once, alone, beside a timer that is not due, and beside an event with a kernel handle.
TEST(WaitForEvents, AsyncEventEndsTheWaitWithoutTheClockMoving) {
  nq::platform::ScopedManualClock clock;
  HandleEvent handled;
  TimerEvent timer(100);
  for (const std::string company : {"alone", "timer", "handle"}) {
    SCOPED_TRACE(company);
    AsyncEvent event;
    std::vector<Event*> events{&event};
    if (company == "timer") events.push_back(&timer);
    if (company == "handle") events.push_back(&handled);
    std::atomic<int> found{-1};
    // Released (should the wait not end) by the event and a clock step that lets a polling waiter go.
    nqtest::TestThread waiter(
        [&] { found = WaitForEvents(static_cast<int>(events.size()), events.data(), nullptr, -1); },
        [&] { event.Set(true), clock->AdvanceMs(200); });
    ASSERT_TRUE(nqtest::WaitSettled(clock.clock()));
    event.Set(true);
    const bool ended = nqtest::WaitUntil([&] { return found.load() >= 0; });
    EXPECT_TRUE(ended);
    if (!ended) event.Set(true), clock->AdvanceMs(200);
    ASSERT_TRUE(waiter.Join());
    EXPECT_EQ(found.load(), 1);
  }
  // Dispatch::Run delivers it the same way, its timer still far off.
  RunOnOwnThread([&] {
    Dispatch* dispatch = Dispatch::Instance();
    Recorder recorder;
    AsyncEvent event;
    event.SetUserValue(7);
    TimerEvent far(1000);
    Dispatch::RegisterMember(event, &recorder, &Recorder::OnAsync);
    Dispatch::RegisterMember(far, &recorder, &Recorder::OnTimer);
    recorder.then = [](Dispatch& d, Event& e) {
      static_cast<AsyncEvent&>(e).Set(false);
      d.Stop();
    };
    std::atomic<bool> delivered{false};
    bool prompt = false;
    std::thread setter([&] {
      // Set once the dispatcher waits; should it not be delivered at once, a step lets a polling dispatcher
      // go, so the run ends.
      EXPECT_TRUE(nqtest::WaitSettled(clock.clock()));
      event.Set(true);
      prompt = nqtest::WaitUntil([&] { return delivered.load(); });
      if (!prompt) clock->AdvanceMs(20);
    });
    dispatch->Run(-1);
    delivered = true;
    setter.join();
    EXPECT_TRUE(prompt);
    EXPECT_EQ(recorder.names, std::vector<std::string>{"7"});
    dispatch->Unregister(&event);
    dispatch->Unregister(&far);
  });
}

// Socket events are waited on with their descriptors, not polled every 10 ms: with the clock standing still,
// data arriving on the socket ends the wait at once, alone and beside a timer that is not due; an async event
// set while the socket is watched ends it too; a socket that is ready but stays unsignalled (its event says
// so) does not make the wait spin, and the wait still ends on its time-out.
class StubbornReadEvent : public SocketReadEvent {
 public:
  using SocketReadEvent::SocketReadEvent;
  bool IsSignalled() override {
    ++looks;
    return false;
  }
  std::atomic<int> looks{0};
};

TEST(WaitForEvents, SocketsAreWaitedOnNotPolled) {
  nq::platform::ScopedManualClock clock;
  struct Case {
    const char* name;
    bool timer;
    bool async;  // set the async event instead of sending data
  };
  for (const Case& c : {Case{"socket alone", false, false}, Case{"socket beside a timer", true, false},
                        Case{"async event beside the socket", false, true}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketReadEvent readable(fds[0]);
    AsyncEvent async;
    TimerEvent timer(100);
    std::vector<Event*> events{&readable, &async};
    if (c.timer) events.push_back(&timer);
    std::atomic<int> found{-1};
    Event* signalled[3] = {};
    // Released (should the wait not end) by the async event and a clock step that lets a polling waiter go.
    nqtest::TestThread waiter(
        [&] { found = WaitForEvents(static_cast<int>(events.size()), events.data(), signalled, -1); },
        [&] { async.Set(true), clock->AdvanceMs(200); });
    ASSERT_TRUE(nqtest::WaitSettled(clock.clock()));
    if (c.async)
      async.Set(true);
    else
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    const bool ended = nqtest::WaitUntil([&] { return found.load() >= 0; });
    EXPECT_TRUE(ended);
    if (!ended) async.Set(true), clock->AdvanceMs(200);
    ASSERT_TRUE(waiter.Join());
    EXPECT_EQ(found.load(), 1);
    EXPECT_EQ(signalled[0], c.async ? static_cast<Event*>(&async) : &readable);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Ready but unsignalled: looked at a few times, then polled on the clock like any polled event.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  StubbornReadEvent stubborn(fds[0]);
  std::atomic<int> found{-1};
  nqtest::TestThread waiter(
      [&] {
        Event* events[] = {&stubborn};
        found = WaitForEvents(1, events, nullptr, 50);
      },
      [&] { clock->AdvanceMs(1000000); });
  // Settled, the waiter has given up on the socket and waits on the clock for its time-out.
  ASSERT_TRUE(nqtest::WaitSettled(clock.clock()));
  const int looks = stubborn.looks.load();
  EXPECT_LE(looks, 3);
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 60));
  ASSERT_TRUE(waiter.Join());
  EXPECT_EQ(found.load(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// An async event that counts the bells of waiters it holds.
class BellCountingEvent : public AsyncEvent {
 public:
  bool AddWaiter(nq::platform::KernelEvent* bell) override {
    const bool rings = AsyncEvent::AddWaiter(bell);
    if (rings) ++bells;
    return rings;
  }
  void RemoveWaiter(nq::platform::KernelEvent* bell) override {
    AsyncEvent::RemoveWaiter(bell);
    --bells;
  }
  int bells = 0;
};

// An event whose sockets cannot be looked up: the socket watch's set-up fails as an allocation would.
class SocketlessEvent : public Event {
 public:
  bool IsSignalled() override { return false; }
  bool GetSockets(int*, int*, int*) override { throw std::bad_alloc(); }
};

// A wait that ends by an exception takes back the bells it gave: none stays behind for a later Set to ring.
TEST(WaitForEvents, AnExceptionLeavesNoBellBehind) {
  BellCountingEvent ringing;
  SocketlessEvent failing;
  Event* events[] = {&ringing, &failing};
  EXPECT_THROW(WaitForEvents(2, events, nullptr, 0), std::bad_alloc);
  EXPECT_EQ(ringing.bells, 0);
}

TEST(Event, DescribeAndDefaults) {
  TimerEvent timer(-1);
  const std::string text = timer.Describe();
  EXPECT_NE(text.find(", 4294967295, -1, TimerEvent"), std::string::npos) << text;
  int r = 5, w = 5, e = 5;
  EXPECT_FALSE(timer.GetSockets(&r, &w, &e));
  EXPECT_EQ(r, 5);
  EXPECT_EQ(timer.GetUserValue(), 0);
}

}  // namespace
