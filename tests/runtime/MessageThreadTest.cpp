// MessageThread: serving order of sent, posted and delayed messages, replies, removal and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/MessageThread.h"
#include "common/TestSupport.h"

namespace {

using nqtest::TraceCapture;
using nqtest::WaitUntil;

// Records the messages it handles (id, param); a message of id kGate blocks until Open.
// HandleMessage answers true for odd ids.
class ProbeMessageThread : public MessageThread {
 public:
  // An even id, so its reply is false; a message with this id holds the handler until Open, which
  // keeps later messages waiting in the queue.
  static constexpr int kGate = 100;
  // A message with this id sends message 1 to its own thread from inside its handler, and stores
  // that reply in nestedResult.
  static constexpr int kNested = 200;

  // The gate is opened before Stop, so a handler still held by a kGate message can return while
  // the thread is stopped.
  ~ProbeMessageThread() override {
    Open();
    Stop();
  }

  // Returns a copy taken under the mutex, so the test thread can compare it while the message
  // thread appends to the original.
  std::vector<std::pair<int, int>> Handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }
  int HandledCount() { return static_cast<int>(Handled().size()); }
  // True only while a handler waits in the gate; tests poll it to learn that the thread is held
  // and that new messages will queue.
  bool InGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inGate_;
  }
  // open_ is never reset, so after the first Open every later kGate message passes at once;
  // notify_all wakes a handler already waiting.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  using MessageThread::ProcessOne;

  std::atomic<bool> nestedResult{false};

 protected:
  bool HandleMessage(int id, int param) override {
    if (id == kGate) {
      std::unique_lock<std::mutex> lock(mutex_);
      inGate_ = true;
      opened_.wait(lock, [&] { return open_; });
      inGate_ = false;
    }
    // The nested message 1 is recorded before its outer message, because the outer one appends
    // only after SendMessage returns: {1, 9} then {kNested, 9}.
    if (id == kNested) nestedResult = SendMessage(1, param);  // handled at once, inside this message
    std::lock_guard<std::mutex> lock(mutex_);
    handled_.emplace_back(id, param);
    // The reply depends only on the parity of the id. For example, 5 answers true and 200 answers
    // false.
    return (id % 2) != 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  bool inGate_ = false;
  std::vector<std::pair<int, int>> handled_;
};

using Handled = std::vector<std::pair<int, int>>;

// Message 2 is due at once, and message 1 is due 100 ms after it was posted. Both wait until
// Create starts the thread, so 2 is served first.
TEST(MessageThread, DelayedMessagesComeOutWhenDue) {
  nq::platform::ScopedManualClock clock;
  ProbeMessageThread thread;
  // Posted before the thread exists: they wait in the queue.
  thread.PostMessage(1, 0, 100);
  thread.PostMessage(2, 0, 0);
  ASSERT_TRUE(thread.Create(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return thread.HandledCount() == 1; }));
  EXPECT_EQ(thread.Handled(), (Handled{{2, 0}}));
  // Once the thread sleeps until message 1 is due, 100 ms bring it out.
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 100));
  ASSERT_TRUE(WaitUntil([&] { return thread.HandledCount() == 2; }));
  EXPECT_EQ(thread.Handled(), (Handled{{2, 0}, {1, 0}}));
}

// ProcessOne returns the milliseconds to sleep until the next message is due, or -1 when the queue
// is empty. Here 40 ms becomes 25 ms after 15 ms, and after 25 ms more the message is served.
TEST(MessageThread, ProcessOneReportsTheSleepUntilTheNextMessage) {
  nq::platform::ScopedManualClock clock;
  ProbeMessageThread thread;  // never created: the hook is driven by hand
  EXPECT_EQ(thread.ProcessOne(false), -1);
  thread.PostMessage(3, 7, 40);
  EXPECT_EQ(thread.ProcessOne(false), 40);
  clock->AdvanceMs(15);
  EXPECT_EQ(thread.ProcessOne(false), 25);
  EXPECT_EQ(thread.HandledCount(), 0);
  clock->AdvanceMs(25);
  EXPECT_EQ(thread.ProcessOne(false), -1);
  EXPECT_EQ(thread.Handled(), (Handled{{3, 7}}));
}

// The tick count starts at 0xFFFFFFF6. Message 1 falls due at tick 10, after the wrap, and message
// 3 at 0xFFFFFFFB. The sleeps of 5 ms and then 15 ms show that due times are compared across the
// wrap.
TEST(MessageThread, DueTimesSurviveTheTickCountWrap) {
  nq::platform::ScopedManualClock clock;
  // Move the 32-bit tick count to 10 ms before it wraps.
  clock->AdvanceMs((int64_t(1) << 32) - nq::platform::GetTickCount() - 10);
  ASSERT_EQ(nq::platform::GetTickCount(), 0xFFFFFFF6u);
  ProbeMessageThread thread;
  thread.PostMessage(1, 20, 20);  // due after the wrap
  thread.PostMessage(3, 5, 5);    // due before it
  EXPECT_EQ(thread.ProcessOne(false), 5);
  clock->AdvanceMs(5);
  EXPECT_EQ(thread.ProcessOne(false), 15);
  clock->AdvanceMs(15);
  EXPECT_EQ(thread.ProcessOne(false), -1);
  EXPECT_EQ(thread.Handled(), (Handled{{3, 5}, {1, 20}}));
}

