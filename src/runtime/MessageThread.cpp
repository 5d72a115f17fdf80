// MessageThread: the message heap, posting, sending with a reply slot per sender, and the serving hooks.
#include "runtime/MessageThread.h"

#include <algorithm>

#include "platform/Clock.h"
#include "runtime/Trace.h"

MessageThread::MessageThread() = default;

// Stopped first, then every queued message is released so each blocked sender wakes with false.
MessageThread::~MessageThread() {
  Stop();
  Flush();
}

bool MessageThread::Create(void* param) {
  SingleLock lock(&controlMutex_);
  return SimpleThread::Create(param);
}

void MessageThread::Stop() {
  {
    SingleLock lock(&controlMutex_);
  }
  SimpleThread::Terminate();
}

bool MessageThread::ServedAfter(const Message& a, const Message& b, uint32_t now) {
  // Sent before posted; then less time left first, then first queued. Posted on tick 1000 with
  // delay 50 and compared on tick 1030, a message has 20 ms left; an overdue one has a negative
  // remainder and ranks ahead of it.
  if (a.synchronous != b.synchronous) return b.synchronous != 0;
  const int32_t remainingA = RemainingMs(a, now);
  const int32_t remainingB = RemainingMs(b, now);
  if (remainingA != remainingB) return remainingB < remainingA;
  return b.sequence < a.sequence;
}

void MessageThread::Insert(Message message) {
  const uint32_t now = nq::platform::GetTickCount();
  // Numbered under queueMutex_, so sequences are distinct and follow queueing order.
  message.sequence = nextSequence_++;
  queue_.push_back(message);
  std::push_heap(queue_.begin(), queue_.end(),
                 [now](const Message& a, const Message& b) { return ServedAfter(a, b, now); });
}

void MessageThread::Release(const Message& message) {
  // A posted message has no sender to wake; a sent one's sender wakes with false.
  if (message.synchronous == 0 || message.reply == nullptr) return;
  message.reply->result = false;
  message.reply->ready.Set(true);
}

bool MessageThread::PostMessage(int id, int param, int delayMs) {
  const uint32_t tick = nq::platform::GetTickCount();
  {
    SingleLock lock(&queueMutex_);
    // A negative delay wraps in the cast, but RemainingMs turns it back into a negative remainder,
    // so the message is due at once.
    Insert(Message{id, param, tick, static_cast<uint32_t>(delayMs), 0, nullptr, 0});
  }
  Wake();
  return true;
}

bool MessageThread::SendMessage(int id, int param) {
  const uint32_t tick = nq::platform::GetTickCount();
  // Handled directly: queued, it would wait for a reply that only this blocked thread could give.
  if (IsCurrentThread()) return HandleMessage(id, param);
  {
    SingleLock lock(&controlMutex_);
    if (!running_.load()) {
      TRACE_LOG(TRACE_DEBUG2, "Thread is not running!");
      return false;
    }
  }
  // On the sender's stack; the thread writes result before setting ready, and the sender reads it
  // only after the wait returns.
  Reply reply;
  {
    // Tested again under the queue lock: the thread clears running_ before its Flush takes this lock,
    // so a message queued here is either flushed (and released) or refused, never left waiting.
    SingleLock lock(&queueMutex_);
    if (!running_.load()) {
      TRACE_LOG(TRACE_DEBUG2, "Thread is not running!");
      return false;
    }
    Insert(Message{id, param, tick, 0, 1, &reply, 0});
  }
  Wake();
  reply.ready.Wait(-1);
  return reply.result;
}

int MessageThread::RemoveMessages(int id) {
  {
    SingleLock lock(&controlMutex_);
    if (!running_.load()) {
      TRACE_LOG(TRACE_DEBUG2, "Thread is not running!");
      return 0;
    }
  }
  SingleLock lock(&queueMutex_);
  // Removal breaks the heap order, so the kept messages are gathered and heapified anew.
  std::vector<Message> kept;
  kept.reserve(queue_.size());
  int removed = 0;
  for (const Message& m : queue_) {
    if (m.id == id) {
      Release(m);
      ++removed;
    } else {
      kept.push_back(m);
    }
  }
  const uint32_t now = nq::platform::GetTickCount();
  std::make_heap(kept.begin(), kept.end(),
                 [now](const Message& a, const Message& b) { return ServedAfter(a, b, now); });
  queue_.swap(kept);
  return removed;
}

int MessageThread::GetQueueSize() {
  SingleLock lock(&queueMutex_);
  return static_cast<int>(queue_.size());
}

bool MessageThread::HandleMessage(int, int) { return false; }

void MessageThread::Flush() {
  SingleLock lock(&queueMutex_);
  for (const Message& m : queue_) Release(m);
  queue_.clear();
}

int MessageThread::ProcessOne(bool) {
  SingleLock lock(&queueMutex_);
  uint32_t now = nq::platform::GetTickCount();
  // At most one message is handled per call, and only when the top one is due.
  if (!queue_.empty() && RemainingMs(queue_.front(), now) <= 0) {
    std::pop_heap(queue_.begin(), queue_.end(),
                  [now](const Message& a, const Message& b) { return ServedAfter(a, b, now); });
    const Message message = queue_.back();
    queue_.pop_back();
    // The queue lock is not held while the message is handled, so a handler may post to its own thread.
    lock.Unlock();
    const bool result = HandleMessage(message.id, message.param);
    if (message.synchronous != 0 && message.reply != nullptr) {
      message.reply->result = result;
      message.reply->ready.Set(true);
    }
    lock.Lock();
    // Refreshed because the handler's time counts against the next message's remainder.
    now = nq::platform::GetTickCount();
  }
  if (queue_.empty()) return -1;
  // A top message 30 ms from due gives 30; an overdue one gives 0, never a negative.
  return std::max<int32_t>(0, RemainingMs(queue_.front(), now));
}
