// AudioFormat: encoding, sample rate and channels of a sample stream, its text names and the RTP payload-type map.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace nq {
namespace audio {

// Encoding codes; a format may hold any other value, which counts as unknown.
enum AudioEncoding : int32_t {
  AUDIO_UNKNOWN = 0,
  AUDIO_L8 = 1,     // 8-bit linear PCM
  AUDIO_L16 = 2,    // 16-bit linear PCM, signed, host byte order
  AUDIO_L32 = 3,    // 32-bit linear PCM, signed (the mixer's accumulator)
  AUDIO_PCMU = 4,   // G.711 mu-law, one byte per sample
  AUDIO_SPEEX = 5,  // Speex, counted as one byte per sample
};

// An immutable value: encoding, frames per second [Hz] and interleaved channels per frame.
// Passed by value; copies are plain AudioFormats with the same three values.
class AudioFormat {
 public:
  AudioFormat() = default;  // the unknown format (0, 0, 0)
  AudioFormat(AudioEncoding encoding, uint32_t sampleRate, uint32_t channels)
      : encoding_(encoding), sampleRate_(sampleRate), channels_(channels) {}
  AudioFormat(const AudioFormat&) = default;
  AudioFormat& operator=(const AudioFormat&) = default;
  virtual ~AudioFormat() = default;

  // Upper-cases the name and looks for an encoding, a rate and a channel token anywhere in it;
  // a part that is not found stays 0, which IsInvalid reports.
  static AudioFormat FromName(const std::string& name);
  // The format of a payload type of the map, or the unknown format.
  static AudioFormat FromPayloadType(int32_t payloadType);

  virtual bool IsInvalid() const;
  virtual AudioEncoding Encoding() const { return encoding_; }
  virtual uint32_t BitsPerSample() const;
  virtual uint32_t SampleRate() const { return sampleRate_; }
  virtual uint32_t Channels() const { return channels_; }
  virtual bool IsStereo() const { return Channels() == 2; }
  // The map's payload type for this encoding and rate (stereo type when stereo, else mono), or -1.
  virtual int32_t PayloadType() const;
  virtual uint32_t BitsPerFrame() const { return Channels() * BitsPerSample(); }
  virtual uint32_t BitsPerSecond() const { return BitsPerFrame() * SampleRate(); }
  virtual uint32_t BytesPerFrame() const { return BitsPerFrame() >> 3; }
  virtual uint32_t BytesPerSecond() const { return BitsPerSecond() >> 3; }
  // durationMs × rate / 1000, truncated; computed in 64 bits and capped at the largest 32-bit count.
  virtual uint32_t FramesForMsec(uint32_t durationMs) const;
  virtual bool operator==(const AudioFormat& other) const;
  virtual bool operator!=(const AudioFormat& other) const { return !(*this == other); }
  // For example "L16-16K-MONO", "L16-44K-STEREO", "Unknown-0K-???".
  virtual std::string Name() const;

 private:
  AudioEncoding encoding_ = AUDIO_UNKNOWN;
  uint32_t sampleRate_ = 0;
  uint32_t channels_ = 0;
};

std::ostream& operator<<(std::ostream& out, const AudioFormat& format);

// Linear PCM (L8, L16 or L32) from its three values, or a copy of another format.
class PCM_AudioFormat : public AudioFormat {
 public:
  PCM_AudioFormat(AudioEncoding encoding, uint32_t sampleRate, uint32_t channels)
      : AudioFormat(encoding, sampleRate, channels) {}
  explicit PCM_AudioFormat(const AudioFormat& other) : AudioFormat(other) {}
};

// L16 with another format's rate and channels.
class L16_AudioFormat : public PCM_AudioFormat {
 public:
  explicit L16_AudioFormat(const AudioFormat& other)
      : PCM_AudioFormat(AUDIO_L16, other.SampleRate(), other.Channels()) {}
};

// PCMU with another format's rate and channels.
class PCMU_AudioFormat : public AudioFormat {
 public:
  explicit PCMU_AudioFormat(const AudioFormat& other)
      : AudioFormat(AUDIO_PCMU, other.SampleRate(), other.Channels()) {}
};

// SPEEX with another format's rate and channels.
class Speex_AudioFormat : public AudioFormat {
 public:
  explicit Speex_AudioFormat(const AudioFormat& other)
      : AudioFormat(AUDIO_SPEEX, other.SampleRate(), other.Channels()) {}
};

// One row of the fixed map between RTP payload types and formats.
struct AudioPayloadType {
  int32_t payloadType;
  AudioEncoding encoding;
  uint32_t sampleRate;
  uint32_t channels;
};

// The map, both directions: types 0, 10 and 11 are the static assignments of RFC 3551, the rest our own.
extern const std::array<AudioPayloadType, 24> AudioPayloadTypes;

}  // namespace audio
}  // namespace nq
