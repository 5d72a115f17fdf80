// The test bridge's network impairments: loss, bursts of loss, delay with jitter, reordering and
// duplication applied to a stream of packets, without sockets or threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "TestBridge.h"

namespace nq::testbridge {

// A packet on its way through the bridge: where it goes to (or came from), and its bytes.
struct MediaPacket {
  int path = 0;             // the bridge's channel number
  uint32_t peerAddress = 0; // IPv4, host order (received datagrams: the sender)
  uint16_t peerPort = 0;
  std::vector<uint8_t> bytes;
};

// Not locked: used on the bridge's thread only.
class Impairer {
 public:
  // A held-back packet goes out at the latest this long after it was held, when no other follows.
  static constexpr int64_t kHoldLimitMs = 100;

  explicit Impairer(uint32_t seed) : random_(seed) {}

  void Set(const Impairment& impairment) { impairment_ = impairment; }
  const Impairment& Get() const { return impairment_; }

  // Offers a packet at nowMs; it comes out of TakeDue when its delay has passed, or never when dropped.
  void Offer(MediaPacket packet, int64_t nowMs, ImpairmentCounts& counts);
  // The packets due at nowMs, in the order they leave.
  std::vector<MediaPacket> TakeDue(int64_t nowMs);
  // Drops everything still waiting.
  void Clear();

 private:
  bool Chance(double percent);
  void Queue(MediaPacket packet, int64_t dueMs);

  Impairment impairment_;
  std::mt19937 random_;
  int burstLeft_ = 0;  // [packets] still to drop of the current burst
  std::optional<MediaPacket> held_;
  int64_t heldDueMs_ = 0;
  int64_t heldSinceMs_ = 0;
  uint64_t order_ = 0;  // keeps packets of equal due time in offer order
  std::map<std::pair<int64_t, uint64_t>, MediaPacket> waiting_;  // (due [ms], order) -> packet
};

}  // namespace nq::testbridge
