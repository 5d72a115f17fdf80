// L16_Encoder and PCMU_Encoder: RTP payloads of network-order 16-bit PCM and of G.711 mu-law, 160 frames each.
#pragma once

#include "audio/codec/AudioEncoder.h"

// Payload types 10, 11, 111 to 117 and 122. Each packet carries 160 frames (20 ms at 8000 Hz, 10 ms at
// 16000 Hz, ...), each sample high byte first.
class L16_Encoder : public AudioEncoder {
 public:
  L16_Encoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& codec);

  int FramesPerPacket() const override;
  bool Encode(RTP_Packet& packet) override;
};

// Payload types 0 and 83 to 89. The transcoder makes the mu-law bytes at Push; a packet carries 160 frames.
class PCMU_Encoder : public AudioEncoder {
 public:
  PCMU_Encoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& codec);

  int FramesPerPacket() const override;
  bool Encode(RTP_Packet& packet) override;
};
