// Echo canceller tests: a measured synthetic echo path, set-up failures, formats, "NQAECLOG" and the diagnostics files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/AudioTestSupport.h"
#include "audio/aec/EchoCancellerManager.h"
#include "audio/aec/WebRtcEchoCanceller.h"
#include "audio/file/WavAudioFile.h"
#include "audio/queue/AudioQueue.h"
#include "rtp/TraceCapture.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AUDIO_PCMU;
using nq::audio::AudioFormat;

namespace {

const AudioFormat kMono16k(AUDIO_L16, 16000, 1);

// A voiced, speech-like signal: harmonics of a gliding fundamental under a syllable-rate envelope.
std::vector<int16_t> SpeechLike(size_t samples, double f0, double amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<int16_t> out(samples);
  double phase = 0.0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f = f0 * (1.0 + 0.15 * std::sin(2 * M_PI * 0.7 * t));
    phase += 2 * M_PI * f / 16000.0;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    const double envelope = std::max(0.0, std::sin(2 * M_PI * 3.1 * t + 0.3 * std::sin(2 * M_PI * 0.4 * t)));
    out[i] = static_cast<int16_t>(std::lround(amplitude * envelope * (0.6 * v + noise(rng))));
  }
  return out;
}

double EnergyDb(const std::vector<int16_t>& s, size_t fromSecond, size_t toSecond) {
  double e = 1.0;
  for (size_t i = fromSecond * 16000; i < toSecond * 16000 && i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return 10.0 * std::log10(e);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The log folder inside the test's temporary folder, through the data-folder variable.
class AecFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "nq_aec_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    data_.emplace("XDG_DATA_HOME", base_);
  }
  void TearDown() override {
    ReleaseEchoCancellerInstance();
    data_.reset();
    std::system(("rm -rf '" + base_ + "'").c_str());
  }
  std::string Folder() const { return GetLogFolder(); }
  std::string Name(int32_t number, const std::string& suffix) const {
    return Folder() + "cal" + std::to_string(number) + suffix;
  }

  std::string base_;
  std::optional<ScopedEnvironment> data_;
};

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<int> Fields(const std::string& line) {
  std::vector<int> out;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ',');) out.push_back(std::stoi(field));
  return out;
}

}  // namespace

// The echo path: the microphone hears the loudspeaker 40 ms later at half amplitude, over a quiet talker.
// After convergence the canceller must take the echo down by a clear margin, and it must do so because of
// the far end it is given: the same run without the far end is the control. Afterwards the far end falls
// silent and the near-end talker speaks up: that speech must come through.
TEST(AecEcho, EchoIsCancelledAndNearEndSpeechPasses) {
  const size_t kSeconds = 9;
  const size_t n = 16000 * kSeconds;
  const size_t delay = 640;  // 40 ms
  std::vector<int16_t> far = SpeechLike(n, 140.0, 9000.0, 1);
  std::vector<int16_t> near = SpeechLike(n, 210.0, 300.0, 2);
  const std::vector<int16_t> loud = SpeechLike(n, 210.0, 5000.0, 3);
  for (size_t i = 6 * 16000; i < n; ++i) {
    far[i] = 0;
    near[i] = loud[i];
  }
  std::vector<int16_t> mic(n);
  for (size_t i = 0; i < n; ++i)
    mic[i] = static_cast<int16_t>(std::lround((i >= delay ? 0.5 * far[i - delay] : 0.0) + near[i]));

  double reductionDb[2];
  double nearEndGainDb[2];
  for (int withFarEnd = 0; withFarEnd < 2; ++withFarEnd) {
    WebRtcEchoCanceller aec(kMono16k, kMono16k, 0);
    ASSERT_FALSE(aec.IsInvalid());
    AudioQueue render(kMono16k), capture(kMono16k), out(kMono16k);
    for (size_t at = 0; at + 160 <= n; at += 160) {
      render.Clear();
      render.PushFrames(160, far.data() + at);
      if (withFarEnd) aec.ProcessRender(render);
      EXPECT_EQ(render.FrameCount(), 160u);
      capture.PushFrames(160, mic.data() + at);
      aec.ProcessCapture(capture, out, 40, 0);
      EXPECT_TRUE(capture.IsEmpty());
    }
    const std::vector<int16_t> result = audiotest::Samples(out);
    ASSERT_EQ(result.size(), n);
    reductionDb[withFarEnd] = EnergyDb(mic, 3, 6) - EnergyDb(result, 3, 6);
    nearEndGainDb[withFarEnd] = EnergyDb(result, 7, 9) - EnergyDb(near, 7, 9);
    EXPECT_EQ(aec.FrameCount(), static_cast<int32_t>(n / 160));
    EXPECT_EQ(aec.CaptureFrames(), static_cast<int32_t>(n));
    EXPECT_EQ(aec.RenderFrames(), withFarEnd ? static_cast<int32_t>(n) : 0);
    if (withFarEnd) {
      EXPECT_GT(aec.EchoFrames(), 0);
    }
    EXPECT_GT(aec.VoiceFrames(), 0);
  }
  EXPECT_GT(reductionDb[1], 20.0);
  EXPECT_GT(reductionDb[1] - reductionDb[0], 20.0)
      << "with far end " << reductionDb[1] << " dB, without " << reductionDb[0] << " dB";
  // The gain control may lift the talker a little; the canceller must not take it away.
  EXPECT_GT(nearEndGainDb[1], -6.0);
  EXPECT_NEAR(nearEndGainDb[1], nearEndGainDb[0], 3.0);
}

