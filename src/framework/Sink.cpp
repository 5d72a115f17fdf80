// Sink: request bookkeeping, answers back to the sources and the default reactions.
#include "framework/Sink.h"

#include "framework/Source.h"
#include "protocol/Vocabulary.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Request;
using protocol::Response;
using protocol::Url;

// Each request still held gets a final 410 answer, so no source keeps waiting on a sink that is
// gone.
Sink::~Sink() { RespondAll(protocol::Status(410), protocol::Reason()); }

// The request is recorded before any reaction, so an answer given inside OnRequest or the redirect
// finds it in the source table; a duplicate leaves the earlier entry and its source untouched.
bool Sink::Request(Source* source, protocol::Request* request) {
  if (!SourceTable::Add(request, source)) {
    TRACE_LOG(TRACE_DEBUG3, "Request already pending");
    return false;
  }
  // A URL listed in the redirect rules is redirected at once, and OnRequest is then never called
  // for it.
  if (!RedirectIfListed(request)) OnRequest(source, request);
  return true;
}

bool Sink::Keepalive(Source* source, protocol::Request* request) {
  if (SourceTable::Find(request) == nullptr) return false;
  OnKeepalive(source, request);
  return true;
}

// The entry is removed before OnCancel runs, so any answer attempted inside OnCancel returns
// false.
bool Sink::Cancel(Source* source, protocol::Request* request) {
  if (SourceTable::Remove(request) == nullptr) return false;
  OnCancel(source, request);
  return true;
}

// A redirect is final: the request leaves the table before the source hears of it.
bool Sink::Redirect(protocol::Request* request, const Url& newUrl) {
  Source* source = SourceTable::Remove(request);
  if (source == nullptr) return false;
  return source->Redirect(request, newUrl);
}

// Find rather than Remove keeps the request held, so further updates and the final answer still
// reach the source.
bool Sink::Update(protocol::Request* request, Response* response) {
  Source* source = SourceTable::Find(request);
  if (source == nullptr) return false;
  if (response != nullptr) response->Prepare(*request);
  return source->Update(request, response);
}

// Removal before delivery means that a second answer to the same request, even one given from the
// source's own reaction, returns false. AdjustResponse applies only to final answers, never to
// updates.
bool Sink::Respond(protocol::Request* request, Response* response) {
  Source* source = SourceTable::Remove(request);
  if (source == nullptr) return false;
  if (response != nullptr) {
    AdjustResponse(request, response);
    response->Prepare(*request);
  }
  return source->Respond(request, response);
}

void Sink::RespondAll(const protocol::Status& status, const protocol::Reason& reason) {
  // List returns a copy, so Respond removing entries during the loop does not disturb the
  // iteration.
  for (protocol::Request* request : SourceTable::List()) {
    Response response(request->version_, status, reason);
    Respond(request, &response);
  }
}

void Sink::AdjustResponse(protocol::Request* request, Response* response) {
  if (request == nullptr || response == nullptr) return;
  namespace Methods = protocol::Methods;
  const protocol::Method& method = request->method_;
  if (method.Equals(Methods::PING)) {
    // PING: only a 404 is changed, and only when the redirect rules know children below the URL;
    // any other status passes unchanged.
    if (response->status_ == 404 && ListKnownChildren(request->url_, nullptr)) {
      response->status_ = protocol::Status(200);
      response->reason_ = protocol::Reason(std::string("OK"));
    }
  } else if (method.Equals(Methods::OPTIONS)) {
    response->status_ = protocol::Status(200);
    response->reason_ = protocol::Reason(std::string("OK"));
  } else if (method.Equals(Methods::LIST)) {
    // LIST: on success or 404 with known children the body is replaced by one child URL per line,
    // each ended by CRLF; with no known children the response stays as it was.
    if (response->status_.IsSuccess() || response->status_ == 404) {
      UrlSet children;
      if (ListKnownChildren(request->url_, &children)) {
        response->status_ = protocol::Status(200);
        response->reason_ = protocol::Reason(std::string("OK"));
        response->body_.clear();
        for (const Url& child : children) response->body_ += child.ToString() + "\r\n";
      }
    }
  } else {
    // Any other method: a WWW-Authenticate value carried by the request is copied into the
    // response's fields.
    std::string challenge;
    if (request->fields_.Get(protocol::HeaderFieldNames::WWWAuthenticate, challenge))
      response->fields_.Set(protocol::HeaderFieldNames::WWWAuthenticate, challenge, true);
  }
}

bool Sink::ListKnownChildren(const Url& prefix, UrlSet* children) { return RedirectTable::ListChildren(prefix, children); }

bool Sink::RedirectIfListed(protocol::Request* request) {
  Url target;
  if (!RedirectTable::Lookup(request->url_, target)) return false;
  Redirect(request, target);
  return true;
}

void Sink::OnRequest(Source*, protocol::Request* request) {
  // An empty path answers 501 and any other 404; Respond removes the request, so the base never
  // holds it.
  Response response(request->version_, protocol::Status(request->url_.GetPath().Empty() ? 501 : 404));
  Respond(request, &response);
}

void Sink::OnKeepalive(Source*, protocol::Request* request) {
  TRACE_LOG(TRACE_DEBUG1, "Ignoring keepalive for request " << static_cast<const void*>(request));
}

void Sink::OnCancel(Source*, protocol::Request* request) {
  TRACE_LOG(TRACE_DEBUG1, "Ignoring cancellation for request " << static_cast<const void*>(request));
}

}  // namespace nq
