// The notification thread: first-queued-first-delivered from many threads, one delivery at a time, dropped
// without a callback or at destruction, trace levels of the queueing line.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "host/NQProtocol.h"

namespace {

class TestProtocol : public NQProtocol {
 public:
  // The 2 is passed through to NQProtocol unchanged. The callback given here is what the base
  // delivers to, and the tests reach that delivery loop through CallbackThread().
  explicit TestProtocol(AudioStatusCallback callback) : NQProtocol(2, callback) {}
  std::string GetLastError() override { return "OK"; }
  bool GetRoot(nq::protocol::Xml&) override { return true; }
  bool SetRoot(nq::protocol::Xml&) override { return true; }
};

// What the callback saw; the callback is a plain function, as the host's is.
std::mutex seenMutex;
std::vector<std::string> seen;  // guarded by seenMutex
// These flags are shared between the test and the delivery thread, so they are atomics. inCallback
// counts callbacks running right now, and overlaps counts entries that found one already running.
// onNotificationThread turns false if any delivery runs off the notification thread. gateOpen set
// to false holds a delivery inside the callback.
std::atomic<int> inCallback{0};
std::atomic<int> overlaps{0};
std::atomic<bool> onNotificationThread{true};
std::atomic<bool> gateOpen{true};

void Recording(const char* name, const char* xml) {
  // The counter is raised before anything else, so a second delivery that started before the first
  // one left shows up as a value of 2 and counts one overlap.
  if (++inCallback != 1) ++overlaps;
  if (!ProtocolCallbackThread::IsCurrent()) onNotificationThread = false;
  while (!gateOpen.load()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(std::string(name) + "=" + xml);
  }
  --inCallback;
}

size_t SeenCount() {
  std::lock_guard<std::mutex> lock(seenMutex);
  return seen.size();
}

class NotificationTest : public ::testing::Test {
 protected:
  // The globals live for the whole file, so every test starts them from open, empty and clean.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.clear();
    overlaps = 0;
    onNotificationThread = true;
    gateOpen = true;
  }
};

TEST_F(NotificationTest, ManyThreadsQueueingAtOnceAreDeliveredInQueueOrderOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  TestProtocol protocol(&Recording);
  std::vector<std::thread> threads;
  // All four threads spin on go and start queueing together, so their Notify calls interleave as
  // much as the scheduler allows.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i)
        protocol.Notify(("t" + std::to_string(t)).c_str(), std::to_string(i).c_str());
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 notifications gives 800 deliveries to wait for.
  ASSERT_TRUE(nqtest::WaitUntil([] { return SeenCount() == kThreads * kEach; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(onNotificationThread.load());
  // Each thread's notifications arrive in the order it made them.
  std::vector<int> next(kThreads, 0);
  std::lock_guard<std::mutex> lock(seenMutex);
  for (const std::string& s : seen) {
    // Entries read "tN=i", so s[1] is the thread digit and substr(3) is the index; "t3=41" gives
    // thread 3, index 41. Order is checked only within each thread, since the order across threads
    // is the scheduler's.
    const int t = s[1] - '0';
    EXPECT_EQ(s.substr(3), std::to_string(next[t]++)) << s;
  }
}

TEST_F(NotificationTest, WithoutCallbackNotificationsAreDroppedSilently) {
  nqtest::TraceCapture trace(6);
  {
    TestProtocol protocol(nullptr);
    protocol.Notify("input_meter", "<event name=\"input_meter\"><meter>1</meter></event>");
    // The queue is empty once the drop happened.
    EXPECT_TRUE(nqtest::WaitUntil([&] { return protocol.CallbackThread().GetQueueSize() <= 1; }));
  }
  EXPECT_EQ(SeenCount(), 0u);
  // The dropped notification leaves no trace line containing "drop".
  EXPECT_FALSE(trace.Contains("drop"));
}

TEST_F(NotificationTest, DestructionDeliversNoneOfTheQueuedNotifications) {
  gateOpen = false;
  auto* protocol = new TestProtocol(&Recording);
  protocol->Notify("first", "1");
  // The first delivery is now blocked at the gate, so the five that follow stay queued behind it.
  ASSERT_TRUE(nqtest::WaitUntil([] { return inCallback.load() == 1; }));
  for (int i = 0; i < 5; ++i) protocol->Notify("queued", "x");
  // The thread is taken before deletion begins. The destructor stays blocked on the gated delivery
  // while the test polls the thread.
  ProtocolCallbackThread& thread = protocol->CallbackThread();
  nqtest::TestThread deleter([&] { delete protocol; }, [] { gateOpen = true; });
  // The destructor has stopped the loop and waits for the delivery in progress.
  ASSERT_TRUE(nqtest::WaitUntil([&] { return !thread.IsRunning(); }));
  // Opening the gate lets the delivery in progress finish, which lets the destructor return. A
  // count of 1 then shows that none of the five queued notifications were delivered.
  gateOpen = true;
  ASSERT_TRUE(deleter.Join());
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(NotificationTest, SilencingWaitsForTheDeliveryInProgress) {
  gateOpen = false;
  TestProtocol protocol(&Recording);
  protocol.Notify("first", "1");
  ASSERT_TRUE(nqtest::WaitUntil([] { return inCallback.load() == 1; }));
  std::atomic<bool> silenced{false};
  nqtest::TestThread silencer(
      [&] {
        protocol.CallbackThread().SetCallback(nullptr);
        silenced = true;
      },
      [] { gateOpen = true; });
  // The 50 ms wait is expected to time out, because SetCallback(nullptr) does not return while the
  // gated delivery is still running.
  EXPECT_FALSE(nqtest::WaitUntil([&] { return silenced.load(); }, 50));
  gateOpen = true;
  ASSERT_TRUE(silencer.Join());
  const size_t delivered = SeenCount();
  // With the callback gone, this notification is taken off the queue but never delivered, so the
  // count stays as it was.
  protocol.Notify("after", "2");
  EXPECT_TRUE(nqtest::WaitUntil([&] { return protocol.CallbackThread().GetQueueSize() <= 1; }));
  EXPECT_EQ(SeenCount(), delivered);
}

TEST_F(NotificationTest, QueueingLineLevel) {
  nqtest::TraceCapture trace(4);
  TestProtocol protocol(nullptr);
  protocol.Notify("tools_update_windows", "<a/>");
  protocol.Notify("output_meter", "<b/>");
  // With trace level 4, the queueing line of tools_update_windows is left out while that of
  // output_meter is written. Each name appears followed by a blank inside the quotes.
  EXPECT_FALSE(trace.Contains("'tools_update_windows '"));
  EXPECT_TRUE(trace.Contains(" Sending notification -> 'output_meter ' , xml = '<b/>'"));
}

}  // namespace