TEST(AecEcho, StereoBlocksComeBackInTheirOwnFormat) {
  const AudioFormat stereo48(AUDIO_L16, 48000, 2);
  WebRtcEchoCanceller aec(stereo48, stereo48, 0);
  ASSERT_FALSE(aec.IsInvalid());
  AudioQueue render(stereo48), capture(stereo48), out(stereo48);
  render.PushSilence(480);
  aec.ProcessRender(render);
  EXPECT_EQ(aec.RenderFrames(), 160);
  capture.PushSilence(480);
  aec.ProcessCapture(capture, out, 20, 0);
  // One 160-sample frame through the module, back at 48 kHz stereo (the resampler keeps its last frame).
  EXPECT_TRUE(capture.IsEmpty());
  EXPECT_EQ(aec.FrameCount(), 1);
  EXPECT_EQ(out.Format(), stereo48);
  EXPECT_NEAR(static_cast<double>(out.FrameCount()), 480.0, 3.0);
  for (int i = 0; i < 9; ++i) {
    capture.PushSilence(480);
    aec.ProcessCapture(capture, out, 20, 0);
  }
  EXPECT_EQ(aec.FrameCount(), 10);
  EXPECT_NEAR(static_cast<double>(out.FrameCount()), 4800.0, 3.0);
}

TEST(AecEcho, PartialFramesWaitForTheNextBlock) {
  WebRtcEchoCanceller aec(kMono16k, kMono16k, 0);
  ASSERT_FALSE(aec.IsInvalid());
  AudioQueue capture(kMono16k), out(kMono16k);
  capture.PushSilence(100);
  aec.ProcessCapture(capture, out, -5, 0);  // capture without any far end is processed too
  EXPECT_TRUE(capture.IsEmpty());
  EXPECT_EQ(out.FrameCount(), 0u);
  EXPECT_EQ(aec.FrameCount(), 0);
  capture.PushSilence(100);
  aec.ProcessCapture(capture, out, -5, 0);
  EXPECT_EQ(out.FrameCount(), 160u);
  EXPECT_EQ(aec.CaptureFrames(), 160);
}

