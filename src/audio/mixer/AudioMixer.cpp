// AudioMixer: accumulation, gain and saturation of 16-bit streams.
#include "audio/mixer/AudioMixer.h"

#include <algorithm>
#include <cstring>

#include "audio/mixer/VolumeQuantizer.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;
using nq::audio::AUDIO_L32;

namespace {

// The clip thresholds on an unscaled sum: (a >> 8) leaves the 16-bit range beyond them.
constexpr int32_t kAccumulatorMax = 0x7FFF00;
// Shifted down by 8 this is exactly -32768; any smaller sum would shift below the 16-bit range.
constexpr int32_t kAccumulatorMin = -0x800000;

// Sums wrap in 32 bits rather than being undefined; about 256 full-scale sources fit before they would.
inline int32_t WrappingAdd(int32_t a, int64_t b) {
  // b is first cut to 32 bits, then added in unsigned arithmetic so overflow wraps, e.g.
  // 2147483647 plus 1 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(static_cast<int32_t>(b)));
}

}  // namespace

// The sum is held 8 bits above sample scale: 25600 gives 100, while 0x800000 passes the limit and
// gives 32767.
int16_t Saturate(int32_t accumulator) {
  if (accumulator > kAccumulatorMax) return 32767;
  if (accumulator < kAccumulatorMin) return -32768;
  return static_cast<int16_t>(accumulator >> 8);
}

int32_t GainFromPercent(int32_t percent) {
  // Built once on first use, spanning 0 to kUnityGain.
  static const LinearVolumeQuantizer kGainScale(0, AudioMixer::kUnityGain);
  return kGainScale.FromPercent(percent);
}

AudioMixer::AudioMixer(const AudioFormat& format)
    : AudioQueue(format), accumulator_(AudioFormat(AUDIO_L32, format.SampleRate(), format.Channels())) {}

uint32_t AudioMixer::PushFrames(uint32_t frames, const void* samples) {
  const uint32_t count = frames * Format().Channels();
  const uint32_t first = accumulator_.SampleCount();
  accumulator_.PushSilence(frames);
  int32_t* sums = AccumulatorData() + first;
  const int16_t* in = static_cast<const int16_t*>(samples);
  // Each input sample enters the sum at unity gain, i.e. sample x kUnityGain.
  for (uint32_t i = 0; i < count; ++i) sums[i] = static_cast<int32_t>(in[i]) * kUnityGain;
  // After the accumulator: samples may point into our own storage, which Append keeps valid.
  return AudioQueue::PushFrames(frames, samples);
}

uint32_t AudioMixer::PushSilence(uint32_t frames) {
  accumulator_.PushSilence(frames);
  return AudioQueue::PushSilence(frames);
}

uint32_t AudioMixer::ConsumeFrames(uint32_t frames) {
  accumulator_.ConsumeFrames(frames);
  return AudioQueue::ConsumeFrames(frames);
}

void AudioMixer::Clear() {
  accumulator_.Clear();
  AudioQueue::Clear();
}

AudioQueue& AudioMixer::MoveAllFrom(AudioQueue& source) {
  // Only the frames PushFrom actually took are consumed from the source.
  const uint32_t taken = PushFrom(source.FrameCount(), source);
  source.ConsumeFrames(taken);
  return *this;
}

