// Locator: registrations, longest-prefix resolution, the answer cache and the current-node registry.
#include "framework/Locator.h"

#include <cmath>
#include <thread>
#include <vector>

#include "framework/Sink.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Mutex.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Url;

namespace {

// The current node of each thread. Entries are never erased: a thread that releases its node leaves
// a null entry.
struct NodeRegistry {
  Mutex lock;
  std::map<std::thread::id, Sink*> nodes;  // guarded by lock
};

// A function-local static: C++ builds it once even when threads reach it together, so every thread
// shares one registry.
NodeRegistry& Nodes() {
  static NodeRegistry registry;
  return registry;
}

}  // namespace

size_t ResolutionCacheCapacity(size_t mapSize) {
  // The cast truncates rather than rounds, which is why 100 entries give 36 and not 37: 8 ln 102
  // is 36.9998.
  return static_cast<size_t>(8.0 * std::log(static_cast<double>(mapSize) + 2.0));
}

Locator::~Locator() { Locator::Clear(); }

bool Locator::Register(Url url, Sink* sink, bool owned) {
  // count compares with UrlLess, so a URL that is neither less nor greater than a registered one
  // counts as taken even when its text differs.
  if (locations_.count(url) != 0) return false;
  // Any new registration can change the answer for URLs already cached, so the cache is emptied
  // before the table changes.
  cache_.Clear();
  locations_.emplace(url, sink);
  // operator[] makes a zeroed, unowned record the first time a sink is seen; later registrations
  // of the same sink only add to it.
  Registration& registration = registrations_[sink];
  registration.owned = registration.owned || owned;
  ++registration.count;
  return true;
}

bool Locator::Unregister(Url url) {
  auto location = locations_.find(url);
  if (location == locations_.end()) return false;
  cache_.Clear();
  Sink* sink = location->second;
  locations_.erase(location);
  auto it = registrations_.find(sink);
  // The record is copied before erase, which would otherwise leave the reference dangling; the
  // sink is released only when its last URL is gone.
  if (it != registrations_.end() && --it->second.count <= 0) {
    const Registration registration = it->second;
    registrations_.erase(it);
    Release(sink, registration);
  }
  return true;
}

int Locator::UnregisterAll(Sink* sink) {
  auto it = registrations_.find(sink);
  if (it == registrations_.end()) return 0;
  cache_.Clear();
  const Registration registration = it->second;
  registrations_.erase(it);
  // Each pass removes one URL that leads to the sink and restarts the scan, because erase
  // invalidates the iterator; a sink with 3 URLs takes 3 scans.
  for (int i = 0; i < registration.count; ++i) {
    for (auto location = locations_.begin(); location != locations_.end(); ++location) {
      if (location->second == sink) {
        locations_.erase(location);
        break;
      }
    }
  }
  Release(sink, registration);
  return registration.count;
}

void Locator::Clear() {
  std::vector<Sink*> owned;
  for (const auto& [sink, registration] : registrations_)
    if (registration.owned) owned.push_back(sink);
  cache_.Clear();
  registrations_.clear();
  locations_.clear();
  // Deleted once the tables are empty, so that a sink's destructor never finds itself registered.
  for (Sink* sink : owned) NQ_ALLOCATOR.Delete(sink);
}

void Locator::Release(Sink* sink, const Registration& registration) {
  // Unowned sinks are left to whoever made them.
  if (registration.owned) NQ_ALLOCATOR.Delete(sink);
}

bool Locator::GetLocation(const Url& url, Sink*& sink, Url& remainder) {
  TRACE_LOG(TRACE_DEBUG3, " Locator::GetLocation " << url);
  // Answers, misses included, are reused until the next change of the table clears the cache.
  if (const auto* entry = cache_.Find(url)) {
    sink = entry->value;
    remainder = entry->remainder;
    return entry->found;
  }
  auto it = FindLongestPrefix(url, &remainder, locations_);
  // The remainder takes its directory flag from the URL as asked, so a request for a folder still
  // reads as one after its prefix is consumed.
  remainder.GetPath().SetDirectory(url.GetPath().IsDirectory());
  if (it != locations_.end()) {
    sink = it->second;
    // Capacity comes from the current table size; since every table change clears the cache, that
    // size stays fixed between clears.
    cache_.Add(locations_.size(), {url, sink, remainder, true});
    return true;
  }
  // Without a matching registration the calling thread's current node takes the request.
  Sink* node = GetCurrentNode();
  if (node == nullptr) {
    TRACE_LOG(TRACE_INFO, "Did you forget to call NodeSink::Initialize()?");
    cache_.Add(locations_.size(), {url, sink, remainder, false});
    return false;
  }
  // The node gets the whole URL as its remainder, not what the failed search left.
  remainder = url;
  sink = node;
  cache_.Add(locations_.size(), {url, node, remainder, true});
  return true;
}

