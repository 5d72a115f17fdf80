// Source: the issuing side of the request framework (synchronous and asynchronous requests,
// time-outs, keepalive, cancel, redirects, status of the last request) and its ready-made requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "framework/Locator.h"
#include "framework/RequestTables.h"
#include "protocol/MediaType.h"
#include "protocol/Message.h"
#include "protocol/Session.h"
#include "protocol/Transport.h"
#include "runtime/Dispatch.h"
#include "runtime/Event.h"
#include "runtime/Mutex.h"

namespace nq {

class Sink;

// Sends a Request to the sink its locator finds for the request's URL (its own registrations first,
// then the thread's current node, then a fallback sink that answers 501/404) and receives back through
// that sink a redirect, provisional responses and one final response.
//
// A request is identified by the address of the caller's Request object, which must stay alive while
// it is pending. Synchronous mode (SetAsynchronous(false)) waits for the final response inside the
// thread's Dispatch, which keeps delivering the thread's other events meanwhile. Asynchronous mode
// returns false with 418 when the answer did not come at once, and delivers it later to OnResponse.
//
// A provisional response restarts the time-out of its request, but a request ends (408) at the latest
// kTimeoutLimitFactor time-outs after the caller's issue, or at the source's deadline when that is sooner.
//
// A redirect is followed by the Request call still running for the request, one issue after the other,
// or from its delivery when none is (an asynchronous request answered later); never from a wait nested in
// another. At most kMaxRedirects per issue; the time-out counts from the caller's issue, redirects included.
//
// Single-threaded: every call, the deliveries from sinks included, is made on the thread whose
// Dispatch the source registers its timers with. The exception is the status of the last request
// (GetStatus, GetReason, GetResult), which any thread may read. Statuses the source sets itself: 498
// issued twice, 418 still pending, 408 timed out, 410 cancelled while a synchronous call waited, 508
// redirected more than kMaxRedirects times.
class Source : public Locator, public protocol::RequestObserver, public SinkTable {
 public:
  // Takes a delivery in place of OnRedirect, OnUpdate or OnResponse; runs on the source's thread.
  template <typename Value>
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void Invoke(protocol::Request* request, Value value) = 0;
  };
  using RedirectHandler = Handler<const protocol::Url&>;
  using ResponseHandler = Handler<protocol::Response*>;  // provisional and final responses

  // Redirects one issue of a request may take; the next one ends it with 508 "Too many redirects".
  static constexpr int kMaxRedirects = 5;
  // Provisional responses restart a request's time-out up to this many time-outs after its issue in total:
  // a peer that only ever answers "100 Continue" cannot keep a request, or a synchronous wait, for ever.
  static constexpr int kTimeoutLimitFactor = 6;

  Source();
  // Cancels what is still pending at its sinks; drops its records and handlers.
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  using SinkTable::List;

  virtual void SetAsynchronous(bool asynchronous) { asynchronous_ = asynchronous; }
  virtual bool IsAsynchronous() const { return asynchronous_; }
  // [s] time-out that Reissue uses; -1 none.
  virtual void SetTimeout(int seconds) { defaultTimeoutS_ = seconds; }
  virtual int GetTimeout() const { return defaultTimeoutS_; }
  // [ms on the runtime's monotonic clock] the latest end of every request issued from now on, whatever its
  // time-out and provisional responses (408 then); -1 (the default) none. Requests issued before keep theirs.
  virtual void SetDeadline(int64_t monotonicMs) { deadlineMs_ = monotonicMs; }
  virtual int64_t GetDeadline() const { return deadlineMs_; }
  // An empty reason becomes the code's standard phrase. Sets the error event (not fired) while the
  // status is a failure other than 418; a success or 418 clears it.
  virtual void SetStatus(const protocol::Status& status, const protocol::Reason& reason);
  // Copies of the last status and reason; any thread.
  virtual void GetResult(protocol::Status& status, std::string& reason) const;
  virtual protocol::Status GetStatus() const;
  virtual protocol::Reason GetReason() const;

