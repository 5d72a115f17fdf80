// AudioMixer, Saturate, GainFromPercent and the volume quantizers.
#include <gtest/gtest.h>

#include <vector>

#include "audio/mixer/AudioMixer.h"
#include "audio/mixer/VolumeQuantizer.h"
#include "audio/AudioTestSupport.h"

using namespace nq::audio;

namespace {

const AudioFormat kMono16(AUDIO_L16, 16000, 1);
const AudioFormat kStereo16(AUDIO_L16, 16000, 2);

using audiotest::Samples;

// Copies the int32 accumulator, one entry per sample, which is frames × channels.
std::vector<int32_t> Sums(const AudioMixer& mixer) {
  return std::vector<int32_t>(mixer.AccumulatorData(), mixer.AccumulatorData() + mixer.SampleCount());
}

// A mixer holding exactly the given accumulator samples.
void SetSums(AudioMixer& mixer, const std::vector<int32_t>& sums) {
  // Clear followed by PushSilence sizes the sample buffer and the accumulator together, both
  // zeroed. The accumulator is then overwritten directly, so callers pass whole frames' worth of
  // sums.
  mixer.Clear();
  mixer.PushSilence(static_cast<uint32_t>(sums.size() / mixer.Format().Channels()));
  for (size_t i = 0; i < sums.size(); ++i) mixer.AccumulatorData()[i] = sums[i];
}

// Sums are on a ×256 scale. Saturate divides by 256 rounding toward negative infinity, so -1 and
// -256 give -1 and -257 gives -2. It then clamps to int16: 8388352 = 32767×256, and anything above
// it still gives 32767.
TEST(Saturate, Thresholds) {
  struct Case {
    int32_t sum;
    int16_t sample;
  } cases[] = {
      {0, 0},           {255, 0},          {256, 1},          {-1, -1},         {-256, -1},
      {-257, -2},       {25600, 100},      {8388352, 32767},  {8388353, 32767}, {8388607, 32767},
      {-8388608, -32768}, {-8388609, -32768}, {INT32_MAX, 32767}, {INT32_MIN, -32768},
  };
  for (const Case& c : cases) EXPECT_EQ(Saturate(c.sum), c.sample) << c.sum;
}

// Each pushed sample also enters the accumulator as sample×256, for example 100 becomes 25600.
// Consuming a frame removes it from both buffers.
TEST(AudioMixer, KeepsAccumulatorInStepWithSamples) {
  AudioMixer mixer(kStereo16);
  const int16_t samples[] = {100, -100, 32767, -32768};
  EXPECT_EQ(mixer.PushFrames(2, samples), 2u);
  EXPECT_EQ(Sums(mixer), (std::vector<int32_t>{25600, -25600, 32767 * 256, -32768 * 256}));
  mixer.PushSilence(1);
  EXPECT_EQ(mixer.ConsumeFrames(1), 1u);
  EXPECT_EQ(Sums(mixer), (std::vector<int32_t>{32767 * 256, -32768 * 256, 0, 0}));
  EXPECT_EQ(Samples(mixer), (std::vector<int16_t>{32767, -32768, 0, 0}));

  // Inherited byte and queue forms reach the frame overrides.
  AudioQueue out(kStereo16);
  // PopTo, inherited from the queue, moves the 16-bit samples out and drops the matching
  // accumulator entries.
  EXPECT_EQ(mixer.PopTo(1, out), 1u);
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{32767, -32768}));
  EXPECT_EQ(Sums(mixer), (std::vector<int32_t>{0, 0}));
  int16_t popped[2];
  // 4 bytes is one stereo 16-bit frame, which empties the mixer.
  EXPECT_EQ(mixer.Pop(4, popped), 4u);
  EXPECT_TRUE(mixer.IsEmpty());

  AudioQueue live(kStereo16);
  live.PushFrames(2, samples);
  // Frames moved in from a plain queue get accumulator entries too: 100 becomes 25600.
  mixer.MoveAllFrom(live);
  EXPECT_TRUE(live.IsEmpty());
  EXPECT_EQ(Sums(mixer)[0], 25600);
  mixer.Clear();
  EXPECT_EQ(mixer.FrameCount(), 0u);
  EXPECT_TRUE(Sums(mixer).empty());
}

