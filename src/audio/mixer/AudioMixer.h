// AudioMixer: a 16-bit AudioQueue with a 32-bit accumulator and a Q8 gain, for summing streams without clipping.
#pragma once

#include <cstdint>

#include "audio/queue/AudioQueue.h"

// An accumulator sample to 16 bits: (a >> 8) clamped to -32768..32767.
int16_t Saturate(int32_t accumulator);

// The mixer gain (0..256) for a volume in percent.
int32_t GainFromPercent(int32_t percent);

// Sums 16-bit streams in an L32 accumulator (a 16-bit sample s enters as s × 256) and clips once, when
// the sum is read out with Render or MoveAllTo. The accumulator always holds as many frames as the
// 16-bit storage: every frame operation acts on both. Built with an L16 format. No lock: one thread.
class AudioMixer : public AudioQueue {
 public:
  static constexpr int32_t kUnityGain = 256;

  explicit AudioMixer(const nq::audio::AudioFormat& format);

  uint32_t PushFrames(uint32_t frames, const void* samples) override;
  uint32_t PushSilence(uint32_t frames) override;
  uint32_t ConsumeFrames(uint32_t frames) override;
  void Clear() override;
  // Takes every frame of source into the mix; source loses them.
  AudioQueue& MoveAllFrom(AudioQueue& source) override;
  // Writes the mix, with the gain applied and saturated, behind destination's frames, then empties the
  // mixer. destination must be a 16-bit queue with the mixer's channel count; any other is left alone.
  AudioQueue& MoveAllTo(AudioQueue& destination) override;

  // Q8 gain: 256 is unity, 0 silence.
  virtual int32_t Gain() const { return gain_; }
  virtual void SetGain(int32_t gain) { gain_ = gain; }
  // max(|Saturate(min)|, |Saturate(max)|) over the accumulator, 0..32768; the gain is not applied.
  virtual uint32_t PeakLevel() const;
  virtual const int32_t* AccumulatorData() const;
  virtual int32_t* AccumulatorData();
  // Saturates the accumulator into the 16-bit storage (no gain); the accumulator stays.
  virtual void Render();
  // Becomes a copy of other's accumulator; the 16-bit samples are silent and the gain stays.
  virtual AudioMixer& CopyFrom(const AudioMixer& other);
  // Grows to source's frame count with silence, then adds (or subtracts) source's 16-bit samples
  // scaled by source's gain. source's accumulator is not read.
  virtual AudioMixer& Add(const AudioMixer& source);
  virtual AudioMixer& Subtract(const AudioMixer& source);
  // As Add, for a 16-bit queue in the mixer's format, whose samples are scaled by gain (Q8): the sum of
  // samples that need no accumulator of their own.
  virtual AudioMixer& AddSamples(const AudioQueue& source, int32_t gain);

 private:
  AudioMixer& Accumulate(const AudioQueue& source, int32_t gain, int32_t sign);

  int32_t gain_ = kUnityGain;
  AudioQueue accumulator_;  // L32, the mixer's rate and channels
};