bool Locator::GetLocation(const Url& url, Sink*& sink) {
  Url remainder;
  return GetLocation(url, sink, remainder);
}

bool Locator::ListChildren(const Url& prefix, UrlSet* children) { return ListChildrenOf(locations_, prefix, children); }

bool Locator::AddChild(const Url& key, const Url& prefix, const std::string& prefixText, UrlSet* children) {
  // Working on a copy lets a key of scheme "any" be compared by text as if it had prefix's scheme.
  Url copy = key;
  if (copy.Scheme() == protocol::Schemes::any) copy.SetScheme(prefix.Scheme());
  if (copy.ToString().compare(0, prefixText.size(), prefixText) != 0) return false;
  const int depth = prefix.GetPath().Size();
  if (children != nullptr && copy.GetPath().Size() > depth) children->insert(Url(copy.GetPath()[depth]));
  return true;
}

void Locator::SetCurrentNode(Sink* node) {
  NodeRegistry& registry = Nodes();
  SingleLock lock(&registry.lock);
  registry.nodes[std::this_thread::get_id()] = node;
}

Sink* Locator::GetCurrentNode() {
  NodeRegistry& registry = Nodes();
  SingleLock lock(&registry.lock);
  auto it = registry.nodes.find(std::this_thread::get_id());
  return it == registry.nodes.end() ? nullptr : it->second;
}

bool Locator::FindLongestPrefix(Url u, Url* remainder, const std::function<bool(const Url&)>& has, Url* key) {
  // One look-up: u as it is, then (for a real scheme) the same URL under the scheme "any".
  auto lookUp = [&has, key](Url& url) {
    // has() decides what counts as present; key is written only on a hit.
    if (has(url)) {
      *key = url;
      return true;
    }
    const std::string scheme = url.Scheme();
    // Without a scheme, or already under "any", there is no second form to try.
    if (scheme.empty() || scheme == protocol::Schemes::any) return false;
    url.SetScheme(protocol::Schemes::any);
    const bool found = has(url);
    if (found) *key = url;
    // The real scheme is put back so the outer search keeps stripping the URL as asked.
    url.SetScheme(scheme);
    return found;
  };

  Url rest;
  bool found = lookUp(u);
  if (!found && !u.GetQuery().empty()) {
    rest.SetQuery(u.GetQuery());
    u.SetQuery("");
    found = lookUp(u);
  }
  while (!found && !u.GetPath().Empty()) {
    protocol::Path& path = u.GetPath();
    rest.GetPath().Insert(rest.GetPath().Begin(), path.Back());
    path.Erase(path.Size() - 1, 1);
    found = lookUp(u);
  }
  if (!found && !u.GetPath().IsRelative()) {
    // u's path becomes relative and rest's absolute, so the leading "/" now belongs to the
    // remainder.
    u.GetPath().SetRelative(true);
    rest.GetPath().SetRelative(false);
    found = lookUp(u);
  }
  if (!found) {
    rest.SetAuthority(u.Authority());
    u.SetAuthority("");
    found = lookUp(u);
  }
  if (!found) {
    rest.SetNetworkType(u.NetworkType());
    u.SetNetworkType("");
    found = lookUp(u);
  }
  if (!found) {
    rest.SetScheme(u.Scheme());
    u.SetScheme("");
    // Last resort: the empty URL, which only a catch-all registration matches.
    const Url everything;
    found = has(everything);
    if (found) *key = everything;
  }
  if (!found) return false;
  *remainder = rest;
  // A remainder that took the authority but not the scheme (found before the scheme step) gets u's
  // scheme so it still reads as a URL.
  if (remainder->Scheme().empty() && !remainder->Authority().empty()) remainder->SetScheme(u.Scheme());
  return true;
}

}  // namespace nq
