// nq::NodeSink: the per-thread node of the signalling framework.
#include "framework/NodeSink.h"

#include <filesystem>

#include "framework/FileSink.h"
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
  if (found == nodes_.end()) found = nodes_.emplace(thread, NQ_ALLOCATOR.New<NodeSink>()).first;
  Locator::SetCurrentNode(found->second);
}

void NodeSink::Uninitialize() {
  SingleLock lock(&nodesLock_, true);
  const auto found = nodes_.find(platform::GetCurrentThreadId());
  if (found == nodes_.end()) return;
  if (Locator::GetCurrentNode() == found->second) Locator::SetCurrentNode(nullptr);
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
  webSink_ = NQ_ALLOCATOR.New<WebSink>(webRoot);
  Register(SchemeUrl(Schemes::file), NQ_ALLOCATOR.New<FileSink>(fileRoot), true);
  Register(SchemeUrl(Schemes::web), webSink_, true);
}

NodeSink::~NodeSink() { DestroyAllSockets(); }

void NodeSink::Answer(protocol::Request* request, int status, const std::string& reason) {
  Response response(request->version_, protocol::Status(status));
  if (!reason.empty()) response.reason_ = protocol::Reason(reason);
  Sink::Respond(request, &response);
}

void NodeSink::OnRequest(Source*, protocol::Request* request) {
  Url& url = request->url_;
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::OnRequest ->" << url);
  if (request->method_ == Methods::PING && url.Equals(Url(kLocalUserUrl))) {
    Answer(request, 200);
    return;
  }
  Response cached;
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
  if (url.Authority().empty()) {
    Answer(request, 404);
    return;
  }
  std::string host, port;
  if (!url.GetHostPort(host, port)) {
    Answer(request, 404, "Unsupported transport type");
    return;
  }
  const std::string name = host + ":" + port;
  CreateSocket(name, true);
  if (!RetainSocket(name, request)) {
    TRACE_LOG(TRACE_WARNING, "NodeSink::RetainSocket() failed");
    Answer(request, 500, "NodeSink::RetainSocket() failed");
    return;
  }
  request->fields_.Set(Fields::Host, url.Authority(), true);
  Source::Reissue(request);
}

void NodeSink::OnKeepalive(Source*, protocol::Request* request) { Source::Keepalive(request); }

void NodeSink::OnCancel(Source*, protocol::Request* request) {
  Source::Cancel(request);
  ReleaseSocket(request);
}

void NodeSink::OnRedirect(protocol::Request* request, const Url& newUrl) {
  ReleaseSocket(request);
  Sink::Redirect(request, newUrl);
}

void NodeSink::OnUpdate(protocol::Request* request, Response* response) { Sink::Update(request, response); }

void NodeSink::OnResponse(protocol::Request* request, Response* response) {
  if (response != nullptr) NQCache::Store(*request, *response);
  ReleaseSocket(request);
  Sink::Respond(request, response);
}

TimerEvent* NodeSink::ArmExpiry(const std::string&) { return nullptr; }

void NodeSink::DeleteExpiry(TimerEvent*) {}

// Outgoing connections come with the connection sink; until then no remote host is reachable.
bool NodeSink::CreateSocket(const std::string&, bool) { return false; }

bool NodeSink::DestroySocket(const std::string&) { return false; }

void NodeSink::DestroyAllSockets() {}

bool NodeSink::HasSocket(const std::string& name) const { return sockets_.count(name) != 0; }

SocketSink* NodeSink::FindSocket(const std::string&) const { return nullptr; }

bool NodeSink::IsExpiring(const std::string&) const { return false; }

bool NodeSink::RetainSocket(const std::string&, protocol::Request*) { return false; }

bool NodeSink::ReleaseSocket(protocol::Request* request) { return retained_.erase(request) != 0; }

void NodeSink::DestroyExpiredSocket(TimerEvent*) {}

void NodeSink::DestroyDisconnectedSocket(AsyncEvent*) {}

void NodeSink::OnSocketExpired(Dispatch&, TimerEvent& timer) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::OnSocketExpired");
  DestroyExpiredSocket(&timer);
}

void NodeSink::OnSocketDisconnected(Dispatch&, AsyncEvent& event) {
  TRACE_LOG(TRACE_DEBUG3, "NodeSink::OnSocketDisconnected");
  DestroyDisconnectedSocket(&event);
}

}  // namespace nq
