// The NAT mapping state machines of a session's two channels: NatMapper, DataNatMapper, CtrlNatMapper.
// A mapper sends nothing: the session asks it when a MAP or DEMAP request is due, sends it, reports it
// with OnSent, and hands it every datagram received on the channel through ProcessReply.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/Timer.h"

// Used only on its session's thread; holds no lock.
class NatMapper {
 public:
  static constexpr uint32_t kRequestPeriodMs = 2000;
  static constexpr uint32_t kExpiredRequestPeriodMs = 500;
  static constexpr uint32_t kDeathMs = 20000;
  static constexpr uint32_t kExpiredDeathMs = 10000;

  explicit NatMapper(uint32_t replyTimeoutMs) : reply_timeout_(replyTimeoutMs) {}
  virtual ~NatMapper() = default;
  NatMapper(const NatMapper&) = delete;
  NatMapper& operator=(const NatMapper&) = delete;

  // An ACK MAP or ACK DEMAP has arrived since creation.
  virtual bool IsMapped() const { return mapped_; }
  // The request to repeat: true for "MAP", false for "DEMAP".
  virtual bool GetMode() const { return map_mode_; }
  // [ms] until the next request is due; 0 or less means due now.
  virtual int32_t TimeUntilSend() const;
  // No ACK/NACK reply for 20000 ms, or for 10000 ms while the channel is expired.
  virtual bool HasDied() const;
  // [ms] of the last measured request/reply exchange; -1 when not measured.
  virtual int32_t GetRoundTripTime() const { return round_trip_time_; }
  // A request with that sequence number (data channel) has just been sent.
  virtual void OnSent(uint16_t sequence) = 0;
  // The datagram is a NAT packet of this channel carrying a reply word or a request word.
  virtual bool IsReply(const uint8_t* packet, uint32_t size) const = 0;
  // Handles one received datagram; true when it was a NAT packet and is consumed.
  virtual bool ProcessReply(const uint8_t* packet, uint32_t size) = 0;
  // Nothing received since creation, or nothing for the reply time-out.
  virtual bool IsExpired() const;
  virtual void MarkSent();
  virtual void OnAckMap();
  virtual void OnAckDemap();
  virtual void OnNackMap();
  virtual void OnNackDemap();
  // A datagram that is no NAT packet has arrived.
  virtual void RestartReplyTimer();

 protected:
  // Applies a reply word to the state; false when the text is a request word (no change).
  bool ApplyReply(const uint8_t* packet, uint32_t size, bool ctrl);

 private:
  void OnReply();

  bool mapped_ = false;
  bool map_mode_ = true;
  bool send_now_ = true;
  bool lost_ = true;
  Timer send_timer_;     // since the last request
  Timer mapping_timer_;  // since the last ACK/NACK reply
  Timer reply_timer_;    // since the last datagram of any kind
  uint32_t reply_timeout_;  // [ms]

 protected:
  int32_t round_trip_time_ = -1;  // [ms]
};

// The data channel: replies carry the request's sequence number, from which the round trip is measured.
class DataNatMapper : public NatMapper {
 public:
  static constexpr uint32_t kReplyTimeoutMs = 2500;

  DataNatMapper();
  void OnSent(uint16_t sequence) override;
  bool IsReply(const uint8_t* packet, uint32_t size) const override;
  bool ProcessReply(const uint8_t* packet, uint32_t size) override;

  uint16_t GetMaxDepartures() const { return max_departures_; }

 private:
  // Enough slots to cover the give-up time at the request period: 16.
  uint16_t max_departures_;
  std::map<uint16_t, int64_t> departures_;  // sequence modulo max_departures_ -> send time [ms, monotonic]
};

// The control channel: no sequence numbers, no round trip.
class CtrlNatMapper : public NatMapper {
 public:
  static constexpr uint32_t kReplyTimeoutMs = 10000;

  CtrlNatMapper() : NatMapper(kReplyTimeoutMs) {}
  void OnSent(uint16_t sequence) override;
  bool IsReply(const uint8_t* packet, uint32_t size) const override;
  bool ProcessReply(const uint8_t* packet, uint32_t size) override;
};
