// Filter: a sink and a source in one object that relays requests by its redirect and forwarding rules.
#pragma once

#include <set>

#include "framework/ForwardTable.h"
#include "framework/Sink.h"
#include "framework/Source.h"

namespace nq {

// Receives requests on its sink side and passes them on through its own source side: a request whose
// URL matches a redirect rule is answered with a redirect, one that matches a forwarding rule is
// re-issued (the same Request object) to the rewritten URL, anything else goes to OnRequest. Keepalives
// and cancellations are relayed forward, redirects and responses back. Single-threaded.
//
// Destruction cancels what the filter issued and answers 410 to every source still waiting for it.
class Filter : public Sink, public Source, public ForwardTable {
 public:
  Filter() = default;
  ~Filter() override;

  using Source::Cancel;
  using Source::Keepalive;
  using Source::Request;
  using ForwardTable::Forward;
  using Sink::Add;
  using Sink::Remove;
  using ForwardTable::Add;

  // The sink side, replacing Sink's: false without a trace for a request held already.
  bool Request(Source* source, protocol::Request* request) override;
  bool Keepalive(Source* source, protocol::Request* request) override;
  bool Cancel(Source* source, protocol::Request* request) override;

  // Where a request to url would go by the rules; an empty Url when no rule matches.
  virtual protocol::Url Route(protocol::Url url);
  // Re-issues a received request to target through the source side without changing the filter's own
  // status. A request forwarded already is withdrawn from its next hop and answered 498.
  virtual bool Forward(protocol::Request* request, protocol::Url target);
  // Whether a rule matches url; *useRedirect tells which table's rule wins.
  virtual bool Match(protocol::Url url, bool* useRedirect);
  virtual bool ForwardRequest(protocol::Request* request);
  virtual void ForwardKeepalive(protocol::Request* request);
  virtual void ForwardCancel(protocol::Request* request);
  virtual void ReturnRedirect(protocol::Request* request, const protocol::Url& newUrl);
  virtual void ReturnUpdate(protocol::Request* request, protocol::Response* response);
  virtual void ReturnResponse(protocol::Request* request, protocol::Response* response);
  virtual bool IsForwarded(protocol::Request* request) const { return forwarded_.count(request) != 0; }

 protected:
  void DeliverRedirect(protocol::Request* request, const protocol::Url& newUrl) override;
  void DeliverUpdate(protocol::Request* request, protocol::Response* response) override;
  void DeliverResponse(protocol::Request* request, protocol::Response* response) override;
  bool ListMoreKnownChildren(const protocol::Url& prefix, UrlSet* children) override;

 private:
  std::set<protocol::Request*> forwarded_;  // received, passed on, not yet returned
};

}  // namespace nq
