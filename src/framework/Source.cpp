// Source: issuing requests, waiting for and receiving their answers, time-outs, redirects and status.
#include "framework/Source.h"

#include <algorithm>
#include <cstdint>

#include "framework/Sink.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Reason;
using protocol::Response;
using protocol::Status;
using protocol::Url;

// What the source knows of one issued request; lives from issue until the request is destroyed or
// issued again (unless a Request call still reads it), or the source dies.
struct Source::PendingRecord {
  explicit PendingRecord(protocol::Request* issued) : request(issued) {}

  protocol::Request* request;  // not owned; only its address is used once it is gone
  int waiting = 0;             // Request calls still reading this record
  int redirects = 0;           // taken since the caller issued the request
  bool follow = false;         // a redirect for the Request call reading this record to follow
  bool timed = false;          // the caller's issue gave a time-out, or the source a deadline
  int64_t timeoutMs = -1;      // [ms] of the caller's issue; -1 none (timed by the deadline alone)
  int64_t endMs = -1;          // [ms] monotonic: the latest end of a timed issue, provisional responses or not
  AsyncEvent redirected;
  Url redirectUrl;
  AsyncEvent updated;
  Response update;
  AsyncEvent responded;  // ends a synchronous wait
  Response final;        // status -1 until the final response arrives
  TimerEvent timer{-1};  // registered with the Dispatch only when a time-out was given
};

namespace {

const void* Address(const void* object) { return object; }

void UnregisterTimer(TimerEvent& timer) {
  if (Dispatch* dispatch = timer.GetDispatch()) dispatch->Unregister(&timer);
}

int64_t NowMs() { return GetTimeUs() / 1000; }

}  // namespace

Source::Source() : fallbackSink_(NQ_ALLOCATOR.New<Sink>()) {}

Source::~Source() {
  for (const auto& [request, record] : records_)
    if (protocol::Request::IsLive(request)) request->observers_.erase(this);
  CancelAll();
  for (const auto& [request, record] : records_) {
    UnregisterTimer(record->timer);
    NQ_ALLOCATOR.Delete(record);
  }
  records_.clear();
  NQ_ALLOCATOR.Delete(fallbackSink_);
  // Owned sinks go while the source is still whole: a sink answers what it holds when it dies.
  Locator::Clear();
}

void Source::SetStatus(const Status& status, const Reason& reason) {
  {
    SingleLock lock(&statusMutex_);
    status_ = status;
    reason_ = reason.Text().empty() ? Reason(status) : reason;
  }
  errorEvent_.Set(status.IsSuccess() ? false : status != 418, false);
}

void Source::GetResult(Status& status, std::string& reason) const {
  SingleLock lock(&statusMutex_);
  status = status_;
  reason = reason_.Text();
}

Status Source::GetStatus() const {
  SingleLock lock(&statusMutex_);
  return status_;
}

Reason Source::GetReason() const {
  SingleLock lock(&statusMutex_);
  return reason_;
}

bool Source::Reissue(protocol::Request* request) { return Request(request, GetTimeout()); }

bool Source::Request(protocol::Request* request, int timeoutSeconds) {
  if (request == nullptr) request = &defaultRequest_;
  return Issue(request, timeoutSeconds, false);
}

