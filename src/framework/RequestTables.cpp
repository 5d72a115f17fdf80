// Request tables: the redirect rules and their resolution.
#include "framework/RequestTables.h"

#include "protocol/Vocabulary.h"

namespace nq {

using protocol::Url;

// Every change to the rules clears the resolution cache first, because cached answers, hits and
// misses alike, were worked out against the old rule set; Add overwrites the rule of an equal
// source URL.
void RedirectTable::Add(Url from, Url to) {
  cache_.Clear();
  rules_[from] = to;
}

void RedirectTable::Remove(Url from) {
  cache_.Clear();
  rules_.erase(from);
}

void RedirectTable::Clear() {
  cache_.Clear();
  rules_.clear();
}

// The cache is asked before any rule search, so a URL resolved once is answered from the cache
// until the rules next change.
bool ResolveRule(const UrlMap<Url>& rules, ResolutionCache<Url>& cache, const Url& url, Url& target,
                 const std::function<Url(const Url& ruleTarget, const Url& rest)>& build) {
  if (const auto* entry = cache.Find(url)) {
    target = entry->value;
    return entry->found;
  }
  Url rest;
  auto rule = Locator::FindLongestPrefix(url, &rest, rules);
  if (rule == rules.end()) {
    // A miss is cached as well, so repeated lookups of an unlisted URL skip the prefix search; the
    // entry keeps the target as it was passed.
    cache.Add(rules.size(), {url, target, rest, false});
    return false;
  }
  // The rule's target and the part of url the prefix did not consume go to build, which decides
  // the final target.
  target = build(rule->second, rest);
  cache.Add(rules.size(), {url, target, rest, true});
  return true;
}

bool RedirectTable::Lookup(const Url& url, Url& target) {
  return ResolveRule(rules_, cache_, url, target, [&url](const Url& ruleTarget, const Url& rest) {
    Url target = ruleTarget;
    // A rule target with no scheme, network type or authority takes all three from the unconsumed
    // remainder, so a path-only rule keeps the request's destination.
    if (target.Scheme().empty() && target.NetworkType().empty() && target.Authority().empty()) {
      target.SetScheme(rest.Scheme());
      target.SetNetworkType(rest.NetworkType());
      target.SetAuthority(rest.Authority());
    }
    // A wildcard scheme becomes the request URL's own scheme, rtsp when that is empty, and the
    // authority is rewritten from its host and port, the host alone when the port is empty.
    if (target.Scheme() == protocol::Schemes::any) {
      target.SetScheme(url.Scheme().empty() ? protocol::Schemes::rtsp : url.Scheme());
      std::string host, port;
      if (!target.Authority().empty() && target.GetHostPort(host, port))
        target.SetAuthority(port.empty() ? host : host + ":" + port);
    }
    target.GetPath() += rest.GetPath();  // the query is not carried over
    return target;
  });
}

// Collapses the two outcomes into one value: an empty Url stands for no matching rule.
Url RedirectTable::Lookup(Url url) {
  Url target;
  return Lookup(url, target) ? target : Url();
}

bool RedirectTable::ListChildren(const Url& prefix, UrlSet* children) const {
  return Locator::ListChildrenOf(rules_, prefix, children);
}

}  // namespace nq
