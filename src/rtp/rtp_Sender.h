// rtp_Sender: one local sending stream of a session. Stamps, queues and paces its RTP packets, counts them
// for the sender report and builds its RTCP compound (SR or RR, SDES, BYE when saying goodbye).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "rtp/RTP_Packet.h"
#include "rtp/RtcpFormat.h"
#include "rtp/rtp_Participant.h"
#include "rtp/rtp_Queue.h"
#include "rtp/rtp_Reporter.h"
#include "runtime/BufferPool.h"

// Not locked: the session holds its senders_lock around every call.
class rtp_Sender : public rtp_Participant {
 public:
  // Sender SSRCs come from 1..0xFFFFFFFE: 0xFFFFFFFF is the SSRC of the session's NAT packets.
  static constexpr uint32_t kMinSsrc = 1;
  static constexpr uint32_t kMaxSsrc = 0xFFFFFFFE;

  explicit rtp_Sender(uint32_t ssrc);
  ~rtp_Sender() override = default;

  // One uniform draw from the process-wide generator in kMinSsrc..kMaxSsrc; the caller checks uniqueness.
  static uint32_t DrawSsrc();

  // [1024 bit/s] sets the data bit rate (the pacers count in units of 1024 bit/s).
  virtual void SetBitrate(double bitrate) { SetDataBitrate(bitrate); }
  // [1024 bit/s] data plus control.
  virtual double GetBitrate() const { return GetDataBitrate() + GetCtrlBitrate(); }
  // A rate of 0 or less first empties the data queue.
  virtual void SetDataBitrate(double bitrate);
  virtual double GetDataBitrate() const { return dataPacer_.GetBitrate(); }
  // A rate of 0 or less first empties the control queue.
  virtual void SetCtrlBitrate(double bitrate);
  virtual double GetCtrlBitrate() const { return ctrlPacer_.GetBitrate(); }
  virtual void SetSequence(uint16_t sequence) { sequence_.Set(sequence); }
  virtual uint16_t GetSequence() const { return sequence_.Get(); }
  // From now on the sequence numbers the caller wrote stay in the packets.
  virtual void DisableAutoSequence() { autoSequence_ = false; }
  // Advances the counter (65535 is followed by 0) and returns it.
  virtual uint16_t NextSequence() { return sequence_.Next(); }
  virtual uint32_t GetPacketCount() const { return packetCount_; }
  // [bytes] payload octets sent (each packet less its 12-byte fixed header).
  virtual uint32_t GetOctetCount() const { return octetCount_; }

  // Stamps version 2, the SSRC and (auto-sequence) the next sequence number into the RTP packet and queues
  // it. False, the Buffer staying with the caller, without a bit rate, for 11 bytes or fewer, or when the
  // data queue is full.
  virtual bool QueueData(Buffer* packet);
  // Stamps version 2, the length field and the SSRC (bytes 4..7) into the RTCP packet and queues it. False,
  // the Buffer staying with the caller, below 8 bytes or when the control queue is full.
  virtual bool QueueCtrl(Buffer* packet);
  // The oldest packet with its ownership, or null.
  virtual Buffer* PopData() { return dataQueue_.Pop(); }
  virtual Buffer* PopCtrl() { return ctrlQueue_.Pop(); }
  virtual void ClearData() { dataQueue_.Clear(); }
  virtual void ClearCtrl() { ctrlQueue_.Clear(); }
  virtual int GetDataQueueCount() const { return dataQueue_.GetCount(); }
  virtual int GetCtrlQueueCount() const { return ctrlQueue_.GetCount(); }
  virtual int GetDataQueueBytes() const { return dataQueue_.GetBytes(); }
  virtual int GetCtrlQueueBytes() const { return ctrlQueue_.GetBytes(); }
  // Called by the session after the data packet went out: counts it for the SR and the meters.
  // overhead [bytes] is what the transport adds to each packet.
  virtual void OnDataSent(const Buffer* packet, uint32_t overhead);
  // Pacing; nowUs from GetTimeUs.
  virtual void ConsumeData(uint32_t bytes, uint64_t nowUs) { dataPacer_.Consume(bytes, nowUs); }
  virtual void ConsumeCtrl(uint32_t bytes, uint64_t nowUs) { ctrlPacer_.Consume(bytes, nowUs); }
  virtual bool CanSendData(uint64_t nowUs) const { return dataPacer_.CanSend(nowUs); }
  virtual bool CanSendCtrl(uint64_t nowUs) const { return ctrlPacer_.CanSend(nowUs); }
  // Stores or replaces the amplitude reported for ssrc in the next RR.
  virtual void SetAmplitude(uint32_t ssrc, uint32_t amplitude) { amplitudes_[ssrc] = amplitude; }
  // An SR (200) or RR (201, with the amplitude extension when the table matches the blocks) into out.
  virtual void FormatRtcp(int type, const std::vector<rtp_ReportBlockBytes>& blocks, std::vector<uint8_t>& out) const;
  // The BYE into out when marked for goodbye; otherwise out is left as it is.
  virtual void FormatBye(std::vector<uint8_t>& out) const;
  // The compound into out: the SR or RR, the SDES and, when marked for goodbye, the BYE. Empties the
  // amplitude table.
  virtual void FormatCompound(int type, const std::vector<rtp_ReportBlockBytes>& blocks, std::vector<uint8_t>& out);

 private:
  rtp_Bandwidth dataPacer_;
  rtp_Bandwidth ctrlPacer_;
  rtp_Sequence sequence_;
  uint32_t packetCount_ = 0;
  uint32_t octetCount_ = 0;  // [bytes]
  rtp_Queue dataQueue_{rtp_Queue::kDataBound};  // owns the queued Buffers
  rtp_Queue ctrlQueue_{rtp_Queue::kCtrlBound};  // owns the queued Buffers
  bool autoSequence_ = true;
  std::map<uint32_t, uint32_t> amplitudes_;  // by SSRC, ascending
};
