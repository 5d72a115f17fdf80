// Remote source: sequence tracking with probation, loss, jitter, activity and the report block about it.
#include "rtp/rtp_Source.h"

#include <algorithm>
#include <cmath>

#include "rtp/ByteOrder.h"
#include "rtp/RtcpFormat.h"
#include "runtime/Trace.h"

using nq::rtp::Get16;
using nq::rtp::Get32;

namespace {

constexpr uint32_t kRtpHeaderSize = 12;
constexpr uint32_t kMaxMisorderDelta = rtp_Source::kSeqMod - rtp_Source::kMaxMisorder;  // 65436
constexpr double kSamplePeriodS = 2.0;
constexpr uint32_t kJitterWarmUpMs = 1000;
constexpr double kFrameRateForPayloadClock = 40.0;  // [frames/s]
constexpr uint64_t kNtpUnixOffsetS = 2208988800ull;  // 1900-01-01 to 1970-01-01

// The middle 32 bits of the NTP time of the wall clock: 16 bits of seconds, 16 bits of fraction.
uint32_t NtpMiddleNow() {
  const uint64_t ms = static_cast<uint64_t>(GetTimeMs());
  const uint64_t seconds = ms / 1000 + kNtpUnixOffsetS;
  const uint64_t fraction16 = (ms % 1000) * 65536 / 1000;
  return static_cast<uint32_t>(((seconds & 0xFFFF) << 16) | fraction16);
}

}  // namespace

uint32_t GetPayloadDuration(int payloadType, uint32_t timestamp) {
  switch (payloadType) {
    case 0:
    case 96:
    case 98:
    case 122:
      return (timestamp * 90u) >> 3;  // 8 kHz clock
    case 84:
    case 112:
      return (timestamp * 90u) >> 4;  // 16 kHz clock
    default:
      return timestamp;
  }
}

rtp_Source::rtp_Source(uint32_t ssrc) : rtp_Participant(ssrc) { InitSequence(kSeqMod + 1); }

void rtp_Source::InitSequence(uint32_t sequence) {
  baseSequence_ = sequence;
  highestSequence_ = static_cast<uint16_t>(sequence % kSeqMod);
  lastRtpTimestamp_ = 0;
  cycles_ = 0;
  badSequence_ = kSeqMod + 1;
  received_ = 0;
  reportLoss_.Reset();
  sampledLoss_.Reset();
  lastSampleTime_ = 0;
  byteMeter_.Reset();
  frameMeter_.Reset();
  arrivalClock_.Restart();
  transitKnown_ = false;
}

void rtp_Source::UpdateSequence(const uint8_t* packet, uint32_t length, uint32_t overhead) {
  if (packet == nullptr || length < kRtpHeaderSize) return;
  MarkDataActivity();
  const uint16_t s = Get16(packet + 2);
  SetPayloadType(packet[1] & 0x7F);
  const uint16_t udelta = static_cast<uint16_t>(s - highestSequence_);

  if (probation_ != 0) {
    // In order means exactly one more, compared as integers: 65535 is never followed during probation.
    if (s == highestSequence_ + 1) {
      --probation_;
      highestSequence_ = s;
      // The packet that completes probation is the base and is counted (RFC 3550 A.1): a lossless
      // stream then reports expected = received, not one phantom loss for the whole call.
      if (probation_ == 0) InitSequence(s);
    } else {
      TRACE_LOG(TRACE_DEBUG1, "SSRC " << ssrc_ << ": unsynchronized");
      probation_ = 1;
      highestSequence_ = s;
    }
  } else if (udelta < kMaxDropout) {
    if (s < highestSequence_) {
      cycles_ += kSeqMod;
      TRACE_LOG(TRACE_DEBUG1, "SSRC " << ssrc_ << ": SEQ cycles=" << cycles_);
    } else if (s - highestSequence_ > 1) {
      TRACE_LOG(TRACE_DEBUG2, "SSRC " << ssrc_ << ": lost " << (s - highestSequence_ - 1) << " packets");
    }
    highestSequence_ = s;
  } else if (udelta <= kMaxMisorderDelta) {
    if (s == badSequence_) {
      // Two packets in sequence after a large jump: the sender restarted, take the new numbering.
      // As at the end of probation, the new base packet is counted.
      TRACE_LOG(TRACE_DEBUG1, "SSRC " << ssrc_ << ": SEQ reset");
      InitSequence(s);
    } else {
      TRACE_LOG(TRACE_DEBUG1, "SSRC " << ssrc_ << ": SEQ invalid");
      badSequence_ = (s + 1u) % kSeqMod;
    }
  } else {
    TRACE_LOG(TRACE_DEBUG1, "SSRC " << ssrc_ << ": duplicate or reordered packet");
  }
  CountPacket(packet, length, overhead);
}

