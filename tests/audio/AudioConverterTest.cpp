// PCM converters: channel mapping, resampling continuity across blocks, format checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/convert/AudioConverter.h"
#include "audio/AudioTestSupport.h"

using namespace nq::audio;

namespace {

using audiotest::Push;
using audiotest::Samples;

AudioFormat L16(uint32_t rate, uint32_t channels) { return AudioFormat(AUDIO_L16, rate, channels); }

// A ramp 0, 10, 20, ... continuing from start.
std::vector<int16_t> Ramp(uint32_t frames, int start) {
  std::vector<int16_t> samples(frames);
  for (uint32_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>((start + static_cast<int>(i)) * 10);
  return samples;
}

TEST(PCM_Converter, Validity) {
  struct Case {
    AudioFormat input, output;
    bool invalid;
  } cases[] = {
      {L16(16000, 1), L16(8000, 2), false},
      {L16(16000, 1), AudioFormat(AUDIO_L32, 16000, 1), true},
      {AudioFormat(AUDIO_PCMU, 8000, 1), AudioFormat(AUDIO_PCMU, 16000, 1), true},
      {AudioFormat(AUDIO_SPEEX, 8000, 1), AudioFormat(AUDIO_SPEEX, 16000, 1), true},
      {L16(16000, 1), AudioFormat(), true},
      {L16(16000, 3), L16(16000, 1), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(L16_Converter(c.input, c.output).IsInvalid(), c.invalid)
        << c.input.Name() << " -> " << c.output.Name();
  EXPECT_TRUE(L08_Converter(L16(8000, 1), L16(16000, 1)).IsInvalid());  // wrong width
  EXPECT_FALSE(L08_Converter(AudioFormat(AUDIO_L8, 8000, 1), AudioFormat(AUDIO_L8, 16000, 2)).IsInvalid());
  EXPECT_FALSE(L32_Converter(AudioFormat(AUDIO_L32, 8000, 2), AudioFormat(AUDIO_L32, 16000, 1)).IsInvalid());
}

TEST(PCM_Converter, RefusesQueuesOfAnotherFormat) {
  L16_Converter converter(L16(16000, 1), L16(8000, 1));
  AudioQueue stereo(L16(16000, 2));
  AudioQueue output(L16(8000, 1));
  Push(stereo, std::vector<int16_t>{1, 2, 3, 4});
  EXPECT_FALSE(converter.Convert(stereo, output));
  EXPECT_EQ(stereo.FrameCount(), 2u);
  EXPECT_TRUE(output.IsEmpty());
}

TEST(PCM_Converter, ChannelMapping) {
  L16_Converter down(L16(16000, 2), L16(16000, 1));
  AudioQueue stereo(L16(16000, 2));
  AudioQueue mono(L16(16000, 1));
  Push(stereo, std::vector<int16_t>{1, 0, -1, 0, 32767, 32767, -32768, -32768, 100, -50});
  ASSERT_TRUE(down.Convert(stereo, mono));
  EXPECT_TRUE(stereo.IsEmpty());
  EXPECT_EQ(Samples(mono), (std::vector<int16_t>{0, -1, 32767, -32768, 25}));

  L16_Converter up(L16(16000, 1), L16(16000, 2));
  AudioQueue out(L16(16000, 2));
  ASSERT_TRUE(up.Convert(mono, out));
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{0, 0, -1, -1, 32767, 32767, -32768, -32768, 25, 25}));

  // 8-bit samples are signed here; 32-bit sums wrap.
  L08_Converter down8(AudioFormat(AUDIO_L8, 8000, 2), AudioFormat(AUDIO_L8, 8000, 1));
  AudioQueue in8(AudioFormat(AUDIO_L8, 8000, 2)), out8(AudioFormat(AUDIO_L8, 8000, 1));
  Push(in8, std::vector<int8_t>{-128, -128, 127, 1, -3, 0});
  ASSERT_TRUE(down8.Convert(in8, out8));
  EXPECT_EQ(Samples<int8_t>(out8), (std::vector<int8_t>{-128, 64, -2}));
  L32_Converter down32(AudioFormat(AUDIO_L32, 8000, 2), AudioFormat(AUDIO_L32, 8000, 1));
  AudioQueue in32(AudioFormat(AUDIO_L32, 8000, 2)), out32(AudioFormat(AUDIO_L32, 8000, 1));
  Push(in32, std::vector<int32_t>{INT32_MAX, 1, 6, -2});
  ASSERT_TRUE(down32.Convert(in32, out32));
  EXPECT_EQ(Samples<int32_t>(out32), (std::vector<int32_t>{INT32_MIN / 2, 2}));
}

TEST(PCM_Converter, HalvingRateConsumesWholeBlocks) {
  L16_Converter converter(L16(16000, 1), L16(8000, 1));
  AudioQueue input(L16(16000, 1)), output(L16(8000, 1));
  for (int block = 0; block < 3; ++block) {
    Push(input, Ramp(160, block * 160));
    ASSERT_TRUE(converter.Convert(input, output));
    EXPECT_EQ(output.FrameCount(), 80u * (block + 1));
    EXPECT_TRUE(input.IsEmpty());
  }
  const auto out = Samples(output);
  for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], static_cast<int16_t>(20 * j)) << j;
}

