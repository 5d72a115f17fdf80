// NQProtocol: the base of the audio protocol object, with the host notification queue and its "EventCallback" thread.
#pragma once

#include <deque>
#include <string>

#include "nqaudio.h"
#include "protocol/Xml.h"
#include "runtime/MessageThread.h"
#include "runtime/Mutex.h"

// One notification waiting for the host: its name and its XML text.
struct Notification {
  std::string name;
  std::string xml;
};

// The thread that calls the host's status callback. Engine threads queue notifications and never wait;
// this thread hands them to the host one at a time, first queued first.
class ProtocolCallbackThread : public MessageThread {
 public:
  enum Message { PROTOCOL_EVENT_NOTIFY = 1, PROTOCOL_EVENT_TICK = 2 };

  ProtocolCallbackThread() = default;
  // Ends the thread first; notifications still queued are dropped, not delivered.
  ~ProtocolCallbackThread() override;

  // Starts the thread (named "EventCallback", at the given priority) with the host's callback. When the
  // thread cannot start, the callback is stored all the same and false is returned.
  bool Start(int priority, AudioStatusCallback callback);
  // Replaces the host's callback; waits for a delivery in progress, so after SetCallback(nullptr)
  // returns no further call reaches the host.
  void SetCallback(AudioStatusCallback callback);
  // Queues one notification (copies both texts); callable from any thread, never waits for the host.
  void Queue(const std::string& name, const std::string& xml);

  // True on a notification thread: the host's callback may run there, so nothing on it may wait for
  // the engine's threads.
  static bool IsCurrent();

 protected:
  bool OnStart(void* param) override;
  bool HandleMessage(int id, int param) override;

 private:
  struct StartParam {
    int priority;
    AudioStatusCallback callback;
  };

  Mutex callbackMutex_;                       // held while the host's callback runs
  AudioStatusCallback callback_ = nullptr;    // guarded by callbackMutex_
  Mutex pendingMutex_;
  std::deque<Notification*> pending_;         // owned, oldest first; guarded by pendingMutex_
};

// The part every protocol object shares: the connected flag and the notification thread. The event loop
// owns one protocol object and hands it the host's root documents on its own thread.
class NQProtocol {
 public:
  // Starts the notification thread with the host's callback (may be null).
  NQProtocol(int priority, AudioStatusCallback callback);
  virtual ~NQProtocol() = default;
  NQProtocol(const NQProtocol&) = delete;
  NQProtocol& operator=(const NQProtocol&) = delete;

  // Whether the engine connected when the object was made; fixed from then on.
  virtual bool IsConnected() const { return connected_; }
  virtual std::string GetLastError() = 0;
  // Queues a notification for the host; callable from any thread, never waits for the host. A
  // notification that cannot be allocated is dropped with a trace line (engine threads cannot fail).
  virtual void Notify(const char* name, const char* xml);
  // Appends the root document to document; event-loop thread only.
  virtual bool GetRoot(nq::protocol::Xml& document) = 0;
  // Applies one control document; event-loop thread only.
  virtual bool SetRoot(nq::protocol::Xml& document) = 0;

  ProtocolCallbackThread& CallbackThread() { return thread_; }

 protected:
  bool connected_ = false;  // written by the constructor of the protocol object only

 private:
  ProtocolCallbackThread thread_;
};
