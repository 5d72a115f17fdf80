// AudioTranscoder and its kinds: any linear PCM or mu-law to L16, and linear PCM to G.711 mu-law.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "audio/convert/AudioConverter.h"

// Changes the encoding of a stream (and with a converter its rate and channels) between two queues.
class AudioTranscoder {
 public:
  virtual ~AudioTranscoder() = default;
  virtual bool IsInvalid() const = 0;
  // Refuses (false) queues not in the transcoder's formats; otherwise consumes the input and
  // appends to the output.
  virtual bool Transcode(AudioQueue& input, AudioQueue& output) = 0;
};

// Transcoders whose output is linear PCM. The per-source operations append one output sample per
// source sample to destination and leave source as it is.
class PCM_Transcoder : public AudioTranscoder {
 public:
  PCM_Transcoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& output);

  bool IsInvalid() const override;
  bool Transcode(AudioQueue& input, AudioQueue& output) override;

  virtual void FromL8(const AudioQueue& source, AudioQueue& destination) = 0;
  virtual void FromL16(const AudioQueue& source, AudioQueue& destination) = 0;
  virtual void FromL32(const AudioQueue& source, AudioQueue& destination) = 0;
  virtual void FromPCMU(const AudioQueue& source, AudioQueue& destination) = 0;

 protected:
  const nq::audio::AudioFormat inputFormat_;
  const nq::audio::AudioFormat outputFormat_;
  std::unique_ptr<AudioConverter> converter_;  // rate and channel stage after transcoding, or null
  std::unique_ptr<AudioQueue> temporary_;      // transcoded samples before the converter, or null
  bool valid_ = false;
};

// L8 (offset binary), L16, L32 or mu-law to L16; rate and channels change afterwards, in L16.
class L16_Transcoder : public PCM_Transcoder {
 public:
  L16_Transcoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& output);

  void FromL8(const AudioQueue& source, AudioQueue& destination) override;
  void FromL16(const AudioQueue& source, AudioQueue& destination) override;
  void FromL32(const AudioQueue& source, AudioQueue& destination) override;
  void FromPCMU(const AudioQueue& source, AudioQueue& destination) override;
};

// G.711 mu-law expansion to 16-bit linear (the ITU-T G.191 reference values).
int16_t MulawToLinear(uint8_t code);

// L8, L16 or L32 to mu-law (or mu-law passed through); rate and channels change first, in the input's
// linear format. Encoding is one lookup per sample in a 64 KB table built at construction.
class PCMU_Transcoder : public AudioTranscoder {
 public:
  PCMU_Transcoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& output);

  bool IsInvalid() const override;
  bool Transcode(AudioQueue& input, AudioQueue& output) override;

  virtual void FromL8(const AudioQueue& source, AudioQueue& destination);
  virtual void FromL16(const AudioQueue& source, AudioQueue& destination);
  virtual void FromL32(const AudioQueue& source, AudioQueue& destination);

  // The mu-law code of a 16-bit sample (a negative x is coded as the reference coder codes x - 1).
  static uint8_t Encode(int16_t sample);

 private:
  const nq::audio::AudioFormat inputFormat_;
  const nq::audio::AudioFormat outputFormat_;
  std::unique_ptr<AudioConverter> converter_;   // rate and channel stage before encoding, or null
  std::unique_ptr<AudioQueue> temporary_;       // converted samples before encoding, or null
  std::unique_ptr<std::array<uint8_t, 65536>> table_;  // code by the sample's 16-bit pattern; null for PCMU input
  bool valid_ = false;
};
