// Speex_Encoder: one Speex frame per RTP payload over libspeex, narrow-, wide- or ultra-wideband by rate.
#pragma once

#include <memory>

#include "audio/codec/AudioEncoder.h"

struct SpeexBits;

// Payload types 96 to 101. Mode 0 (narrowband) up to 12500 Hz, mode 1 (wideband) up to 25000 Hz, mode 2
// (ultra-wideband) above, complexity 3, the library's defaults otherwise. A packet carries one frame of
// the size the library gives (160, 320 or 640 frames, 20 ms); stereo input travels as a mono down-mix with
// the stereo parameters in-band in the same packet.
class Speex_Encoder : public AudioEncoder {
 public:
  Speex_Encoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& codec);
  ~Speex_Encoder() override;

  int FramesPerPacket() const override { return frameSize_; }
  bool Encode(RTP_Packet& packet) override;

  int Lookahead() const { return lookahead_; }

 private:
  void* state_ = nullptr;            // libspeex encoder state, owned
  std::unique_ptr<SpeexBits> bits_;  // initialised while set
  int frameSize_ = 0;                // [frames] per packet
  int lookahead_ = 0;                // [frames]
};