// With the default gain each Add contributes sample×256, so 30000 + 30000 sums to 60000×256. That
// is out of int16 range until MoveAllTo saturates it to the rail and empties the mixer. Add
// returns the mixer, which allows chaining.
TEST(AudioMixer, AddSaturatesOnRender) {
  for (int16_t value : {int16_t{30000}, int16_t{-30000}}) {
    AudioMixer a(kMono16), b(kMono16), sum(kMono16);
    a.PushFrames(1, &value);
    b.PushFrames(1, &value);
    sum.Add(a).Add(b);
    EXPECT_EQ(Sums(sum)[0], 2 * value * 256);
    AudioQueue out(kMono16);
    sum.MoveAllTo(out);
    EXPECT_EQ(Samples(out), std::vector<int16_t>{static_cast<int16_t>(value > 0 ? 32767 : -32768)});
    EXPECT_TRUE(sum.IsEmpty());
  }
}

// Sums inside ±full scale are saturated and then scaled by gain/256: 25600 gives 100, scaled to
// 50, and 8388352 gives 32767, scaled to 16383. Sums beyond full scale (8388353, -8388609) come
// out at the rail unscaled.
TEST(AudioMixer, MoveAllToAppliesGainAfterClipping) {
  AudioMixer mixer(kMono16);
  AudioQueue out(kMono16);
  const int16_t existing = 7;
  out.PushFrames(1, &existing);
  SetSums(mixer, {25600, 8388352, 8388353, -8388608, -8388609, -25600});
  mixer.SetGain(128);
  mixer.MoveAllTo(out);
  // Written behind what the destination held.
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{7, 50, 16383, 32767, -16384, -32768, -50}));
  EXPECT_TRUE(mixer.IsEmpty());
  EXPECT_EQ(mixer.Gain(), 128);
}

// A mono queue and a PCMU queue both differ in layout, so nothing is written and the mixer keeps
// its frame.
TEST(AudioMixer, MoveAllToRefusesAnotherLayout) {
  AudioMixer mixer(kStereo16);
  SetSums(mixer, {256, 512});
  AudioQueue mono(kMono16);
  AudioQueue bytes(AudioFormat(AUDIO_PCMU, 16000, 2));
  mixer.MoveAllTo(mono);
  mixer.MoveAllTo(bytes);
  EXPECT_TRUE(mono.IsEmpty());
  EXPECT_TRUE(bytes.IsEmpty());
  EXPECT_EQ(mixer.FrameCount(), 1u);
}

// Add extends the target to the source's 10 frames. Each source sample is multiplied by the
// source's gain, so gain 0 adds zeros, and gain 100 turns sample 10 into 1000. Subtract with gain
// 256 then takes away 10×256.
TEST(AudioMixer, AddGrowsAndScalesByTheSourceGain) {
  AudioMixer target(kMono16);
  target.PushSilence(4);
  AudioMixer source(kMono16);
  std::vector<int16_t> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  source.PushFrames(10, samples.data());

  source.SetGain(0);
  target.Add(source);  // a silent source still grows the mix
  EXPECT_EQ(target.FrameCount(), 10u);
  EXPECT_EQ(Sums(target), std::vector<int32_t>(10, 0));

  source.SetGain(100);
  target.Add(source);
  EXPECT_EQ(Sums(target)[0], 100);
  EXPECT_EQ(Sums(target)[9], 1000);
  source.SetGain(256);
  target.Subtract(source);
  EXPECT_EQ(Sums(target)[9], 1000 - 2560);

  // Only the source's 16-bit samples count, not its accumulator.
  source.AccumulatorData()[0] = 999999;
  AudioMixer other(kMono16);
  other.Add(source);
  // Sample 1 contributes 1×256 = 256, and the overwritten accumulator entry is ignored.
  EXPECT_EQ(Sums(other)[0], 256);
}

