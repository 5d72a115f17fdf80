// L16_Decoder and PCMU_Decoder: RTP payloads of network-order 16-bit PCM and of G.711 mu-law to output audio.
#pragma once

#include "audio/codec/AudioDecoder.h"

// Payload types 10, 11, 111 to 117 and 122. A payload that is not whole frames decodes to nothing.
class L16_Decoder : public AudioDecoder {
 public:
  L16_Decoder(const nq::audio::AudioFormat& codec, const nq::audio::AudioFormat& output);

  int Decode(RTP_Packet& packet) override;
};

// Payload types 0 and 83 to 89: one byte per sample, expanded through the mu-law table.
class PCMU_Decoder : public AudioDecoder {
 public:
  PCMU_Decoder(const nq::audio::AudioFormat& codec, const nq::audio::AudioFormat& output);

  int Decode(RTP_Packet& packet) override;
};
