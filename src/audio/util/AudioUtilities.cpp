// Audio utilities for the controller: name tests, level meter, tone generator.
#include "audio/util/AudioUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "audio/mixer/AudioMixer.h"
#include "audio/mixer/VolumeQuantizer.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;

namespace {

bool Contains(const std::string& name, const char* token) { return name.find(token) != std::string::npos; }

// k = (|peak| + 255) >> 8, 0..128 for peaks up to full scale.
int32_t PeakSteps(int32_t peak) {
  // Widened to 64 bits before taking the magnitude.
  const int64_t magnitude = std::llabs(static_cast<int64_t>(peak));
  return static_cast<int32_t>((magnitude + 255) >> 8);
}

// PeakSteps(-32768) is (32768 + 255) >> 8 = 128, so the meter's log scale tops out at log10(128).
const double kLogFullScale = std::log10(static_cast<double>(PeakSteps(-32768)));

}  // namespace

bool EndsWith(const std::string& suffix, const std::string& text) {
  // Uses the first occurrence, so EndsWith(".mp4", "a.mp4.mp4") finds the one at 1 and answers
  // false.
  const size_t at = text.find(suffix);
  return at != std::string::npos && at + suffix.size() == text.size();
}

bool IsPktFile(const std::string& name) { return Contains(name, ".pkt") || Contains(name, ".PKT"); }

bool IsNqmFile(const std::string& name) { return Contains(name, ".nqm") || Contains(name, ".NQM"); }

bool IsWavFile(const std::string& name) {
  if (name.size() < 4) return false;
  // The last ".wav" is taken and must sit exactly at size − 4.
  const size_t at = name.rfind(".wav");
  return at != std::string::npos && at == name.size() - 4;
}

bool IsMp4File(const std::string& name) { return EndsWith(".mp4", name) || EndsWith(".MP4", name); }

bool IsMpgFile(const std::string& name) {
  return EndsWith(".mpg", name) || EndsWith(".MPG", name) || EndsWith(".mpeg", name) || EndsWith(".MPEG", name);
}

bool IsAviFile(const std::string& name) { return EndsWith(".avi", name) || EndsWith(".AVI", name); }

bool IsWebmFile(const std::string& name) { return EndsWith(".webm", name) || EndsWith(".WEBM", name); }

bool IsMkvFile(const std::string& name) { return EndsWith(".mkv", name) || EndsWith(".MKV", name); }

bool IsMediaFile(const std::string& name) {
  return IsMp4File(name) || IsMpgFile(name) || IsAviFile(name) || IsWebmFile(name) || IsMkvFile(name);
}

std::string TxPktFileName(std::string folder) { return folder + "/" + "audioTxCodec" + ".pkt"; }

std::string RxPktFileName(std::string folder) { return folder + "/" + "audioRxCodec" + ".pkt"; }

std::string WavFileName(std::string name) { return name + ".wav"; }

uint32_t QueuePeakLevel(const AudioQueue& queue) {
  if (queue.Format().Encoding() != AUDIO_L16) return 0;
  // Only L16 is measured. The frames are handed to a scratch mixer in the queue's format, and its
  // PeakLevel is the answer.
  AudioMixer mixer(queue.Format());
  mixer.PushFrames(queue.FrameCount(), queue.Data());
  return mixer.PeakLevel();
}

int32_t LevelToPercent(int32_t peak) {
  static const LinearVolumeQuantizer kMeterScale(0, 100);
  const int32_t steps = PeakSteps(peak);
  if (steps <= 1) return 0;
  // A peak of 1000 gives steps (1000 + 255) >> 8 = 4, so 100 · log10(4) / log10(128) ≈ 28.6,
  // truncated to 28 before the quantizer.
  const double percent = 100.0 * std::log10(static_cast<double>(steps)) / kLogFullScale;
  if (percent >= 100.0) return 100;
  return kMeterScale.ToPercent(static_cast<int32_t>(percent));
}

uint32_t GenerateTone(uint32_t frequencyHz, AudioQueue& queue) {
  const nq::audio::AudioFormat format = queue.Format();
  // A zero rate is refused as well, since the phase step divides by it.
  if (format.BitsPerSample() != 16 || format.SampleRate() == 0) {
    TRACE_LOG(TRACE_ERROR, "GenerateTone: not a 16-bit format: " << format);
    return 0;
  }
  const uint32_t frames = queue.FramesForMsec(100);
  const uint32_t channels = format.Channels();
  queue.Clear();
  // The silence sizes the buffer to whole frames. The pointer is taken only afterwards, and
  // nothing grows the queue while it is written.
  queue.PushSilence(frames);
  int16_t* out = reinterpret_cast<int16_t*>(queue.Data());
  const double rate = format.SampleRate();
  for (uint32_t i = 0; i < frames; ++i) {
    // The phase advances by 2π·f/rate per frame. 9830.1 is about 30 % of 32767.
    double v = 9830.1 * std::sin(i * 6.283185307179586 * frequencyHz / rate);
    v = std::clamp(v, -32768.0, 32767.0);
    // Rounds half away from zero before the cast truncates toward zero.
    v = v >= 0 ? v + 0.5 : v - 0.5;
    const int16_t sample = static_cast<int16_t>(v);
    // Interleaved frames: each channel of frame i gets the same sample.
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = sample;
  }
  return queue.FrameCount();
}
