// Request tables: requests a source issued (SinkTable), requests a sink holds (SourceTable), and URL
// redirect rules (RedirectTable).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>

#include "framework/Locator.h"
#include "protocol/Message.h"

namespace nq {

class Sink;
class Source;

// Requests keyed by the address of their Request object, each with the peer it was issued to or came
// from. Never owns, copies or reads the requests or peers. Used on its owner's thread only.
template <typename Value>
class RequestTable {
 public:
  virtual ~RequestTable() = default;

  // False, changing nothing, when the request is present already.
  virtual bool Add(protocol::Request* request, Value* value) { return entries_.emplace(request, value).second; }
  // The entry's value, or null when absent.
  virtual Value* Remove(protocol::Request* request) {
    auto it = entries_.find(request);
    if (it == entries_.end()) return nullptr;
    Value* value = it->second;
    entries_.erase(it);
    return value;
  }
  virtual Value* Find(protocol::Request* request) const {
    auto it = entries_.find(request);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Every request, in address order.
  virtual std::set<protocol::Request*> List() const {
    std::set<protocol::Request*> requests;
    for (const auto& [request, value] : entries_) requests.insert(request);
    return requests;
  }
  virtual size_t Count() const { return entries_.size(); }

 private:
  std::map<protocol::Request*, Value*> entries_;
};

// The requests a source has issued and not yet seen finished, each with the sink it went to.
class SinkTable : public RequestTable<Sink> {};

// The requests a sink has received and not yet answered, each with the source it came from.
class SourceTable : public RequestTable<Source> {};

// The resolution the rule tables share: the cached answer for url, else build(the target of the
// longest-prefix rule, what the rule did not consume), cached either way. False when no rule matches
// (target is then left as passed).
bool ResolveRule(const UrlMap<protocol::Url>& rules, ResolutionCache<protocol::Url>& cache, const protocol::Url& url,
                 protocol::Url& target,
                 const std::function<protocol::Url(const protocol::Url& ruleTarget, const protocol::Url& rest)>& build);

// Redirect rules: a source URL (a prefix) -> a target URL. A sink answers requests under a rule with a
// redirect; a source remembers redirects it received so that later requests go straight there.
class RedirectTable {
 public:
  RedirectTable() = default;
  virtual ~RedirectTable() = default;

  // Overwrites a rule for an equivalent source URL.
  virtual void Add(protocol::Url from, protocol::Url to);
  virtual void Remove(protocol::Url from);
  virtual void Clear();
  // The target for url (longest-prefix rule, the rest of url's path appended; cached).
  virtual bool Lookup(const protocol::Url& url, protocol::Url& target);
  // The target, or an empty Url.
  virtual protocol::Url Lookup(protocol::Url url);
  virtual UrlMap<protocol::Url> Rules() const { return rules_; }
  virtual bool ListChildren(const protocol::Url& prefix, UrlSet* children) const;

  size_t CacheSize() const { return cache_.Size(); }

 protected:
  const UrlMap<protocol::Url>& RuleMap() const { return rules_; }

 private:
  UrlMap<protocol::Url> rules_;
  ResolutionCache<protocol::Url> cache_;
};

}  // namespace nq
