// NQCache: the AUTH answer cache with its entry limit, lifetimes and eviction.
#include "framework/NQCache.h"

#include <iterator>

#include "protocol/Authorization.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"

namespace nq {

namespace Fields = protocol::HeaderFieldNames;

struct NQCache::Entry {
  // The response is copied so the entry outlives the caller's message; the timer starts with the
  // cache's lifetime.
  Entry(const protocol::Response& stored, int lifetimeMs) : response(stored), timer(lifetimeMs) {}
  protocol::Response response;
  TimerEvent timer;  // registered with the owning thread's Dispatch while the entry exists
};

NQCache::NQCache(uint32_t limit, int32_t lifetimeMs) : limit_(limit), lifetimeMs_(lifetimeMs) {}

NQCache::~NQCache() { Clear(); }

std::string NQCache::MakeKey(const protocol::Request& request) {
  const std::string header = request.fields_.GetOr(Fields::Authorization, "");
  const protocol::Authorization value(header);
  std::string key;
  // For "NQToken" only the token after the first blank enters the key, and with no blank nothing
  // does; schemes other than these three add no credentials.
  if (value.Scheme() == "NQToken") {
    const size_t blank = header.find(' ');
    key = blank == std::string::npos ? std::string() : header.substr(blank + 1);
  }
  else if (value.Scheme() == "Basic" || value.Scheme() == "Negotiate")
    key = header;
  key += request.fields_.GetOr(Fields::NqSession, "");
  key += request.url_.ToString();
  return key;
}

bool NQCache::Lookup(const protocol::Request& request, protocol::Response& out) const {
  if (!request.method_.Equals(protocol::Methods::AUTH)) return false;
  auto it = entries_.find(MakeKey(request));
  if (it == entries_.end()) return false;
  out = it->second->response;
  return true;
}

void NQCache::Store(const protocol::Request& request, const protocol::Response& response) {
  // Only successful AUTH answers are kept, and only while storing is enabled.
  if (limit_ == 0 || !request.method_.Equals(protocol::Methods::AUTH) || !response.status_.IsSuccess()) return;
  const std::string key = MakeKey(request);
  auto existing = entries_.find(key);
  if (existing != entries_.end()) {
    existing->second->timer.Rearm(false);
    return;
  }
  // Evicts until one slot is free: with limit 2 and two entries, one goes before the new entry is
  // added.
  while (!entries_.empty() && entries_.size() >= limit_) {
    auto victim = entries_.begin();
    uint32_t least = victim->second->timer.Remaining();
    for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
      const uint32_t left = it->second->timer.Remaining();
      // Strict comparison: among entries with equal time left, the one first in key order goes.
      if (left < least) {
        least = left;
        victim = it;
      }
    }
    Entry* entry = victim->second;
    entries_.erase(victim);
    Release(entry);
  }
  Add(key, response);
}

void NQCache::Add(const std::string& key, const protocol::Response& response) {
  Entry* entry = NQ_ALLOCATOR.New<Entry>(response, lifetimeMs_);
  entries_.emplace(key, entry);
  // The timer is registered after the entry is in the map, so its expiry finds the entry there.
  Dispatch::RegisterMember(entry->timer, this, &NQCache::OnEntryExpired);
}

void NQCache::Release(Entry* entry) {
  // An entry whose timer is registered with no Dispatch is only deleted.
  if (Dispatch* dispatch = entry->timer.GetDispatch()) dispatch->Unregister(&entry->timer);
  NQ_ALLOCATOR.Delete(entry);
}

void NQCache::OnEntryExpired(Dispatch&, TimerEvent& timer) {
  // The map is keyed by text, so the expired entry is found by comparing timer addresses.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (&it->second->timer == &timer) {
      Entry* entry = it->second;
      entries_.erase(it);
      Release(entry);
      return;
    }
  }
}

void NQCache::Clear() {
  for (const auto& [key, entry] : entries_) Release(entry);
  entries_.clear();
}

}  // namespace nq
