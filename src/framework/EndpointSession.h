// EndpointSession, EndpointSessions: the pairing of requests and answers across a connection by "CSeq".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "protocol/Fields.h"
#include "protocol/Message.h"
#include "runtime/Dispatch.h"
#include "runtime/Event.h"

namespace nq {

class IOSourceSink;

// The requests in flight under one session key, by CSeq text, in two tables of their own: requests the
// endpoint issued locally for its peer (under the peer's CSeq) and requests local sources sent out through
// the endpoint (under the CSeq the endpoint gave them). The two directions number independently, so one
// CSeq may stand in both. Bound to one endpoint for its whole life; freed when its last entry is removed
// (and no withdrawn request may still be answered), after 60000 ms without a look-up, or when its endpoint
// stops. Never owns the requests.
class EndpointSession {
 public:
  static constexpr int kIdleTimeoutMs = 60000;
  // Withdrawn requests whose late answers are still recognised; beyond that the oldest is forgotten (its
  // answer, should it come, is then dropped as one to no request: CSeqs sent out are never reused).
  static constexpr size_t kMaxWithdrawn = 64;

  // Who issued a request in flight: the peer (the request was issued into the local node) or a local
  // source (the request was sent out to the peer).
  enum class Origin { Peer, Local };

  explicit EndpointSession(const std::string& id);

  // Binds the session to e when it has no endpoint yet (true). False when it is bound to e already, or
  // to another endpoint: a session never moves between connections.
  bool SetEndpoint(IOSourceSink* e);
  IOSourceSink* GetEndpoint() const { return endpoint_; }
  const std::string& GetId() const { return id_; }

  // False, changing nothing, when cseq is pending already from that origin.
  bool AddPending(Origin origin, const std::string& cseq, protocol::Request* request);
  // Takes the request out; when that empties the session, the session is freed (do not use it after
  // a call that returned non-null). Null when cseq is not pending from that origin.
  protocol::Request* RemovePending(Origin origin, const std::string& cseq);
  // Takes out a local request sent out and then withdrawn (cancelled, timed out) whose answer may still come.
  // Its CSeq stays known (the latest kMaxWithdrawn), and the session stays, until that answer comes
  // (TakeWithdrawn) or the session times out, so the late answer is dropped as one to a withdrawn request.
  void Withdraw(const std::string& cseq);
  // True when cseq is that of a withdrawn request: it is forgotten, and the session freed when that
  // empties it (do not use it after a true answer).
  bool TakeWithdrawn(const std::string& cseq);
  // The request pending from that origin under cseq, left in place; null when none.
  protocol::Request* FindPending(Origin origin, const std::string& cseq) const;
  // The CSeq of the first entry (in key order) from that origin holding request; false, cseq untouched,
  // when none.
  bool FindCSeq(Origin origin, const protocol::Request* request, std::string& cseq) const;
  size_t PendingCount() const { return peer_.size() + local_.size(); }
  size_t WithdrawnCount() const { return withdrawn_.size(); }

 private:
  friend class EndpointSessions;
  using Requests = std::map<std::string, protocol::Request*>;

  Requests& TableOf(Origin origin) { return origin == Origin::Peer ? peer_ : local_; }
  const Requests& TableOf(Origin origin) const { return origin == Origin::Peer ? peer_ : local_; }
  // Frees the session when nothing is pending and no withdrawn request may still be answered.
  void FreeIfEmpty();

  IOSourceSink* endpoint_ = nullptr;  // not owned; cleared never: the session dies with its endpoint
  std::string id_;
  Requests peer_;   // not owned: the peer's requests, issued locally
  Requests local_;  // not owned: local requests sent out to the peer
  std::deque<std::string> withdrawn_;  // CSeqs of withdrawn requests still to be answered, oldest first
  TimerEvent timer_;                                   // idle time-out, on the creating thread's Dispatch
};

// The session table of the calling thread (every endpoint and session timer lives on the thread that
// pumps its node's Dispatch).
class EndpointSessions {
 public:
  // The session under key, made (unbound) when there is none; restarts its idle timer.
  static EndpointSession* FindOrCreate(const std::string& key);
  // The session a message of endpoint e belongs to: keyed by its "Channel" field, else by the endpoint's
  // own key, and bound to e. A "Channel" naming a session bound to another endpoint does not reach it:
  // the message gets a session of its own connection under that channel. A session that does not exist
  // yet is made only while fewer than limit sessions are bound to e; null otherwise.
  static EndpointSession* Get(IOSourceSink* e, const protocol::Fields& fields, size_t limit = SIZE_MAX);
  // The existing session Get would give (its idle timer restarted); null when there is none: answers and
  // the peer's keepalives and cancellations refer to requests in flight and never make a session.
  static EndpointSession* Find(IOSourceSink* e, const protocol::Fields& fields);
  // Number of sessions bound to e.
  static size_t CountFor(const IOSourceSink* e);
  // Frees every session bound to e, dropping its entries (the requests are not touched). Called when e
  // stops and when it is destroyed, so no session keeps a departed endpoint or a freed request.
  static void ForgetEndpoint(IOSourceSink* e);
  // Number of sessions of the calling thread (tests).
  static size_t Count();

 private:
  friend class EndpointSession;
  // The table key of a message's session on e; the session under it, when there is one, is bound to e.
  static std::string KeyOf(IOSourceSink* e, const protocol::Fields& fields);
  static void Erase(EndpointSession* session);
  static void Free(EndpointSession* session);
  void OnSessionTimeout(Dispatch& dispatch, TimerEvent& timer);
};

}  // namespace nq