AudioQueue& AudioMixer::MoveAllTo(AudioQueue& destination) {
  if (&destination == this) return destination;
  const AudioFormat format = destination.Format();
  // Rendering writes one 16-bit value per sum, so the destination must be 16-bit with the same
  // channel count.
  if (format.BitsPerSample() != 16 || format.Channels() != Format().Channels()) {
    TRACE_LOG(TRACE_ERROR, "AudioMixer::MoveAllTo: cannot render " << Format() << " into " << format);
    return destination;
  }
  const uint32_t first = destination.SampleCount();
  const uint32_t count = SampleCount();
  // Destination.Data() is read only after this push, which may move its storage; the new frames
  // are written from its old end.
  destination.PushSilence(FrameCount());
  int16_t* out = reinterpret_cast<int16_t*>(destination.Data()) + first;
  const int32_t* sums = AccumulatorData();
  const int32_t gain = gain_;
  if (gain == kUnityGain) {
    for (uint32_t i = 0; i < count; ++i) out[i] = Saturate(sums[i]);
  } else {
    // Clipping is decided on the unscaled sum, before the gain.
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t a = sums[i];
      // Example with a gain below unity: the product is formed in 64 bits and shifted by 16, and a
      // sum past either limit still clips to full scale.
      out[i] = a > kAccumulatorMax   ? int16_t{32767}
               : a < kAccumulatorMin ? int16_t{-32768}
                                     : static_cast<int16_t>((static_cast<int64_t>(a) * gain) >> 16);
    }
  }
  // After rendering the mixer is empty: both its queues are cleared.
  Clear();
  return destination;
}

uint32_t AudioMixer::PeakLevel() const {
  const int32_t* sums = AccumulatorData();
  const uint32_t count = accumulator_.SampleCount();
  // Starting both at 0 makes an empty mixer report 0.
  int32_t mn = 0;
  int32_t mx = 0;
  for (uint32_t i = 0; i < count; ++i) {
    mn = std::min(mn, sums[i]);
    mx = std::max(mx, sums[i]);
  }
  // Widening before the negation turns a saturated -32768 into 32768, so full-scale negative peaks
  // are one above positive ones.
  const uint32_t low = static_cast<uint32_t>(-static_cast<int32_t>(Saturate(mn)));
  const uint32_t high = static_cast<uint32_t>(Saturate(mx));
  return std::max(low, high);
}

const int32_t* AudioMixer::AccumulatorData() const {
  return reinterpret_cast<const int32_t*>(accumulator_.Data());
}

int32_t* AudioMixer::AccumulatorData() { return reinterpret_cast<int32_t*>(accumulator_.Data()); }

// Overwrites the mixer's own 16-bit samples with the saturated sums, bringing them in line with
// the accumulator without clearing it.
void AudioMixer::Render() {
  int16_t* out = reinterpret_cast<int16_t*>(Data());
  const int32_t* sums = AccumulatorData();
  const uint32_t count = SampleCount();
  for (uint32_t i = 0; i < count; ++i) out[i] = Saturate(sums[i]);
}

AudioMixer& AudioMixer::CopyFrom(const AudioMixer& other) {
  if (&other == this) return *this;
  // Only the sums are copied: the 16-bit samples stay silence until Render.
  Clear();
  PushSilence(other.FrameCount());
  const uint32_t count = std::min(accumulator_.SampleCount(), other.accumulator_.SampleCount());
  if (count != 0) std::memcpy(AccumulatorData(), other.AccumulatorData(), count * sizeof(int32_t));
  return *this;
}

AudioMixer& AudioMixer::Add(const AudioMixer& source) { return Accumulate(source, source.Gain(), 1); }

AudioMixer& AudioMixer::Subtract(const AudioMixer& source) { return Accumulate(source, source.Gain(), -1); }

AudioMixer& AudioMixer::AddSamples(const AudioQueue& source, int32_t gain) { return Accumulate(source, gain, 1); }

AudioMixer& AudioMixer::Accumulate(const AudioQueue& source, int32_t gain, int32_t sign) {
  // The mixer first grows to the source's length, so a gain of 0 still extends it with silence.
  if (source.FrameCount() > FrameCount()) PushSilence(source.FrameCount() - FrameCount());
  if (gain == 0) return *this;
  // Never past our own accumulator, whatever the source's channel count.
  const uint32_t count = std::min(source.SampleCount(), accumulator_.SampleCount());
  const int16_t* in = reinterpret_cast<const int16_t*>(source.Data());
  int32_t* sums = AccumulatorData();
  // sign folds subtraction into the gain, e.g. sign -1 and gain 128 add -128000 for a sample of
  // 1000.
  const int64_t factor = static_cast<int64_t>(sign) * gain;
  for (uint32_t i = 0; i < count; ++i) sums[i] = WrappingAdd(sums[i], in[i] * factor);
  return *this;
}