TEST(AudioMixer, RenderCopyFromAndPeakLevel) {
  AudioMixer mixer(kMono16);
  // Peak is the largest magnitude after saturation, with no gain applied. -8388609 saturates to
  // -32768, which gives 32768.
  EXPECT_EQ(mixer.PeakLevel(), 0u);
  SetSums(mixer, {-8388609});
  EXPECT_EQ(mixer.PeakLevel(), 32768u);
  SetSums(mixer, {512, -256, 25600});
  EXPECT_EQ(mixer.PeakLevel(), 100u);
  mixer.SetGain(10);
  EXPECT_EQ(mixer.PeakLevel(), 100u);  // gain not applied
  // Render rewrites the 16-bit samples from the accumulator by saturation alone, ignoring gain,
  // and leaves the accumulator untouched.
  mixer.Render();
  EXPECT_EQ(Samples(mixer), (std::vector<int16_t>{2, -1, 100}));
  EXPECT_EQ(Sums(mixer), (std::vector<int32_t>{512, -256, 25600}));

  AudioMixer copy(kMono16);
  copy.SetGain(77);
  // CopyFrom takes only the accumulator. The copy's samples stay zero and its own gain is kept.
  copy.CopyFrom(mixer);
  EXPECT_EQ(Sums(copy), Sums(mixer));
  EXPECT_EQ(Samples(copy), (std::vector<int16_t>{0, 0, 0}));
  EXPECT_EQ(copy.Gain(), 77);
}

// Gain is percent×256/100 truncated and clamped to 0..256. 1 gives 2.56, which becomes 2, and 33
// gives 84.48, which becomes 84.
TEST(GainFromPercent, Table) {
  struct Case {
    int32_t percent;
    int32_t gain;
  } cases[] = {{-5, 0}, {0, 0}, {1, 2}, {33, 84}, {50, 128}, {99, 253}, {100, 256}, {150, 256}};
  for (const Case& c : cases) EXPECT_EQ(GainFromPercent(c.percent), c.gain) << c.percent;
}

// ToPercent rounds to nearest and clamps to 0..100: 32767/65535 of the range gives 50, and 2/255
// gives 0.78, which becomes 1. The case 0x40000000 × 100 needs more than 32 bits. An invalid range
// gives 0.
TEST(LinearVolumeQuantizer, PercentTable) {
  struct Case {
    int32_t min, max, value, percent;
  } toPercent[] = {
      {0, 65535, 32767, 50}, {0, 65535, 0, 0},     {0, 65535, 65535, 100}, {0, 65535, 70000, 100},
      {0, 255, 1, 0},        {0, 255, 2, 1},       {0, 255, 128, 50},      {10, 20, 15, 50},
      {10, 20, 5, 0},        {-1, 100, 50, 0},     {0, 0x7FFFFFFF, 0x40000000, 50},
  };
  for (const Case& c : toPercent)
    EXPECT_EQ(LinearVolumeQuantizer(c.min, c.max).ToPercent(c.value), c.percent)
        << c.min << ".." << c.max << " " << c.value;
  struct Back {
    int32_t min, max, percent, value;
  } fromPercent[] = {
      {0, 65535, 50, 32767}, {0, 65535, 0, 0},   {0, 65535, 100, 65535}, {0, 65535, 101, 65535},
      {10, 20, 55, 15},      {10, 20, -3, 10},   {-1, 100, 50, 0},       {-1, 100, 100, 0},
      {0, 0x7FFFFFFF, 99, 2126008810},
  };
  // FromPercent truncates and clamps: 55% of 10..20 is 15.5, which becomes 15, and 99% of
  // 0x7FFFFFFF is 2126008810.53, which becomes 2126008810. Percentages outside 0..100 go to the
  // bounds, and an invalid range gives 0.
  for (const Back& c : fromPercent)
    EXPECT_EQ(LinearVolumeQuantizer(c.min, c.max).FromPercent(c.percent), c.value)
        << c.min << ".." << c.max << " " << c.percent;

  // A negative bound and an empty range both make the quantizer invalid.
  EXPECT_TRUE(LinearVolumeQuantizer(-1, 100).IsInvalid());
  EXPECT_TRUE(LinearVolumeQuantizer(5, 5).IsInvalid());
  EXPECT_FALSE(LinearVolumeQuantizer(0, 1).IsInvalid());
}

}  // namespace
