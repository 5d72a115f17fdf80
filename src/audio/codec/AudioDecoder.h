// AudioDecoder: the receive-side jitter buffer of one RTP stream with its loss concealment (CorrectionQueue).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "audio/convert/AudioTranscoder.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"
#include "rtp/RTP_Packet.h"
#include "runtime/Mutex.h"
#include "runtime/Timer.h"

// The newest decoded audio, one packet long, repeated over a run of losses for at most 30 ms.
// No lock: part of its decoder, used under the decoder's lock.
class CorrectionQueue {
 public:
  // format: the decoder's output format; frames: one packet's worth in it (the history length).
  CorrectionQueue(const nq::audio::AudioFormat& format, uint32_t frames);
  CorrectionQueue(const CorrectionQueue&) = delete;
  CorrectionQueue& operator=(const CorrectionQueue&) = delete;
  virtual ~CorrectionQueue() = default;

  // Both 0 when the history queue is invalid.
  virtual uint32_t HistorySamples() const;
  virtual uint32_t HistoryFrames() const;
  // Replaces the history's oldest frames by the newest frames of source (the history keeps its length).
  // Returns the read position [samples].
  virtual uint32_t Update(const AudioQueue& source);
  // Overwrites the last frames frames of target with history audio, from the read position on, until 30 ms
  // have been concealed since the last Reset; later calls leave target as it is. Returns the read position.
  virtual uint32_t Conceal(uint32_t frames, AudioQueue& target);
  // A packet decoded: concealment may run again.
  virtual void Reset() { concealedFrames_ = 0; }

  uint32_t ConcealedFrames() const { return concealedFrames_; }
  uint32_t LimitFrames() const { return limitFrames_; }

 private:
  AudioQueue history_;
  uint32_t readPosition_ = 0;     // [samples] into history_
  uint32_t concealedFrames_ = 0;  // since the last Reset; stops growing at its ceiling
  const uint32_t limitFrames_;    // 30 ms at the output rate
};

// Keeps the received packets of one payload type ordered by RTP timestamp, bounded to 125 ms, lowers the
// latency after long steady periods, and on Pull decodes them (Decode, by the subclass) into exactly the
// audio asked for, concealing starvation and undecodable packets. Timestamps compare in serial-number
// arithmetic (a precedes b when b - a, modulo 2^32, is below 2^31), so a stream keeps its order across the
// 32-bit wrap; the stream is expected to step by 160 per packet whatever a packet carries. The bound and the
// latency estimate count the audio the packets carry (160 codec frames, or a Speex frame of 320 or 640), so
// both stay times whatever the packet size.
// Push comes from the receiving thread, Pull from the playout path; both hold lock_ for their whole run.
class AudioDecoder {
 public:
  // The decoder for payloadType's codec (L16, PCMU or SPEEX) producing L16 audio in output, or null when
  // the payload type maps to no such codec or the decoder cannot be set up.
  static std::unique_ptr<AudioDecoder> Create(int payloadType, const nq::audio::AudioFormat& output);

  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  virtual ~AudioDecoder();

  virtual bool IsInvalid() const { return transcoder_ == nullptr; }
  // [packets] the queue may hold: 125 ms at the codec rate in packets of PacketCodecFrames.
  virtual uint32_t MaxJitterPackets() const { return maxJitterPackets_; }
  // [frames] of output audio one packet of 160 codec frames makes.
  virtual uint32_t SamplesPerPacket() const { return outputFramesPerPacket_; }
  virtual int PayloadType() const { return payloadType_; }
  // [codec frames] of audio one packet carries: 160, or the Speex frame size.
  uint32_t PacketCodecFrames() const { return packetCodecFrames_; }
  // [output frames] queued packets x the output frames one packet's audio makes + DecodedFrames.
  virtual uint32_t BufferedFrames() const;
  virtual uint32_t DecodedFrames() const;
  // Packets dropped by the size bound or a latency flush.
  virtual uint32_t PoppedPackets() const;
  virtual uint32_t ExpectedTimestamp() const;
  // Queues a copy of one RTP packet (header included; the caller keeps its bytes). False when refused:
  // another payload type, or fewer bytes than a fixed RTP header.
  virtual bool Push(int length, const uint8_t* bytes);
  // Appends exactly frames frames of output audio to destination (decoded, concealed or silent).
  // destination must be in the output format; any other gets silence in its own format.
  virtual void Pull(AudioQueue& destination, int frames);
  // Appends packet's audio in the output format to the decoded queue; returns the frames appended, 0 when
  // it cannot be decoded. Called by Pull under lock_.
  virtual int Decode(RTP_Packet& packet) = 0;