  // Issues the request (null: the default request) with a time-out in seconds (-1 none). True when
  // the final response was a success; otherwise the status and reason tell why (see the class note).
  virtual bool Request(protocol::Request* request, int timeoutSeconds);
  // Request with GetTimeout().
  virtual bool Reissue(protocol::Request* request);
  // Synchronous Request with a time-out in ms (-1 none; anything below 1 s counts as 1 s). A timed-out
  // request is cancelled at its sink.
  virtual bool SendRequest(protocol::Request* request, int timeoutMs);
  // Passes a keepalive to the request's sink; false (traced) when it is not pending.
  virtual bool Keepalive(protocol::Request* request);
  // Withdraws the request from its sink and gives it back its URL; no response is delivered to the
  // handlers. A synchronous Request waiting for it ends with 410.
  virtual bool Cancel(protocol::Request* request);
  virtual void KeepaliveAll();
  virtual void CancelAll();
  // The request (null: the default request) is issued and not finished.
  virtual bool IsPending(protocol::Request* request);
  // The final response of the request (null: the default request), or an empty response when none
  // has arrived. Valid until the request is issued again, destroyed, or the source dies.
  virtual protocol::Response& GetResponse(protocol::Request* request = nullptr);

  void SetRedirectHandler(std::unique_ptr<RedirectHandler> handler) { redirectHandler_ = std::move(handler); }
  void SetUpdateHandler(std::unique_ptr<ResponseHandler> handler) { updateHandler_ = std::move(handler); }
  void SetResponseHandler(std::unique_ptr<ResponseHandler> handler) { responseHandler_ = std::move(handler); }
  virtual void ClearRedirectHandler() { redirectHandler_.reset(); }
  virtual void ClearUpdateHandler() { updateHandler_.reset(); }
  virtual void ClearResponseHandler() { responseHandler_.reset(); }

  // The reactions to deliveries when no handler takes them. Default OnRedirect re-issues the request
  // at the new URL (within the time-out of its issue) and remembers the redirect; default OnResponse
  // records a failure status.
  virtual void OnRedirect(protocol::Request* request, const protocol::Url& newUrl);
  virtual void OnUpdate(protocol::Request* request, protocol::Response* response);
  virtual void OnResponse(protocol::Request* request, protocol::Response* response);

  // Deliveries, called by the sink that holds the request. False, doing nothing, when the request is
  // not pending on this source. Not virtual (a sink-and-source has sink answers of the same names);
  // a subclass redirects them through DeliverRedirect, DeliverUpdate and DeliverResponse.
  bool Redirect(protocol::Request* request, const protocol::Url& newUrl);
  bool Update(protocol::Request* request, protocol::Response* response);
  bool Respond(protocol::Request* request, protocol::Response* response);
  // The source's local touches to a final response: a PING 404 becomes 200 and a LIST answer gets the
  // known children appended when this source knows children under the URL.
  void AdjustResponse(protocol::Request* request, protocol::Response* response);
  // Children under prefix of the own registrations (and of whatever ListMoreKnownChildren adds).
  bool ListKnownChildren(const protocol::Url& prefix, UrlSet* children);

  // Credentials kept as a Basic "Authorization" value in the default request, so every request sent
  // carries them unless it has its own.
  virtual void SetUser(const std::string& user);
  virtual std::string GetUser() const;
  virtual void SetPassword(const std::string& password);
  virtual std::string GetPassword() const;

  // Ready-made synchronous requests (timeoutMs as for SendRequest). Each returns SendRequest's result;
  // out-arguments are written only on success.
  virtual bool Auth(const protocol::Url& url, const protocol::MediaTypeList& accept, protocol::MediaType& contentType,
                    const std::string& body, std::string& outBody, int timeoutMs);
  virtual bool Ping(const protocol::Url& url, int timeoutMs);
  // children is emptied, then filled from the white-space separated URLs of the answer body.
  virtual bool List(const protocol::Url& url, UrlSet* children, int timeoutMs);
  virtual bool Put(const protocol::Url& url, const protocol::MediaType& contentType, const std::string& body,
                   int timeoutMs);
  virtual bool PostAndRead(const protocol::Url& url, const protocol::MediaType& contentType, const std::string& body,
                           const protocol::MediaTypeList& accept, protocol::MediaType& outContentType,
                           std::string& outBody, int timeoutMs);
  virtual bool Post(const protocol::Url& url, const protocol::MediaType& contentType, const std::string& body,
                    int timeoutMs);
  // "Accept" is sent only for a non-empty list.
  virtual bool Get(const protocol::Url& url, const protocol::MediaTypeList& accept, protocol::MediaType& contentType,
                   std::string& body, int timeoutMs);
  // Sends the session and transport values and reads back the answer's.
  virtual bool Setup(const protocol::Url& url, protocol::Session* session, protocol::Transport* transport,
                     int timeoutMs);
  virtual bool Delete(const protocol::Url& url, int timeoutMs);

