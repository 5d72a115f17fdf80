// NAT mapper state machines: request timing, reply handling, expiry, death and the data round trip.
#include "rtp/NatMapper.h"

#include <algorithm>

#include "rtp/ByteOrder.h"
#include "rtp/NatPacket.h"
#include "runtime/Trace.h"

namespace {

// The reply words in the order they are tested.
constexpr const char* kReplies[] = {kNatAckMap, kNatNackMap, kNatAckDemap, kNatNackDemap};

int Match(const uint8_t* packet, uint32_t size, const char* word, bool ctrl) {
  return ctrl ? MatchCtrlNatCommand(packet, size, word) : MatchDataNatCommand(packet, size, word);
}

// The request words MAP and DEMAP count too, so ProcessReply consumes a peer's requests as well.
// Each word is tested as a prefix of the text after the 12-byte header.
bool IsNatReply(const uint8_t* packet, uint32_t size, bool ctrl) {
  if ((ctrl ? IsCtrlNatPacket(packet, size) : IsDataNatPacket(packet, size)) == 0) return false;
  for (const char* word : kReplies)
    if (Match(packet, size, word, ctrl) != 0) return true;
  return Match(packet, size, kNatMap, ctrl) != 0 || Match(packet, size, kNatDemap, ctrl) != 0;
}

// [ms] a monotonic reading: round trips must not jump with the wall clock.
int64_t NowMs() { return GetTimeUs() / 1000; }

}  // namespace

int32_t NatMapper::TimeUntilSend() const {
  if (send_now_) return 0;
  const int64_t period = IsExpired() ? kExpiredRequestPeriodMs : kRequestPeriodMs;
  // Example: when not expired, 1500 ms after the last request this gives 500. When expired, 800 ms
  // after it gives -300. The clamp keeps the cast to 32 bits from wrapping after a very long
  // silence.
  return static_cast<int32_t>(std::max<int64_t>(period - send_timer_.Elapsed(), INT32_MIN));
}

// mapping_timer_ is restarted only by ACK and NACK replies. Other datagrams can keep the channel
// from expiring, but not from dying.
bool NatMapper::HasDied() const { return mapping_timer_.Elapsed() >= (IsExpired() ? kExpiredDeathMs : kDeathMs); }

// lost_ starts true, so a new mapper counts as expired, and requests every 500 ms, until its first
// datagram arrives.
bool NatMapper::IsExpired() const { return lost_ || reply_timer_.Elapsed() >= reply_timeout_; }

void NatMapper::MarkSent() {
  send_now_ = false;
  send_timer_.Restart();
}

void NatMapper::OnReply() {
  lost_ = false;
  mapping_timer_.Restart();
  reply_timer_.Restart();
}

// An ACK keeps the mode on the word it acknowledges, and a NACK flips the mode to the other word.
// Any change of mode asks for the new request at once through send_now_.
void NatMapper::OnAckMap() {
  OnReply();
  mapped_ = true;
  if (!map_mode_) {
    map_mode_ = true;
    send_now_ = true;
  }
}

void NatMapper::OnAckDemap() {
  OnReply();
  mapped_ = true;
  if (map_mode_) {
    map_mode_ = false;
    send_now_ = true;
  }
}

void NatMapper::OnNackMap() {
  OnReply();
  if (map_mode_) {
    map_mode_ = false;
    send_now_ = true;
  }
}

void NatMapper::OnNackDemap() {
  OnReply();
  if (!map_mode_) {
    map_mode_ = true;
    send_now_ = true;
  }
}

void NatMapper::RestartReplyTimer() {
  lost_ = false;
  reply_timer_.Restart();
}

bool NatMapper::ApplyReply(const uint8_t* packet, uint32_t size, bool ctrl) {
  if (Match(packet, size, kNatAckMap, ctrl) != 0)
    OnAckMap();
  else if (Match(packet, size, kNatNackMap, ctrl) != 0)
    OnNackMap();
  else if (Match(packet, size, kNatAckDemap, ctrl) != 0)
    OnAckDemap();
  else if (Match(packet, size, kNatNackDemap, ctrl) != 0)
    OnNackDemap();
  else
    return false;
  return true;
}

DataNatMapper::DataNatMapper() : NatMapper(kReplyTimeoutMs) {
  uint16_t slots = 1;
  while (slots * kRequestPeriodMs < kDeathMs) slots *= 2;
  max_departures_ = slots;
  TRACE_LOG(TRACE_DEBUG3, "max_departures = " << max_departures_);
}

void DataNatMapper::OnSent(uint16_t sequence) {
  // Sequence numbers a multiple of max_departures_ apart share a slot: with 16 slots, sequence 17
  // overwrites the send time of sequence 1.
  departures_[static_cast<uint16_t>(sequence % max_departures_)] = NowMs();
  MarkSent();
}

bool DataNatMapper::IsReply(const uint8_t* packet, uint32_t size) const { return IsNatReply(packet, size, false); }

bool DataNatMapper::ProcessReply(const uint8_t* packet, uint32_t size) {
  if (!IsReply(packet, size)) {
    // Any other datagram still shows the channel is alive. Returning false leaves that datagram to
    // the caller.
    RestartReplyTimer();
    return false;
  }
  if (!ApplyReply(packet, size, false)) return true;  // a request word: consumed, nothing changes

  const uint16_t sequence = nq::rtp::Get16(packet + 2);
  const int64_t now = NowMs();
  // NextNatSequence never draws 0, so a 0 here means the reply echoes no number. The round trip is
  // then measured from the most recent departure.
  if (sequence != 0) {
    auto it = departures_.find(static_cast<uint16_t>(sequence % max_departures_));
    if (it == departures_.end())
      TRACE_LOG(TRACE_DEBUG3, "Unable to update round trip time, seq = " << sequence);
    else
      round_trip_time_ = static_cast<int32_t>(now - it->second);
  } else if (!departures_.empty()) {
    int64_t latest = departures_.begin()->second;
    for (const auto& entry : departures_) latest = std::max(latest, entry.second);
    round_trip_time_ = static_cast<int32_t>(now - latest);
  }
  return true;
}

void CtrlNatMapper::OnSent(uint16_t) { MarkSent(); }

bool CtrlNatMapper::IsReply(const uint8_t* packet, uint32_t size) const { return IsNatReply(packet, size, true); }

bool CtrlNatMapper::ProcessReply(const uint8_t* packet, uint32_t size) {
  if (!IsReply(packet, size)) {
    RestartReplyTimer();
    return false;
  }
  // Request words change nothing, but they are still consumed.
  ApplyReply(packet, size, true);
  return true;
}