void rtp_Source::CountPacket(const uint8_t* packet, uint32_t length, uint32_t overhead) {
  ++received_;
  byteMeter_.Add(static_cast<int32_t>(length + overhead));
  const uint32_t timestamp = Get32(packet + 4);
  if (timestamp == lastRtpTimestamp_) return;
  const uint32_t elapsedMs = arrivalClock_.Elapsed();
  // The first second after synchronisation only counts frames: the arrival time base is still settling.
  if (elapsedMs > kJitterWarmUpMs) {
    // Above 40 frames per second the stream is taken as one of the payload's own clock; otherwise its
    // timestamps are taken as 90 kHz already.
    const double frameRate = frameMeter_.GetCount() * 1000.0 / elapsedMs;
    const uint32_t timestamp90 =
        frameRate > kFrameRateForPayloadClock ? GetPayloadDuration(GetPayloadType(), timestamp) : timestamp;
    lastRtpTimestamp_ = timestamp;
    const int32_t transit = static_cast<int32_t>(elapsedMs * 90u - timestamp90);
    // The first sample only sets the transit base: a sender's timestamps start anywhere, so a difference
    // against no earlier transit would put that start into the jitter for seconds.
    if (transitKnown_) {
      const int32_t difference =
          static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(lastTransit_));
      jitter_ = (jitter_ * 15 + std::abs(static_cast<double>(difference))) * 0.0625;
    }
    lastTransit_ = transit;
    transitKnown_ = true;
  }
  frameMeter_.Add(1);
}

bool rtp_Source::FormatReportBlock(std::vector<uint8_t>& out, bool peek) {
  if (baseSequence_ >= kSeqMod) return false;
  const uint32_t expected = GetExpected();
  rtp_ReportBlock block;
  block.ssrc = ssrc_;
  const int64_t lost = static_cast<int64_t>(expected) - received_;
  block.cumulativeLost =
      static_cast<int32_t>(std::clamp<int64_t>(lost, -rtp_ReportBlock::kMaxLost, rtp_ReportBlock::kMaxLost));
  block.fractionLost = rtp_ReportBlock::FractionFromPercent(reportLoss_.Update(expected, received_, peek));
  block.extendedHighest = highestSequence_ | cycles_;
  block.jitter = static_cast<uint32_t>(jitter_);
  block.lsr = lsr_;
  block.dlsr = rtp_ReportBlock::DlsrFromMs(sinceSr_.Elapsed());
  const rtp_ReportBlockBytes bytes = block.Write();
  out.assign(bytes.begin(), bytes.end());
  return true;
}

void rtp_Source::SampleLoss() {
  // On the monotonic clock, so a change of the system time neither stalls nor rushes the samples.
  const double now = GetTimeUs() / 1000 / 1000.0;
  if (now - lastSampleTime_ < kSamplePeriodS) return;
  lastSampleTime_ = now;
  if (baseSequence_ < kSeqMod) sampledLoss_.Update(GetExpected(), received_, false);
}

void rtp_Source::OnSenderReport(const uint8_t* sr, uint32_t length) {
  if (sr == nullptr || length < 16) return;
  lsr_ = (Get32(sr + 8) << 16) | (Get32(sr + 12) >> 16);
  sinceSr_.Start();
  sinceSr_.Restart();
}

bool rtp_Source::RoundTripSample(const uint8_t* block, double& sampleMs) {
  const rtp_ReportBlock report = rtp_ReportBlock::Read(block);
  // Our SRs carry an NTP time of 0, so peers echo an LSR of 0: no sample can be formed from that.
  if (report.lsr == 0) return false;
  const int32_t roundTrip = static_cast<int32_t>(NtpMiddleNow() - report.lsr - report.dlsr);  // [1/65536 s]
  sampleMs = std::max(0.0, roundTrip * 1000.0 / 65536.0);
  return true;
}

void rtp_Source::OnReportBlock(const uint8_t* block) {
  sinceReport_.Start();
  sinceReport_.Restart();
  double sampleMs = 0;
  if (!RoundTripSample(block, sampleMs)) return;
  const double previous = smoothedRtt_;
  smoothedRtt_ = static_cast<float>(previous + (sampleMs - previous) / 8);
  rttDeviation_ = static_cast<float>(rttDeviation_ + (std::abs(sampleMs - previous) - rttDeviation_) / 4);
}
