// nq::NodeSink: the per-thread node of the signalling framework, which answers a few requests itself,
// hands "file" and "web" requests to its local sinks and sends the others over one outgoing connection
// per remote host:port.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/Filter.h"
#include "framework/NQCache.h"
#include "protocol/Message.h"
#include "runtime/Event.h"
#include "runtime/Mutex.h"

class Dispatch;

namespace nq {

class SocketSink;
class WebSink;

// One node per thread that uses the framework, made by Initialize and deleted by Uninitialize on that
// thread. Everything else runs on that thread only: requests, answers, expiry timers and disconnect
// events arrive through its Dispatch.
class NodeSink : public Filter, public NQCache {
 public:
  // [ms] a connection no request uses any more is closed this long after its last answer.
  static constexpr int kSocketExpiryMs = 100000;

  // Makes the calling thread's node on its first call and makes it the thread's current node.
  static void Initialize();
  // Deletes the calling thread's node; nothing when it has none.
  static void Uninitialize();
  // The calling thread's node, or null.
  static NodeSink* GetCurrent();

  // The file and web sinks serve only below the folders "files" and "web" of the engine's data folder.
  NodeSink();
  // The same with the given roots of the file and the web sink.
  NodeSink(const std::string& fileRoot, const std::string& webRoot);
  ~NodeSink() override;
  NodeSink(const NodeSink&) = delete;
  NodeSink& operator=(const NodeSink&) = delete;

  // The socket table; name is always host ":" port.
  virtual bool CreateSocket(const std::string& name, bool reuse);
  virtual bool DestroySocket(const std::string& name);
  virtual void DestroyAllSockets();
  virtual bool HasSocket(const std::string& name) const;
  // Binds the request to the socket and stops its expiry; false for an unknown socket or a request
  // bound already.
  virtual bool RetainSocket(const std::string& name, protocol::Request* request);
  // Drops the request's binding; the socket expires kSocketExpiryMs later when nothing is pending on it.
  virtual bool ReleaseSocket(protocol::Request* request);
  virtual void DestroyExpiredSocket(TimerEvent* timer);
  virtual void DestroyDisconnectedSocket(AsyncEvent* event);

  // For tests and diagnostics: the connection of a socket name (null when none), whether it has an
  // expiry armed, and how many requests are bound.
  SocketSink* FindSocket(const std::string& name) const;
  bool IsExpiring(const std::string& name) const;
  size_t RetainedCount() const { return retained_.size(); }

 protected:
  void OnRequest(Source* source, protocol::Request* request) override;
  void OnKeepalive(Source* source, protocol::Request* request) override;
  void OnCancel(Source* source, protocol::Request* request) override;
  void OnRedirect(protocol::Request* request, const protocol::Url& newUrl) override;
  void OnUpdate(protocol::Request* request, protocol::Response* response) override;
  void OnResponse(protocol::Request* request, protocol::Response* response) override;

 private:
  struct SocketEntry {
    SocketSink* sink = nullptr;    // owned
    TimerEvent* expiry = nullptr;  // owned; null while a request retains the socket
  };

  void Answer(protocol::Request* request, int status, const std::string& reason = std::string());
  TimerEvent* ArmExpiry(const std::string& name);
  void DeleteExpiry(TimerEvent* timer);
  void OnSocketExpired(Dispatch& dispatch, TimerEvent& timer);
  void OnSocketDisconnected(Dispatch& dispatch, AsyncEvent& event);

  WebSink* webSink_ = nullptr;  // owned by the locator under "web://"
  std::map<std::string, SocketEntry> sockets_;          // by socket name
  std::map<protocol::Request*, std::string> retained_;  // request -> the socket name it is bound to
  std::map<AsyncEvent*, std::string> socketEvents_;     // disconnect event of each socket -> its name
  std::map<TimerEvent*, std::string> expiryTimers_;     // armed expiry -> its socket name

  static std::map<uint32_t, NodeSink*> nodes_;  // by thread id; guarded by nodesLock_
  static Mutex nodesLock_;
};

}  // namespace nq