TEST(AecSetUp, TracesItsSettingsAndOpens) {
  TraceCapture trace;
  ScopedEnvironment debug("NQAECLOG", std::nullopt);
  WebRtcEchoCanceller* aec = GetEchoCancellerInstance(kMono16k, kMono16k, true);
  ASSERT_NE(aec, nullptr);
  EXPECT_EQ(aec->Description(), ".f16000");
  for (const char* text :
       {"GetEchoCancellerInstance(L16-16K-MONO, L16-16K-MONO, true)", "Unable to find NQAECLOG, debug_mode = 0",
        "target_level_dbfs != 3: ", "new target_level_dbfs: 3", "Opened echo canceller: ec.f16000"})
    EXPECT_TRUE(trace.Has(text)) << text << "\n" << trace.Text();
  EXPECT_FALSE(trace.Has("Unable to enable"));
  ReleaseEchoCancellerInstance();
}

TEST(AecSetUp, UnusableFormatsGiveNoCanceller) {
  const struct {
    AudioFormat output;
    AudioFormat input;
  } cases[] = {
      {AudioFormat(AUDIO_PCMU, 8000, 1), kMono16k},
      {kMono16k, AudioFormat(AUDIO_PCMU, 8000, 1)},
      {kMono16k, AudioFormat(AUDIO_L16, 16000, 3)},  // the converters map mono and stereo only
  };
  for (const auto& c : cases) {
    TraceCapture trace;
    const int32_t number = WebRtcEchoCanceller::NextDebugFileNumber();
    EXPECT_EQ(GetEchoCancellerInstance(c.output, c.input, true), nullptr);
    EXPECT_TRUE(trace.Has("Invalid converter objects")) << trace.Text();
    EXPECT_TRUE(trace.Has("Unable to initialize echo canceller"));
    // A failed set-up leaves its file number to the next canceller.
    EXPECT_EQ(WebRtcEchoCanceller::NextDebugFileNumber(), number);
  }
}

TEST(AecSetUp, DebugModeFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    int mode;
    const char* trace;
  } cases[] = {
      {std::nullopt, 0, "Unable to find NQAECLOG, debug_mode = 0"},
      {"", 0, "Unable to parse NQAECLOG, debug_mode = 0"},
      {"secret", 0, "Unable to parse NQAECLOG, debug_mode = 0"},
      {"2abc", 2, "debug_mode = 2"},
      {" 3", 3, "debug_mode = 3"},
      {"\t7", 7, "debug_mode = 7"},
      {"-1", -1, "debug_mode = -1"},
      {"0", 0, "debug_mode = 0"},
      {"99999999999", 0, "Unable to parse NQAECLOG, debug_mode = 0"},
  };
  for (const auto& c : cases) {
    TraceCapture trace;
    EXPECT_EQ(EchoCancellerDebugMode(c.value), c.mode) << c.value.value_or("(missing)");
    EXPECT_TRUE(trace.Has(c.trace)) << trace.Text();
    EXPECT_FALSE(trace.Has("secret"));
  }
}

