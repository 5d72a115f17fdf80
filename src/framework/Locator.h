// Locator: sinks registered under URLs, longest-prefix resolution with its answer cache, and the
// current node of each thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "protocol/Url.h"

namespace nq {

class Sink;

// The key order of every URL map of the framework.
struct UrlLess {
  bool operator()(const protocol::Url& a, const protocol::Url& b) const { return a.Less(b); }
};
using UrlSet = std::set<protocol::Url, UrlLess>;
template <typename Value>
using UrlMap = std::map<protocol::Url, Value, UrlLess>;

// Remembered answers of a URL resolution, oldest first. Its capacity grows with the logarithm of the
// table it caches, so a linear search through it stays cheap; every change of that table empties it.
template <typename Value>
class ResolutionCache {
 public:
  struct Entry {
    protocol::Url key;        // the URL as asked
    Value value;              // the answer (or what the caller passed in when not found)
    protocol::Url remainder;  // what the answer's key did not consume
    bool found;
  };

  // floor(8 ln(mapSize + 2)): 5 for an empty table, 8 for 1 entry, 36 for 100.
  static size_t Capacity(size_t mapSize);

  // The oldest entry whose key equals url (Url::Equals), or null.
  const Entry* Find(const protocol::Url& url) const {
    for (const Entry& entry : entries_)
      if (entry.key.Equals(url)) return &entry;
    return nullptr;
  }
  // Drops the oldest entry when the cache is full for a table of mapSize entries, then appends.
  void Add(size_t mapSize, Entry entry) {
    if (entries_.size() == Capacity(mapSize)) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }
  void Clear() { entries_.clear(); }
  size_t Size() const { return entries_.size(); }

 private:
  std::list<Entry> entries_;
};

size_t ResolutionCacheCapacity(size_t mapSize);
template <typename Value>
size_t ResolutionCache<Value>::Capacity(size_t mapSize) {
  return ResolutionCacheCapacity(mapSize);
}

// Which sink receives a request for a URL, and what is left of the URL once the sink's registration
// has consumed its part. Used only on the thread that owns it (no lock); only the current-node
// registry is shared between threads.
class Locator {
 public:
  Locator() = default;
  // Runs Clear: owned sinks are deleted.
  virtual ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // False, changing nothing, when an equivalent URL is registered already. An owned sink must have
  // been made with NQ_ALLOCATOR.New: the locator deletes it when its last URL goes. One sink may be
  // registered under many URLs; it is owned once any registration asked for it.
  virtual bool Register(protocol::Url url, Sink* sink, bool owned);
  virtual bool Unregister(protocol::Url url);
  // Removes every URL of the sink and returns how many there were.
  virtual int UnregisterAll(Sink* sink);
  virtual void Clear();
  // Longest-prefix resolution (cached). Without a registration the calling thread's current node
  // takes the whole URL; false when there is none either (sink is then left as passed).
  virtual bool GetLocation(const protocol::Url& url, Sink*& sink, protocol::Url& remainder);
  virtual bool GetLocation(const protocol::Url& url, Sink*& sink);
  // The next path segment below prefix of every registered URL that starts with prefix (a key of
  // scheme "any" takes prefix's scheme). Null children: true at the first such URL.
  virtual bool ListChildren(const protocol::Url& prefix, UrlSet* children);

  // The current node of the calling thread (any thread; the registry has its own lock). Null is
  // stored as null: entries are never erased.
  static void SetCurrentNode(Sink* node);
  static Sink* GetCurrentNode();

  // The search every URL table of the framework shares. Strips u part by part (query, path segments
  // from the end, the leading "/", authority, network, scheme) until has() accepts what is left,
  // retrying each step with the scheme "any"; the empty URL is tried last. On success stores the key
  // found in *key and what was stripped in *remainder; on failure neither is touched.
  static bool FindLongestPrefix(protocol::Url u, protocol::Url* remainder,
                                const std::function<bool(const protocol::Url&)>& has, protocol::Url* key);
  template <typename Map>
  static typename Map::const_iterator FindLongestPrefix(const protocol::Url& u, protocol::Url* remainder,
                                                        const Map& map) {
    protocol::Url key;
    if (!FindLongestPrefix(u, remainder, [&map](const protocol::Url& k) { return map.count(k) != 0; }, &key))
      return map.end();
    return map.find(key);
  }
  // ListChildren over the keys of any URL map.
  template <typename Map>
  static bool ListChildrenOf(const Map& map, const protocol::Url& prefix, UrlSet* children) {
    const std::string text = prefix.ToString();
    bool found = false;
    for (const auto& [key, value] : map) {
      if (AddChild(key, prefix, text, children)) {
        found = true;
        if (children == nullptr) return true;
      }
    }
    return found;
  }

  // For tests and diagnostics.
  size_t CacheSize() const { return cache_.Size(); }
  size_t LocationCount() const { return locations_.size(); }

 private:
  struct Registration {
    bool owned = false;  // set once any registration asked for ownership; never reset
    int32_t count = 0;   // URLs in locations_ that lead to the sink
  };

  // key lies under prefix (whose text is prefixText): adds key's next segment to children.
  static bool AddChild(const protocol::Url& key, const protocol::Url& prefix, const std::string& prefixText,
                       UrlSet* children);
  void Release(Sink* sink, const Registration& registration);

  std::map<Sink*, Registration> registrations_;
  UrlMap<Sink*> locations_;
  ResolutionCache<Sink*> cache_;
};

}  // namespace nq
