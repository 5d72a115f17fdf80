// File player, recorder and loopback buffer: offsets, loops, padding, limits and the newest span.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "audio/file/AudioConfigPlayer.h"
#include "audio/AudioTestSupport.h"

using namespace nq::audio;

namespace {

const AudioFormat kMono8k(AUDIO_L16, 8000, 1);
const AudioFormat kMono16k(AUDIO_L16, 16000, 1);

using audiotest::Samples;

std::vector<int16_t> Counting(int from, int count) {
  std::vector<int16_t> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), static_cast<int16_t>(from));
  return v;
}

std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LocalAudioTest : public audiotest::TempFileTest {
 protected:
  // A WAV file holding the given mono samples.
  std::string MakeWav(const std::string& name, const std::vector<int16_t>& samples,
                      const AudioFormat& format = kMono8k) {
    const std::string path = Path(name);
    WavAudioFileWriter writer(path);
    AudioQueue queue(format);
    queue.PushFrames(static_cast<uint32_t>(samples.size() / format.Channels()), samples.data());
    EXPECT_TRUE(writer.Write(queue));
    return path;
  }
};

TEST_F(LocalAudioTest, PlayerInvalidForMissingOrBadFile) {
  EXPECT_TRUE(AudioConfigPlayer(Path("absent.wav"), 0, false).IsInvalid());
  const std::string text = Path("text.wav");
  std::ofstream(text) << "not a wave file";
  EXPECT_TRUE(AudioConfigPlayer(text, 0, false).IsInvalid());
}

TEST_F(LocalAudioTest, PlayerTailThenSilenceWithoutLoop) {
  AudioConfigPlayer player(MakeWav("tail.wav", Counting(1, 100)), 0, false);
  ASSERT_FALSE(player.IsInvalid());
  AudioQueue dst(kMono8k);
  player.Play(80, dst);
  EXPECT_EQ(Samples(dst), Counting(1, 80));
  dst.Clear();
  player.Play(80, dst);
  EXPECT_EQ(Samples(dst), Concat(Counting(81, 20), std::vector<int16_t>(60, 0)));
  dst.Clear();
  player.Play(80, dst);
  EXPECT_EQ(Samples(dst), std::vector<int16_t>(80, 0));
}

TEST_F(LocalAudioTest, PlayerOffsetWrapsAndLoopRestartsAtFrameZero) {
  // 15 ms at 8 kHz is 120 frames: modulo the 100-frame file, playback starts at frame 20.
  AudioConfigPlayer player(MakeWav("loop.wav", Counting(1, 100)), 15, true);
  ASSERT_FALSE(player.IsInvalid());
  AudioQueue dst(kMono8k);
  player.Play(100, dst);
  // Frames 20..99, then the file again from its first frame (not from the offset).
  EXPECT_EQ(Samples(dst), Concat(Counting(21, 80), Counting(1, 20)));
  // A destination already holding n frames gets nothing.
  player.Play(100, dst);
  EXPECT_EQ(dst.FrameCount(), 100u);
}

TEST_F(LocalAudioTest, PlayAllPlaysOnlyTheRest) {
  AudioConfigPlayer player(MakeWav("rest.wav", Counting(1, 50)), 0, true);
  AudioQueue dst(kMono8k);
  player.Play(30, dst);
  dst.Clear();
  player.PlayAll(dst);
  EXPECT_EQ(Samples(dst), Counting(31, 20));  // no loop, no padding
  dst.Clear();
  player.PlayAll(dst);
  EXPECT_TRUE(dst.IsEmpty());
}

TEST_F(LocalAudioTest, PlayerConvertsToTheDestinationRate) {
  AudioConfigPlayer player(MakeWav("rate.wav", std::vector<int16_t>{0, 100, 200, 300}), 0, false);
  AudioQueue dst(kMono16k);
  player.Play(8, dst);
  // 8 kHz to 16 kHz: the last file frame waits for a neighbour, so the block ends in silence.
  EXPECT_EQ(Samples(dst), (std::vector<int16_t>{0, 50, 100, 150, 200, 250, 300, 0}));
}

