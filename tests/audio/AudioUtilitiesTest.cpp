// Audio utilities: file-name tests and names, level meter, tone generator.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/queue/AudioQueue.h"
#include "audio/util/AudioUtilities.h"

using namespace nq::audio;

namespace {

TEST(FileNames, Tests) {
  struct Case {
    const char* name;
    bool pkt, nqm, wav, media;
  } cases[] = {
      {"MOVIE.MP4", false, false, false, true},  {"clip.webm", false, false, false, true},
      {"clip.Mp4", false, false, false, false},  {"a.mp4.mp4", false, false, false, false},
      {"x.mpeg", false, false, false, true},     {"x.MPG", false, false, false, true},
      {"x.avi", false, false, false, true},      {"x.MKV", false, false, false, true},
      {"x.WEBM", false, false, false, true},     {"x.mkv.tmp", false, false, false, false},
      {"call.wav", false, false, true, false},   {"call.WAV", false, false, false, false},
      {"a.wav.wav", false, false, true, false},  {"wav", false, false, false, false},
      {"abc", false, false, false, false},       {".wav", false, false, true, false},
      {"rec.pkt.old", true, false, false, false}, {"REC.PKT", true, false, false, false},
      {"rec.Pkt", false, false, false, false},   {"m.NQM.bak", false, true, false, false},
      {"m.nqm", false, true, false, false},      {"", false, false, false, false},
  };
  // Media extensions match in all lower or all upper case but not in mixed case, and only at the
  // end of the name; wav matches only in lower case; pkt and nqm also match before a further
  // suffix such as ".old".
  for (const Case& c : cases) {
    EXPECT_EQ(IsPktFile(c.name), c.pkt) << c.name;
    EXPECT_EQ(IsNqmFile(c.name), c.nqm) << c.name;
    EXPECT_EQ(IsWavFile(c.name), c.wav) << c.name;
    EXPECT_EQ(IsMediaFile(c.name), c.media) << c.name;
  }
  EXPECT_TRUE(IsMp4File("a.mp4"));
  EXPECT_FALSE(IsMp4File("a.mpg"));
  // EndsWith takes the suffix first and the name second.
  EXPECT_TRUE(EndsWith(".x", "a.x"));
  EXPECT_FALSE(EndsWith(".x", ".x.x"));
}

// The tx and rx names join the folder and the file with '/', and the wav name adds ".wav" after
// the whole path, keeping ".pkt".
TEST(FileNames, RecordingNamesKeepSlashes) {
  EXPECT_EQ(TxPktFileName("/tmp/rec"), "/tmp/rec/audioTxCodec.pkt");
  EXPECT_EQ(RxPktFileName("/tmp/rec"), "/tmp/rec/audioRxCodec.pkt");
  EXPECT_EQ(WavFileName("d/x.pkt"), "d/x.pkt.wav");
}

TEST(LevelMeter, QueuePeakLevel) {
  AudioQueue l16(AudioFormat(AUDIO_L16, 8000, 1));
  const int16_t samples[] = {5, -32768, 100};
  l16.PushFrames(3, samples);
  // -32768 gives a magnitude of 32768, which needs the unsigned result.
  EXPECT_EQ(QueuePeakLevel(l16), 32768u);
  EXPECT_EQ(l16.FrameCount(), 3u);  // unchanged
  AudioQueue empty(AudioFormat(AUDIO_L16, 8000, 2));
  EXPECT_EQ(QueuePeakLevel(empty), 0u);
  AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
  // The PCMU queue reads as level 0 even though 0x80 expands to 32124.
  pcmu.PushFill(4, 0x80);
  EXPECT_EQ(QueuePeakLevel(pcmu), 0u);
}

// The magnitude decides the result, so -256 and 256 match; up to 256 gives 0, 257 jumps to 14,
// 32513 and above give 100, and INT32_MIN gives 100 too.
TEST(LevelMeter, LevelToPercentTable) {
  struct Case {
    int32_t peak;
    int32_t percent;
  } cases[] = {
      {0, 0},      {256, 0},     {-256, 0},    {257, 14},    {1793, 42},   {7937, 71},   {16129, 85},
      {32257, 99}, {32512, 99},  {32513, 100}, {32768, 100}, {-32768, 100}, {1 << 20, 100},
      {INT32_MIN, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelToPercent(c.peak), c.percent) << c.peak;
}

TEST(Tones, GenerateToneSamples) {
  AudioQueue queue(AudioFormat(AUDIO_L16, 16000, 2));
  queue.PushSilence(5);
  // The five silent frames do not add up: the count returned and the queue's frame count are both
  // 1600, a tenth of a second at 16 kHz.
  EXPECT_EQ(GenerateTone(1500, queue), 1600u);
  EXPECT_EQ(queue.FrameCount(), 1600u);
  const int16_t* s = reinterpret_cast<const int16_t*>(queue.Data());
  EXPECT_EQ(s[0], 0);
  // Frame 1 is 9830.1 × sin(2π × 1500 / 16000), about 9830.1 × 0.556, which gives 5461; s[2] is
  // frame 1 because each frame holds two channels.
  EXPECT_EQ(s[2], 5461);
  int16_t peak = 0;
  for (uint32_t i = 0; i < 1600; ++i) {
    ASSERT_EQ(s[2 * i], s[2 * i + 1]) << i;
    const double expected = 9830.1 * std::sin(i * 6.283185307179586 * 1500 / 16000);
    ASSERT_EQ(s[2 * i], static_cast<int16_t>(std::lround(expected))) << i;
    peak = std::max<int16_t>(peak, s[2 * i]);
  }
  // lround(9830.1) caps the peak at 9830.
  EXPECT_EQ(peak, 9830);

  AudioQueue leave(AudioFormat(AUDIO_L16, 8000, 1));
  EXPECT_EQ(GenerateTone(800, leave), 800u);
  // A quarter period of 800 Hz at 8 kHz is 2.5 samples: sample 5 is half a period, back near zero.
  EXPECT_EQ(reinterpret_cast<const int16_t*>(leave.Data())[5], 0);

  AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
  // For PCMU, GenerateTone writes nothing and returns 0.
  EXPECT_EQ(GenerateTone(800, pcmu), 0u);
  EXPECT_TRUE(pcmu.IsEmpty());
}

}  // namespace