Source::PendingRecord* Source::Place(protocol::Request* request, int timeoutSeconds, bool followed, Sink*& sink) {
  // A redirect is followed to its URL as given: the rule it left applies to later issues only, or a
  // target under its own source ("/x" to "/x/y") would be rewritten once more ("/x/y/y").
  Url redirected;
  if (!followed && redirects_.Lookup(request->url_, redirected)) {
    TRACE_LOG(TRACE_DEBUG3, "RedirectTable says go here: " << redirected);
    request->url_ = redirected;
  }
  if (IsPending(request)) {
    TRACE_LOG(TRACE_DEBUG1, "Request " << Address(request) << " already pending on source " << Address(this));
    TRACE_LOG(TRACE_DEBUG1, "You tried to issue a request from the same source multiple times");
    SetStatus(Status(498), Reason(std::string("A request was issued from the same source multiple times")));
    return nullptr;
  }
  if (request != &defaultRequest_) request->Merge(defaultRequest_);
  request->Finalize();

  sink = nullptr;
  Url remainder;
  if (!GetLocation(request->url_, sink, remainder)) {
    sink = fallbackSink_;
    remainder = request->url_;
  }
  if (sink->SourceTable::Find(request) != nullptr) {
    TRACE_LOG(TRACE_DEBUG1, "Request " << Address(request) << " already pending on sink " << Address(sink));
    TRACE_LOG(TRACE_WARNING, "You tried to issue a request to the same sink multiple times");
    SetStatus(Status(498), Reason(std::string("A request was issued to the same sink multiple times")));
    return nullptr;
  }
  request->PushTarget();
  request->url_ = remainder;

  PendingRecord* record = nullptr;
  if (followed) {
    record = FindOrCreateRecord(request);
  } else {
    // A record left from an earlier issue of the same request goes (unless a Request call reads it).
    request->observers_.erase(this);
    OnRequestDeleted(request);
    record = FindOrCreateRecord(request);
    record->redirects = 0;
    record->follow = false;
    record->timed = timeoutSeconds >= 0 || deadlineMs_ >= 0;
  }
  record->redirected.Set(false, false);
  record->updated.Set(false, false);
  record->responded.Set(false, false);
  record->final = Response();
  if (!followed && record->timed) {
    UnregisterTimer(record->timer);
    // Counted from this issue, also for a record kept from an earlier one.
    const int64_t now = NowMs();
    record->timeoutMs = timeoutSeconds >= 0 ? int64_t{timeoutSeconds} * 1000 : -1;
    record->endMs = record->timeoutMs >= 0 ? now + kTimeoutLimitFactor * record->timeoutMs : deadlineMs_;
    if (deadlineMs_ >= 0) record->endMs = std::min(record->endMs, deadlineMs_);
    ArmTimer(record);
  }
  // After a redirect the timer keeps its start: the time-out bounds the request with all its redirects.
  if (record->timed && record->timer.GetDispatch() == nullptr)
    Dispatch::RegisterMember(record->timer, this, &Source::OnTimeout);
  SinkTable::Add(request, sink);
  return record;
}

bool Source::Issue(protocol::Request* request, int timeoutSeconds, bool followed) {
  Sink* sink = nullptr;
  PendingRecord* record = Place(request, timeoutSeconds, followed, sink);
  if (record == nullptr) return false;
  // Counted before the sink sees the request: a redirect it answers at once is left to the loop below.
  ++record->waiting;
  sink->Request(this, request);
  bool placed = true;
  for (;;) {
    if (!followed && !asynchronous_ && IsPending(request)) Dispatch::Instance()->WaitFor(&record->responded, -1);
    // A redirect delivered meanwhile (or inside the sink's Request call) is followed here, one issue
    // after the other: the stack stays as deep however many redirects come.
    if (!record->follow) break;
    record->follow = false;
    if (!protocol::Request::IsLive(request)) break;
    if (Place(request, -1, true, sink) == nullptr) {
      placed = false;
      break;
    }
    sink->Request(this, request);
  }

  const Status status = record->final.status_;
  const std::string reason = record->final.reason_.Text();
  --record->waiting;
  const bool live = protocol::Request::IsLive(request);
  if (!live) EraseRecord(request);
  if (!placed) return false;  // Place set the status
  if (live && IsPending(request)) {
    SetStatus(Status(418), Reason());
    return false;
  }
  if (status.IsSuccess()) return true;
  SetStatus(status, Reason(reason));
  TRACE_LOG(TRACE_DEBUG3, "Request " << Address(request) << "  failed... status = " << status.Get()
                                     << " reason = " << reason << "... Returning false from Source::Request");
  return false;
}

bool Source::SendRequest(protocol::Request* request, int timeoutMs) {
  const bool wasAsynchronous = IsAsynchronous();
  SetAsynchronous(false);
  // Whole seconds; a time-out below one second still waits one second rather than none.
  const int seconds = timeoutMs < 0 ? -1 : std::max(1, timeoutMs / 1000);
  const bool ok = Request(request, seconds);
  if (!ok && GetStatus() == 408) Cancel(request);
  SetAsynchronous(wasAsynchronous);
  return ok;
}

bool Source::Keepalive(protocol::Request* request) {
  if (request == nullptr) request = &defaultRequest_;
  if (Sink* sink = SinkTable::Find(request)) {
    sink->Keepalive(this, request);
    return true;
  }
  TRACE_LOG(TRACE_DEBUG1, "Request " << Address(request) << " not pending on source " << Address(this));
  TRACE_LOG(TRACE_DEBUG1, "You tried to keepalive a request that isn't pending");
  return false;
}