TEST_F(LocalAudioTest, PlayerGivesSilenceToUnusableDestinations) {
  AudioConfigPlayer player(MakeWav("fmt.wav", Counting(1, 40)), 0, true);
  AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
  player.Play(10, pcmu);
  EXPECT_EQ(pcmu.FrameCount(), 10u);
  player.PlayAll(pcmu);
  EXPECT_EQ(pcmu.FrameCount(), 10u);

  // Once the converter is made for one format, a destination in another format gets silence, even
  // while looping (it must not spin).
  AudioQueue dst(kMono8k);
  player.Play(5, dst);
  EXPECT_EQ(Samples(dst), Counting(1, 5));
  AudioQueue other(kMono16k);
  player.Play(50, other);
  EXPECT_EQ(Samples(other), std::vector<int16_t>(50, 0));
}

TEST_F(LocalAudioTest, EmptyFilePlaysSilence) {
  const std::string path = MakeWav("empty.wav", {});
  for (int offset : {0, 500}) {
    AudioConfigPlayer player(path, offset, true);
    ASSERT_FALSE(player.IsInvalid());
    AudioQueue dst(kMono8k);
    player.Play(80, dst);
    EXPECT_EQ(Samples(dst), std::vector<int16_t>(80, 0));
    player.PlayAll(dst);
    EXPECT_EQ(dst.FrameCount(), 80u);
  }
}

TEST_F(LocalAudioTest, PlayerOffsetInAFileThatClaimsMoreThanItHolds) {
  // The header says 1000000 frames; the file holds 4. Skipping 20 s must stay cheap and then play silence.
  const std::string path = MakeWav("liar.wav", Counting(1, 4));
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(40);
    const uint32_t claimed = 2000000;
    const char bytes[4] = {char(claimed & 0xFF), char((claimed >> 8) & 0xFF), char((claimed >> 16) & 0xFF),
                           char(claimed >> 24)};
    file.write(bytes, 4);
  }
  AudioConfigPlayer player(path, 20000, false);
  ASSERT_FALSE(player.IsInvalid());
  AudioQueue dst(kMono8k);
  player.Play(10, dst);
  EXPECT_EQ(Samples(dst), std::vector<int16_t>(10, 0));
}

TEST_F(LocalAudioTest, RecorderLimitKeepsExactlyTheLimitsFrames) {
  const std::string path = Path("rec.wav");
  {
    AudioConfigRecorder recorder(path, 10);  // 80 frames at 8 kHz
    ASSERT_FALSE(recorder.IsInvalid());
    AudioQueue tx(kMono8k);
    auto block = Counting(1, 50);
    tx.PushFrames(50, block.data());
    EXPECT_TRUE(recorder.Record(tx));
    EXPECT_TRUE(tx.IsEmpty());
    block = Counting(101, 50);
    tx.PushFrames(50, block.data());
    EXPECT_TRUE(recorder.Record(tx));  // crosses the limit: its newest 30 frames are kept
    EXPECT_TRUE(tx.IsEmpty());
    tx.PushFrames(50, block.data());
    EXPECT_TRUE(recorder.Record(tx));  // beyond the limit: dropped whole
    EXPECT_TRUE(tx.IsEmpty());
  }
  WavAudioFileReader reader(path);
  ASSERT_FALSE(reader.IsInvalid());
  ASSERT_EQ(reader.FrameCount(), 80u);
  AudioQueue out(kMono8k);
  reader.Read(80, out);
  EXPECT_EQ(Samples(out), Concat(Counting(1, 50), Counting(121, 30)));
}

