// AudioConverter and the linear PCM converters: channel layout (mono/stereo) and rate (linear interpolation).
#pragma once

#include <memory>

#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"

// Converts a stream between two AudioQueues, block by block.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  virtual bool IsInvalid() const = 0;
  // Takes what it can from input and appends the result to output; false (nothing moved) when either
  // queue is not in the converter's format.
  virtual bool Convert(AudioQueue& input, AudioQueue& output) = 0;
};

// Linear PCM of one encoding: 1 to 2 channels or 2 to 1, and any rate to any rate. The fractional read
// position is carried across calls, so block edges join without clicks: frames from floor(position) on
// stay in the resampling source (the caller's input queue, or the temporary queue when the channels
// change too) for the next call. One owner and one thread at a time.
class PCM_Converter : public AudioConverter {
 public:
  PCM_Converter(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& output);
  ~PCM_Converter() override;

  bool IsInvalid() const override { return !valid_; }
  bool Convert(AudioQueue& input, AudioQueue& output) override;

  // Each appends to destination and leaves source as it is.
  virtual void MonoToStereo(const AudioQueue& source, AudioQueue& destination) = 0;
  // (left + right) >> 1.
  virtual void StereoToMono(const AudioQueue& source, AudioQueue& destination) = 0;
  // Append frames interpolated at position, position, + ratio, ...
  virtual void ResampleMono(const AudioQueue& source, AudioQueue& destination, uint32_t frames) = 0;
  virtual void ResampleStereo(const AudioQueue& source, AudioQueue& destination, uint32_t frames) = 0;

 protected:
  void Invalidate() { valid_ = false; }

  const nq::audio::AudioFormat inputFormat_;
  const nq::audio::AudioFormat outputFormat_;
  double position_ = 0.0;  // [frames] into the resampling source, of the next output frame
  double ratio_ = 0.0;     // input rate / output rate
  std::unique_ptr<AudioQueue> temporary_;  // input rate, output channels; only when both change

 private:
  bool valid_ = false;
};

// The per-width sample operations, for 8-, 16- and 32-bit signed samples.
template <typename Sample>
class PCM_ConverterOf : public PCM_Converter {
 public:
  PCM_ConverterOf(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& output);

  void MonoToStereo(const AudioQueue& source, AudioQueue& destination) override;
  void StereoToMono(const AudioQueue& source, AudioQueue& destination) override;
  void ResampleMono(const AudioQueue& source, AudioQueue& destination, uint32_t frames) override;
  void ResampleStereo(const AudioQueue& source, AudioQueue& destination, uint32_t frames) override;

 private:
  void Resample(const AudioQueue& source, AudioQueue& destination, uint32_t frames, uint32_t channels);
};

// L8 samples are read as signed bytes here (the L8-to-L16 transcoding reads them as offset binary).
class L08_Converter : public PCM_ConverterOf<int8_t> {
 public:
  using PCM_ConverterOf::PCM_ConverterOf;
};

class L16_Converter : public PCM_ConverterOf<int16_t> {
 public:
  using PCM_ConverterOf::PCM_ConverterOf;
};

class L32_Converter : public PCM_ConverterOf<int32_t> {
 public:
  using PCM_ConverterOf::PCM_ConverterOf;
};
