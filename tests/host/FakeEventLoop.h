// An event loop whose protocol object is a fake: its connect result, error text and control-document
// handling follow a script the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/NQProtocol.h"
#include "platform/Clock.h"
#include "host/nqaudDllEventLoop.h"
#include "runtime/Allocator.h"

namespace hosttest {

// What the next fake protocol objects do; one per test process, reset by each test.
struct ProtocolScript {
  std::atomic<bool> connect{true};
  std::string error = "OK";           // set before the connect
  std::atomic<int> alive{0};          // fake protocol objects in existence
  std::atomic<bool> inSetRoot{false};

  // Control documents wait while held.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    held = hold;
    released.notify_all();
    nq::platform::TouchClock();
  }
  std::vector<std::string> Documents() {
    std::lock_guard<std::mutex> lock(mutex);
    return documents;
  }
  void Reset() {
    connect = true;
    error = "OK";
    Hold(false);
    std::lock_guard<std::mutex> lock(mutex);
    documents.clear();
  }

  std::mutex mutex;
  std::condition_variable released;
  bool held = false;                  // guarded by mutex
  std::vector<std::string> documents; // texts of the applied documents; guarded by mutex
};

inline ProtocolScript& Script() {
  static ProtocolScript script;
  return script;
}

class FakeProtocol : public NQProtocol {
 public:
  explicit FakeProtocol(AudioStatusCallback callback) : NQProtocol(2, callback) {
    connected_ = Script().connect.load();
    ++Script().alive;
    Current() = this;
  }
  ~FakeProtocol() override {
    Current() = nullptr;
    --Script().alive;
  }
  // The fake of the running loop (null when none).
  static std::atomic<FakeProtocol*>& Current() {
    static std::atomic<FakeProtocol*> current{nullptr};
    return current;
  }

  std::string GetLastError() override { return Script().error; }
  bool GetRoot(nq::protocol::Xml& document) override {
    document.Append(nq::protocol::Xml(nq::protocol::Xml::ElementNode, "audio", ""));
    return true;
  }
  bool SetRoot(nq::protocol::Xml& document) override {
    ProtocolScript& s = Script();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.documents.push_back(document.ToString());
    s.inSetRoot = true;
    // A held document is a wait on the clock: a manual clock's driver moves time on while it lasts.
    nq::platform::ClockWaitScope waiting(nq::platform::GetClockSource());
    for (;;) {
      const uint64_t generation = waiting.Generation();
      if (!s.held) break;
      waiting.Confirm(generation);
      s.released.wait_for(lock, std::chrono::microseconds(500));
    }
    s.inSetRoot = false;
    return !document.Find("/audio").AtEnd();
  }
};

class FakeEventLoop : public nqaudDllEventLoop {
 public:
  // Ends the thread while this object is whole: the loop thread calls the hooks until it has ended.
  ~FakeEventLoop() override { MessageThread::Stop(); }

 protected:
  NQProtocol* CreateProtocol(const EventLoopStartInfo& info) override {
    return NQ_ALLOCATOR.New<FakeProtocol>(info.statusCallback);
  }
};

inline nqaudDllEventLoop* MakeFakeEventLoop() { return NQ_ALLOCATOR.New<FakeEventLoop>(); }

}  // namespace hosttest
