// PCM converters: channel mapping and linear-interpolation resampling with a carried position.
#include "audio/convert/AudioConverter.h"

#include <algorithm>

using nq::audio::AudioEncoding;
using nq::audio::AudioFormat;
using nq::audio::AUDIO_L16;
using nq::audio::AUDIO_L32;
using nq::audio::AUDIO_L8;
using nq::audio::PCM_AudioFormat;

namespace {

bool IsLinear(AudioEncoding encoding) {
  return encoding == AUDIO_L8 || encoding == AUDIO_L16 || encoding == AUDIO_L32;
}

// Only mono and stereo are mapped; other counts would make the channel steps read or write past a frame.
bool IsMonoOrStereo(const AudioFormat& format) { return format.Channels() == 1 || format.Channels() == 2; }

template <typename Sample>
constexpr AudioEncoding EncodingOf() {
  return sizeof(Sample) == 1 ? AUDIO_L8 : sizeof(Sample) == 2 ? AUDIO_L16 : AUDIO_L32;
}

}  // namespace

PCM_Converter::PCM_Converter(const AudioFormat& input, const AudioFormat& output)
    : inputFormat_(input), outputFormat_(output) {
  valid_ = !input.IsInvalid() && !output.IsInvalid() && input.Encoding() == output.Encoding() &&
           IsLinear(input.Encoding()) && IsMonoOrStereo(input) && IsMonoOrStereo(output);
  if (!valid_) return;
  ratio_ = static_cast<double>(input.SampleRate()) / static_cast<double>(output.SampleRate());
  if (input.Channels() != output.Channels() && input.SampleRate() != output.SampleRate())
    temporary_ = std::make_unique<AudioQueue>(PCM_AudioFormat(input.Encoding(), input.SampleRate(), output.Channels()));
}

PCM_Converter::~PCM_Converter() = default;

bool PCM_Converter::Convert(AudioQueue& input, AudioQueue& output) {
  if (!valid_ || input.Format() != inputFormat_ || output.Format() != outputFormat_) return false;
  const bool sameChannels = inputFormat_.Channels() == outputFormat_.Channels();
  const bool sameRate = inputFormat_.SampleRate() == outputFormat_.SampleRate();
  if (sameChannels && sameRate) {
    output.MoveAllFrom(input);
    return true;
  }
  if (!sameChannels) {
    AudioQueue& target = sameRate ? output : *temporary_;
    if (inputFormat_.IsStereo())
      StereoToMono(input, target);
    else
      MonoToStereo(input, target);
    input.Clear();
  }
  if (sameRate) return true;

  AudioQueue& source = sameChannels ? input : *temporary_;
  const uint32_t frames = source.FrameCount();
  if (frames - 1.0 > position_) {
    // The position is a sum of inexact steps (a third is no binary fraction): a last output frame that lies
    // on the last input frame must not be lost to a rounding error below it, or it waits for the next
    // block, and a stage behind that counts whole frames (an encoder's packet) waits a whole block with it.
    // Resample never reads past the last frame, so a position a rounding step beyond it is safe.
    constexpr double kRoundingSlack = 1e-9;  // [output frames]
    const uint32_t count = static_cast<uint32_t>((frames - 1 - position_) / ratio_ + kRoundingSlack) + 1;
    if (outputFormat_.IsStereo())
      ResampleStereo(source, output, count);
    else
      ResampleMono(source, output, count);
    position_ -= source.ConsumeFrames(static_cast<uint32_t>(position_));
  }
  return true;
}

template <typename Sample>
PCM_ConverterOf<Sample>::PCM_ConverterOf(const AudioFormat& input, const AudioFormat& output)
    : PCM_Converter(input, output) {
  if (input.Encoding() != EncodingOf<Sample>() || output.Encoding() != EncodingOf<Sample>()) Invalidate();
}

template <typename Sample>
void PCM_ConverterOf<Sample>::MonoToStereo(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t frames = source.FrameCount();
  const uint32_t first = destination.SampleCount();
  destination.PushSilence(frames);
  const Sample* in = reinterpret_cast<const Sample*>(source.Data());
  Sample* out = reinterpret_cast<Sample*>(destination.Data()) + first;
  for (uint32_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = in[i];
}

template <typename Sample>
void PCM_ConverterOf<Sample>::StereoToMono(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t frames = source.FrameCount();
  const uint32_t first = destination.SampleCount();
  destination.PushSilence(frames);
  const Sample* in = reinterpret_cast<const Sample*>(source.Data());
  Sample* out = reinterpret_cast<Sample*>(destination.Data()) + first;
  for (uint32_t i = 0; i < frames; ++i) {
    // The sum wraps in 32 bits (it can only for 32-bit samples); the low bits of the width are kept.
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(in[2 * i])) +
                                             static_cast<uint32_t>(static_cast<int32_t>(in[2 * i + 1])));
    out[i] = static_cast<Sample>(sum >> 1);
  }
}

template <typename Sample>
void PCM_ConverterOf<Sample>::Resample(const AudioQueue& source, AudioQueue& destination, uint32_t frames,
                                       uint32_t channels) {
  const uint32_t available = source.FrameCount();
  if (available == 0) return;
  const uint32_t first = destination.SampleCount();
  destination.PushSilence(frames);
  const Sample* in = reinterpret_cast<const Sample*>(source.Data());
  Sample* out = reinterpret_cast<Sample*>(destination.Data()) + first;
  for (uint32_t j = 0; j < frames; ++j) {
    // Repeated addition can carry the position a rounding step past the last frame: never read beyond it.
    const uint32_t i = std::min(static_cast<uint32_t>(position_), available - 1);
    const uint32_t next = std::min(i + 1, available - 1);
    const double f = position_ - i;
    for (uint32_t c = 0; c < channels; ++c) {
      const double value = (1.0 - f) * in[i * channels + c] + f * in[next * channels + c];
      out[j * channels + c] = static_cast<Sample>(static_cast<int64_t>(value));
    }
    position_ += ratio_;
  }
}

template <typename Sample>
void PCM_ConverterOf<Sample>::ResampleMono(const AudioQueue& source, AudioQueue& destination, uint32_t frames) {
  Resample(source, destination, frames, 1);
}

template <typename Sample>
void PCM_ConverterOf<Sample>::ResampleStereo(const AudioQueue& source, AudioQueue& destination, uint32_t frames) {
  Resample(source, destination, frames, 2);
}

template class PCM_ConverterOf<int8_t>;
template class PCM_ConverterOf<int16_t>;
template class PCM_ConverterOf<int32_t>;
