// nq::NodeSink: the per-thread node of the signalling framework.
#include "framework/NodeSink.h"

#include <filesystem>

#include "framework/FileSink.h"
#include "framework/SocketSink.h"
#include "platform/Process.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Dispatch.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Response;
using protocol::Url;
namespace Methods = protocol::Methods;
namespace Schemes = protocol::Schemes;
namespace Fields = protocol::HeaderFieldNames;

// The node of each platform thread, keyed by platform::GetCurrentThreadId and guarded by
// nodesLock_; the Locator registry is keyed by std::thread::id and is kept in step by Initialize
// and Uninitialize.
std::map<uint32_t, NodeSink*> NodeSink::nodes_;
Mutex NodeSink::nodesLock_;

namespace {

// The URL a PING to which the node answers itself.
const char kLocalUserUrl[] = "web://localhost/opt/dravo/user";

// The folders below the engine's data folder that the file and web sinks serve from; empty (serving
// nothing) when the system names no data folder.
std::string DataSubfolder(const char* name) {
  const std::string data = GetCommonDataFolder();
  return data.empty() ? std::string() : data + "/" + name;
}

// The URL that every request of a scheme falls under. Built by parts: "web://" alone does not read as
// a URL, and an unread URL is the empty one, which would catch every request.
Url SchemeUrl(const std::string& scheme) {
  Url url;
  url.SetScheme(scheme);
  return url;
}

bool HasScriptExtension(const protocol::Path& path) {
  if (path.Empty()) return false;
  const std::string& last = path.Back();
  // The extension is what follows the last dot of the last segment, compared as written:
  // "x.tar.php" gives "php".
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = last.substr(dot + 1);
  return extension == "php" || extension == "cgi" || extension == "pl";
}

}  // namespace

void NodeSink::Initialize() {
  SingleLock lock(&nodesLock_, true);
  const uint32_t thread = platform::GetCurrentThreadId();
  auto found = nodes_.find(thread);
  // A second Initialize on the same thread reuses the node made by the first.
  if (found == nodes_.end()) found = nodes_.emplace(thread, NQ_ALLOCATOR.New<NodeSink>()).first;
  // Set on every call, so it also points the Locator registry back to this thread's node if
  // something changed it.
  Locator::SetCurrentNode(found->second);
}

void NodeSink::Uninitialize() {
  SingleLock lock(&nodesLock_, true);
  const auto found = nodes_.find(platform::GetCurrentThreadId());
  if (found == nodes_.end()) return;
  // The Locator registry is cleared only while it still holds this node; a node set there by other
  // code stays.
  if (Locator::GetCurrentNode() == found->second) Locator::SetCurrentNode(nullptr);
  // Deleted while nodesLock_ is held, before its entry is erased.
  NQ_ALLOCATOR.Delete(found->second);
  nodes_.erase(found);
}

NodeSink* NodeSink::GetCurrent() {
  SingleLock lock(&nodesLock_, true);
  const auto found = nodes_.find(platform::GetCurrentThreadId());
  return found == nodes_.end() ? nullptr : found->second;
}

NodeSink::NodeSink() : NodeSink(DataSubfolder("files"), DataSubfolder("web")) {}

NodeSink::NodeSink(const std::string& fileRoot, const std::string& webRoot) : NQCache(0, -1) {
  // Kept apart from its registration because OnRequest asks it to resolve web paths.
  webSink_ = NQ_ALLOCATOR.New<WebSink>(webRoot);
  // Registered owned under scheme-only URLs, which the longest-prefix search reaches by stripping
  // all but the scheme; the Locator deletes both sinks.
  Register(SchemeUrl(Schemes::file), NQ_ALLOCATOR.New<FileSink>(fileRoot), true);
  Register(SchemeUrl(Schemes::web), webSink_, true);
}

NodeSink::~NodeSink() { DestroyAllSockets(); }

void NodeSink::Answer(protocol::Request* request, int status, const std::string& reason) {
  // The answer uses the request's protocol version; reason is set only when given.
  Response response(request->version_, protocol::Status(status));
  if (!reason.empty()) response.reason_ = protocol::Reason(reason);
  Sink::Respond(request, &response);
}

