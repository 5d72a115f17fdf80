// Transcoders: L16 from L8, L16, L32 and mu-law; mu-law from L8, L16 and L32.
#include "audio/convert/AudioTranscoder.h"

#include <algorithm>

using nq::audio::AudioFormat;
using nq::audio::L16_AudioFormat;
using nq::audio::AUDIO_L16;
using nq::audio::AUDIO_L32;
using nq::audio::AUDIO_L8;
using nq::audio::AUDIO_PCMU;

namespace {

// Only rate and channel count decide whether the per-sample loops can do the whole job. Encoding
// is ignored, so formats that differ only in encoding still have the same layout.
bool SameLayout(const AudioFormat& a, const AudioFormat& b) {
  return a.SampleRate() == b.SampleRate() && a.Channels() == b.Channels();
}

// Appends as many silent frames to destination as source holds and returns the first new sample.
template <typename Out>
Out* AppendFrames(const AudioQueue& source, AudioQueue& destination) {
  // The offset is taken before the queue grows. Data() is read only after PushSilence, so the
  // pointer is into the grown queue.
  const uint32_t first = destination.SampleCount();
  destination.PushSilence(source.FrameCount());
  return reinterpret_cast<Out*>(destination.Data()) + first;
}

// Samples of source that fit the frames appended to destination, whatever their channel counts.
uint32_t SampleCountFor(const AudioQueue& source, const AudioQueue& destination) {
  // Example: a stereo source of 3 frames holds 6 samples. A stereo destination gets 3 × 2 = 6 of
  // them, a mono one min(6, 3) = 3. Writes never pass the silence appended for source's frames.
  return std::min(source.SampleCount(), source.FrameCount() * destination.Format().Channels());
}

std::array<int16_t, 256> MakeExpansionTable() {
  std::array<int16_t, 256> table{};
  // Each code is complemented, then split into a sign (bit 7), a 3-bit exponent and a 4-bit
  // mantissa. Example: code 0xFF gives v = 0 and magnitude (132 << 0) − 132 = 0. Code 0x00 gives v
  // = 0xFF, exponent 7, mantissa 15 and magnitude (252 << 7) − 132 = 32124, negated to −32124.
  for (int code = 0; code < 256; ++code) {
    const int v = ~code & 0xFF;
    const int exponent = (v >> 4) & 0x07;
    const int mantissa = v & 0x0F;
    const int magnitude = (((mantissa << 3) + 132) << exponent) - 132;
    table[code] = static_cast<int16_t>((v & 0x80) ? -magnitude : magnitude);
  }
  return table;
}

// Filled once at static initialization and only read afterwards, by MulawToLinear and FromPCMU.
const std::array<int16_t, 256> kExpansion = MakeExpansionTable();

}  // namespace

int16_t MulawToLinear(uint8_t code) { return kExpansion[code]; }

PCM_Transcoder::PCM_Transcoder(const AudioFormat& input, const AudioFormat& output)
    : inputFormat_(input), outputFormat_(output) {
  // With the same encoding there is no per-sample work: Transcode either moves the frames or hands
  // them to a subclass's converter, so no temporary queue is made.
  if (input.Encoding() == output.Encoding()) {
    valid_ = true;
    return;
  }
  switch (input.Encoding()) {
    case AUDIO_L8:
    case AUDIO_L16:
    case AUDIO_L32:
    case AUDIO_PCMU:
      valid_ = true;
      // The temporary queue already has the output encoding but keeps the input's rate and
      // channels, as the per-sample loops write them. A converter installed by a subclass takes it
      // from there.
      if (!SameLayout(input, output))
        temporary_ = std::make_unique<AudioQueue>(
            AudioFormat(output.Encoding(), input.SampleRate(), input.Channels()));
      break;
    // Any other input encoding leaves valid_ false.
    default:
      break;
  }
}

bool PCM_Transcoder::IsInvalid() const {
  if (!valid_) return true;
  // Valid only when the layouts match or a subclass installed a converter, because the From* loops
  // keep rate and channels unchanged.
  return !SameLayout(inputFormat_, outputFormat_) && converter_ == nullptr;
}

