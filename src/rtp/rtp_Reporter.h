// The statistics meters of a session: rtp_Reporter (report blocks received about one SSRC), rtp_Bytes,
// rtp_Rtt with the quality bars, rtp_Loss and the rtp_Bandwidth pacer. None of them locks; owners do.
#pragma once

#include <cstdint>

#include "rtp/RtcpFormat.h"

// The last two report blocks one member sent about one SSRC.
class rtp_Reporter {
 public:
  rtp_Reporter() = default;
  virtual ~rtp_Reporter() = default;

  // [%] fraction lost of the current block x 100 / 255; -1 when unknown.
  virtual float GetLoss() const;
  // [ms] jitter of the current block / 90 (a 90 kHz clock); -1 when unknown.
  virtual float GetJitter() const;
  // Keeps the 24-byte wire block (copied) as the current one; returns its SSRC.
  virtual uint32_t AddBlock(const uint8_t* block);
  uint32_t GetBlockCount() const { return count_; }

 private:
  // No block yet, a single block with extended highest sequence 0, or no new sequence number between the
  // last two blocks (the reportee sent nothing in between).
  bool IsUnknown() const;

  rtp_ReportBlockBytes current_{};
  rtp_ReportBlockBytes previous_{};
  uint32_t count_ = 0;
};

// A byte total with the running average size of one addition (gain 1/16).
class rtp_Bytes {
 public:
  rtp_Bytes() = default;
  virtual ~rtp_Bytes() = default;

  virtual uint64_t GetTotal() const { return total_; }
  virtual double GetAverage() const { return average_; }
  virtual uint64_t Add(uint32_t n);
  // Bytes added since the previous call.
  virtual uint64_t GetDelta();
  virtual void Reset();

 private:
  uint64_t total_ = 0;
  uint64_t lastDeltaTotal_ = 0;
  double average_ = 0;
};

// The data round-trip time and the lowest one seen, and the 0..5 quality bars.
class rtp_Rtt {
 public:
  static constexpr uint32_t kUnknown = 0xFFFF;

  rtp_Rtt() = default;
  virtual ~rtp_Rtt() = default;

  // The smaller of the latency bars and the loss bars; 0 while the round trip is unknown.
  virtual int GetBars(float lossPercent) const;
  virtual uint32_t GetRtt() const { return rtt_; }
  // [ms] one-way latency (half the round trip); -1 while unknown.
  virtual int GetLatency() const;
  virtual void SetRtt(uint32_t ms);
  virtual void Reset();

  uint32_t GetLowestRtt() const { return lowest_; }

 private:
  uint32_t rtt_ = kUnknown;     // [ms]
  uint32_t lowest_ = kUnknown;  // [ms]
};

// Loss in percent between two samples of (expected, received) packet counts (RFC 3550 A.3), with
// duplicates (negative loss) reported as 0.
class rtp_Loss {
 public:
  rtp_Loss() = default;
  virtual ~rtp_Loss() = default;

  virtual double GetLoss() const { return loss_; }
  // With peek set the stored sample stays as it was.
  virtual double Update(uint32_t expected, uint32_t received, bool peek);
  virtual void Reset();

 private:
  uint32_t previousReceived_ = 0;
  uint32_t previousExpected_ = 0;
  double loss_ = 0;  // [%]
};

// Paces a sender by bit rate. The bit rate is counted in units of 1024 bit/s and the deadline advance is
// truncated to whole microseconds, as peers and the send pump expect. Times are GetTimeUs microseconds.
class rtp_Bandwidth {
 public:
  rtp_Bandwidth() = default;
  virtual ~rtp_Bandwidth() = default;

  virtual double GetBitrate() const { return bitrate_; }
  // Keeps the deadline.
  virtual void SetBitrate(double bitrate);
  // Brings the deadline into [now - 20 ms, now + 200 ms], then advances it by the time bytes take.
  virtual void Consume(uint32_t bytes, uint64_t nowUs);
  // The deadline has passed; always false without a positive bit rate.
  virtual bool CanSend(uint64_t nowUs) const;

  uint64_t GetDeadline() const { return deadlineUs_; }

 private:
  double bitrate_ = 0;     // [1024 bit/s]
  double byteFactor_ = 0;  // [bit/ms] bit rate x 1024 / 1000
  uint64_t deadlineUs_ = 0;
};