TEST_F(LocalAudioTest, RecorderWithoutLimitAndFailures) {
  const std::string path = Path("all.wav");
  {
    AudioConfigRecorder recorder(path, 0);
    AudioQueue tx(kMono16k);
    for (int i = 0; i < 5; ++i) {
      tx.PushSilence(160);
      EXPECT_TRUE(recorder.Record(tx));
    }
    AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
    pcmu.PushSilence(3);
    EXPECT_FALSE(recorder.Record(pcmu));
    EXPECT_EQ(pcmu.FrameCount(), 3u);  // left as it was
  }
  EXPECT_EQ(WavAudioFileReader(path).FrameCount(), 800u);
  EXPECT_TRUE(AudioConfigRecorder(Path("rec.pcm"), 0).IsInvalid());
}

TEST_F(LocalAudioTest, LoopbackBufferKeepsTheNewestSpan) {
  AudioConfigBuffer buffer(10);  // 80 frames at 8 kHz
  EXPECT_FALSE(buffer.IsInvalid());
  AudioQueue tx(kMono8k);
  for (int block = 0; block < 5; ++block) {
    const auto samples = Counting(block * 30, 30);
    tx.PushFrames(30, samples.data());
    EXPECT_TRUE(buffer.Record(tx));
    EXPECT_TRUE(tx.IsEmpty());
  }
  EXPECT_FALSE(buffer.IsPlaying());
  buffer.EnablePlaying(false);
  EXPECT_TRUE(buffer.IsPlaying());
  AudioQueue dst(kMono8k);
  EXPECT_TRUE(buffer.Play(100, dst));
  EXPECT_EQ(Samples(dst), Concat(Counting(70, 80), std::vector<int16_t>(20, 0)));
  dst.Clear();
  EXPECT_TRUE(buffer.Play(10, dst));  // past the end without loop: silence
  EXPECT_EQ(Samples(dst), std::vector<int16_t>(10, 0));
}

TEST_F(LocalAudioTest, LoopbackBlockLongerThanTheLimit) {
  AudioConfigBuffer buffer(5);  // 40 frames
  AudioQueue tx(kMono8k);
  for (int block = 0; block < 3; ++block) {
    const auto samples = Counting(block * 100, 100);
    tx.PushFrames(100, samples.data());
    buffer.Record(tx);
  }
  buffer.EnablePlaying(false);
  AudioQueue dst(kMono8k);
  buffer.Play(50, dst);
  EXPECT_EQ(Samples(dst), Concat(Counting(260, 40), std::vector<int16_t>(10, 0)));
}

TEST_F(LocalAudioTest, LoopbackLoopsAndConverts) {
  AudioConfigBuffer buffer(0);
  AudioQueue dst(kMono8k);
  EXPECT_TRUE(buffer.Play(5, dst));  // nothing recorded yet
  EXPECT_EQ(Samples(dst), std::vector<int16_t>(5, 0));

  AudioQueue tx(kMono8k);
  const auto samples = Counting(1, 6);
  tx.PushFrames(6, samples.data());
  buffer.Record(tx);
  buffer.EnablePlaying(true);
  dst.Clear();
  buffer.Play(4, dst);
  buffer.Play(8, dst);  // the end of the recording, then silence for the rest of this block
  buffer.Play(12, dst);  // the next block starts again at the first frame
  EXPECT_EQ(Samples(dst), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 0, 0, 1, 2, 3, 4}));

  // A destination in another rate converts the recording once.
  AudioConfigBuffer other(0);
  AudioQueue ramp(kMono16k);
  const std::vector<int16_t> values = {0, 10, 20, 30, 40, 50, 60, 70};
  ramp.PushFrames(8, values.data());
  other.Record(ramp);
  other.EnablePlaying(false);
  AudioQueue out(kMono8k);
  EXPECT_TRUE(other.Play(4, out));
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{0, 20, 40, 60}));
  AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
  EXPECT_FALSE(other.Play(3, pcmu));
  EXPECT_EQ(pcmu.FrameCount(), 3u);
}

}  // namespace