bool PCM_Transcoder::Transcode(AudioQueue& input, AudioQueue& output) {
  // An invalid transcoder would write the output in the input's layout: refuse it.
  if (IsInvalid() || input.Format() != inputFormat_ || output.Format() != outputFormat_) return false;
  // Example: L16 mono 8 kHz to L16 stereo 16 kHz goes straight through the converter, which may
  // keep unconsumed frames in input. Equal formats move every frame.
  if (inputFormat_.Encoding() == outputFormat_.Encoding()) {
    if (converter_)
      converter_->Convert(input, output);
    else
      output.MoveAllFrom(input);
    return true;
  }
  // With a converter, the loops append to the temporary queue, after any frames the converter left
  // there on the previous call.
  AudioQueue& target = converter_ ? *temporary_ : output;
  switch (inputFormat_.Encoding()) {
    case AUDIO_L8:
      FromL8(input, target);
      break;
    case AUDIO_L16:
      FromL16(input, target);
      break;
    case AUDIO_L32:
      FromL32(input, target);
      break;
    // Only PCMU reaches here: the constructor validates just four input encodings, and equal
    // encodings returned above.
    default:
      FromPCMU(input, target);
      break;
  }
  // The loops leave their source untouched, so input is emptied here. Each call consumes every
  // input frame.
  input.Clear();
  // The converter may keep the tail of temporary_, from floor(position) on, for its next call, so
  // temporary_ is not cleared.
  if (converter_) converter_->Convert(*temporary_, output);
  return true;
}

L16_Transcoder::L16_Transcoder(const AudioFormat& input, const AudioFormat& output) : PCM_Transcoder(input, output) {
  // Only L16 output is supported; for any other output this transcoder stays invalid whatever the
  // base decided.
  if (output.Encoding() != AUDIO_L16) {
    valid_ = false;
    return;
  }
  // Matching layouts need no converter, and an invalid base gets none either.
  if (!valid_ || SameLayout(input, output)) return;
  auto converter = std::make_unique<L16_Converter>(L16_AudioFormat(input), output);
  // An invalid converter is dropped, and IsInvalid then reports invalid because the layouts
  // differ.
  if (!converter->IsInvalid()) converter_ = std::move(converter);
}

void L16_Transcoder::FromL8(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  int16_t* out = AppendFrames<int16_t>(source, destination);
  const uint8_t* in = source.Data();
  // Offset binary: 0x80 → 0, 0xFF → 127 × 256 = 32512, 0x00 → −128 × 256 = −32768.
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>((in[i] - 128) * 256);
}

void L16_Transcoder::FromL16(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  int16_t* out = AppendFrames<int16_t>(source, destination);
  const int16_t* in = reinterpret_cast<const int16_t*>(source.Data());
  for (uint32_t i = 0; i < count; ++i) out[i] = in[i];
}

void L16_Transcoder::FromL32(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  int16_t* out = AppendFrames<int16_t>(source, destination);
  const int32_t* in = reinterpret_cast<const int32_t*>(source.Data());
  // Keeps the top 16 bits: 0x12345678 → 0x1234. Negative values stay negative.
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(in[i] >> 16);
}

void L16_Transcoder::FromPCMU(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  int16_t* out = AppendFrames<int16_t>(source, destination);
  const uint8_t* in = source.Data();
  for (uint32_t i = 0; i < count; ++i) out[i] = kExpansion[in[i]];
}

