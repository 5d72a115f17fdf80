// Loss, jitter, byte, round-trip and pacing meters.
#include "rtp/rtp_Reporter.h"

#include <algorithm>
#include <cstring>

#include "rtp/ByteOrder.h"
#include "runtime/Trace.h"

using nq::rtp::Get32;

// An empty meter counts as unknown; with one block, the extended highest sequence number at offset
// 8 of the wire block must be non-zero; with two or more, it must have grown since the previous
// block.
bool rtp_Reporter::IsUnknown() const {
  if (count_ == 0) return true;
  const uint32_t highest = Get32(current_.data() + 8);
  if (count_ == 1) return highest == 0;
  // Example: previous highest 1000 and current 1000 mean the reportee sent nothing between the two
  // reports, so loss and jitter read -1.
  return highest <= Get32(previous_.data() + 8);
}

// Scales byte 7 of the current block from 0..255 to 0..100; for example 51 gives 51 × 100 / 255 =
// 20 %.
float rtp_Reporter::GetLoss() const { return IsUnknown() ? -1.0f : static_cast<float>(current_[7] * 100.0 / 255.0); }

float rtp_Reporter::GetJitter() const {
  // Divides the jitter at offset 12 by 90; for example 900 gives 10 ms.
  return IsUnknown() ? -1.0f : static_cast<float>(Get32(current_.data() + 12) / 90.0);
}

uint32_t rtp_Reporter::AddBlock(const uint8_t* block) {
  // Keeping the old block lets IsUnknown compare the last two sequence numbers.
  previous_ = current_;
  std::memcpy(current_.data(), block, current_.size());
  ++count_;
  return Get32(current_.data());
}

uint64_t rtp_Bytes::Add(uint32_t n) {
  total_ += n;
  // Exponential average with gain 1/16: starting from 0, adding 160 gives 10; adding 160 again
  // gives (150 + 160) / 16 = 19.375.
  average_ = (average_ * 15 + n) * 0.0625;
  return total_;
}

uint64_t rtp_Bytes::GetDelta() {
  const uint64_t delta = total_ - lastDeltaTotal_;
  lastDeltaTotal_ = total_;
  return delta;
}

void rtp_Bytes::Reset() {
  total_ = 0;
  lastDeltaTotal_ = 0;
  average_ = 0;
}

int rtp_Rtt::GetBars(float lossPercent) const {
  int latencyBars = 0;
  if (rtt_ != kUnknown) {
    // Each 200 ms above 1.2 × the lowest round trip costs a bar. With lowest 100 the limit is 120,
    // and an rtt of 450 exceeds 320 but not 520, so it gets 4 bars; an unknown rtt keeps 0.
    const double limit = lowest_ * 1.2;
    if (rtt_ > limit + 1000)
      latencyBars = 0;
    else if (rtt_ > limit + 800)
      latencyBars = 1;
    else if (rtt_ > limit + 600)
      latencyBars = 2;
    else if (rtt_ > limit + 400)
      latencyBars = 3;
    else if (rtt_ > limit + 200)
      latencyBars = 4;
    else
      latencyBars = 5;
  }
  int lossBars = 5;
  // A loss of 0 or below, including the -1 for unknown, keeps 5 bars; 10 % gives 2.
  if (lossPercent > 20)
    lossBars = 0;
  else if (lossPercent > 15)
    lossBars = 1;
  else if (lossPercent > 9)
    lossBars = 2;
  else if (lossPercent > 4)
    lossBars = 3;
  else if (lossPercent > 0)
    lossBars = 4;
  const int bars = std::min(latencyBars, lossBars);
  if (bars < 5)
    TRACE_LOG(TRACE_DEBUG3, "[loss_bars = " << lossBars << "]" << "[loss = " << lossPercent << "]"
                                            << "[latency_bars = " << latencyBars << "]" << "[rtt = " << rtt_ << "]"
                                            << "[lowest_reported_rtt = " << lowest_ << "]");
  return bars;
}

int rtp_Rtt::GetLatency() const { return rtt_ == kUnknown ? -1 : static_cast<int>(rtt_ / 2); }

void rtp_Rtt::SetRtt(uint32_t ms) {
  rtt_ = ms;
  // lowest_ starts at kUnknown, so the first round trip below 0xFFFF becomes the lowest.
  lowest_ = std::min(lowest_, ms);
}

void rtp_Rtt::Reset() {
  rtt_ = kUnknown;
  lowest_ = kUnknown;
}

double rtp_Loss::Update(uint32_t expected, uint32_t received, bool peek) {
  // Unsigned differences stay right across counter wrap. Example: stored (100, 95) and new (200,
  // 185) give 100 expected and 90 received, so 10 lost, which is 10 %.
  const uint32_t intervalExpected = expected - previousExpected_;
  const uint32_t intervalReceived = received - previousReceived_;
  if (!peek) {
    previousExpected_ = expected;
    previousReceived_ = received;
  }
  // The signed view turns more received than expected into a negative count, which the next line
  // reports as 0.
  const int32_t lost = static_cast<int32_t>(intervalExpected - intervalReceived);
  loss_ = intervalExpected != 0 && lost > 0 ? lost * 100.0 / intervalExpected : 0.0;
  return loss_;
}

void rtp_Loss::Reset() {
  previousReceived_ = 0;
  previousExpected_ = 0;
  loss_ = 0;
}

void rtp_Bandwidth::SetBitrate(double bitrate) {
  bitrate_ = bitrate;
  // Example: bitrate 1000 gives 1024 bits per millisecond.
  byteFactor_ = bitrate * 1024 / 1000;
}

void rtp_Bandwidth::Consume(uint32_t bytes, uint64_t nowUs) {
  if (!(bitrate_ > 0)) return;
  // Signed 32-bit difference of the low halves: how far the deadline lies ahead of now, correct
  // across wrap.
  const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(deadlineUs_) - static_cast<uint32_t>(nowUs));
  // Example: at now 1,000,000 µs a deadline of 1,500,000 is pulled back to 1,200,000; an idle
  // sender's old deadline moves up to now − 20,000, so it gets at most 20 ms of burst credit.
  if (ahead > 200000)
    deadlineUs_ = nowUs + 200000;
  else if (ahead < -20000)
    deadlineUs_ = nowUs - 20000;
  const uint32_t bits = bytes * 8000u;  // 32-bit product, as the pacing has always computed it
  // bytes × 8000 / (bits per ms) gives microseconds. Example: 1250 bytes at factor 1024 is
  // 10,000,000 / 1024 ≈ 9765.6, which adds 9765 µs.
  deadlineUs_ += static_cast<uint32_t>(std::min(bits / byteFactor_, 4294967295.0));
}

bool rtp_Bandwidth::CanSend(uint64_t nowUs) const {
  if (!(bitrate_ > 0)) return false;
  // Sending is allowed only once the deadline is strictly before now.
  return static_cast<int32_t>(static_cast<uint32_t>(deadlineUs_) - static_cast<uint32_t>(nowUs)) < 0;
}
