// ForwardTable: forwarding rules (URL prefix -> target URL, optionally rewritten by "%path" markers).
#pragma once

#include <cstddef>

#include "framework/Locator.h"
#include "protocol/Url.h"

namespace nq {

// Rules by which a filter re-issues requests: a source URL (a prefix) -> a target URL. The rest of
// the request's URL is appended to the target, or, for a rewriting rule, put into the target's
// "%pathN" markers (N counting the remaining path segments from 1). Used on its owner's thread only.
class ForwardTable {
 public:
  ForwardTable() = default;
  virtual ~ForwardTable() = default;

  virtual void Add(protocol::Url from, protocol::Url to, bool rewrite);
  virtual void Remove(protocol::Url from);
  virtual void Clear();
  // The target for url (cached).
  virtual bool Forward(const protocol::Url& url, protocol::Url& target);
  // The target, or an empty Url.
  virtual protocol::Url Forward(protocol::Url url);
  virtual UrlMap<protocol::Url> Rules() const { return rules_; }
  virtual bool ListChildren(const protocol::Url& prefix, UrlSet* children) const;

  size_t CacheSize() const { return cache_.Size(); }

 protected:
  const UrlMap<protocol::Url>& RuleMap() const { return rules_; }

 private:
  UrlMap<protocol::Url> rules_;
  UrlSet rewriteTargets_;  // targets whose rules rewrite by markers
  ResolutionCache<protocol::Url> cache_;
};

}  // namespace nq
