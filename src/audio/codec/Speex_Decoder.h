// Speex_Decoder: one Speex frame per RTP payload over libspeex, with the perceptual enhancer and in-band stereo.
#pragma once

#include <memory>

#include "audio/codec/AudioDecoder.h"

struct SpeexBits;
struct SpeexStereoState;

// Payload types 96 to 101; the mode follows the codec rate as in Speex_Encoder. A stereo codec widens each
// decoded mono frame with the stereo parameters received in-band.
class Speex_Decoder : public AudioDecoder {
 public:
  Speex_Decoder(const nq::audio::AudioFormat& codec, const nq::audio::AudioFormat& output);
  ~Speex_Decoder() override;

  int Decode(RTP_Packet& packet) override;

  int FrameSize() const { return frameSize_; }
  int Lookahead() const { return lookahead_; }
  // [frames] waiting in the input queue (audio the transcoder has not taken yet).
  uint32_t InputFrames() const { return input_ ? input_->FrameCount() : 0; }

 private:
  void* state_ = nullptr;              // libspeex decoder state, owned
  SpeexStereoState* stereo_ = nullptr; // owned; stereo codecs only
  std::unique_ptr<SpeexBits> bits_;    // initialised while set
  int frameSize_ = 0;                  // [frames] per packet
  int lookahead_ = 0;                  // [frames]
};