TEST(PCM_Converter, DoublingRateCarriesHalfPositionAcrossBlocks) {
  L16_Converter converter(L16(8000, 1), L16(16000, 1));
  AudioQueue input(L16(8000, 1)), output(L16(16000, 1));
  Push(input, Ramp(80, 0));
  ASSERT_TRUE(converter.Convert(input, output));
  EXPECT_EQ(output.FrameCount(), 159u);
  EXPECT_EQ(input.FrameCount(), 1u);  // the last frame waits for its right-hand neighbour
  for (int block = 1; block < 4; ++block) {
    const uint32_t before = output.FrameCount();
    Push(input, Ramp(80, block * 80));
    ASSERT_TRUE(converter.Convert(input, output));
    EXPECT_EQ(output.FrameCount() - before, 160u) << block;
  }
  // The interpolated ramp is continuous: output frame j sits at input position j / 2.
  const auto out = Samples(output);
  for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], static_cast<int16_t>(5 * j)) << j;
}

// A 10 ms block converted up (as the echo canceller returns its output) and down again (as the send codec
// takes it) is whole again from the second block on: the up-converter's position, a sum of inexact thirds
// or sixths, must not lose a frame at a block edge, or the codec's packet waits a block for one frame.
TEST(PCM_Converter, UpThenDownKeepsEveryBlockWhole) {
  for (uint32_t rate : {8000u, 16000u}) {
    SCOPED_TRACE(rate);
    L16_Converter up(L16(rate, 1), L16(48000, 2));
    L16_Converter down(L16(48000, 2), L16(rate, 1));
    AudioQueue input(L16(rate, 1)), middle(L16(48000, 2)), output(L16(rate, 1));
    const uint32_t block = rate / 100;
    for (uint32_t n = 0; n < 200; ++n) {
      Push(input, Ramp(block, static_cast<int>((n % 16) * block)));
      ASSERT_TRUE(up.Convert(input, middle));
      ASSERT_TRUE(down.Convert(middle, output));
      // The up-converter holds back only the frames between its last input frame and the next block's first.
      ASSERT_EQ(output.FrameCount(), (n + 1) * block) << "block " << n;
    }
  }
}

TEST(PCM_Converter, OneFrameProducesNothing) {
  L16_Converter converter(L16(8000, 1), L16(16000, 1));
  AudioQueue input(L16(8000, 1)), output(L16(16000, 1));
  Push(input, std::vector<int16_t>{42});
  ASSERT_TRUE(converter.Convert(input, output));
  EXPECT_TRUE(output.IsEmpty());
  EXPECT_EQ(input.FrameCount(), 1u);
}

TEST(PCM_Converter, TotalsFollowTheRatioOverManyBlocks) {
  // 44.1 kHz in blocks of 440 frames to 16 kHz: the per-block count varies, the total does not drift.
  L16_Converter converter(L16(44100, 1), L16(16000, 1));
  AudioQueue input(L16(44100, 1)), output(L16(16000, 1));
  std::vector<uint32_t> counts;
  uint32_t in = 0;
  for (int block = 0; block < 500; ++block) {
    const uint32_t before = output.FrameCount();
    std::vector<int16_t> samples(440);
    for (uint32_t i = 0; i < 440; ++i)
      samples[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * (in + i) / 44100.0));
    in += 440;
    Push(input, samples);
    ASSERT_TRUE(converter.Convert(input, output));
    counts.push_back(output.FrameCount() - before);
  }
  EXPECT_NEAR(output.FrameCount(), in / 2.75625, 1.0);
  EXPECT_NE(*std::min_element(counts.begin(), counts.end()), *std::max_element(counts.begin(), counts.end()));
  EXPECT_LE(input.FrameCount(), 3u);
  // The output is the same 440 Hz sine, sampled at 16 kHz: no jumps at block edges.
  const auto out = Samples(output);
  for (size_t j = 0; j < out.size(); ++j)
    ASSERT_NEAR(out[j], 10000 * std::sin(2 * M_PI * 440 * j / 16000.0), 60.0) << j;
}

TEST(PCM_Converter, StereoToMonoWithRateChangeUsesTheTemporaryQueue) {
  L16_Converter converter(L16(48000, 2), L16(16000, 1));
  AudioQueue input(L16(48000, 2)), output(L16(16000, 1));
  std::vector<int16_t> samples;
  for (int i = 0; i < 480; ++i) {
    samples.push_back(static_cast<int16_t>(i * 4));
    samples.push_back(static_cast<int16_t>(i * 2));
  }
  Push(input, samples);
  ASSERT_TRUE(converter.Convert(input, output));
  EXPECT_TRUE(input.IsEmpty());  // every frame was mixed down
  EXPECT_EQ(output.FrameCount(), 160u);
  const auto out = Samples(output);
  for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], static_cast<int16_t>(9 * j)) << j;

  // Mono 8 kHz to stereo 16 kHz: both channels carry the interpolated sample.
  L16_Converter up(L16(8000, 1), L16(16000, 2));
  AudioQueue in2(L16(8000, 1)), out2(L16(16000, 2));
  Push(in2, std::vector<int16_t>{0, 100, 200});
  ASSERT_TRUE(up.Convert(in2, out2));
  EXPECT_TRUE(in2.IsEmpty());
  EXPECT_EQ(Samples(out2), (std::vector<int16_t>{0, 0, 50, 50, 100, 100, 150, 150, 200, 200}));
}

TEST(PCM_Converter, InterpolationTruncatesTowardZero) {
  L16_Converter converter(L16(8000, 1), L16(16000, 1));
  AudioQueue input(L16(8000, 1)), output(L16(16000, 1));
  Push(input, std::vector<int16_t>{0, 3, 0, -3, -32768, 32767});
  ASSERT_TRUE(converter.Convert(input, output));
  EXPECT_EQ(Samples(output),
            (std::vector<int16_t>{0, 1, 3, 1, 0, -1, -3, -16385, -32768, 0, 32767}));
}

}  // namespace
