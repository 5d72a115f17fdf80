// rtp_Source: the receive-side state of one remote SSRC (RFC 3550 A.1 sequence tracking with probation,
// loss, interarrival jitter, LSR/DLSR, activity timers) and the report block written about it.
#pragma once

#include <cstdint>
#include <vector>

#include "rtp/rtp_Participant.h"
#include "rtp/rtp_Reporter.h"
#include "runtime/BufferPool.h"
#include "runtime/Timer.h"

// [90 kHz units] a timestamp of the payload type's clock in 90 kHz units: 8 kHz types (0, 96, 98, 122) and
// 16 kHz types (84, 112) are scaled in wrapping 32-bit arithmetic; any other type is taken as it is.
uint32_t GetPayloadDuration(int payloadType, uint32_t timestamp);

// Not locked: the session holds its sources_lock around every call.
class rtp_Source : public rtp_Participant {
 public:
  static constexpr uint32_t kMaxDropout = 3000;
  static constexpr uint32_t kMaxMisorder = 100;
  static constexpr int kMinSequential = 2;
  static constexpr uint32_t kSeqMod = 65536;

  explicit rtp_Source(uint32_t ssrc);
  ~rtp_Source() override = default;

  // Synchronised and no large jump pending.
  virtual bool IsValid() const { return probation_ == 0 && badSequence_ >= kSeqMod; }
  virtual uint16_t GetMaxSequence() const { return highestSequence_; }
  // Every 2 s or more: the loss over the period since the previous sample.
  virtual void SampleLoss();
  // [%]
  virtual double GetSampledLoss() const { return sampledLoss_.GetLoss(); }
  // [ms]
  virtual float GetSmoothedRtt() const { return smoothedRtt_; }
  // [ms]
  virtual float GetRttDeviation() const { return rttDeviation_; }
  virtual void MarkDataActivity() { dataActivity_.Restart(); }
  virtual void MarkCtrlActivity() { ctrlActivity_.Restart(); }
  virtual bool IsDataTimedOut(uint32_t ms) const { return dataActivity_.Elapsed() >= ms; }
  virtual bool IsCtrlTimedOut(uint32_t ms) const { return ctrlActivity_.Elapsed() >= ms; }
  // False only when neither RTP nor RTCP arrived within the last ms.
  virtual bool IsAlive(uint32_t ms) const { return !(IsDataTimedOut(ms) && IsCtrlTimedOut(ms)); }
  // A 24-byte block this source sent about the local stream: restarts the since-report timer and updates
  // the round-trip estimate.
  virtual void OnReportBlock(const uint8_t* block);
  // An SR of length bytes from this source: keeps the middle 32 bits of its NTP time as the LSR and
  // restarts the since-SR timer. Ignored when shorter than the NTP time's end.
  virtual void OnSenderReport(const uint8_t* sr, uint32_t length);
  // One received RTP packet (at least the 12-byte header; shorter ones are ignored); overhead [bytes] is
  // what the transport added.
  virtual void UpdateSequence(const uint8_t* packet, uint32_t length, uint32_t overhead);
  virtual void OnRtpPacket(const Buffer* packet, uint32_t overhead) {
    UpdateSequence(packet->buffer_, packet->length_, overhead);
  }
  // Resizes out to the 24-byte report block about this source; leaves it untouched (false) while the
  // source is not synchronised. With peek set the report loss keeps its previous sample.
  virtual bool FormatReportBlock(std::vector<uint8_t>& out, bool peek);
  // (Re)synchronises on sequence; a value of 65536 or more leaves the source unsynchronised.
  virtual void InitSequence(uint32_t sequence);

  uint32_t GetReceived() const { return received_; }
  // Packets expected since (re)synchronisation: extended highest - base + 1.
  uint32_t GetExpected() const { return cycles_ + highestSequence_ - baseSequence_ + 1; }
  uint32_t GetCycles() const { return cycles_; }
  uint32_t GetBaseSequence() const { return baseSequence_; }
  uint32_t GetBadSequence() const { return badSequence_; }
  int GetProbation() const { return probation_; }
  // [90 kHz units]
  double GetJitter() const { return jitter_; }
  uint32_t GetLsr() const { return lsr_; }

 private:
  // Received count, meters and, once a second has passed since synchronisation, the jitter.
  void CountPacket(const uint8_t* packet, uint32_t length, uint32_t overhead);
  // [ms] a round-trip sample from a block's LSR and DLSR; false when the block carries no LSR.
  static bool RoundTripSample(const uint8_t* block, double& sampleMs);

  int probation_ = kMinSequential;
  uint32_t baseSequence_ = kSeqMod + 1;
  uint16_t highestSequence_ = 1;
  uint32_t cycles_ = 0;            // wraps x 65536
  uint32_t badSequence_ = kSeqMod + 1;
  uint32_t received_ = 0;
  int32_t lastTransit_ = 0;        // [90 kHz units]
  bool transitKnown_ = false;      // lastTransit_ holds a sample since synchronisation
  double jitter_ = 0;              // [90 kHz units]
  Timer dataActivity_{true};
  Timer ctrlActivity_{true};
  Timer arrivalClock_{true};       // the arrival time base of the jitter, restarted at (re)synchronisation
  Timer sinceSr_{false};
  Timer sinceReport_{false};
  uint32_t lsr_ = 0;
  rtp_Loss reportLoss_;
  rtp_Loss sampledLoss_;
  double lastSampleTime_ = 0;      // [s]
  float smoothedRtt_ = 0;          // [ms]
  float rttDeviation_ = 3.0f;      // [ms]
};
