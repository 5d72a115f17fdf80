// rtp_Participant: the per-SSRC state shared by local senders and remote sources (SDES and private items,
// report blocks received about the SSRC, byte and frame meters, payload type, goodbye and native-size flags).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtp/rtp_Reporter.h"
#include "runtime/Mutex.h"
#include "runtime/Timer.h"

class rtp_Participant {
 public:
  explicit rtp_Participant(uint32_t ssrc);
  virtual ~rtp_Participant() = default;
  rtp_Participant(const rtp_Participant&) = delete;
  rtp_Participant& operator=(const rtp_Participant&) = delete;

  virtual uint32_t GetSsrc() const { return ssrc_; }
  // Stores value under the key made from type and name (a length byte, then "%8.8X%s"); false when the key
  // with its length byte would take 256 bytes or more.
  virtual bool SetPrivItem(int type, const std::string& name, const std::string& value);
  // Types 1..7: stores text as that item. Type 8 with raw set: text is a received PRIV item's content (a
  // prefix length L, L prefix bytes, the value), stored as a private item; false when L runs past the
  // content. Anything else is refused.
  virtual bool SetSdesItem(int type, const std::string& text, bool raw);
  virtual bool GetPrivItem(int type, const std::string& name, std::string& value) const;
  // Empty when the item is not stored.
  virtual std::string GetSdesText(int type) const;
  virtual bool GetSdesItem(int type, std::string& text) const;
  virtual void SetPayloadType(int payloadType) { payloadType_ = payloadType; }
  // -1 until set.
  virtual int GetPayloadType() const { return payloadType_; }
  // [%] upstream loss from the own report (receiver reports about this SSRC); -1 unknown.
  virtual float GetTxLoss() const { return ownReport_.GetLoss(); }
  // [%] mean over the reporters that know a value; -1 when none does.
  virtual float GetRxLoss() const;
  // [ms] from the own report; -1 unknown.
  virtual float GetTxJitter() const { return ownReport_.GetJitter(); }
  // [ms] mean over the reporters that know a value; -1 when none does.
  virtual float GetRxJitter() const;
  // [kbit/s] of 1024 bits.
  virtual double GetKbps() const { return byteMeter_.GetRate() * 8 / 1024; }
  // Frames (packets with a new RTP timestamp) per second.
  virtual double GetFps() const { return frameMeter_.GetRate(); }
  virtual void MarkBye() { bye_ = true; }
  virtual bool IsMarkedBye() const { return bye_; }
  // Keeps the 24-byte block (copied) that reporterSsrc sent about this SSRC.
  virtual void AddReport(uint32_t reporterSsrc, const uint8_t* block);
  // Keeps the 24-byte block (copied) as the own report; reporterSsrc is not used.
  virtual void SetOwnReport(uint32_t reporterSsrc, const uint8_t* block);
  virtual bool RemoveReporter(uint32_t reporterSsrc);
  virtual int GetReporterCount() const;
  virtual void UpdateKbps() { byteMeter_.Update(); }
  virtual void UpdateFps() { frameMeter_.Update(); }
  virtual bool IsNativeSizeChanged() const { return nativeSizeChanged_; }
  virtual void SetNativeSizeChanged(bool changed) { nativeSizeChanged_ = changed; }
  // The one-chunk SDES packet of this participant, replacing out's contents.
  virtual void FormatSdes(std::vector<uint8_t>& out) const;

 protected:
  // Mean of the values that are not -1 (unknown); -1 when there is none.
  float MeanOverReporters(float (rtp_Reporter::*get)() const) const;

  const uint32_t ssrc_;
  uint32_t lastRtpTimestamp_ = 0;  // of the last data packet sent or received; feeds the frame meter
  Rate byteMeter_{2.0};            // [bytes] packet length plus transport overhead
  Rate frameMeter_{2.0};           // [frames]

 private:
  rtp_Reporter ownReport_;
  mutable Mutex reportersLock_;
  std::map<uint32_t, rtp_Reporter> reporters_;  // by reporter SSRC; guarded by reportersLock_
  int payloadType_ = -1;
  // Items and flags are guarded by the session's senders_lock or sources_lock, not by reportersLock_.
  std::map<int, std::string> sdesItems_;                 // types 1..7
  std::map<std::string, std::string> privItems_;         // key (length byte and prefix) -> value
  bool bye_ = false;
  bool nativeSizeChanged_ = false;
};