  virtual void SetFlag() { flag_ = true; }
  // Set while the last status is a failure other than 418; an owner may register it with its
  // thread's Dispatch to learn of failures.
  AsyncEvent& GetErrorEvent() { return errorEvent_; }
  // Issued when Request is given no request, and merged into every other request.
  protocol::Request& GetDefaultRequest() { return defaultRequest_; }
  const protocol::Request& GetDefaultRequest() const { return defaultRequest_; }
  // Redirects already received, applied to later requests.
  RedirectTable& GetRedirects() { return redirects_; }

  // Drops the record of a destroyed (or re-issued) request; cancels it first if still pending.
  void OnRequestDeleted(protocol::Request* request) override;

 protected:
  // The last step of each delivery: the handler if set, else the On... reaction. A filter sends
  // deliveries for requests it relays back to their requester instead.
  virtual void DeliverRedirect(protocol::Request* request, const protocol::Url& newUrl);
  virtual void DeliverUpdate(protocol::Request* request, protocol::Response* response);
  virtual void DeliverResponse(protocol::Request* request, protocol::Response* response);
  // Further children for ListKnownChildren beyond the own registrations (a filter adds its
  // forwarding rules); always run.
  virtual bool ListMoreKnownChildren(const protocol::Url& prefix, UrlSet* children);

 private:
  struct PendingRecord;

  PendingRecord* FindRecord(protocol::Request* request);
  PendingRecord* FindOrCreateRecord(protocol::Request* request);
  void EraseRecord(protocol::Request* request);
  // Request's work: issues the request, follows its redirects, and waits when synchronous. followed:
  // issued again after a redirect, within the time-out and redirect count of the caller's issue, and
  // never waiting (it runs inside the delivery of that redirect).
  bool Issue(protocol::Request* request, int timeoutSeconds, bool followed);
  // Records the request as pending on the sink it goes to (sink), not yet handed over; null (status
  // 498 set) when it is pending already.
  PendingRecord* Place(protocol::Request* request, int timeoutSeconds, bool followed, Sink*& sink);
  // Ends a request that is no longer in the SinkTable with its final response.
  void Finish(protocol::Request* request, PendingRecord* record, protocol::Response* response);
  void OnTimeout(Dispatch& dispatch, TimerEvent& timer);
  // Sets the timer of a timed record one time-out from now, never past the record's end.
  static void ArmTimer(PendingRecord* record);
  bool SendSimple(protocol::Request& request, int timeoutMs);

  protocol::Request defaultRequest_;
  bool flag_ = false;  // set by SetFlag; nothing reads it
  RedirectTable redirects_;
  Sink* fallbackSink_;  // owned: answers requests the locator cannot place
  std::unique_ptr<RedirectHandler> redirectHandler_;
  std::unique_ptr<ResponseHandler> updateHandler_;
  std::unique_ptr<ResponseHandler> responseHandler_;
  bool asynchronous_ = true;
  int defaultTimeoutS_ = -1;  // [s]
  int64_t deadlineMs_ = -1;   // [ms] monotonic; -1 none
  // The last status: written on the source's thread, read by any (an owner's host thread asks for the
  // reason of a failure while the event loop may be failing the next request).
  mutable Mutex statusMutex_;
  protocol::Status status_{200};                 // guarded by statusMutex_
  protocol::Reason reason_{std::string("OK")};   // guarded by statusMutex_
  AsyncEvent errorEvent_;
  std::map<protocol::Request*, PendingRecord*> records_;  // owned records, one per issued request
};

}  // namespace nq
