// ForwardTable: forwarding rules and their resolution, with "%path" rewriting.
#include "framework/ForwardTable.h"

#include <string>
#include <vector>

#include "framework/NQHelpers.h"
#include "framework/RequestTables.h"
#include "protocol/Vocabulary.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Url;

void ForwardTable::Add(Url from, Url to, bool rewrite) {
  // Every change to the rules empties the resolution cache, since any change may alter which
  // target a URL reaches. Adding under an existing from replaces its target.
  cache_.Clear();
  rules_[from] = to;
  // Without rewrite, a mark that an earlier rule placed on the same target stays.
  if (rewrite) rewriteTargets_.insert(to);
}

void ForwardTable::Remove(Url from) {
  cache_.Clear();
  auto rule = rules_.find(from);
  if (rule == rules_.end()) return;
  const Url target = rule->second;
  rules_.erase(rule);
  // The rewrite mark belongs to the target; it goes with the last rule that leads there.
  for (const auto& [key, other] : rules_)
    if (!UrlLess()(other, target) && !UrlLess()(target, other)) return;
  rewriteTargets_.erase(target);
}

void ForwardTable::Clear() {
  cache_.Clear();
  rules_.clear();
  rewriteTargets_.clear();
}

bool ForwardTable::Forward(const Url& url, Url& target) {
  return ResolveRule(rules_, cache_, url, target, [this, &url](const Url& ruleTarget, const Url& rest) {
    Url target = ruleTarget;
    // Parts the rule target leaves empty come from the rest of the request's URL. A target scheme
    // of any then takes the request's own scheme.
    if (target.Scheme().empty()) target.SetScheme(rest.Scheme());
    if (target.NetworkType().empty()) target.SetNetworkType(rest.NetworkType());
    if (target.Authority().empty()) target.SetAuthority(rest.Authority());
    if (target.Scheme() == protocol::Schemes::any && !url.Scheme().empty()) target.SetScheme(url.Scheme());
    std::string host, port;
    if (target.GetHostPort(host, port)) target.SetAuthority(port.empty() ? host : host + ":" + port);

    if (rewriteTargets_.count(ruleTarget) == 0) {
      // A relative rest is appended to the target path, while an absolute one replaces it.
      if (rest.GetPath().IsRelative()) {
        target.GetPath() += rest.GetPath();
      } else {
        target.SetPath(rest.GetPath());
        target.GetPath().SetRelative(false);
      }
    } else {
      // For a rewriting target, each remaining path segment fills its numbered "%path" marker in
      // the target's text.
      const std::vector<std::string> segments(rest.GetPath().begin(), rest.GetPath().end());
      std::string text = target.ToString();
      TRACE_LOG(TRACE_DEBUG3, " Before rewrite = " << text);
      SubstituteMarkers(text, text, "%path", segments);
      TRACE_LOG(TRACE_DEBUG3, " After rewrite = " << text);
      target = Url(text);
    }
    // The rest's query is used only when the target has none.
    if (target.GetQuery().empty()) target.SetQuery(rest.GetQuery());
    TRACE_LOG(TRACE_DEBUG3, "url_2 = " << target << ", IsDirectory? " << target.GetPath().IsDirectory());
    TRACE_LOG(TRACE_DEBUG3, "remainder.path = " << rest.GetPath());
    return target;
  });
}

Url ForwardTable::Forward(Url url) {
  Url target;
  return Forward(url, target) ? target : Url();
}

bool ForwardTable::ListChildren(const Url& prefix, UrlSet* children) const {
  return Locator::ListChildrenOf(rules_, prefix, children);
}

}  // namespace nq
