// EndpointSession, EndpointSessions: the pairing of requests and answers across a connection by "CSeq".
#include "framework/EndpointSession.h"

#include <algorithm>

#include "framework/IOSourceSink.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace nq {

namespace {

using Table = std::map<std::string, EndpointSession*>;

Table& Sessions() {
  // Each thread has its own table, so a session created on one thread is never found from another.
  thread_local Table table;
  return table;
}

// The timer callback is bound to no endpoint or session: one object of the table serves them all.
EndpointSessions& TimeoutTarget() {
  // A function-local static, one for the process, which every session timer is registered against.
  static EndpointSessions target;
  return target;
}

}  // namespace

// The idle timer is only constructed here; FindOrCreate registers it.
EndpointSession::EndpointSession(const std::string& id) : id_(id), timer_(kIdleTimeoutMs) {}

bool EndpointSession::SetEndpoint(IOSourceSink* e) {
  // The first endpoint sticks: later calls return false and leave it as it was.
  if (endpoint_ == nullptr) {
    endpoint_ = e;
    return true;
  }
  return false;
}

bool EndpointSession::AddPending(Origin origin, const std::string& cseq, protocol::Request* request) {
  // emplace does not replace, so a duplicate CSeq returns false and keeps the request already
  // pending.
  return TableOf(origin).emplace(cseq, request).second;
}

protocol::Request* EndpointSession::RemovePending(Origin origin, const std::string& cseq) {
  Requests& table = TableOf(origin);
  auto it = table.find(cseq);
  if (it == table.end()) return nullptr;
  protocol::Request* request = it->second;
  table.erase(it);
  // FreeIfEmpty may delete this session, so the request pointer is read and the entry erased
  // before it.
  FreeIfEmpty();
  return request;
}

void EndpointSession::Withdraw(const std::string& cseq) {
  // Only CSeqs still pending locally are remembered; beyond kMaxWithdrawn the oldest is dropped.
  if (local_.erase(cseq) == 0) return;
  withdrawn_.push_back(cseq);
  if (withdrawn_.size() > kMaxWithdrawn) withdrawn_.pop_front();
}

bool EndpointSession::TakeWithdrawn(const std::string& cseq) {
  // A linear search; a late answer to a withdrawn request is matched and consumed once.
  auto it = std::find(withdrawn_.begin(), withdrawn_.end(), cseq);
  if (it == withdrawn_.end()) return false;
  withdrawn_.erase(it);
  FreeIfEmpty();
  return true;
}

void EndpointSession::FreeIfEmpty() {
  if (peer_.empty() && local_.empty() && withdrawn_.empty()) EndpointSessions::Free(this);
}

protocol::Request* EndpointSession::FindPending(Origin origin, const std::string& cseq) const {
  const Requests& table = TableOf(origin);
  auto it = table.find(cseq);
  return it == table.end() ? nullptr : it->second;
}

bool EndpointSession::FindCSeq(Origin origin, const protocol::Request* request, std::string& cseq) const {
  // A linear scan by value, since the table is keyed by CSeq.
  for (const auto& [key, value] : TableOf(origin)) {
    if (value == request) {
      cseq = key;
      return true;
    }
  }
  return false;
}

EndpointSession* EndpointSessions::FindOrCreate(const std::string& key) {
  Table& table = Sessions();
  auto it = table.find(key);
  if (it != table.end()) {
    // Each lookup of an existing session restarts its idle timer.
    it->second->timer_.Rearm(false);
    return it->second;
  }
  auto* session = NQ_ALLOCATOR.New<EndpointSession>(key);
  Dispatch::RegisterMember(session->timer_, &TimeoutTarget(), &EndpointSessions::OnSessionTimeout);
  table.emplace(key, session);
  return session;
}

std::string EndpointSessions::KeyOf(IOSourceSink* e, const protocol::Fields& fields) {
  const std::string& own = e->GetSessionId();
  const std::string channel = fields.GetOr(protocol::HeaderFieldNames::Channel, std::string());
  if (channel.empty()) return own;
  const Table& table = Sessions();
  auto it = table.find(channel);
  // The key is the Channel when no session holds it, when that session has no endpoint yet, or
  // when it belongs to this connection.
  if (it == table.end() || it->second->endpoint_ == nullptr || it->second->endpoint_ == e) return channel;
  // The channel belongs to another connection: this connection keeps its own session of that name.
  TRACE_LOG(TRACE_DEBUG1, " Channel " << channel << " belongs to another connection");
  // E.g. own id "A" and a Channel "c" held by another connection give the key "A/c".
  return own + "/" + channel;
}

EndpointSession* EndpointSessions::Get(IOSourceSink* e, const protocol::Fields& fields, size_t limit) {
  const std::string key = KeyOf(e, fields);
  // The limit applies only to new keys: a connection at its limit still reaches a session it
  // already has.
  if (Sessions().count(key) == 0 && CountFor(e) >= limit) {
    TRACE_LOG(TRACE_DEBUG1, " Connection " << e->GetSessionId() << " has " << limit << " sessions already");
    return nullptr;
  }
  EndpointSession* session = FindOrCreate(key);
  session->SetEndpoint(e);
  return session;
}

EndpointSession* EndpointSessions::Find(IOSourceSink* e, const protocol::Fields& fields) {
  Table& table = Sessions();
  auto it = table.find(KeyOf(e, fields));
  // Find never creates, and returns null for a session bound to another connection.
  if (it == table.end() || it->second->endpoint_ != e) return nullptr;
  it->second->timer_.Rearm(false);
  return it->second;
}

size_t EndpointSessions::CountFor(const IOSourceSink* e) {
  size_t count = 0;
  for (const auto& [key, session] : Sessions())
    if (session->endpoint_ == e) ++count;
  return count;
}

void EndpointSessions::ForgetEndpoint(IOSourceSink* e) {
  Table& table = Sessions();
  for (auto it = table.begin(); it != table.end();) {
    EndpointSession* session = it->second;
    // The iterator moves on before Free, which erases the current entry.
    ++it;
    if (session->endpoint_ == e) Free(session);
  }
}

size_t EndpointSessions::Count() { return Sessions().size(); }

void EndpointSessions::Erase(EndpointSession* session) {
  Table& table = Sessions();
  auto it = table.find(session->id_);
  // The entry is erased only if it maps to this very session.
  if (it != table.end() && it->second == session) table.erase(it);
}

void EndpointSessions::Free(EndpointSession* session) {
  Erase(session);
  // The timer is unregistered before the session holding it is deleted.
  if (Dispatch* dispatch = session->timer_.GetDispatch()) dispatch->Unregister(&session->timer_);
  NQ_ALLOCATOR.Delete(session);
}

void EndpointSessions::OnSessionTimeout(Dispatch&, TimerEvent& timer) {
  TRACE_LOG(TRACE_DEBUG3, " Timing out session...");
  for (const auto& [key, session] : Sessions()) {
    // The timed-out session is found by the address of its timer.
    if (&session->timer_ != &timer) continue;
    TRACE_LOG(TRACE_DEBUG3, " Session " << static_cast<const void*>(session) << " (ID: " << session->id_
                                        << ") timed out!");
    // Unregistering frees this callback object's registration, not the shared target itself.
    Free(session);
    // Free changed the table, so the loop ends here.
    return;
  }
  // A timer that matches no session is only unregistered.
  if (Dispatch* dispatch = timer.GetDispatch()) dispatch->Unregister(&timer);
}

}  // namespace nq
