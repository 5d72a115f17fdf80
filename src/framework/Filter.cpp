// Filter: relaying requests between the sink and source sides by redirect and forwarding rules.
#include "framework/Filter.h"

#include "protocol/Vocabulary.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Reason;
using protocol::Response;
using protocol::Status;
using protocol::Url;

Filter::~Filter() {
  // The source side is cancelled first, then every source still waiting on the sink side is
  // answered 410, and only then is the forwarded set emptied.
  Source::CancelAll();
  Sink::RespondAll(Status(410), Reason());
  forwarded_.clear();
}

bool Filter::Request(Source* source, protocol::Request* request) {
  // A request held already is refused before any rule is looked at. Once it is added, the result
  // is true whichever path runs below, even when ForwardRequest finds no target.
  if (!SourceTable::Add(request, source)) return false;
  bool useRedirect = false;
  if (!Match(request->url_, &useRedirect))
    OnRequest(source, request);
  else if (useRedirect)
    RedirectIfListed(request);
  else
    ForwardRequest(request);
  return true;
}

bool Filter::Keepalive(Source* source, protocol::Request* request) {
  // A keepalive for a request not held is refused; for a forwarded one it goes on to the next hop.
  if (SourceTable::Find(request) == nullptr) return false;
  if (IsForwarded(request))
    ForwardKeepalive(request);
  else
    OnKeepalive(source, request);
  return true;
}

bool Filter::Cancel(Source* source, protocol::Request* request) {
  // The request leaves the table before relaying, and ForwardCancel also drops it from the
  // forwarded set.
  if (SourceTable::Remove(request) == nullptr) return false;
  if (IsForwarded(request))
    ForwardCancel(request);
  else
    OnCancel(source, request);
  return true;
}

Url Filter::Route(Url url) {
  bool useRedirect = false;
  if (!Match(url, &useRedirect)) return Url();
  return useRedirect ? RedirectTable::Lookup(url) : ForwardTable::Forward(url);
}

bool Filter::Forward(protocol::Request* request, Url target) {
  if (forwarded_.count(request) != 0) {
    // Forwarded already: withdrawn from its next hop and refused, so no source waits for an answer
    // that would never come.
    TRACE_LOG(TRACE_WARNING, "Request " << static_cast<const void*>(request) << " is forwarded already");
    ForwardCancel(request);
    Response response(request->version_, Status(498), Reason(std::string("A request was forwarded multiple times")));
    Sink::Respond(request, &response);
    return false;
  }
  // It is recorded before Reissue, so an answer delivered while Reissue runs is already seen by
  // IsForwarded and passed back to the sender.
  forwarded_.insert(request);
  request->url_ = target;
  Status status;
  std::string reason;
  // The filter's status and reason are saved around Reissue and put back afterwards, so re-issuing
  // leaves the filter's own status as it was.
  GetResult(status, reason);
  Reissue(request);
  SetStatus(status, Reason(reason));
  return true;
}

bool Filter::Match(Url url, bool* useRedirect) {
  Url redirectKey, forwardKey, rest;
  const UrlMap<Url>& redirects = RedirectTable::RuleMap();
  const UrlMap<Url>& forwards = ForwardTable::RuleMap();
  // Both tables are searched for their longest matching prefix. When both match, a non-empty key
  // beats the empty catch-all key. Otherwise the key with more path segments wins, and on a tie
  // the redirect wins only when its scheme is any and the forward key's is not. Example: redirect
  // key "/a" against forward key "/a/b" is 1 segment against 2, so the forwarding rule wins.
  const bool redirect = Locator::FindLongestPrefix(
      url, &rest, [&redirects](const Url& key) { return redirects.count(key) != 0; }, &redirectKey);
  const bool forward = Locator::FindLongestPrefix(
      url, &rest, [&forwards](const Url& key) { return forwards.count(key) != 0; }, &forwardKey);
  if (!redirect && !forward) return false;
  if (!forward || !redirect) {
    *useRedirect = redirect;
    return true;
  }
  const Url everything;
  const bool redirectEmpty = redirectKey.Equals(everything);
  const bool forwardEmpty = forwardKey.Equals(everything);
  if (!redirectEmpty && forwardEmpty) {
    *useRedirect = true;
  } else if (redirectEmpty && !forwardEmpty) {
    *useRedirect = false;
  } else if (redirectKey.GetPath().Size() != forwardKey.GetPath().Size()) {
    *useRedirect = redirectKey.GetPath().Size() > forwardKey.GetPath().Size();
  } else {
    *useRedirect = redirectKey.Scheme() == protocol::Schemes::any && forwardKey.Scheme() != protocol::Schemes::any;
  }
  return true;
}

bool Filter::ForwardRequest(protocol::Request* request) {
  Url target;
  if (!ForwardTable::Forward(request->url_, target)) return false;
  // A target whose scheme is any takes one from the request's protocol name: RTSP gives rtsp, HTTP
  // gives http, anything else gives nq.
  if (target.Scheme() == protocol::Schemes::any) {
    const std::string& name = request->version_.Name();
    target.SetScheme(name == "RTSP" ? protocol::Schemes::rtsp
                     : name == "HTTP" ? protocol::Schemes::http
                                      : protocol::Schemes::nq);
  }
  return Forward(request, target);
}

void Filter::ForwardKeepalive(protocol::Request* request) {
  if (IsForwarded(request)) Source::Keepalive(request);
}

void Filter::ForwardCancel(protocol::Request* request) {
  // Final events (cancel, redirect, response) erase the request from the forwarded set and act
  // only when it was there, so each is relayed at most once. Keepalives and updates leave the
  // request in flight.
  if (forwarded_.erase(request) != 0) Source::Cancel(request);
}

void Filter::ReturnRedirect(protocol::Request* request, const Url& newUrl) {
  if (forwarded_.erase(request) != 0) Sink::Redirect(request, newUrl);
}

void Filter::ReturnUpdate(protocol::Request* request, Response* response) {
  if (IsForwarded(request)) Sink::Update(request, response);
}

void Filter::ReturnResponse(protocol::Request* request, Response* response) {
  if (forwarded_.erase(request) != 0) Sink::Respond(request, response);
}

void Filter::DeliverRedirect(protocol::Request* request, const Url& newUrl) {
  // An answer from the next hop to a forwarded request goes back to the request's sender. Any
  // other answer is the filter's own and takes the plain source path.
  if (IsForwarded(request))
    ReturnRedirect(request, newUrl);
  else
    Source::DeliverRedirect(request, newUrl);
}

void Filter::DeliverUpdate(protocol::Request* request, Response* response) {
  if (IsForwarded(request))
    ReturnUpdate(request, response);
  else
    Source::DeliverUpdate(request, response);
}

void Filter::DeliverResponse(protocol::Request* request, Response* response) {
  if (IsForwarded(request))
    ReturnResponse(request, response);
  else
    Source::DeliverResponse(request, response);
}

bool Filter::ListMoreKnownChildren(const Url& prefix, UrlSet* children) {
  // Only the forwarding rules supply children here.
  return ForwardTable::ListChildren(prefix, children);
}

}  // namespace nq
