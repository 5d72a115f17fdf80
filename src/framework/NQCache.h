// NQCache: successful answers to AUTH requests, remembered for a lifetime and up to an entry limit.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "protocol/Message.h"
#include "runtime/Dispatch.h"
#include "runtime/Event.h"

namespace nq {

// Remembers the successful answer to an AUTH request so that a repeated AUTH with the same
// credentials, "Nq-Session" value and URL can be answered locally. Keys hold credentials: they are
// never traced. Entry timers are registered with the owning thread's Dispatch; single-threaded.
class NQCache {
 public:
  // limit 0 disables storing; lifetimeMs -1: entries never expire.
  NQCache(uint32_t limit, int32_t lifetimeMs);
  virtual ~NQCache();
  NQCache(const NQCache&) = delete;
  NQCache& operator=(const NQCache&) = delete;

  // The credentials ("NQToken" token, or the whole "Basic"/"Negotiate" value), then the "Nq-Session"
  // value, then the URL text.
  static std::string MakeKey(const protocol::Request& request);
  // A copy of the stored answer to an AUTH request; out is untouched on a miss. Does not extend the
  // entry's lifetime.
  bool Lookup(const protocol::Request& request, protocol::Response& out) const;
  // Stores a successful answer to an AUTH request. An existing key only has its lifetime restarted;
  // a full cache first drops the entry with the least time left.
  void Store(const protocol::Request& request, const protocol::Response& response);
  void Clear();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry;

  void Add(const std::string& key, const protocol::Response& response);
  void Release(Entry* entry);
  void OnEntryExpired(Dispatch& dispatch, TimerEvent& timer);

  uint32_t limit_;
  int32_t lifetimeMs_;
  std::map<std::string, Entry*> entries_;  // owned entries, in key order
};

}  // namespace nq
