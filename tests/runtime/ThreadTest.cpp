// SimpleThread: start and end hooks, the tick loop and its waits, waking, terminating and naming.
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <vector>

#include "runtime/Thread.h"
#include "common/TestSupport.h"

namespace {

using nqtest::TraceCapture;
using nqtest::WaitUntil;

// Records every hook call; Tick returns tickResult_ and may terminate itself on a chosen tick.
class ProbeThread : public SimpleThread {
 public:
  // Terminate here stops the thread before this class's members, which the hooks use, are
  // destroyed ahead of the base.
  ~ProbeThread() override { Terminate(); }

  std::atomic<bool> startResult{true};
  std::atomic<bool> wakeInStart{false};
  std::atomic<int> tickResult{-1};
  std::atomic<int> terminateOnTick{0};  // 1-based tick that calls Terminate; 0 never
  std::atomic<int> starts{0};
  std::atomic<int> destroys{0};
  std::string threadName;  // as the system reports it, read in the first Tick

  // A tick count is the number of entries in woken_, read under the same mutex Tick uses.
  int Ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(woken_.size());
  }
  std::vector<bool> Woken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return woken_;
  }
  std::vector<int64_t> TickTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 protected:
  bool OnStart(void* param) override {
    ++starts;
    // A non-null parameter given to Create arrives here and becomes the thread's name.
    if (param != nullptr) SetName(static_cast<const char*>(param));
    // A Wake during OnStart must carry over into the first Tick as woken.
    if (wakeInStart) Wake();
    // False makes Create fail and ends the thread before any Tick or OnDestroy.
    return startResult;
  }
  int Tick(bool woken) override {
    int n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_.push_back(woken);
      times_.push_back(nq::platform::MonotonicMs());
      n = static_cast<int>(woken_.size());
      if (n == 1) {
        // The system name is read on the first tick only; 16 bytes is the usual pthread name limit
        // of 15 characters plus the null, and "AudioController" is exactly 15.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        threadName = name;
      }
    }
    // Terminate from the thread itself logs that it cannot destroy itself, yet no further tick
    // follows.
    if (n == terminateOnTick) Terminate();
    // The result picks the wait before the next tick: negative waits for Wake, positive waits that
    // many clock milliseconds, and 0 ticks again at once.
    return tickResult;
  }
  void OnDestroy() override { ++destroys; }

 private:
  std::mutex mutex_;
  std::vector<bool> woken_;
  std::vector<int64_t> times_;
};

// A false OnStart makes Create return false with one start, no tick and no destroy, and leaves the
// object able to start again.
TEST(SimpleThread, StartFailureEndsThreadWithoutDestroyHook) {
  TraceCapture trace;
  ProbeThread thread;
  thread.startResult = false;
  EXPECT_FALSE(thread.Create(nullptr));
  EXPECT_EQ(thread.starts, 1);
  EXPECT_EQ(thread.destroys, 0);
  EXPECT_EQ(thread.Ticks(), 0);
  EXPECT_FALSE(thread.IsCreated());
  EXPECT_TRUE(trace.Contains("Thread is not running"));
  EXPECT_TRUE(trace.Contains("Unable to initialize thread"));

  // The object can be created again.
  thread.startResult = true;
  EXPECT_TRUE(thread.Create(nullptr));
  EXPECT_TRUE(thread.IsRunning());
  thread.Terminate();
  // Terminate runs OnDestroy once for a thread that started.
  EXPECT_EQ(thread.destroys, 1);
  EXPECT_TRUE(thread.IsTerminated());
}

TEST(SimpleThread, CreateOnRunningThreadFails) {
  TraceCapture trace;
  ProbeThread thread;
  ASSERT_TRUE(thread.Create(nullptr));
  // Create on a running thread fails and logs; after Terminate the same object can start again.
  EXPECT_FALSE(thread.Create(nullptr));
  EXPECT_TRUE(trace.Contains("Thread is already created"));
  thread.Terminate();
  EXPECT_TRUE(trace.Contains(" terminated!!"));
  // Stopped, it may be created again.
  EXPECT_TRUE(thread.Create(nullptr));
}