void NodeSink::OnRequest(Source*, protocol::Request* request) {
  Url& url = request->url_;
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::OnRequest ->" << url);
  // A PING to the local user URL is answered 200 here without reaching any sink.
  if (request->method_ == Methods::PING && url.Equals(Url(kLocalUserUrl))) {
    Answer(request, 200);
    return;
  }
  Response cached;
  // A hit is stored again to restart its lifetime, then answered locally.
  if (NQCache::Lookup(*request, cached)) {
    NQCache::Store(*request, cached);
    Sink::Respond(request, &cached);
    return;
  }
  if (url.Scheme() == Schemes::cgi || url.Scheme() == Schemes::web) {
    const std::string fileName = url.Normalize();
    TRACE_LOG(TRACE_DEBUG3, " filename = " << fileName);
    // No sink runs scripts: such a request is answered here, where issuing it again would only bring it
    // back to this node.
    if (url.Scheme() == Schemes::cgi || HasScriptExtension(url.GetPath())) {
      Answer(request, 501);
      return;
    }
    std::string local;
    std::error_code error;
    // A path that resolves to a local folder gets 404; other web paths, including ones that
    // resolve to nothing, are reissued.
    if (webSink_->ResolvePath(fileName, local) && std::filesystem::is_directory(local, error)) {
      // Folders are mapped onto the web root only through a folder table, and there is none.
      Answer(request, 404);
      return;
    }
    Source::Reissue(request);
    return;
  }
  if (url.Scheme() == Schemes::file) {
    Source::Reissue(request);
    return;
  }
  // A URL of another scheme with no authority names no host to connect to.
  if (url.Authority().empty()) {
    Answer(request, 404);
    return;
  }
  std::string host, port;
  // A failed host and port split is answered 404 with the given reason text.
  if (!url.GetHostPort(host, port)) {
    Answer(request, 404, "Unsupported transport type");
    return;
  }
  if (url.IsPortOutOfRange()) {
    // The socket layer would cut the number to 16 bits and connect to another port.
    TRACE_LOG(TRACE_WARNING, "Refusing request to port " << port << ": above 65535");
    Answer(request, 400, "Invalid port " + port + " (above 65535)");
    return;
  }
  // The socket name is "host:port", the same text CreateSocket registers the socket under with the
  // "ip" scheme.
  const std::string name = host + ":" + port;
  // reuse keeps a connected or connecting socket of that name; otherwise a fresh one replaces it.
  CreateSocket(name, true);
  // Binding the request stops the socket's expiry; it fails when the request is still bound from
  // an earlier routing.
  if (!RetainSocket(name, request)) {
    TRACE_LOG(TRACE_WARNING, "NodeSink::RetainSocket() failed");
    Answer(request, 500, "NodeSink::RetainSocket() failed");
    return;
  }
  // The Host field is overwritten with the URL's authority before the request goes on.
  request->fields_.Set(Fields::Host, url.Authority(), true);
  Source::Reissue(request);
}

void NodeSink::OnKeepalive(Source*, protocol::Request* request) { Source::Keepalive(request); }

void NodeSink::OnCancel(Source*, protocol::Request* request) {
  Source::Cancel(request);
  // Releasing the binding lets the socket start its expiry once no source uses it.
  ReleaseSocket(request);
}

void NodeSink::OnRedirect(protocol::Request* request, const Url& newUrl) {
  // Released before redirecting, since RetainSocket refuses a request that is still bound and the
  // redirected request may be routed anew.
  ReleaseSocket(request);
  Sink::Redirect(request, newUrl);
}

void NodeSink::OnUpdate(protocol::Request* request, Response* response) { Sink::Update(request, response); }

void NodeSink::OnResponse(protocol::Request* request, Response* response) {
  // A null response stores nothing, but the binding is still released.
  if (response != nullptr) NQCache::Store(*request, *response);
  ReleaseSocket(request);
  Sink::Respond(request, response);
}

TimerEvent* NodeSink::ArmExpiry(const std::string& name) {
  // Each timer is mapped to its socket name so that OnSocketExpired can find which socket to
  // destroy.
  TimerEvent* timer = NQ_ALLOCATOR.New<TimerEvent>(kSocketExpiryMs);
  Dispatch::RegisterMember(*timer, this, &NodeSink::OnSocketExpired);
  expiryTimers_[timer] = name;
  return timer;
}

void NodeSink::DeleteExpiry(TimerEvent* timer) {
  // Unregistered before being deleted so the Dispatch keeps no pointer to it.
  Dispatch::Instance()->Unregister(timer);
  expiryTimers_.erase(timer);
  NQ_ALLOCATOR.Delete(timer);
}

bool NodeSink::CreateSocket(const std::string& name, bool reuse) {
  const auto found = sockets_.find(name);
  if (found != sockets_.end()) {
    SocketSink* sink = found->second.sink;
    if (reuse && (sink->IsConnected() || sink->IsConnecting())) return true;
    // An existing socket that is not reused is destroyed first, which also unregisters its
    // disconnect event.
    DestroyDisconnectedSocket(&sink->GetDisconnectEvent());
  }
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::CreateSocket - " << name);
  SocketSink* sink = NQ_ALLOCATOR.New<SocketSink>();
  SocketEntry entry;
  entry.sink = sink;
  // A new socket starts with its expiry armed: unless a request retains it within kSocketExpiryMs,
  // it is destroyed.
  entry.expiry = ArmExpiry(name);
  AsyncEvent* disconnected = &sink->GetDisconnectEvent();
  Dispatch::RegisterMember(*disconnected, this, &NodeSink::OnSocketDisconnected);
  socketEvents_[disconnected] = name;
  sockets_[name] = entry;
  // Registered unowned: DestroySocket deletes the sink itself, after UnregisterAll.
  Register(Url("ip", name, protocol::Path()), sink, false);
  return true;
}

