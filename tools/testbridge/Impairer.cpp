// The test bridge's network impairments.
#include "Impairer.h"

namespace nq::testbridge {

// Zero or less never passes and 100 or more always does, both without drawing a number; otherwise
// a uniform draw in [0, 100) passes when below percent, so 25 passes about one packet in four.
bool Impairer::Chance(double percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  return std::uniform_real_distribution<double>(0.0, 100.0)(random_) < percent;
}

// The running order number breaks ties, so packets due in the same millisecond leave in the order
// they were queued.
void Impairer::Queue(MediaPacket packet, int64_t dueMs) { waiting_.emplace(std::make_pair(dueMs, order_++), std::move(packet)); }

void Impairer::Offer(MediaPacket packet, int64_t nowMs, ImpairmentCounts& counts) {
  ++counts.passed;
  // Every offered packet counts as passed, dropped ones included; while a burst runs, each packet
  // is dropped before any other impairment is tried.
  if (burstLeft_ > 0) {
    --burstLeft_;
    ++counts.dropped;
    return;
  }
  if (impairment_.burstLength > 0 && Chance(impairment_.burstStartPercent)) {
    // This packet is the burst's first: a burstLength of 3 drops it and the next two.
    burstLeft_ = impairment_.burstLength - 1;
    ++counts.dropped;
    return;
  }
  if (Chance(impairment_.lossPercent)) {
    ++counts.dropped;
    return;
  }
  int64_t dueMs = nowMs + impairment_.delayMs;
  // Jitter adds 0 to jitterMs inclusive on top of the fixed delay.
  if (impairment_.jitterMs > 0) dueMs += std::uniform_int_distribution<int>(0, impairment_.jitterMs)(random_);
  const bool duplicate = Chance(impairment_.duplicatePercent);
  if (duplicate) ++counts.duplicated;
  // Only one packet is held at a time; its duplicate is queued at once, so the copy may arrive
  // ahead of the original.
  if (!held_ && Chance(impairment_.reorderPercent)) {
    ++counts.reordered;
    if (duplicate) Queue(packet, dueMs);
    held_ = std::move(packet);
    heldDueMs_ = dueMs;
    heldSinceMs_ = nowMs;
    return;
  }
  if (duplicate) Queue(packet, dueMs);
  Queue(std::move(packet), dueMs);
  if (held_) {
    // The held packet follows the one that overtook it.
    Queue(std::move(*held_), std::max(heldDueMs_, dueMs));
    held_.reset();
  }
}

std::vector<MediaPacket> Impairer::TakeDue(int64_t nowMs) {
  // With no packet to overtake it within kHoldLimitMs, the held packet goes out at its own due
  // time, or now if that has passed.
  if (held_ && nowMs - heldSinceMs_ >= kHoldLimitMs) {
    Queue(std::move(*held_), std::max(heldDueMs_, nowMs));
    held_.reset();
  }
  std::vector<MediaPacket> due;
  while (!waiting_.empty() && waiting_.begin()->first.first <= nowMs) {
    due.push_back(std::move(waiting_.begin()->second));
    waiting_.erase(waiting_.begin());
  }
  return due;
}

// The settings, the random state and the order counter are kept.
void Impairer::Clear() {
  waiting_.clear();
  held_.reset();
  burstLeft_ = 0;
}

}  // namespace nq::testbridge