TEST(SimpleThread, NegativeTickSleepsUntilWake) {
  nq::platform::ScopedManualClock clock;
  ProbeThread thread;
  thread.tickResult = -1;
  ASSERT_TRUE(thread.Create(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return thread.Ticks() == 1; }));
  // However far time moves, only Wake ends the wait, and the next Tick learns it was woken.
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 100000));
  ASSERT_TRUE(nqtest::WaitSettled(clock.clock()));
  EXPECT_EQ(thread.Ticks(), 1);
  thread.Wake();
  ASSERT_TRUE(WaitUntil([&] { return thread.Ticks() >= 2; }));
  const std::vector<bool> woken = thread.Woken();
  EXPECT_FALSE(woken[0]);
  EXPECT_TRUE(woken[1]);
}

TEST(SimpleThread, PositiveTickSleepsOnTheClock) {
  nq::platform::ScopedManualClock clock;
  ProbeThread thread;
  thread.tickResult = 50;
  ASSERT_TRUE(thread.Create(nullptr));
  {
    // The driver moves the clock so the 50 ms wait can pass; the tick times, taken from the same
    // clock, must lie at least 50 apart.
    nqtest::ClockDriver driver(clock.clock());
    ASSERT_TRUE(WaitUntil([&] { return thread.Ticks() >= 2; }));
  }
  const std::vector<int64_t> times = thread.TickTimes();
  EXPECT_GE(times[1] - times[0], 50);
  // A tick after a timed wait reports woken as false.
  EXPECT_FALSE(thread.Woken()[1]);
  thread.Terminate();
  EXPECT_EQ(thread.destroys, 1);
}

TEST(SimpleThread, WakeDuringStartReachesFirstTick) {
  ProbeThread thread;
  thread.wakeInStart = true;
  ASSERT_TRUE(thread.Create(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return thread.Ticks() >= 1; }));
  EXPECT_TRUE(thread.Woken()[0]);
}

TEST(SimpleThread, TerminateFromInsideTick) {
  TraceCapture trace;
  ProbeThread thread;
  thread.tickResult = 0;  // a busy loop until the third tick stops it
  thread.terminateOnTick = 3;
  ASSERT_TRUE(thread.Create(nullptr));
  // Waits for OnDestroy instead of joining first, since the thread ends itself.
  ASSERT_TRUE(WaitUntil([&] { return thread.destroys == 1; }));
  EXPECT_TRUE(thread.WaitForTermination());
  EXPECT_EQ(thread.Ticks(), 3);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(trace.Contains(" is unable to destroy itself"));
}

TEST(SimpleThread, NameReachesTheSystem) {
  TraceCapture trace;
  ProbeThread thread;
  // The name is passed as the Create parameter and set in OnStart; the system reports it from the
  // first Tick, and GetId is nonzero once running.
  ASSERT_TRUE(thread.Create(const_cast<char*>("AudioController")));
  ASSERT_TRUE(WaitUntil([&] { return thread.Ticks() >= 1; }));
  EXPECT_EQ(thread.threadName, "AudioController");
  EXPECT_EQ(thread.GetName(), "AudioController");
  EXPECT_NE(thread.GetId(), 0u);
  EXPECT_TRUE(trace.Contains("Thread AudioController(" + std::to_string(thread.GetId()) + ") is running"));
}

TEST(SimpleThread, IdAndPriorityWithoutThread) {
  TraceCapture trace;
  ProbeThread thread;
  // Before Create, GetId is 0 and logs; SetPriority(0) succeeds as no change, while priority 3 is
  // rejected.
  EXPECT_EQ(thread.GetId(), 0u);
  EXPECT_TRUE(trace.Contains("Thread ID is invalid"));
  EXPECT_TRUE(thread.SetPriority(0));
  EXPECT_TRUE(trace.Contains("No change in thread priority, tname = "));
  EXPECT_FALSE(thread.SetPriority(3));
  EXPECT_TRUE(trace.Contains("Unsupported thread priority = 3"));
  // Terminating a thread that never ran does nothing.
  thread.Terminate();
  EXPECT_EQ(thread.destroys, 0);
}

}  // namespace