bool NodeSink::DestroySocket(const std::string& name) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::DestroySocket - " << name);
  const auto found = sockets_.find(name);
  if (found == sockets_.end()) return false;
  // Copied because the map entry is erased before the sink is deleted.
  const SocketEntry entry = found->second;
  // Unregistered first, so the Locator no longer routes to it and, as it is not owned, does not
  // delete it.
  UnregisterAll(entry.sink);
  if (entry.expiry != nullptr) DeleteExpiry(entry.expiry);
  sockets_.erase(found);
  AsyncEvent* disconnected = &entry.sink->GetDisconnectEvent();
  // The disconnect event leaves both the name table and the Dispatch before its sink goes away.
  socketEvents_.erase(disconnected);
  Dispatch::Instance()->Unregister(disconnected);
  // Answers what is still pending on it with 410; those answers release their bindings here.
  NQ_ALLOCATOR.Delete(entry.sink);
  // A binding whose answer never came back through this node would block its request's next routing.
  for (auto it = retained_.begin(); it != retained_.end();) {
    if (it->second == name)
      it = retained_.erase(it);
    else
      ++it;
  }
  return true;
}

// Each DestroySocket erases the first entry, so the loop ends when the table is empty.
void NodeSink::DestroyAllSockets() {
  while (!sockets_.empty()) DestroySocket(sockets_.begin()->first);
}

bool NodeSink::HasSocket(const std::string& name) const { return sockets_.count(name) != 0; }

SocketSink* NodeSink::FindSocket(const std::string& name) const {
  const auto found = sockets_.find(name);
  return found == sockets_.end() ? nullptr : found->second.sink;
}

bool NodeSink::IsExpiring(const std::string& name) const {
  const auto found = sockets_.find(name);
  return found != sockets_.end() && found->second.expiry != nullptr;
}

bool NodeSink::RetainSocket(const std::string& name, protocol::Request* request) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::RetainSocket");
  const auto found = sockets_.find(name);
  // A request can hold only one socket at a time.
  if (found == sockets_.end() || retained_.count(request) != 0) return false;
  if (found->second.expiry != nullptr) {
    TRACE_LOG(TRACE_DEBUG3, "NodeSink::RetainSocket - delete timer ->" << found->second.expiry);
    // A retained socket does not expire; ReleaseSocket arms it again.
    DeleteExpiry(found->second.expiry);
    found->second.expiry = nullptr;
  }
  retained_[request] = name;
  return true;
}

bool NodeSink::ReleaseSocket(protocol::Request* request) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::ReleaseSocket");
  const auto binding = retained_.find(request);
  if (binding == retained_.end()) return false;
  const auto found = sockets_.find(binding->second);
  if (found == sockets_.end()) {
    // Its socket is gone: the binding would only make the next routing of this request fail.
    retained_.erase(binding);
    return false;
  }
  retained_.erase(binding);
  SocketEntry& entry = found->second;
  // Expiry starts again only when no source is left on the socket, by restarting the existing
  // timer or making a new one.
  if (entry.sink->SourceTable::Count() == 0) {
    TRACE_LOG(TRACE_DEBUG3, "NodeSink::ReleaseSocket - register timerEvent for expiration");
    if (entry.expiry != nullptr)
      entry.expiry->Rearm(false);
    else
      entry.expiry = ArmExpiry(found->first);
  }
  return true;
}

void NodeSink::DestroyExpiredSocket(TimerEvent* timer) {
  const auto found = expiryTimers_.find(timer);
  if (found == expiryTimers_.end()) return;
  // The name is copied because DestroySocket erases this map entry through DeleteExpiry.
  const std::string name = found->second;
  DestroySocket(name);
}

void NodeSink::DestroyDisconnectedSocket(AsyncEvent* event) {
  // Unregistered before the look-up so the event stops firing even for a socket already gone.
  Dispatch::Instance()->Unregister(event);
  const auto found = socketEvents_.find(event);
  if (found == socketEvents_.end()) return;
  // Copied for the same reason: DestroySocket erases this entry of socketEvents_.
  const std::string name = found->second;
  DestroySocket(name);
}

void NodeSink::OnSocketExpired(Dispatch&, TimerEvent& timer) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::OnSocketExpired");
  DestroyExpiredSocket(&timer);
}

void NodeSink::OnSocketDisconnected(Dispatch&, AsyncEvent& event) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::OnSocketDisconnected");
  DestroyDisconnectedSocket(&event);
}

}  // namespace nq
