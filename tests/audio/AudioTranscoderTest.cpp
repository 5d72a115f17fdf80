// Transcoders: mu-law tables (checked against ffmpeg's coder), L8/L16/L32 paths, rate and channel stages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/convert/AudioTranscoder.h"
#include "audio/AudioTestSupport.h"

using namespace nq::audio;

namespace {

using audiotest::Push;
using audiotest::Samples;

// Both formats are mono at 8 kHz, so a transcoder built from them only changes the encoding and
// never needs a rate or channel stage.
const AudioFormat kPcmu8k(AUDIO_PCMU, 8000, 1);
const AudioFormat kL16_8k(AUDIO_L16, 8000, 1);

// Codes 0x80 and up decode positive and codes below 0x80 decode negative; 0x7F and 0xFF both give
// 0, so zero has two codes.
TEST(Mulaw, ExpansionTable) {
  struct Case {
    uint8_t code;
    int16_t value;
  } cases[] = {{0x00, -32124}, {0x7F, 0}, {0xFF, 0}, {0x80, 32124}, {0x7E, -8},
               {0xFE, 8},      {0x70, -120}, {0x0F, -16764}, {0x8F, 16764}};
  for (const Case& c : cases) EXPECT_EQ(MulawToLinear(c.code), c.value) << int(c.code);
  // Monotonic on each side, symmetric between the two.
  for (int code = 0x81; code <= 0xFF; ++code) {
    // Within the upper half a higher code means a smaller value: 0x80 is 32124 and 0xFF is 0, so
    // large magnitudes sit at low codes.
    EXPECT_LT(MulawToLinear(code), MulawToLinear(code - 1)) << code;
    // code & 0x7F clears the top bit, turning 0xFE into 0x7E, and that flips the sign: 8 becomes
    // -8.
    EXPECT_EQ(MulawToLinear(code & 0x7F), -MulawToLinear(code)) << code;
  }
}

TEST(Mulaw, EncodingTable) {
  struct Case {
    int16_t sample;
    uint8_t code;
  } cases[] = {{0, 0xFF},  {3, 0xFF},      {4, 0xFE},      {-1, 0x7F},    {-3, 0x7F}, {-4, 0x7E},
               {32767, 0x80}, {-32768, 0x00}, {32635, 0x80}, {-32767, 0x00}, {100, 0xF2}, {-100, 0x72}};
  // Magnitudes 0..3 share the zero code, so 3 gives 0xFF and 4 gives 0xFE; anything beyond ±32635
  // clips, so 32767 and 32635 both give 0x80.
  for (const Case& c : cases) EXPECT_EQ(PCMU_Transcoder::Encode(c.sample), c.code) << c.sample;
  // Every code decodes within one step of its segment (8 << exponent) of the clipped sample.
  for (int x = -32768; x < 32768; ++x) {
    const uint8_t code = PCMU_Transcoder::Encode(static_cast<int16_t>(x));
    // The segment exponent is bits 4-6 of the inverted code; for 0x80, ~0x80 >> 4 & 7 is 7, so the
    // step is 8 << 7 = 1024.
    const int step = 8 << ((~code >> 4) & 7);
    // The clip at ±32635 is the same bound the table cases above show, where 32635 and 32767 share
    // a code.
    const int clipped = std::max(-32635, std::min(32635, x));
    // ASSERT ends the test at the first bad value, so a broken encoder reports one sample instead
    // of up to 65536.
    ASSERT_LE(std::abs(MulawToLinear(code) - clipped), step) << x;
  }
}

// Cross-check against an encoder we did not write. The reference file comes from
//   ffmpeg -f s16le -ar 8000 -ac 1 -i all.raw -f mulaw -c:a pcm_mulaw ref.ul
// over every 16-bit value in order. ffmpeg picks the nearest code where G.711 truncates, so the two
// may differ at a decision boundary, by one code on the same side of zero and never more.
TEST(Mulaw, EncoderAgreesWithFfmpeg) {
  // std::system returns nonzero when the command cannot run, so the test is skipped rather than
  // failed without ffmpeg.
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = ::testing::TempDir();
  const std::string raw = dir + "nq_mulaw_all.raw", ref = dir + "nq_mulaw_ref.ul";
  {
    std::ofstream out(raw, std::ios::binary);
    // Values are written in ascending order from -32768, so byte pair k of the file holds sample k
    // - 32768; the comparison loop below depends on that order.
    for (int x = -32768; x < 32768; ++x) {
      const uint16_t v = static_cast<uint16_t>(x);
      // Low byte first matches the s16le input format; -1 becomes 0xFFFF and is written as FF FF.
      const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
      out.write(bytes, 2);
    }
  }
  const std::string command = "ffmpeg -loglevel error -y -f s16le -ar 8000 -ac 1 -i " + raw +
                              " -f mulaw -c:a pcm_mulaw " + ref;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(ref, std::ios::binary);
  const std::vector<char> codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The files are deleted before the size check, so a short reference file is not left behind in
  // the temporary folder.
  std::remove(raw.c_str());
  std::remove(ref.c_str());
  ASSERT_EQ(codes.size(), 65536u);
  int differing = 0;
  for (int x = -32768; x < 32768; ++x) {
    const int ours = PCMU_Transcoder::Encode(static_cast<int16_t>(x));
    // Cast through uint8_t because char may be signed, and codes are compared in the 0..255 range.
    const int theirs = static_cast<uint8_t>(codes[x + 32768]);
    if (ours == theirs) continue;
    ++differing;
    ASSERT_EQ(ours & 0x80, theirs & 0x80) << x;
    ASSERT_EQ(std::abs(ours - theirs), 1) << x;
  }
  // 65536 / 50 is 1310, so fewer than 2% of all inputs may land on the neighbouring code.
  EXPECT_LT(differing, 65536 / 50);
}

TEST(L16_Transcoder, FromPcmuWithoutConverter) {
  L16_Transcoder transcoder(kPcmu8k, kL16_8k);
  EXPECT_FALSE(transcoder.IsInvalid());
  AudioQueue input(kPcmu8k), output(kL16_8k);
  Push(input, std::vector<uint8_t>{0xFF, 0x00, 0x80, 0x7E});
  ASSERT_TRUE(transcoder.Transcode(input, output));
  EXPECT_TRUE(input.IsEmpty());
  EXPECT_EQ(Samples(output), (std::vector<int16_t>{0, -32124, 32124, -8}));
}

// Doubling the rate places the midpoint between each pair of neighbours: (0 + 8) / 2 = 4 and (8 +
// 16) / 2 = 12.
TEST(L16_Transcoder, FromPcmuThenResampled) {
  const AudioFormat out16k(AUDIO_L16, 16000, 1);
  L16_Transcoder transcoder(kPcmu8k, out16k);
  EXPECT_FALSE(transcoder.IsInvalid());
  AudioQueue input(kPcmu8k), output(out16k);
  Push(input, std::vector<uint8_t>{0xFF, 0xFE, 0xFD});  // 0, 8, 16
  ASSERT_TRUE(transcoder.Transcode(input, output));
  EXPECT_TRUE(input.IsEmpty());
  // The last expanded sample waits in the transcoder for the next block.
  EXPECT_EQ(Samples(output), (std::vector<int16_t>{0, 4, 8, 12, 16}));
}

TEST(L16_Transcoder, FromL8AndL32) {
  const AudioFormat l8(AUDIO_L8, 8000, 1), l32(AUDIO_L32, 8000, 1);
  L16_Transcoder from8(l8, kL16_8k);
  AudioQueue in8(l8), out(kL16_8k);
  // L8 is read as unsigned with 0x80 as zero, then shifted up 8 bits: (0xFF - 128) << 8 = 32512
  // and (0x81 - 128) << 8 = 256.
  Push(in8, std::vector<uint8_t>{0x80, 0x00, 0xFF, 0x81});
  ASSERT_TRUE(from8.Transcode(in8, out));
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{0, -32768, 32512, 256}));

  L16_Transcoder from32(l32, kL16_8k);
  AudioQueue in32(l32), out2(kL16_8k);
  // Only the high 16 bits are kept: 0x12345678 becomes 0x1234, -1 stays -1, and 0xFFFF becomes 0.
  Push(in32, std::vector<int32_t>{0x12345678, -1, INT32_MIN, 0xFFFF});
  ASSERT_TRUE(from32.Transcode(in32, out2));
  EXPECT_EQ(Samples(out2), (std::vector<int16_t>{0x1234, -1, -32768, 0}));

  // Equal formats just move the frames.
  L16_Transcoder same(kL16_8k, kL16_8k);
  AudioQueue in16(kL16_8k), out3(kL16_8k);
  Push(in16, std::vector<int16_t>{5, -5});
  ASSERT_TRUE(same.Transcode(in16, out3));
  EXPECT_TRUE(in16.IsEmpty());
  EXPECT_EQ(Samples(out3), (std::vector<int16_t>{5, -5}));
}

