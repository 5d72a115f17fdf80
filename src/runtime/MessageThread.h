// MessageThread: a SimpleThread that serves a queue of posted (optionally delayed) and sent messages.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/Thread.h"

// Other threads post a message with an optional delay, or send one and wait for its reply; the thread
// handles them one at a time through HandleMessage. Sent messages come before posted ones, posted ones in
// the order in which they fall due (32-bit tick arithmetic, so the wrap of the tick count does no harm).
class MessageThread : public SimpleThread {
 public:
  // The reply of one sent message: each sender waits on its own, so concurrent senders never see each
  // other's results.
  struct Reply {
    bool result = false;
    AsyncPoint ready;
  };

  struct Message {
    int id;
    int param;
    uint32_t postTick;   // tick count when queued
    uint32_t delayMs;    // due delayMs after postTick (0 for sent messages)
    int synchronous;     // 1 sent, 0 posted
    Reply* reply;        // the waiting sender's slot (sent messages only)
    uint64_t sequence;   // order of queueing: messages otherwise equal come out first-queued first
  };

  MessageThread();
  // Stops the thread first, so no hook runs on a half-destroyed queue.
  ~MessageThread() override;

  bool Create(void* param) override;
  virtual void Stop();
  void Terminate() override { Stop(); }

  // Queues a message due delayMs from now and wakes the thread; a message posted before Create waits in
  // the queue. Always true.
  virtual bool PostMessage(int id, int param, int delayMs);
  // Queues a message ahead of every posted one and waits for HandleMessage's result. On the thread itself
  // the message is handled at once. False with a trace line when the thread does not run; false also when
  // the thread stops, or the message is removed, before it is handled.
  virtual bool SendMessage(int id, int param);
  // Removes every queued message of that id (their senders get false); returns how many.
  virtual int RemoveMessages(int id);
  // Messages waiting in the queue.
  int GetQueueSize();

 protected:
  // The hook: handles one message on the thread. The default handles nothing.
  virtual bool HandleMessage(int id, int param);
  // The end hook: drops the queue; waiting senders get false.
  virtual void Flush();
  // The tick hook: handles the top message when it is due; returns the sleep until the next one
  // (-1 with an empty queue).
  virtual int ProcessOne(bool woken);

  void OnDestroy() override { Flush(); }
  int Tick(bool woken) override { return ProcessOne(woken); }

 private:
  // The heap's order: true when a is served after b.
  static bool ServedAfter(const Message& a, const Message& b, uint32_t now);
  static int32_t RemainingMs(const Message& m, uint32_t now) {
    return static_cast<int32_t>(m.postTick + m.delayMs - now);
  }
  void Insert(Message message);  // queueMutex_ held
  static void Release(const Message& message);

  std::vector<Message> queue_;  // binary heap, top first; guarded by queueMutex_
  uint64_t nextSequence_ = 0;   // guarded by queueMutex_
  Mutex queueMutex_;
  Mutex controlMutex_;          // held by Create and by the senders' look at running_
};