TEST_F(AecFilesTest, DebugLevelThreeWritesDumpsAndStatisticsOwnerOnly) {
  ScopedEnvironment debug("NQAECLOG", "3");
  const int32_t number = WebRtcEchoCanceller::NextDebugFileNumber();
  WebRtcEchoCanceller* aec = GetEchoCancellerInstance(kMono16k, kMono16k, true);
  ASSERT_NE(aec, nullptr);
  EXPECT_EQ(WebRtcEchoCanceller::NextDebugFileNumber(), number + 1);
  AudioQueue render(kMono16k), capture(kMono16k), out(kMono16k);
  for (int i = 0; i < 5; ++i) {
    render.Clear();
    render.PushSilence(160);
    aec->ProcessRender(render);
    capture.PushSilence(160);
    out.Clear();  // the sender takes each processed block
    aec->ProcessCapture(capture, out, i == 2 ? -7 : 30, 4);
  }
  EXPECT_EQ(Mode(Folder()), 0700u);
  // Rows reach the file while the canceller runs.
  const std::string statistics = Name(number, ".frame.f16000.txt");
  EXPECT_EQ(Mode(statistics), 0600u);

  // Releasing finalises everything.
  ReleaseEchoCancellerInstance();
  for (const char* suffix : {".sin.f16000.wav", ".rin.f16000.wav", ".ec.f16000.wav"}) {
    const std::string path = Name(number, suffix);
    ASSERT_TRUE(Exists(path)) << path;
    EXPECT_EQ(Mode(path), 0600u) << path;
    WavAudioFileReader reader(path);
    ASSERT_FALSE(reader.IsInvalid()) << path;
    EXPECT_EQ(reader.FrameCount(), 800u) << path;
  }
  const std::vector<std::string> lines = Lines(statistics);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<int> f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 28u) << lines[i];
    EXPECT_EQ(f[0], static_cast<int>(i + 1));          // frame count
    EXPECT_EQ(f[1], static_cast<int>(160 * (i + 1)));  // render samples
    EXPECT_EQ(f[2], static_cast<int>(160 * (i + 1)));  // capture samples
    EXPECT_EQ(f[3], 0);                                // their difference
    EXPECT_EQ(f[8], i == 2 ? -7 : 30);                 // the delay as given, negative kept
    EXPECT_EQ(f[9], 4);                                // drift
  }
  // The module's own recording needs a build that has it; when there is none no file is left behind.
  const std::string recording = Name(number, ".aecdump");
  if (Exists(recording)) {
    EXPECT_EQ(Mode(recording), 0600u);
  }

  // The next canceller takes the next number; release with enable false does not read the variable.
  ScopedEnvironment off("NQAECLOG", "1");
  ASSERT_NE(GetEchoCancellerInstance(kMono16k, kMono16k, true), nullptr);
  EXPECT_EQ(WebRtcEchoCanceller::NextDebugFileNumber(), number + 2);
  TraceCapture trace;
  EXPECT_EQ(GetEchoCancellerInstance(kMono16k, kMono16k, false), nullptr);
  EXPECT_FALSE(trace.Has("debug_mode"));
  EXPECT_FALSE(Exists(Name(number + 1, ".sin.f16000.wav")));  // mode 1 writes no dumps
}

TEST_F(AecFilesTest, DiagnosticsNeverFollowALinkAndNeverStopTheCanceller) {
  ScopedEnvironment debug("NQAECLOG", "2");
  const int32_t number = WebRtcEchoCanceller::NextDebugFileNumber();
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  const std::string victim = base_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), Name(number, ".ec.f16000.wav").c_str()), 0);

  TraceCapture trace;
  WebRtcEchoCanceller* aec = GetEchoCancellerInstance(kMono16k, kMono16k, true);
  ASSERT_NE(aec, nullptr);
  EXPECT_TRUE(trace.Has("Unable to open " + Name(number, ".ec.f16000.wav")));
  AudioQueue capture(kMono16k), out(kMono16k);
  capture.PushSilence(160);
  aec->ProcessCapture(capture, out, 0, 0);
  EXPECT_EQ(out.FrameCount(), 160u);
  ReleaseEchoCancellerInstance();
  EXPECT_EQ(Lines(victim), std::vector<std::string>{"keep"});
  EXPECT_TRUE(Exists(Name(number, ".sin.f16000.wav")));
}

TEST_F(AecFilesTest, UnusableLogFolderLeavesTheCancellerWorking) {
  ScopedEnvironment debug("NQAECLOG", "3");
  // A plain file where the log folder should be: nothing can be created in it.
  std::string folder = Folder();
  folder.pop_back();
  { std::ofstream(folder) << "not a folder"; }
  TraceCapture trace;
  WebRtcEchoCanceller* aec = GetEchoCancellerInstance(kMono16k, kMono16k, true);
  ASSERT_NE(aec, nullptr);
  EXPECT_TRUE(trace.Has("Unable to open "));
  AudioQueue capture(kMono16k), out(kMono16k);
  capture.PushSilence(320);
  aec->ProcessCapture(capture, out, 0, 0);
  EXPECT_EQ(out.FrameCount(), 320u);
}
