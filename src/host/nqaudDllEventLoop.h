// nqaudDllEventLoop: the "EventLoop" thread that owns the engine and carries out the host's root requests one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "host/NQProtocol.h"
#include "nqaudio.h"
#include "runtime/MessageThread.h"
#include "runtime/Mutex.h"

// What AudioConnect hands to the event loop's start. The texts are the host's (never null) and stay
// valid until Start returns; the start hook copies what it keeps.
struct EventLoopStartInfo {
  const char* url;
  const char* rtpProtocol;
  const char* proxy;
  const char* siteName;
  const char* email;
  const char* meetingCredential;
  const char* encryptionType;
  int32_t dscp;
  bool singleport;
  AudioStatusCallback statusCallback;
};

// Owns the protocol object (and with it the engine) from its start hook to the stop message. Between
// requests it runs the thread's dispatcher, on which the bridge client's sockets and timers live. Host
// threads only send or post to it; the exports serialise those calls.
class nqaudDllEventLoop : public MessageThread {
 public:
  enum Message { AUDIO_EVENT_TICK = 1, AUDIO_EVENT_GETROOT = 2, AUDIO_EVENT_SETROOT = 3, AUDIO_EVENT_STOP = 4 };
  enum SetRootStatus { SETROOT_PENDING = 0, SETROOT_SUCCEEDED = 1, SETROOT_FAILED = 2, SETROOT_TIMED_OUT = 3 };
  // How long a host waits for a control document, on the monotonic clock.
  static constexpr int64_t kSetRootLimitMs = 15000;

  nqaudDllEventLoop();
  // Ends the thread (its end hook releases a protocol object that is left).
  ~nqaudDllEventLoop() override;

  // Starts the thread and returns the start hook's result: true when the engine was built and connected.
  // A failed start has already released everything it built; GetLastError tells why it failed.
  bool Start(const EventLoopStartInfo* info);
  // Sends the stop message: the protocol object is released on the loop thread. False when the thread
  // does not run.
  bool StopLoop();
  // "Fatal Error" while a timed-out control document is outstanding, else the protocol object's last
  // error (or, after a failed start, the one it had), else "Missing audio interface.".
  std::string GetLastError();
  // True when no fatal error is present, clearing one whose late control document has finished.
  bool CheckClearError();
  bool IsFatal() const { return fatalError_.load(); }
  // Fills text with the root document on the loop thread; false without a protocol object.
  bool GetRoot(std::string& text);
  // Applies a copy of the control document on the loop thread, waiting at most kSetRootLimitMs. A
  // time-out sets the fatal state. True only when the document was applied successfully in time.
  bool PostMessageWithMaxWaitTime(const std::string& xml);

 protected:
  // Builds the protocol object (and the engine) from the start record; the default makes the XML audio
  // protocol with the notification thread at priority 2.
  virtual NQProtocol* CreateProtocol(const EventLoopStartInfo& info);

  bool OnStart(void* param) override;
  void OnDestroy() override;
  bool HandleMessage(int id, int param) override;
  void Flush() override;

 private:
  // Silences the host, then releases the protocol object; loop thread only.
  void ReleaseProtocol();
  // Records the outcome of the control document and wakes its waiter.
  void FinishSetRoot(int status);

  NQProtocol* audio_ = nullptr;           // owned; written on the loop thread only (start, stop, end)
  std::string startError_;                // the failed start's error text; written by the start hook
  std::atomic<int> setRootStatus_{SETROOT_PENDING};
  std::atomic<bool> fatalError_{false};   // host threads only
  AsyncPoint setRootDone_;                // set when a control document has an outcome

  // Message parameters are 32-bit numbers: the texts they stand for wait here under a key.
  Mutex payloadMutex_;
  int nextPayload_ = 1;                           // guarded by payloadMutex_
  std::map<int, std::string*> rootTexts_;         // the waiting sender's text; guarded by payloadMutex_
  std::map<int, std::string> controlTexts_;       // copies of posted documents; guarded by payloadMutex_
};