// L16_Transcoder must output L16 and PCMU_Transcoder must output PCMU; neither reads Speex, and a
// three-channel source has no converter, while 48 kHz stereo can be reduced to 8 kHz mono.
TEST(Transcoders, Validity) {
  EXPECT_TRUE(L16_Transcoder(kL16_8k, kPcmu8k).IsInvalid());
  EXPECT_TRUE(L16_Transcoder(AudioFormat(AUDIO_SPEEX, 8000, 1), kL16_8k).IsInvalid());
  EXPECT_TRUE(L16_Transcoder(AudioFormat(AUDIO_L16, 8000, 3), kL16_8k).IsInvalid());  // no converter for 3 channels
  EXPECT_FALSE(L16_Transcoder(AudioFormat(AUDIO_L16, 48000, 2), kL16_8k).IsInvalid());
  EXPECT_TRUE(PCMU_Transcoder(kL16_8k, kL16_8k).IsInvalid());
  EXPECT_TRUE(PCMU_Transcoder(AudioFormat(AUDIO_SPEEX, 8000, 1), kPcmu8k).IsInvalid());
  EXPECT_FALSE(PCMU_Transcoder(AudioFormat(AUDIO_L32, 32000, 2), kPcmu8k).IsInvalid());

  // An invalid transcoder refuses to run.
  L16_Transcoder three(AudioFormat(AUDIO_L16, 8000, 3), kL16_8k);
  AudioQueue in(AudioFormat(AUDIO_L16, 8000, 3)), out(kL16_8k);
  in.PushSilence(4);
  EXPECT_FALSE(three.Transcode(in, out));
  // A refused transcode leaves every input frame in the queue.
  EXPECT_EQ(in.FrameCount(), 4u);

  // Queues of another format are refused.
  L16_Transcoder transcoder(kPcmu8k, kL16_8k);
  // The encoding matches, but the 16 kHz rate differs from the 8 kHz source the transcoder was
  // built for, so the queue is refused.
  AudioQueue wrong(AudioFormat(AUDIO_PCMU, 16000, 1));
  wrong.PushSilence(2);
  EXPECT_FALSE(transcoder.Transcode(wrong, out));
  EXPECT_EQ(wrong.FrameCount(), 2u);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(PCMU_Transcoder, FromL16AndL8) {
  PCMU_Transcoder from16(kL16_8k, kPcmu8k);
  AudioQueue in(kL16_8k), out(kPcmu8k);
  Push(in, std::vector<int16_t>{0, 4, -1, -4, 32767, -32768});
  ASSERT_TRUE(from16.Transcode(in, out));
  EXPECT_TRUE(in.IsEmpty());
  EXPECT_EQ(Samples<uint8_t>(out), (std::vector<uint8_t>{0xFF, 0xFE, 0x7F, 0x7E, 0x80, 0x00}));

  // An L8 byte is read as a signed sample's high byte: 0x80 is -32768.
  const AudioFormat l8(AUDIO_L8, 8000, 1);
  PCMU_Transcoder from8(l8, kPcmu8k);
  AudioQueue in8(l8), out8(kPcmu8k);
  Push(in8, std::vector<uint8_t>{0x80, 0x00, 0x7F});
  ASSERT_TRUE(from8.Transcode(in8, out8));
  // 0x7F becomes the sample 0x7F00, so the expected code is taken from Encode itself instead of
  // being written out.
  EXPECT_EQ(Samples<uint8_t>(out8), (std::vector<uint8_t>{0x00, 0xFF, PCMU_Transcoder::Encode(0x7F00)}));

  // When both sides are PCMU, the codes are copied through without being decoded.
  PCMU_Transcoder pass(kPcmu8k, kPcmu8k);
  AudioQueue inU(kPcmu8k), outU(kPcmu8k);
  Push(inU, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(pass.Transcode(inU, outU));
  EXPECT_TRUE(inU.IsEmpty());
  EXPECT_EQ(Samples<uint8_t>(outU), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(PCMU_Transcoder, MixesDownAndResamplesBeforeEncoding) {
  const AudioFormat stereo16k(AUDIO_L16, 16000, 2);
  PCMU_Transcoder transcoder(stereo16k, kPcmu8k);
  EXPECT_FALSE(transcoder.IsInvalid());
  AudioQueue in(stereo16k), out(kPcmu8k);
  std::vector<int16_t> samples;
  // The left channel rises by 200 per frame and the right channel stays silent.
  for (int i = 0; i < 160; ++i) {
    samples.push_back(static_cast<int16_t>(i * 200));
    samples.push_back(0);
  }
  Push(in, samples);
  ASSERT_TRUE(transcoder.Transcode(in, out));
  EXPECT_TRUE(in.IsEmpty());
  const auto codes = Samples<uint8_t>(out);
  // 160 frames at 16 kHz halve to 80 at 8 kHz, and no frame is held back, as the empty input queue
  // also shows.
  ASSERT_EQ(codes.size(), 80u);
  for (size_t j = 0; j < codes.size(); ++j)
    ASSERT_EQ(codes[j], PCMU_Transcoder::Encode(static_cast<int16_t>(200 * j))) << j;  // (2j × 200 + 0) >> 1
}

}  // namespace