TEST(MessageThread, SentMessageOvertakesPostedOnes) {
  ProbeMessageThread thread;
  ASSERT_TRUE(thread.Create(nullptr));
  thread.PostMessage(ProbeMessageThread::kGate, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return thread.InGate(); }));
  thread.PostMessage(2, 0, 0);
  thread.PostMessage(4, 0, 0);
  std::atomic<bool> reply{false};
  // If the sender is never joined, its second lambda opens the gate to release it. The queue size
  // of 3 counts the two posted messages plus the sent one.
  nqtest::TestThread sender([&] { reply = thread.SendMessage(5, 0); }, [&] { thread.Open(); });
  ASSERT_TRUE(WaitUntil([&] { return thread.GetQueueSize() == 3; }));
  thread.Open();
  ASSERT_TRUE(sender.Join());
  EXPECT_TRUE(reply);
  ASSERT_TRUE(WaitUntil([&] { return thread.HandledCount() == 4; }));
  EXPECT_EQ(thread.Handled(), (Handled{{ProbeMessageThread::kGate, 0}, {5, 0}, {2, 0}, {4, 0}}));
}

TEST(MessageThread, SendFromOwnHandlerIsServedAtOnce) {
  ProbeMessageThread thread;
  ASSERT_TRUE(thread.Create(nullptr));
  // kNested is even, so the outer send answers false, while the nested send of message 1 answers
  // true.
  EXPECT_FALSE(thread.SendMessage(ProbeMessageThread::kNested, 9));
  EXPECT_TRUE(thread.nestedResult);
  EXPECT_EQ(thread.Handled(), (Handled{{1, 9}, {ProbeMessageThread::kNested, 9}}));
}

TEST(MessageThread, SendToThreadThatDoesNotRun) {
  TraceCapture trace;
  ProbeMessageThread thread;
  // Before Create and after Stop, SendMessage fails. Only the send in between is handled, which
  // gives a count of 1.
  EXPECT_FALSE(thread.SendMessage(1, 0));
  EXPECT_TRUE(trace.Contains("Thread is not running!"));
  ASSERT_TRUE(thread.Create(nullptr));
  EXPECT_TRUE(thread.SendMessage(1, 0));
  thread.Stop();
  EXPECT_FALSE(thread.SendMessage(1, 0));
  EXPECT_EQ(thread.RemoveMessages(1), 0);
  EXPECT_EQ(thread.HandledCount(), 1);
}

TEST(MessageThread, ConcurrentSendersEachGetTheirOwnReply) {
  ProbeMessageThread thread;
  ASSERT_TRUE(thread.Create(nullptr));
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  // Each sender expects the reply for its own id's parity, so a reply delivered to the wrong
  // sender counts in wrong.
  auto send = [&](int id, bool expected) {
    for (int i = 0; i < kRounds; ++i)
      if (thread.SendMessage(id, i) != expected) ++wrong;
  };
  std::thread odd(send, 1, true);
  std::thread even(send, 2, false);
  std::thread odd2(send, 3, true);
  odd.join();
  even.join();
  odd2.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(thread.HandledCount(), 3 * kRounds);
}

TEST(MessageThread, RemoveMessagesReleasesSendersAndKeepsTheRest) {
  nq::platform::ScopedManualClock clock;
  ProbeMessageThread thread;
  ASSERT_TRUE(thread.Create(nullptr));
  thread.PostMessage(ProbeMessageThread::kGate, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return thread.InGate(); }));
  for (int i = 0; i < 3; ++i) thread.PostMessage(5, i, 10);
  thread.PostMessage(6, 0, 20);
  thread.PostMessage(8, 0, 30);
  std::atomic<bool> reply{true};
  nqtest::TestThread sender([&] { reply = thread.SendMessage(5, 99); }, [&] { thread.Open(); });
  ASSERT_TRUE(WaitUntil([&] { return thread.GetQueueSize() == 6; }));
  // The 4 removed messages are the three posted 5s and the sent 5. That sender is released with
  // false, while 6 and 8 stay queued.
  EXPECT_EQ(thread.RemoveMessages(5), 4);
  ASSERT_TRUE(sender.Join());
  EXPECT_FALSE(reply);
  thread.Open();
  // Out of the gate, the thread sleeps until message 6 is due; 30 ms make 6 and 8 due.
  ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 30));
  ASSERT_TRUE(WaitUntil([&] { return thread.HandledCount() == 3; }));
  EXPECT_EQ(thread.Handled(), (Handled{{ProbeMessageThread::kGate, 0}, {6, 0}, {8, 0}}));
}

TEST(MessageThread, StopDropsPostedMessagesAndReleasesSenders) {
  ProbeMessageThread thread;
  ASSERT_TRUE(thread.Create(nullptr));
  thread.PostMessage(ProbeMessageThread::kGate, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return thread.InGate(); }));
  thread.PostMessage(1, 0, 0);
  thread.PostMessage(3, 0, 0);
  std::atomic<bool> reply{true};
  nqtest::TestThread sender([&] { reply = thread.SendMessage(7, 0); }, [&] { thread.Open(); });
  ASSERT_TRUE(WaitUntil([&] { return thread.GetQueueSize() == 3; }));
  // Stop runs on its own thread while the gate holds the handler. The test waits for IsRunning to
  // turn false before opening the gate.
  nqtest::TestThread stopper([&] { thread.Stop(); }, [&] { thread.Open(); });
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  thread.Open();
  ASSERT_TRUE(stopper.Join());
  ASSERT_TRUE(sender.Join());
  EXPECT_FALSE(reply);
  // Only the gate message was handled: the posted 1 and 3 were dropped, and the sent 7 was
  // answered false.
  EXPECT_EQ(thread.Handled(), (Handled{{ProbeMessageThread::kGate, 0}}));
  EXPECT_EQ(thread.GetQueueSize(), 0);
  // A stopped message thread starts again with an empty queue.
  ASSERT_TRUE(thread.Create(nullptr));
  EXPECT_TRUE(thread.SendMessage(9, 0));
}

}  // namespace
