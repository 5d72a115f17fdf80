// NQProtocol: the notification queue and the "EventCallback" thread that delivers it to the host.
#include "host/NQProtocol.h"

#include <new>

#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {
// Set only in OnStart, so it is true only on the thread that started the notification loop.
thread_local bool tOnNotificationThread = false;
}  // namespace

ProtocolCallbackThread::~ProtocolCallbackThread() {
  // The hooks use this object's members: end the thread while they exist.
  MessageThread::Stop();
  SingleLock lock(&pendingMutex_);
  for (Notification* n : pending_) NQ_ALLOCATOR.Delete(n);
  pending_.clear();
}

bool ProtocolCallbackThread::Start(int priority, AudioStatusCallback callback) {
  StartParam param{priority, callback};
  if (Create(&param)) return true;
  // The callback is kept even when the thread fails to start, so a later successful start or
  // SetCallback is not needed to remember it.
  SetCallback(callback);
  return false;
}

bool ProtocolCallbackThread::OnStart(void* param) {
  const StartParam* start = static_cast<const StartParam*>(param);
  SetName("EventCallback");
  tOnNotificationThread = true;
  SetPriority(start->priority);
  SetCallback(start->callback);
  // The first tick starts a message that keeps reposting itself for as long as the thread runs.
  PostMessage(PROTOCOL_EVENT_TICK, 0, 0);
  return true;
}

bool ProtocolCallbackThread::IsCurrent() { return tOnNotificationThread; }

void ProtocolCallbackThread::SetCallback(AudioStatusCallback callback) {
  SingleLock lock(&callbackMutex_);
  TRACE_LOG(TRACE_DEBUG2, "ProtocolCallbackThread::SetCallback(" << reinterpret_cast<void*>(callback) << ")");
  callback_ = callback;
}

void ProtocolCallbackThread::Queue(const std::string& name, const std::string& xml) {
  // The allocation happens before the lock is taken. A bad_alloc then leaves the queue unchanged,
  // and Notify catches it.
  Notification* n = NQ_ALLOCATOR.New<Notification>(Notification{name, xml});
  {
    SingleLock lock(&pendingMutex_);
    pending_.push_back(n);
  }
  // Each message delivers the oldest queued notification, so the host sees them in queueing order
  // whatever order the messages come out in.
  PostMessage(PROTOCOL_EVENT_NOTIFY, 0, 0);
}

bool ProtocolCallbackThread::HandleMessage(int id, int) {
  switch (id) {
    case PROTOCOL_EVENT_NOTIFY: {
      Notification* n = nullptr;
      {
        SingleLock lock(&pendingMutex_);
        // A notify message with nothing left to take is treated as handled.
        if (pending_.empty()) return true;
        n = pending_.front();
        pending_.pop_front();
      }
      {
        // Delivery holds callbackMutex_, so SetCallback waits for it to finish. pendingMutex_ is
        // already released, so the callback can queue more notifications without a deadlock.
        SingleLock lock(&callbackMutex_);
        if (callback_ != nullptr) callback_(n->name.c_str(), n->xml.c_str());
      }
      // The texts passed to the host stay valid only until the callback returns.
      NQ_ALLOCATOR.Delete(n);
      return true;
    }
    case PROTOCOL_EVENT_TICK:
      // The tick reposts itself with param 100 so that one tick message is always pending.
      PostMessage(PROTOCOL_EVENT_TICK, 0, 100);
      return true;
    default:
      // Unknown message ids are reported as not handled.
      return false;
  }
}

// The start result is ignored. Either way Start stores the callback.
NQProtocol::NQProtocol(int priority, AudioStatusCallback callback) { thread_.Start(priority, callback); }

void NQProtocol::Notify(const char* name, const char* xml) {
  // Null name or text is queued as an empty string rather than dropped.
  const std::string nameText = name == nullptr ? "" : name;
  const std::string xmlText = xml == nullptr ? "" : xml;
  // tools_update_windows notifications are traced at the quieter level.
  TRACE_LOG(nameText == "tools_update_windows" ? TRACE_DEBUG3 : TRACE_DEBUG1,
            " Sending notification -> '" << nameText << " ' , xml = '" << xmlText << "'");
  try {
    thread_.Queue(nameText, xmlText);
  } catch (const std::bad_alloc&) {
    TRACE_LOG(TRACE_ERROR, "Out of memory: notification '" << nameText << "' dropped");
  }
}
