// Media files through FFmpeg: stream choice, decoding to 16-bit PCM, the sample-format table, timing and
// seeking, and paced reading. Fixtures are made at test time by the ffmpeg command-line tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CodecTestSignals.h"
#include "MediaTestFiles.h"
#include "PktTestFiles.h"
#include "audio/media/ffmpegAudioPacketReader.h"
#include "audio/media/ffmpegFileAudioDecoder.h"
#include "platform/Clock.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

const AudioFormat kMono16k(AUDIO_L16, 16000, 1);
const AudioFormat kStereo16k(AUDIO_L16, 16000, 2);

using mediatest::HaveFfmpeg;

// The fixtures, made once for the suite; each line gives the ffmpeg arguments after the common
// "ffmpeg -hide_banner -loglevel error -y".
class MediaFiles {
 public:
  MediaFiles() {
    ok_ = HaveFfmpeg() &&
          // 3 s of 440 Hz, 16 kHz mono, 16-bit PCM in Matroska.
          Make("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=3 -c:a pcm_s16le", "tone.mkv") &&
          // 2 s stereo, 440 Hz left and 1000 Hz right, Vorbis (decoded as planar float) in WebM.
          Make("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -f lavfi -i "
               "sine=frequency=1000:sample_rate=16000:duration=2 -filter_complex amerge=inputs=2 -c:a libvorbis",
               "stereo.webm") &&
          // 2 s of 440 Hz, 44.1 kHz mono, AAC in MP4.
          Make("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:a aac", "tone.mp4") &&
          // Two audio streams: 440 Hz first, 1000 Hz second.
          Make("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -f lavfi -i "
               "sine=frequency=1000:sample_rate=16000:duration=2 -map 0 -map 1 -c:a pcm_s16le",
               "two.mkv") &&
          // Six channels.
          Make("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 -ac 6 -c:a pcm_s16le", "six.mkv") &&
          // Unsigned 8-bit samples.
          Make("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 -c:a pcm_u8", "u8.avi") &&
          // 32-bit integer samples.
          Make("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 -c:a pcm_s32le", "s32.mkv") &&
          // Float samples of amplitude 1.5: beyond full scale, to be saturated.
          Make("-f lavfi -i 'aevalsrc=1.5*sin(2*PI*440*t):s=16000:d=1' -c:a pcm_f32le", "loud.mkv") &&
          // 1 s of 440 Hz at 22050 Hz mono.
          Make("-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -c:a pcm_s16le", "tone22k.mkv");
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.File(name); }

 private:
  bool Make(const std::string& args, const std::string& name) { return mediatest::MakeMediaFile(args, dir_.File(name)); }
  pkttest::TempDir dir_;
  bool ok_ = false;
};

class Media : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new MediaFiles(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ASSERT_TRUE(files_->ok()) << "ffmpeg could not make the fixtures";
  }
  static std::string Path(const std::string& name) { return files_->Path(name); }

  // Decodes the whole file at once (no pacing) into a queue of format.
  static std::vector<int16_t> DecodeAll(const std::string& name, const AudioFormat& format, int32_t* total = nullptr) {
    ffmpegAudioPacketReader reader(Path(name));
    EXPECT_FALSE(reader.IsInvalid()) << name;
    AudioQueue queue(format);
    AudioQueue* destination = &queue;
    int32_t frames = 0, sum = 0;
    bool more = true;
    while (more) {
      more = reader.ReadSamples(0, destination, &frames);
      sum += frames;
    }
    if (total != nullptr) *total = sum;
    return codec_test::Samples(queue);
  }

  static MediaFiles* files_;
};

MediaFiles* Media::files_ = nullptr;

double Power(const std::vector<int16_t>& samples, uint32_t channels, uint32_t channel, uint32_t rate, double hz) {
  return codec_test::PowerAt(codec_test::Channel(samples, channels, channel), rate, hz);
}

}  // namespace