  nq::audio::AudioFormat CodecFormat() const { return codecFormat_; }
  nq::audio::AudioFormat OutputFormat() const { return outputFormat_; }
  // [frames] the concealment may cover per run of losses (30 ms at the output rate).
  uint32_t ConcealLimitFrames() const { return history_.LimitFrames(); }

  // Statistics of the playout, since the last latency flush.
  struct Counts {
    uint32_t received;     // packets accepted by Push, ever
    uint32_t queued;       // packets waiting
    uint32_t starvation;   // packets' worth concealed because the queue was empty
    uint32_t past;         // packets played behind the expected timestamp
    uint32_t present;      // packets played on the expected timestamp
    uint32_t future;       // packets played ahead of the expected timestamp
    uint32_t consecutive;  // in-order packets since the last out-of-order one
  };
  Counts GetCounts() const;

 protected:
  AudioDecoder(const nq::audio::AudioFormat& codec, const nq::audio::AudioFormat& output);

  // For a subclass whose packets carry other than 160 codec frames (Speex frames): sets the frames each
  // packet carries, which the bound and the latency estimate count. Called from the subclass constructor.
  void SetPacketCodecFrames(uint32_t frames);
  // Moves input_ through the transcoder into the decoded queue; a refused input is dropped.
  void TranscodeInput();
  // For payloads of whole input frames (a payload of any other length decodes to nothing): append puts
  // the payload's samples into input_, then TranscodeInput runs. Returns the frames decoded.
  int DecodeWholeFrames(const RTP_Packet& packet, void (*append)(AudioQueue& input, const uint8_t* payload,
                                                                 uint32_t bytes));

  const nq::audio::AudioFormat codecFormat_;
  const nq::audio::AudioFormat outputFormat_;
  AudioQueue decoded_;                            // decoded audio not yet pulled (output format); lock_
  std::unique_ptr<AudioQueue> input_;             // set by the subclass: its payload's samples; lock_
  std::unique_ptr<AudioTranscoder> transcoder_;   // set by the subclass: input_ to decoded_; null while invalid

 private:
  std::string Describe(const RTP_Packet& packet) const;
  std::string QueueText() const;
  // Appends one packet's worth of silence to the decoded queue and conceals it.
  void ConcealPacket();

  const int payloadType_;
  uint32_t packetCodecFrames_;             // [codec frames] one packet carries
  uint32_t maxJitterPackets_;              // 125 ms in packets of packetCodecFrames_
  uint32_t packetOutputFrames_;            // [output frames] one packet's audio makes
  const uint32_t jitterThreshold_;         // [codec frames] 78 ms
  const uint32_t outputFramesPerPacket_;   // [output frames] per 160-step slot (concealment unit)
  uint32_t ssrc_ = 0;                      // of the first packet; traces only
  rtp_Timestamp expected_{rtp_Timestamp::kDefaultIncrement};  // lock_
  std::list<RTP_Packet> packets_;          // oldest timestamp first; lock_
  uint32_t received_ = 0;                  // lock_
  uint32_t popped_ = 0;                    // lock_
  uint32_t consecutive_ = 0;               // lock_
  uint32_t starvation_ = 0;                // lock_
  uint32_t past_ = 0;                      // lock_
  uint32_t present_ = 0;                   // lock_
  uint32_t future_ = 0;                    // lock_
  double latency_ = 0.0;                   // [output frames] smoothed BufferedFrames; lock_
  CorrectionQueue history_;                // lock_
  Timer clock_;                            // arrival times, traces only
  mutable Mutex lock_;
};