bool Source::Cancel(protocol::Request* request) {
  if (request == nullptr) request = &defaultRequest_;
  TRACE_LOG(TRACE_DEBUG3, " Source = " << Address(this) << " Cancel ... for Request = " << Address(request));
  Sink* sink = SinkTable::Remove(request);
  if (sink == nullptr) {
    TRACE_LOG(TRACE_DEBUG1, "Request " << Address(request) << " not pending on source " << Address(this));
    TRACE_LOG(TRACE_DEBUG1, "You tried to cancel a request that isn't pending");
    return false;
  }
  PendingRecord* record = FindRecord(request);
  if (record != nullptr) UnregisterTimer(record->timer);
  sink->Cancel(this, request);
  request->PopTarget();
  // No response will come: a synchronous Request still waiting for one ends with a local status
  // instead of waiting for ever.
  if (record != nullptr && record->waiting > 0 && !record->responded.IsSignalled()) {
    record->final = Response(request->version_, Status(410), Reason(std::string("Request cancelled")));
    record->responded.Set(true, false);
  }
  return true;
}

void Source::KeepaliveAll() {
  for (protocol::Request* request : SinkTable::List()) Keepalive(request);
}

void Source::CancelAll() {
  for (protocol::Request* request : SinkTable::List()) Cancel(request);
}

bool Source::IsPending(protocol::Request* request) {
  if (request == nullptr) request = &defaultRequest_;
  return SinkTable::Find(request) != nullptr;
}

Response& Source::GetResponse(protocol::Request* request) {
  if (request == nullptr) request = &defaultRequest_;
  if (PendingRecord* record = FindRecord(request)) return record->final;
  thread_local Response none;
  none = Response();
  return none;
}

void Source::OnRedirect(protocol::Request* request, const Url& newUrl) {
  TRACE_LOG(TRACE_INFO, "Redirecting request " << Address(request) << " : " << request->url_ << " to " << newUrl);
  const Url oldUrl = request->url_;
  const Url target = newUrl;
  request->url_ = target;
  redirects_.Add(oldUrl, target);
  PendingRecord* record = FindRecord(request);
  if (record != nullptr && record->waiting > 0) {
    // The Request call that issued it follows the redirect once this delivery has returned.
    record->follow = true;
    record->responded.Set(true, false);
    return;
  }
  // No call waits for it (an asynchronous request answered later): issued again from here, without
  // waiting even in synchronous mode, since a wait here would nest inside the thread's event delivery.
  Issue(request, -1, true);
}

void Source::OnUpdate(protocol::Request*, Response*) {}

void Source::OnResponse(protocol::Request*, Response* response) {
  if (response != nullptr && !response->status_.IsSuccess()) SetStatus(response->status_, response->reason_);
}

bool Source::Redirect(protocol::Request* request, const Url& newUrl) {
  if (SinkTable::Remove(request) == nullptr) return false;
  const Url target = newUrl;  // the caller's URL may not outlive a re-issue
  request->PopTarget();
  PendingRecord* record = FindOrCreateRecord(request);
  UnregisterTimer(record->timer);
  if (++record->redirects > kMaxRedirects) {
    // A redirect loop (or a long chain) ends here rather than going round until memory or stack run out.
    TRACE_LOG(TRACE_WARNING, "Request " << Address(request) << " redirected more than " << kMaxRedirects
                                        << " times; not following it to " << target);
    Response response(request->version_, Status(508), Reason(std::string("Too many redirects")));
    response.Prepare(*request);
    Finish(request, record, &response);
    return true;
  }
  record->redirectUrl = target;
  record->redirected.Set(true, false);
  DeliverRedirect(request, target);
  return true;
}

bool Source::Update(protocol::Request* request, Response* response) {
  if (SinkTable::Find(request) == nullptr) return false;
  PendingRecord* record = FindOrCreateRecord(request);
  record->update = response != nullptr ? *response : Response();
  record->updated.Set(true, false);
  if (record->timed) ArmTimer(record);
  DeliverUpdate(request, response);
  return true;
}

