// RxCodec: the receive codec — one jitter-buffered decoder for the bridge's stream, fixed by the first
// packet's payload type, yielding exactly one playout block at a time with local playback mixed in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/codec/AudioDecoder.h"
#include "audio/codec/PacketRecPlay.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"

// Push runs on the RTP session thread and Pull on the playout path, both under the controller's
// receive-codec lock; the decoder locks itself as well.
class RxCodec : public PacketRecPlay {
 public:
  explicit RxCodec(const nq::audio::AudioFormat& output);
  ~RxCodec() override;

  // The output format is invalid or not L16.
  bool IsInvalid() override;
  // The name of the decoder's format, such as "SPEEX-16K-MONO"; "" before the first decodable packet.
  virtual std::string EncodingName();
  // Bits per frame x sample rate of that format; 0 without a decoder.
  virtual int BitRate();
  // Queues one RTP packet (the caller keeps its bytes) and records it. False when no decoder can be made
  // for its payload type, when it carries another payload type than the decoder's, or when it is shorter
  // than an RTP header.
  virtual bool Push(int length, const uint8_t* bytes);
  // Appends exactly frames frames to destination (silence before the first packet, or in destination's own
  // format when that is not the output format), with due playback mixed in when playback is true.
  virtual void Pull(AudioQueue& destination, int frames, bool playback);

  nq::audio::AudioFormat OutputFormat() const { return outputFormat_; }

 private:
  const nq::audio::AudioFormat outputFormat_;
  std::unique_ptr<AudioDecoder> decoder_;  // null until the first packet with a decoder
};
