// AudioEncoder: the abstract encoder that turns captured linear PCM into stamped RTP payloads, and its factory.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/convert/AudioTranscoder.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"
#include "rtp/RTP_Packet.h"

// Pushed audio is transcoded into an input queue in the codec's layout; each Encode takes one packet's
// worth from it. The encoder writes the payload type, marker, padding and extension bits, the timestamp
// (StampTimestamp) and the payload; the sender stamps version, sequence number and SSRC.
// No lock: one owner (the send codec), used on the capture path only.
class AudioEncoder {
 public:
  // The encoder for codec's encoding (L16, PCMU or SPEEX) fed with audio in input, or null for any other
  // encoding or when the encoder cannot be set up. Made through MemoryManager: the caller frees it with
  // NQ_ALLOCATOR.Delete.
  static AudioEncoder* Create(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& codec);

  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;
  virtual ~AudioEncoder();

  virtual bool IsInvalid() const { return transcoder_ == nullptr; }
  // [frames] of input audio one packet carries.
  virtual int FramesPerPacket() const = 0;
  virtual bool HasFrame() const;
  // Transcodes source's audio to the end of the input queue; false (nothing taken) when source is not in
  // the input format the encoder was made for.
  virtual bool Push(AudioQueue& source);
  // Writes one packet's header fields and payload into packet and drops its audio from the input queue;
  // false, packet untouched, without a complete packet's worth of audio.
  virtual bool Encode(RTP_Packet& packet) = 0;
  // Drops one packet's worth of audio without encoding it.
  virtual bool ConsumeFrame();
  // Writes the current timestamp into packet, then advances it by 160.
  virtual bool StampTimestamp(RTP_Packet& packet);

  int PayloadType() const { return payloadType_; }
  uint32_t Timestamp() const { return timestamp_.GetTimestamp(); }

 protected:
  explicit AudioEncoder(const nq::audio::AudioFormat& codec);

  // The common header step of Encode, then sizes the payload to payloadBytes. False (with the header
  // possibly rewritten) when the packet cannot be resized.
  bool PreparePacket(RTP_Packet& packet, uint32_t payloadBytes);
  // PreparePacket for one packet's worth of input-queue bytes; false without a complete packet.
  bool PrepareWholePacket(RTP_Packet& packet);

  const int payloadType_;
  // Advances by 160 per packet for every codec and rate: the receiving jitter buffer expects that step.
  rtp_Timestamp timestamp_{rtp_Timestamp::kDefaultIncrement};
  std::unique_ptr<AudioQueue> input_;              // audio not yet encoded, in the codec's input layout
  std::unique_ptr<AudioTranscoder> transcoder_;    // pushed format to input_'s; null while invalid
};