bool Source::Respond(protocol::Request* request, Response* response) {
  if (SinkTable::Remove(request) == nullptr) return false;
  request->PopTarget();
  Finish(request, FindOrCreateRecord(request), response);
  return true;
}

void Source::Finish(protocol::Request* request, PendingRecord* record, Response* response) {
  record->responded.Set(true, false);
  UnregisterTimer(record->timer);
  record->final = response != nullptr ? *response : Response();
  AdjustResponse(request, response);
  DeliverResponse(request, response);
}

void Source::DeliverRedirect(protocol::Request* request, const Url& newUrl) {
  if (redirectHandler_)
    redirectHandler_->Invoke(request, newUrl);
  else
    OnRedirect(request, newUrl);
}

void Source::DeliverUpdate(protocol::Request* request, Response* response) {
  if (updateHandler_)
    updateHandler_->Invoke(request, response);
  else
    OnUpdate(request, response);
}

void Source::DeliverResponse(protocol::Request* request, Response* response) {
  if (responseHandler_)
    responseHandler_->Invoke(request, response);
  else
    OnResponse(request, response);
}

void Source::AdjustResponse(protocol::Request* request, Response* response) {
  if (request == nullptr || response == nullptr) return;
  namespace Methods = protocol::Methods;
  if (request->method_.Equals(Methods::PING)) {
    if (response->status_ == 404 && ListKnownChildren(request->url_, nullptr)) {
      TRACE_LOG(TRACE_DEBUG3, "Changing status to Status::OK");
      response->status_ = Status(200);
      response->reason_ = Reason(std::string("OK"));
    }
  } else if (request->method_.Equals(Methods::LIST)) {
    if (response->status_.IsSuccess() || response->status_ == 404) {
      UrlSet children;
      if (ListKnownChildren(request->url_, &children)) {
        response->status_ = Status(200);
        response->reason_ = Reason(std::string("OK"));
        for (const Url& child : children) response->body_ += child.ToString() + "\r\n";
      }
    }
  }
}

bool Source::ListKnownChildren(const Url& prefix, UrlSet* children) {
  const bool own = Locator::ListChildren(prefix, children);
  const bool more = ListMoreKnownChildren(prefix, children);
  return own || more;
}

bool Source::ListMoreKnownChildren(const Url&, UrlSet*) { return false; }

void Source::OnRequestDeleted(protocol::Request* request) {
  if (IsPending(request)) {
    TRACE_LOG(TRACE_DEBUG3, " Request should never be pending here...Cancelling request...");
    Cancel(request);
  }
  auto it = records_.find(request);
  if (it != records_.end() && it->second->waiting == 0) EraseRecord(request);
}

Source::PendingRecord* Source::FindRecord(protocol::Request* request) {
  auto it = records_.find(request);
  return it == records_.end() ? nullptr : it->second;
}

Source::PendingRecord* Source::FindOrCreateRecord(protocol::Request* request) {
  if (PendingRecord* record = FindRecord(request)) return record;
  PendingRecord* record = NQ_ALLOCATOR.New<PendingRecord>(request);
  records_.emplace(request, record);
  request->observers_.insert(this);
  return record;
}

void Source::EraseRecord(protocol::Request* request) {
  auto it = records_.find(request);
  if (it == records_.end()) return;
  PendingRecord* record = it->second;
  records_.erase(it);
  UnregisterTimer(record->timer);
  NQ_ALLOCATOR.Delete(record);
}

void Source::ArmTimer(PendingRecord* record) {
  const int64_t now = NowMs();
  int64_t due = record->endMs;
  if (record->timeoutMs >= 0) due = std::min(due, now + record->timeoutMs);
  record->timer.SetInterval(static_cast<int>(std::clamp<int64_t>(due - now, 0, INT32_MAX)));
  record->timer.Rearm(false);
}

void Source::OnTimeout(Dispatch& dispatch, TimerEvent& timer) {
  dispatch.Unregister(&timer);
  protocol::Request* request = nullptr;
  for (const auto& [issued, record] : records_) {
    if (&record->timer == &timer) {
      request = issued;
      break;
    }
  }
  if (request == nullptr) return;
  if (Sink* sink = SinkTable::Find(request)) sink->Cancel(this, request);
  if (!protocol::Request::IsLive(request)) return;
  Response response(request->version_, Status(408));
  response.Prepare(*request);
  Respond(request, &response);
}

}  // namespace nq
