// Sink: the receiving side of the request framework, with its default answers.
#pragma once

#include "framework/Locator.h"
#include "framework/RequestTables.h"
#include "protocol/Message.h"

namespace nq {

class Source;

// Receives requests from sources (Request), records where each came from, answers at once with a
// redirect when its own redirect rules list the URL, and otherwise hands the request to OnRequest.
// The answer goes back through Redirect, Update (provisional) and Respond (final). The base answers
// everything itself: 501 for a URL without path segments, 404 otherwise.
//
// Single-threaded: used on the thread of the sources that call it. Destroying a sink answers 410 to
// every request it still holds.
class Sink : public RedirectTable, public SourceTable {
 public:
  Sink() = default;
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  using RedirectTable::Add;
  using RedirectTable::Remove;
  using SourceTable::Add;
  using SourceTable::Remove;

  // Called by Source::Request. False (traced) when the request is held here already.
  virtual bool Request(Source* source, protocol::Request* request);
  // Called by Source::Keepalive; false when the request is not held here.
  virtual bool Keepalive(Source* source, protocol::Request* request);
  // Called by Source::Cancel and a source's time-out; afterwards the sink can no longer answer it.
  virtual bool Cancel(Source* source, protocol::Request* request);

  // The answers. Each returns false, doing nothing, when the request is not held here (already
  // answered or cancelled). They are not virtual: a class that is both sink and source has deliveries
  // of the same names on its source side.
  bool Redirect(protocol::Request* request, const protocol::Url& newUrl);
  // Provisional: the request stays held.
  bool Update(protocol::Request* request, protocol::Response* response);
  // Final; a null response reaches the source as null.
  bool Respond(protocol::Request* request, protocol::Response* response);
  // Answers every held request, in address order.
  void RespondAll(const protocol::Status& status, const protocol::Reason& reason);
  // The sink's local touches to an answer before it leaves: PING 404 -> 200 when children are known,
  // OPTIONS -> 200, LIST bodies, "WWW-Authenticate" copied from the request.
  void AdjustResponse(protocol::Request* request, protocol::Response* response);
  // The children under prefix that the redirect rules know.
  virtual bool ListKnownChildren(const protocol::Url& prefix, UrlSet* children);
  // Redirects the request when a rule lists its URL.
  virtual bool RedirectIfListed(protocol::Request* request);

 protected:
  // The reactions subclasses override; all run on the sink's thread, inside the source's call.
  virtual void OnRequest(Source* source, protocol::Request* request);
  virtual void OnKeepalive(Source* source, protocol::Request* request);
  virtual void OnCancel(Source* source, protocol::Request* request);
};

}  // namespace nq