uint8_t PCMU_Transcoder::Encode(int16_t sample) {
  const int32_t x = sample;
  const int32_t sign = x < 0 ? 0x80 : 0;
  int32_t magnitude = x < 0 ? -x : x;
  // The cap at 32635 keeps magnitude + 132 within 32767. The sample is widened to int32 first, so
  // negating −32768 does not overflow.
  magnitude = std::min(magnitude, 32635) + 132;
  // floor(log2(i)) for i = (magnitude >> 7) & 0xFF, 0 for 0 and 1.
  const uint32_t i = static_cast<uint32_t>(magnitude >> 7) & 0xFF;
  int32_t exponent = 0;
  for (uint32_t v = i; v > 1; v >>= 1) ++exponent;
  // Example: sample 0 gives magnitude 132, i = 1, exponent 0 and mantissa (132 >> 3) & 15 = 0, so
  // the code is ~0 = 0xFF. Sample 32767 gives 32767, i = 255, exponent 7 and mantissa 15, so the
  // code is 0x80.
  const int32_t mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

PCMU_Transcoder::PCMU_Transcoder(const AudioFormat& input, const AudioFormat& output)
    : inputFormat_(input), outputFormat_(output) {
  // Any other output leaves valid_ false and builds no table.
  if (output.Encoding() != AUDIO_PCMU) return;
  switch (input.Encoding()) {
    case AUDIO_L8:
    case AUDIO_L16:
    case AUDIO_L32: {
      valid_ = true;
      table_ = std::make_unique<std::array<uint8_t, 65536>>();
      // Every 16-bit pattern is encoded once here, so the From* loops index by pattern instead of
      // calling Encode per sample.
      for (uint32_t pattern = 0; pattern < 65536; ++pattern)
        (*table_)[pattern] = Encode(static_cast<int16_t>(static_cast<uint16_t>(pattern)));
      if (SameLayout(input, output)) break;
      // The stage keeps the input's linear encoding at the output's rate and channels: the
      // converter changes rate and channels first, and encoding comes last.
      const AudioFormat stage(input.Encoding(), output.SampleRate(), output.Channels());
      temporary_ = std::make_unique<AudioQueue>(stage);
      std::unique_ptr<AudioConverter> converter;
      if (input.Encoding() == AUDIO_L8)
        converter = std::make_unique<L08_Converter>(input, stage);
      else if (input.Encoding() == AUDIO_L16)
        converter = std::make_unique<L16_Converter>(input, stage);
      else
        converter = std::make_unique<L32_Converter>(input, stage);
      if (!converter->IsInvalid()) converter_ = std::move(converter);
      break;
    }
    // PCMU input is passed through and needs no table. A layout change is then invalid, since no
    // converter is made for it.
    case AUDIO_PCMU:
      valid_ = true;
      break;
    default:
      break;
  }
}

bool PCMU_Transcoder::IsInvalid() const {
  if (!valid_) return true;
  return !SameLayout(inputFormat_, outputFormat_) && converter_ == nullptr;
}

bool PCMU_Transcoder::Transcode(AudioQueue& input, AudioQueue& output) {
  if (IsInvalid() || input.Format() != inputFormat_ || output.Format() != outputFormat_) return false;
  if (inputFormat_.Encoding() == AUDIO_PCMU) {
    output.MoveAllFrom(input);
    return true;
  }
  AudioQueue* source = &input;
  // The converter may leave unconsumed frames in input for its next call; only what it produced
  // reaches temporary_.
  if (converter_) {
    converter_->Convert(input, *temporary_);
    source = temporary_.get();
  }
  if (inputFormat_.Encoding() == AUDIO_L8)
    FromL8(*source, output);
  else if (inputFormat_.Encoding() == AUDIO_L16)
    FromL16(*source, output);
  else
    FromL32(*source, output);
  // Clears the queue that was encoded: temporary_ when there is a converter, otherwise input
  // itself. With a converter, input keeps the frames the converter carried over.
  source->Clear();
  return true;
}

void PCMU_Transcoder::FromL8(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  uint8_t* out = AppendFrames<uint8_t>(source, destination);
  const uint8_t* in = source.Data();
  // The byte becomes the high byte of a 16-bit pattern that the table reads as signed: 0x80 →
  // 0x8000, the most negative sample, and 0x7F → 0x7F00.
  for (uint32_t i = 0; i < count; ++i) out[i] = (*table_)[(in[i] << 8) & 0xFFFF];
}

void PCMU_Transcoder::FromL16(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  uint8_t* out = AppendFrames<uint8_t>(source, destination);
  const uint16_t* in = reinterpret_cast<const uint16_t*>(source.Data());
  // Reading as uint16_t gives the bit pattern directly, the same pattern the table was built from.
  for (uint32_t i = 0; i < count; ++i) out[i] = (*table_)[in[i]];
}

void PCMU_Transcoder::FromL32(const AudioQueue& source, AudioQueue& destination) {
  const uint32_t count = SampleCountFor(source, destination);
  uint8_t* out = AppendFrames<uint8_t>(source, destination);
  const int32_t* in = reinterpret_cast<const int32_t*>(source.Data());
  // The top 16 bits choose the pattern, as in the L16 transcoder's L32 path.
  for (uint32_t i = 0; i < count; ++i) out[i] = (*table_)[static_cast<uint16_t>(in[i] >> 16)];
}