TEST(MediaSamples, ConversionTable) {
  const uint8_t u8[] = {0x00, 0x80, 0xFF};
  const float flt[] = {1.0f, -1.0f, 0.5f, 1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN()};
  const double dbl[] = {1.0, -0.5, 2.0, -2.0};
  const int32_t s32[] = {std::numeric_limits<int32_t>::max(), -1, std::numeric_limits<int32_t>::min(), 0x00018000};
  const int16_t s16[] = {1, -2, 32767};
  struct Case {
    const char* name;
    MediaSampleKind kind;
    const void* samples;
    int count;
    std::vector<int16_t> expected;
  };
  const Case cases[] = {
      {"U8", MediaSampleKind::kU8, u8, 3, {-32768, 0, 32512}},
      {"FLT", MediaSampleKind::kFloat, flt, 6, {32767, -32767, 16383, 32767, -32768, 0}},
      {"DBL", MediaSampleKind::kDouble, dbl, 4, {32767, -16383, 32767, -32768}},
      {"S32", MediaSampleKind::kS32, s32, 4, {32767, -1, -32768, 1}},
      {"S16", MediaSampleKind::kS16, s16, 3, {1, -2, 32767}},
      {"other", MediaSampleKind::kOther, s16, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const uint8_t* planes[] = {static_cast<const uint8_t*>(c.samples)};
    std::vector<int16_t> out(static_cast<size_t>(c.count), 77);
    ConvertSamplesToS16(c.kind, false, planes, 1, c.count, out.data());
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(MediaSamples, PlanarStereoIsInterleaved) {
  const int16_t left[] = {1, 2};
  const int16_t right[] = {3, 4};
  const uint8_t* planes[] = {reinterpret_cast<const uint8_t*>(left), reinterpret_cast<const uint8_t*>(right)};
  std::vector<int16_t> out(4);
  ConvertSamplesToS16(MediaSampleKind::kS16, true, planes, 2, 2, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{1, 3, 2, 4}));
  const uint8_t uLeft[] = {0xFF};
  const uint8_t uRight[] = {0x00};
  const uint8_t* uPlanes[] = {uLeft, uRight};
  ConvertSamplesToS16(MediaSampleKind::kU8, true, uPlanes, 2, 1, out.data());
  EXPECT_EQ(out[0], 32512);
  EXPECT_EQ(out[1], -32768);
}

TEST(MediaParser, TimestampToMs) {
  EXPECT_EQ(ffmpegFileParser::TimestampToMs(1500, 1, 1000), 1500);
  EXPECT_EQ(ffmpegFileParser::TimestampToMs(90000, 1, 90000), 1000);
  EXPECT_EQ(ffmpegFileParser::TimestampToMs(100, 1, 44100), 2);
  EXPECT_EQ(ffmpegFileParser::TimestampToMs(-100, 1, 44100), -2);
  // A timestamp from a damaged file whose product passes 64 bits is clamped, not wrapped.
  EXPECT_EQ(ffmpegFileParser::TimestampToMs(std::numeric_limits<int64_t>::max(), 1, 1),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ffmpegFileParser::TimestampToMs(5, 1, 0), 0);
}

TEST(MediaParser, CodecNames) {
  EXPECT_EQ(ffmpegFileParser::CodecName(0x15005), "VORBIS");  // AV_CODEC_ID_VORBIS
  EXPECT_EQ(ffmpegFileParser::CodecName(0x15001), "");        // AV_CODEC_ID_MP2: an audio codec without a name
  EXPECT_EQ(ffmpegFileParser::CodecName(0), "");
}

TEST_F(Media, EachContainerDecodesItsTone) {
  struct Case {
    const char* name;
    uint32_t rate;
    int seconds;
  };
  for (const Case& c : {Case{"tone.mkv", 16000, 3}, Case{"tone.mp4", 44100, 2}}) {
    int32_t frames = 0;
    const auto samples = DecodeAll(c.name, kMono16k, &frames);
    // Decoded frames are counted at the file's rate; the queue holds them at 16 kHz.
    EXPECT_NEAR(frames, c.seconds * c.rate, 0.1 * c.rate) << c.name;
    ASSERT_GT(samples.size(), 16000u) << c.name;
    const double tone = Power(samples, 1, 0, 16000, 440);
    EXPECT_GT(tone, 0.9 * codec_test::Energy(codec_test::Channel(samples, 1, 0))) << c.name;
  }
  int32_t frames = 0;
  const auto exact = DecodeAll("tone.mkv", kMono16k, &frames);
  EXPECT_EQ(frames, 48000);
  EXPECT_EQ(exact.size(), 48000u);
}

TEST_F(Media, PlanarStereoVorbisKeepsItsChannels) {
  const auto samples = DecodeAll("stereo.webm", kStereo16k);
  ASSERT_GT(samples.size(), 2u * 16000);
  EXPECT_GT(Power(samples, 2, 0, 16000, 440), 50 * Power(samples, 2, 0, 16000, 1000));
  EXPECT_GT(Power(samples, 2, 1, 16000, 1000), 50 * Power(samples, 2, 1, 16000, 440));
}

TEST_F(Media, FirstAudioStreamIsChosen) {
  const auto samples = DecodeAll("two.mkv", kMono16k);
  ASSERT_EQ(samples.size(), 32000u);
  EXPECT_GT(Power(samples, 1, 0, 16000, 440), 100 * Power(samples, 1, 0, 16000, 1000));
}

TEST_F(Media, SampleFormatsOfRealFiles) {
  // U8 and S32 files carry the same tone; the peak of sine's default amplitude (1/8 of full scale) survives.
  for (const char* name : {"u8.avi", "s32.mkv"}) {
    const auto samples = DecodeAll(name, kMono16k);
    ASSERT_EQ(samples.size(), 16000u) << name;
    int peak = 0;
    for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_NEAR(peak, 4096, 300) << name;
  }
  // Float beyond full scale saturates at both ends.
  const auto loud = DecodeAll("loud.mkv", kMono16k);
  ASSERT_EQ(loud.size(), 16000u);
  int top = 0, bottom = 0;
  for (int16_t s : loud) {
    top += s == 32767;
    bottom += s == -32768;
  }
  EXPECT_GT(top, 1000);
  EXPECT_GT(bottom, 1000);
}

TEST_F(Media, RateAndChannelsAreConvertedFramesCountDecoded) {
  int32_t frames = 0;
  const auto samples = DecodeAll("tone22k.mkv", kStereo16k, &frames);
  EXPECT_EQ(frames, 22050);
  EXPECT_NEAR(static_cast<double>(samples.size()), 2 * 16000.0, 8.0);
  EXPECT_GT(Power(samples, 2, 1, 16000, 440), 1e6);
}

TEST_F(Media, SixChannelsAreRefused) {
  std::ostringstream trace;
  TraceSetVerboseStream(&trace);
  TraceSetVerboseLevel(TRACE_DEBUG2);
  ffmpegAudioPacketReader reader(Path("six.mkv"));
  TraceSetVerboseStream(nullptr);
  EXPECT_TRUE(reader.IsInvalid());
  EXPECT_NE(trace.str().find("Unsupported number of audio channels = 6"), std::string::npos);
}

TEST_F(Media, MissingOrNonMediaFileIsInvalid) {
  EXPECT_TRUE(ffmpegAudioPacketReader(Path("absent.mkv")).IsInvalid());
  pkttest::TempDir dir;
  pkttest::WriteFile(dir.File("junk.mp4"), pkttest::Bytes(4000, 0xA5));
  EXPECT_TRUE(ffmpegAudioPacketReader(dir.File("junk.mp4")).IsInvalid());
}

TEST_F(Media, OnlyLocalFilesOpen) {
  // Pseudo-protocols are refused even where they would name a readable local file.
  for (const std::string& name : {"file:" + Path("tone.mkv"), "concat:" + Path("tone.mkv") + "|" + Path("tone.mkv"),
                                  std::string("subfile,,start,0,end,0,,:") + Path("tone.mkv"),
                                  std::string("http://127.0.0.1:9/x.mkv")}) {
    const bool local = name.rfind("file:", 0) == 0;
    EXPECT_EQ(ffmpegAudioPacketReader(name).IsInvalid(), !local) << name;
  }
  // A pipe or a folder is no regular file: refused before it is opened (a pipe would block the opener).
  pkttest::TempDir dir;
  const std::string fifo = dir.File("pipe.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ffmpegAudioPacketReader(fifo).IsInvalid());
  EXPECT_TRUE(ffmpegAudioPacketReader("file:" + fifo).IsInvalid());
  EXPECT_TRUE(ffmpegAudioPacketReader(dir.File("")).IsInvalid());
}

TEST_F(Media, DurationAndSeeking) {
  ffmpegFileAudioDecoder decoder(Path("tone.mkv"));
  ASSERT_FALSE(decoder.IsInvalid());
  int64_t start = -1, end = -1;
  const int64_t duration = decoder.GetDuration(&start, &end);
  EXPECT_EQ(start, 0);
  EXPECT_NEAR(duration, 3000, 10);
  EXPECT_EQ(end, start + duration);

  int64_t landed = -1;
  ASSERT_TRUE(decoder.SeekToTimestamp(1500, &landed));
  EXPECT_NEAR(landed, 1500, 100);
  int64_t next = -1;
  ASSERT_TRUE(decoder.GetNextSamplePlayTime(&next));
  EXPECT_EQ(next, landed);
  // Far beyond the end: no packet to land on.
  EXPECT_FALSE(decoder.SeekToTimestamp(60000, &landed));

  int32_t width = -1, height = -1;
  EXPECT_FALSE(decoder.GetVideoSize(&width, &height));
  EXPECT_EQ(width, -1);
  EXPECT_EQ(decoder.GetCodecName(), "");
  EXPECT_EQ(ffmpegFileAudioDecoder(Path("stereo.webm")).GetCodecName(), "VORBIS");
}

TEST_F(Media, PacedReadingFollowsThePlaybackOffset) {
  nq::platform::ScopedManualClock clock;
  const int64_t now = nq::platform::WallMs();
  ffmpegAudioPacketReader reader(Path("tone.mkv"));
  AudioQueue queue(kMono16k);
  AudioQueue* destination = &queue;
  int32_t frames = 0;
  // Offset 0: nothing is ever due.
  EXPECT_FALSE(reader.ReadSamples(now, destination, &frames));
  EXPECT_EQ(queue.FrameCount(), 0u);

  // Play the file from 1 s into it, starting now. The seek lands on the packet that starts at or after
  // 1000 ms (packets of 1024 samples here), which falls due within 100 ms.
  reader.SetPlaybackOffset(now - 1000, now);
  clock->AdvanceMs(100);
  while (reader.ReadSamples(nq::platform::WallMs(), destination, &frames)) {
  }
  EXPECT_GT(queue.FrameCount(), 0u);
  EXPECT_LE(queue.FrameCount(), 2048u);
  queue.Clear();
  // One second later a second's worth has fallen due.
  clock->AdvanceMs(1000);
  while (reader.ReadSamples(nq::platform::WallMs(), destination, &frames)) {
  }
  EXPECT_NEAR(queue.FrameCount(), 16000.0, 1600.0);
  // Past the end: the rest, then false at once.
  clock->AdvanceMs(5000);
  while (reader.ReadSamples(nq::platform::WallMs(), destination, &frames)) {
  }
  EXPECT_FALSE(reader.ReadSamples(nq::platform::WallMs(), destination, &frames));
  EXPECT_EQ(frames, 0);
  int64_t first = 0, last = 0, duration = 0;
  EXPECT_TRUE(reader.GetDuration(&first, &last, &duration));
  uint8_t buffer[kPktFileMaxPacket];
  int32_t size = 0, TS = 0;
  EXPECT_FALSE(reader.GetNextPacket(buffer, &size, &TS, 0));
}
