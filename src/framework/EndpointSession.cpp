// EndpointSession, EndpointSessions: the pairing of requests and answers across a connection by "CSeq".
#include "framework/EndpointSession.h"

#include "framework/IOSourceSink.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace nq {

namespace {

using Table = std::map<std::string, EndpointSession*>;

Table& Sessions() {
  thread_local Table table;
  return table;
}

// The timer callback is bound to no endpoint or session: one object of the table serves them all.
EndpointSessions& TimeoutTarget() {
  static EndpointSessions target;
  return target;
}

}  // namespace

EndpointSession::EndpointSession(const std::string& id) : id_(id), timer_(kIdleTimeoutMs) {}

bool EndpointSession::SetEndpoint(IOSourceSink* e) {
  if (endpoint_ == nullptr) {
    endpoint_ = e;
    return true;
  }
  return false;
}

bool EndpointSession::AddPending(const std::string& cseq, protocol::Request* request) {
  return pending_.emplace(cseq, request).second;
}

protocol::Request* EndpointSession::RemovePending(const std::string& cseq) {
  auto it = pending_.find(cseq);
  if (it == pending_.end()) return nullptr;
  protocol::Request* request = it->second;
  pending_.erase(it);
  if (pending_.empty()) EndpointSessions::Free(this);
  return request;
}

protocol::Request* EndpointSession::FindPending(const std::string& cseq) const {
  auto it = pending_.find(cseq);
  return it == pending_.end() ? nullptr : it->second;
}

bool EndpointSession::FindCSeq(const protocol::Request* request, std::string& cseq) const {
  for (const auto& [key, value] : pending_) {
    if (value == request) {
      cseq = key;
      return true;
    }
  }
  return false;
}

int EndpointSession::NextCSeq() {
  if (counter_ < 0) counter_ = 1;
  return counter_++;
}

EndpointSession* EndpointSessions::FindOrCreate(const std::string& key) {
  Table& table = Sessions();
  auto it = table.find(key);
  if (it != table.end()) {
    it->second->timer_.Rearm(false);
    return it->second;
  }
  auto* session = NQ_ALLOCATOR.New<EndpointSession>(key);
  Dispatch::RegisterMember(session->timer_, &TimeoutTarget(), &EndpointSessions::OnSessionTimeout);
  table.emplace(key, session);
  return session;
}

EndpointSession* EndpointSessions::Get(IOSourceSink* e, const protocol::Fields& fields) {
  const std::string& own = e->GetSessionId();
  const std::string channel = fields.GetOr(protocol::HeaderFieldNames::Channel, std::string());
  EndpointSession* session = FindOrCreate(channel.empty() ? own : channel);
  session->SetEndpoint(e);
  if (session->endpoint_ == e) return session;
  // The channel belongs to another connection: this connection keeps its own session of that name.
  TRACE_LOG(TRACE_DEBUG1, " Channel " << channel << " belongs to another connection");
  session = FindOrCreate(own + "/" + channel);
  session->SetEndpoint(e);
  return session;
}

void EndpointSessions::ForgetEndpoint(IOSourceSink* e) {
  Table& table = Sessions();
  for (auto it = table.begin(); it != table.end();) {
    EndpointSession* session = it->second;
    ++it;
    if (session->endpoint_ == e) Free(session);
  }
}

size_t EndpointSessions::Count() { return Sessions().size(); }

void EndpointSessions::Erase(EndpointSession* session) {
  Table& table = Sessions();
  auto it = table.find(session->id_);
  if (it != table.end() && it->second == session) table.erase(it);
}

void EndpointSessions::Free(EndpointSession* session) {
  Erase(session);
  if (Dispatch* dispatch = session->timer_.GetDispatch()) dispatch->Unregister(&session->timer_);
  NQ_ALLOCATOR.Delete(session);
}

void EndpointSessions::OnSessionTimeout(Dispatch&, TimerEvent& timer) {
  TRACE_LOG(TRACE_DEBUG3, " Timing out session...");
  for (const auto& [key, session] : Sessions()) {
    if (&session->timer_ != &timer) continue;
    TRACE_LOG(TRACE_DEBUG3, " Session " << static_cast<const void*>(session) << " (ID: " << session->id_
                                        << ") timed out!");
    // Unregistering frees this callback object's registration, not the shared target itself.
    Free(session);
    return;
  }
  if (Dispatch* dispatch = timer.GetDispatch()) dispatch->Unregister(&timer);
}

}  // namespace nq
