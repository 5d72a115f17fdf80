// Locks and signal points: recursion, ownership, auto- and manual-reset semantics, time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/TestSupport.h"
#include "platform/Clock.h"
#include "runtime/Mutex.h"

namespace {

// The mutex is recursive: two Lock calls from one thread need two Unlock calls before another
// thread's TryLock succeeds, and a third Unlock by the former owner returns false.
TEST(MutexTest, RecursiveAcrossTwoThreads) {
  Mutex m;
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  // Runs TryLock on a fresh async thread and waits for its answer, so the probe never comes from
  // the owner, whose TryLock would just nest one level deeper.
  auto other = [&] { return std::async(std::launch::async, [&] { return m.TryLock(); }).get(); };
  EXPECT_FALSE(other());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(other());  // still held once
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());  // not owned any more
  std::atomic<bool> taken{false};
  // Once both holds are released a new thread can take the mutex; it unlocks again so the mutex is
  // free when it is destroyed.
  std::thread t([&] {
    taken = m.TryLock();
    m.Unlock();
  });
  t.join();
  EXPECT_TRUE(taken);
}

TEST(MutexTest, UnlockByNonOwnerFails) {
  Mutex m;
  m.Lock();
  // Unlock from a thread that does not own the mutex returns false and leaves the hold in place,
  // which is why the owner's own Unlock afterwards still succeeds.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return m.Unlock(); }).get());
  EXPECT_TRUE(m.Unlock());
}

TEST(MutexTest, LockBlocksUntilReleased) {
  Mutex m;
  m.Lock();
  std::atomic<bool> acquired{false};
  std::thread t([&] {
    m.Lock();
    acquired = true;
    m.Unlock();
  });
  // This shows only that the thread has not got through yet; blocked in Lock or not yet started,
  // acquired stays false until the main thread unlocks.
  EXPECT_FALSE(acquired.load());
  m.Unlock();
  t.join();
  EXPECT_TRUE(acquired);
}

TEST(SingleLockTest, ReleasesOnlyWhatItHolds) {
  Mutex m;
  {
    // With false the guard is built without locking, so it reports unlocked and releases nothing
    // when it leaves scope.
    SingleLock none(&m, false);
    EXPECT_FALSE(none.IsLocked());
  }
  m.Lock();
  std::async(std::launch::async, [&] {
    // A guard whose TryLock fails on a mutex held by another thread stays unlocked, and its
    // destructor must not release that other hold, as the owner check afterwards confirms.
    SingleLock l(&m, false);
    EXPECT_FALSE(l.TryLock());
    EXPECT_FALSE(l.IsLocked());
  }).get();
  EXPECT_TRUE(m.IsOwnedByCaller());
  m.Unlock();
  {
    // The one-argument form locks at once; after an explicit Unlock and a new Lock the guard holds
    // it again, so leaving scope frees it for another thread's TryLock.
    SingleLock held(&m);
    EXPECT_TRUE(held.IsLocked());
    EXPECT_TRUE(held.Unlock());
    EXPECT_FALSE(held.IsLocked());
    EXPECT_TRUE(held.Lock());
  }
  EXPECT_FALSE(m.IsOwnedByCaller());
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool ok = m.TryLock();
                m.Unlock();
                return ok;
              }).get());
}

// A Signal with no waiter stays pending: the first zero time-out Wait consumes it, the second
// finds nothing and fails, and either way the caller holds the mutex again on return.
TEST(SyncPointTest, PendingSignalIsConsumedOnce) {
  Mutex m;
  SyncPoint p;
  SingleLock lock(&m);
  EXPECT_TRUE(p.Signal());
  EXPECT_TRUE(p.Wait(m, 0));
  EXPECT_FALSE(p.Wait(m, 0));
  EXPECT_TRUE(m.IsOwnedByCaller());
}

TEST(SyncPointTest, WaitReleasesTheMutexForTheSignaller) {
  Mutex m;
  SyncPoint p;
  SingleLock lock(&m);
  std::thread t([&] {
    // The signalling thread can take the mutex only if Wait releases it while blocked; otherwise
    // the test would deadlock, as Wait(-1) waits without limit.
    SingleLock inner(&m);  // only possible while the waiter has released it
    p.Signal();
  });
  EXPECT_TRUE(p.Wait(m, -1));
  t.join();
}

// Unlike the one-shot SyncPoint, Set(true) leaves the point signalled for every later Wait until
// Set(false) clears it.
TEST(AsyncPointTest, ManualResetReleasesEveryWaiter) {
  AsyncPoint p;
  EXPECT_FALSE(p.Wait(0));
  p.Set(true);
  EXPECT_TRUE(p.Wait(0));
  EXPECT_TRUE(p.Wait(0));
  p.Set(false);
  EXPECT_FALSE(p.Wait(0));
}

TEST(AsyncPointTest, TimeoutRunsOnTheManualClock) {
  nq::platform::ScopedManualClock clock;
  AsyncPoint p;
  std::atomic<int> result{-1};
  nqtest::TestThread waiter([&] { result = p.Wait(5000) ? 1 : 0; }, [&] { p.Set(true); });
  // Nothing ends the wait until the clock passes 5000 ms: a millisecond short of it, the waiter looks and
  // waits on.
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 4999));
  ASSERT_TRUE(nqtest::WaitSettled(clock.clock()));
  EXPECT_EQ(result.load(), -1);
  // Two more milliseconds take the clock to 5001, past the 5000 ms time-out, so Wait returns false
  // and result becomes 0.
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 2));
  ASSERT_TRUE(waiter.Join());
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
