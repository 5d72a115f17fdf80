// Echo canceller set-up checks: a stand-in module fails one step at a time and the matching text is traced.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#pragma GCC visibility push(default)
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#pragma GCC visibility pop

#include "audio/aec/WebRtcEchoCanceller.h"
#include "rtp/TraceCapture.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

// What the stand-in gets wrong: setters that answer an error (and then change nothing), and getters that
// misreport.
struct Faults {
  std::map<std::string, int> errors;
  // Getter names that misreport: each such getter answers something other than what the set-up
  // last asked for.
  std::set<std::string> lies;
  // When set, MakeFake returns null, so the canceller gets no module at all.
  bool noModule = false;
  // A name that is not in the map answers 0, so every setter that is not listed succeeds.
  int Err(const char* name) const {
    auto it = errors.find(name);
    return it == errors.end() ? 0 : it->second;
  }
  bool Lie(const char* name) const { return lies.count(name) != 0; }
};
Faults faults;

// A module that behaves as the set-up expects unless told otherwise. Only the set-up is exercised.
class FakeEchoCancellation : public webrtc::EchoCancellation {
 public:
  int Enable(bool e) override { return Apply("ec.Enable", enabled_, e); }
  // The != acts as an exclusive or: a lie flips the real state, so after Enable(true) with
  // "ec.is_enabled" listed this answers false.
  bool is_enabled() const override { return enabled_ != faults.Lie("ec.is_enabled"); }
  int enable_drift_compensation(bool e) override { return Apply("ec.enable_drift_compensation", drift_, e); }
  bool is_drift_compensation_enabled() const override {
    return drift_ != faults.Lie("ec.is_drift_compensation_enabled");
  }
  void set_stream_drift_samples(int) override {}
  // The set-up never sets drift here, so 0 is the honest answer; the lie answers 3, which the case
  // table expects to fail as echo cancellation.
  int stream_drift_samples() const override { return faults.Lie("ec.stream_drift_samples") ? 3 : 0; }
  int set_suppression_level(SuppressionLevel) override { return 0; }
  SuppressionLevel suppression_level() const override {
    // The honest answer is moderate whatever was passed to the setter; the lie answers high.
    return faults.Lie("ec.suppression_level") ? kHighSuppression : kModerateSuppression;
  }
  bool stream_has_echo() const override { return false; }
  int enable_metrics(bool e) override { return Apply("ec.enable_metrics", metrics_, e); }
  bool are_metrics_enabled() const override { return metrics_ != faults.Lie("ec.are_metrics_enabled"); }
  int GetMetrics(Metrics*) override { return 0; }
  int enable_delay_logging(bool e) override { return Apply("ec.enable_delay_logging", delayLogging_, e); }
  bool is_delay_logging_enabled() const override { return delayLogging_ != faults.Lie("ec.is_delay_logging_enabled"); }
  int GetDelayMetrics(int*, int*) override { return 0; }
  int GetDelayMetrics(int*, int*, float*) override { return 0; }
  struct AecCore* aec_core() const override {
    return nullptr;
  }

 private:
  // Shared by the four echo-cancellation switches: with errors["ec.Enable"] = -3, enabled_ stays
  // false and -3 comes back, which the set-up traces as "err = -3".
  static int Apply(const char* name, bool& state, bool value) {
    const int err = faults.Err(name);
    if (err == 0) state = value;
    return err;
  }
  // All switches start off, so only a successful setter turns them on, and only the setter reports
  // the change.
  bool enabled_ = false, drift_ = false, metrics_ = false, delayLogging_ = false;
};

class FakeEchoControlMobile : public webrtc::EchoControlMobile {
 public:
  int Enable(bool) override { return 0; }
  // Reports mobile echo control as off; the lie reports it on, which fails the final verification.
  bool is_enabled() const override { return faults.Lie("ecm.is_enabled"); }
  int set_routing_mode(RoutingMode) override { return 0; }
  RoutingMode routing_mode() const override { return kSpeakerphone; }
  int enable_comfort_noise(bool) override { return 0; }
  bool is_comfort_noise_enabled() const override { return true; }
  int SetEchoPath(const void*, size_t) override { return 0; }
  int GetEchoPath(void*, size_t) const override { return 0; }
};

class FakeGainControl : public webrtc::GainControl {
 public:
  // The same fail-or-store pattern as Apply, under the key "gc.Enable".
  int Enable(bool e) override {
    const int err = faults.Err("gc.Enable");
    if (err == 0) enabled_ = e;
    return err;
  }
  bool is_enabled() const override { return enabled_ != faults.Lie("gc.is_enabled"); }
  int set_stream_analog_level(int level) override {
    level_ = level;
    return 0;
  }
  int stream_analog_level() override { return level_; }
  int set_mode(Mode mode) override {
    const int err = faults.Err("gc.set_mode");
    if (err == 0) mode_ = mode;
    return err;
  }
  // A lie reports fixed digital mode regardless of what was stored.
  Mode mode() const override { return faults.Lie("gc.mode") ? kFixedDigital : mode_; }
  // The target and compression setters always succeed; only their starting values differ from what
  // the set-up writes.
  int set_target_level_dbfs(int level) override {
    target_ = level;
    return 0;
  }
  int target_level_dbfs() const override { return target_; }
  int set_compression_gain_db(int gain) override {
    gain_ = gain;
    return 0;
  }
  int compression_gain_db() const override { return gain_; }
  int enable_limiter(bool) override { return 0; }
  // enable_limiter ignores its argument, so the limiter reads as on unless "gc.is_limiter_enabled"
  // is listed.
  bool is_limiter_enabled() const override { return !faults.Lie("gc.is_limiter_enabled"); }
  int set_analog_level_limits(int minimum, int maximum) override {
    const int err = faults.Err("gc.set_analog_level_limits");
    if (err == 0) min_ = minimum, max_ = maximum;
    return err;
  }
  // The lie answers 1 while the maximum stays honest, so only a wrong minimum is tested.
  int analog_level_minimum() const override { return faults.Lie("gc.analog_level_minimum") ? 1 : min_; }
  int analog_level_maximum() const override { return max_; }
  bool stream_is_saturated() const override { return false; }

 private:
  bool enabled_ = false;
  // Starting at level 0, target 2 and gain 7, not the 127, 3 and 9 the set-up writes, so a clean
  // run traces every "!=" line, e.g. "target_level_dbfs != 3: 2" then "new target_level_dbfs: 3".
  int level_ = 0, target_ = 2, gain_ = 7, min_ = 0, max_ = 100;
  Mode mode_ = kAdaptiveDigital;
};

// High-pass filter, level estimator, noise suppression and voice detection share the Enable pattern.
template <typename Base>
class FakeSwitch : public Base {
 public:
  // The prefix forms the fault keys, e.g. "hpf" gives "hpf.Enable" and "hpf.is_enabled".
  explicit FakeSwitch(std::string name) : name_(std::move(name)) {}
  int Enable(bool e) override {
    const int err = faults.Err((name_ + ".Enable").c_str());
    if (err == 0) enabled_ = e;
    return err;
  }
  // Same exclusive-or as the echo-cancellation getters: a listed lie inverts the stored state.
  bool is_enabled() const override { return enabled_ != faults.Lie((name_ + ".is_enabled").c_str()); }

 protected:
  std::string name_;
  bool enabled_ = false;
};

class FakeLevelEstimator : public FakeSwitch<webrtc::LevelEstimator> {
 public:
  FakeLevelEstimator() : FakeSwitch("le") {}
  int RMS() override { return 127; }
};

class FakeNoiseSuppression : public FakeSwitch<webrtc::NoiseSuppression> {
 public:
  FakeNoiseSuppression() : FakeSwitch("ns") {}
  int set_level(Level) override { return 0; }
  // Honest answer moderate, lie high; the setter stores nothing.
  Level level() const override { return faults.Lie("ns.level") ? kHigh : kModerate; }
  float speech_probability() const override { return 0.0f; }
};

class FakeVoiceDetection : public FakeSwitch<webrtc::VoiceDetection> {
 public:
  FakeVoiceDetection() : FakeSwitch("vd") {}
  bool stream_has_voice() const override { return false; }
  int set_stream_has_voice(bool) override { return 0; }
  int set_likelihood(Likelihood) override { return 0; }
  // Honest answer low likelihood, lie high.
  Likelihood likelihood() const override { return faults.Lie("vd.likelihood") ? kHighLikelihood : kLowLikelihood; }
  int set_frame_size_ms(int) override { return 0; }
  // Honest answer 10 ms, lie 20 ms.
  int frame_size_ms() const override { return faults.Lie("vd.frame_size_ms") ? 20 : 10; }
};

class FakeModule : public webrtc::AudioProcessing {
 public:
  int Initialize() override { return 0; }
  int Initialize(const webrtc::ProcessingConfig&) override { return 0; }
  int Initialize(int, int, int, ChannelLayout, ChannelLayout, ChannelLayout) override { return 0; }
  void SetExtraOptions(const webrtc::Config&) override {}
  // The honest rate is 16000, matching the 16 kHz mono format the tests use; the lie answers
  // 32000.
  int proc_sample_rate_hz() const override { return faults.Lie("proc_sample_rate_hz") ? 32000 : 16000; }
  int proc_split_sample_rate_hz() const override { return 16000; }
  // Input and reverse channel counts are 1 unless a lie makes them 2, which must fail
  // verification.
  int num_input_channels() const override { return faults.Lie("num_input_channels") ? 2 : 1; }
  int num_output_channels() const override { return 1; }
  int num_reverse_channels() const override { return faults.Lie("num_reverse_channels") ? 2 : 1; }
  void set_output_will_be_muted(bool) override {}
  int ProcessStream(webrtc::AudioFrame*) override { return 0; }
  int ProcessStream(const float* const*, size_t, int, ChannelLayout, int, ChannelLayout, float* const*) override {
    return 0;
  }
  int ProcessStream(const float* const*, const webrtc::StreamConfig&, const webrtc::StreamConfig&,
                    float* const*) override {
    return 0;
  }
  int AnalyzeReverseStream(webrtc::AudioFrame*) override { return 0; }
  int ProcessReverseStream(webrtc::AudioFrame*) override { return 0; }
  int AnalyzeReverseStream(const float* const*, size_t, int, ChannelLayout) override { return 0; }
  int ProcessReverseStream(const float* const*, const webrtc::StreamConfig&, const webrtc::StreamConfig&,
                           float* const*) override {
    return 0;
  }
  int set_stream_delay_ms(int) override { return 0; }
  // The lie reports a delay of 40 ms instead of 0.
  int stream_delay_ms() const override { return faults.Lie("stream_delay_ms") ? 40 : 0; }
  bool was_stream_delay_set() const override { return false; }
  void set_stream_key_pressed(bool) override {}
  void set_delay_offset_ms(int) override {}
  // The lie reports an offset of 10 ms instead of 0.
  int delay_offset_ms() const override { return faults.Lie("delay_offset_ms") ? 10 : 0; }
  // Both debug-recording entry points answer kUnsupportedFunctionError.
  int StartDebugRecording(const char[kMaxFilenameSize]) override { return kUnsupportedFunctionError; }
  int StartDebugRecording(FILE*) override { return kUnsupportedFunctionError; }
  int StopDebugRecording() override { return 0; }
  void UpdateHistogramsOnCallEnd() override {}
  // These accessors are const yet hand out writable pointers, which is why the members below are
  // mutable.
  webrtc::EchoCancellation* echo_cancellation() const override { return &ec_; }
  webrtc::EchoControlMobile* echo_control_mobile() const override { return &ecm_; }
  webrtc::GainControl* gain_control() const override { return &gc_; }
  webrtc::HighPassFilter* high_pass_filter() const override { return &hpf_; }
  webrtc::LevelEstimator* level_estimator() const override { return &le_; }
  webrtc::NoiseSuppression* noise_suppression() const override { return &ns_; }
  webrtc::VoiceDetection* voice_detection() const override { return &vd_; }

 private:
  // Each component lives inside the module, so every accessor call returns the same object and
  // state set through one call is seen by the next.
  mutable FakeEchoCancellation ec_;
  mutable FakeEchoControlMobile ecm_;
  mutable FakeGainControl gc_;
  mutable FakeSwitch<webrtc::HighPassFilter> hpf_{"hpf"};
  mutable FakeLevelEstimator le_;
  mutable FakeNoiseSuppression ns_;
  mutable FakeVoiceDetection vd_;
};

// Installed as the module factory; each call builds a fresh, fault-free-by-default module unless
// noModule is set.
webrtc::AudioProcessing* MakeFake() { return faults.noModule ? nullptr : new FakeModule; }

class AecSetUpChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before the factory is installed so each test starts from a module that does as asked.
    faults = Faults{};
    WebRtcEchoCanceller::SetModuleFactory(&MakeFake);
  }
  void TearDown() override {
    WebRtcEchoCanceller::SetModuleFactory(nullptr);
    faults = Faults{};
  }
};

const AudioFormat kMono16k(AUDIO_L16, 16000, 1);

}  // namespace

TEST_F(AecSetUpChecks, AModuleThatDoesAsAskedPasses) {
  TraceCapture trace;
  WebRtcEchoCanceller aec(kMono16k, kMono16k, 0);
  // With no faults, set-up must succeed; the trace is printed on failure to show which step went
  // wrong.
  EXPECT_FALSE(aec.IsInvalid()) << trace.Text();
  // The stand-in starts at other targets: each is traced and set.
  for (const char* text : {"analog level != 127 : 0", "new analog level : 127", "target_level_dbfs != 3: 2",
                           "new target_level_dbfs: 3", "compression_gain_db != 9: 7", "new compression_gain_db = 9"})
    EXPECT_TRUE(trace.Has(text)) << text;
}

// One fault per case: either a setter that errs, or a getter that misreports after an apparently
// successful set.
TEST_F(AecSetUpChecks, EachFailedStepIsTracedAndLeavesTheCancellerInvalid) {
  const struct {
    const char* fault;  // a setter's name with an error code, or a getter that misreports
    int err;            // 0: the getter misreports
    const char* text;
  } cases[] = {
      {"ec.enable_drift_compensation", -4, "Unable to enable drift compensation, err = -4"},
      {"ec.is_drift_compensation_enabled", 0, "Unable to enable drift compensation, err = 0"},
      {"ec.enable_metrics", -12, "Unable to enable metrics, err = -12"},
      {"ec.are_metrics_enabled", 0, "Unable to enable metrics, err = 0"},
      {"ec.enable_delay_logging", -1, "Unable to enable delay logging, err = -1"},
      {"ec.is_delay_logging_enabled", 0, "Unable to enable delay logging, err = 0"},
      {"ec.Enable", -3, "Unable to enable echo cancellation, err = -3"},
      {"ec.is_enabled", 0, "Unable to enable echo cancellation, err = 0"},
      {"ec.suppression_level", 0, "Unable to enable echo cancellation, err = 0"},
      {"ec.stream_drift_samples", 0, "Unable to enable echo cancellation, err = 0"},
      {"gc.set_mode", -6, "Unable to set mode, err = -6"},
      {"gc.mode", 0, "Unable to set mode, err = 0"},
      {"gc.set_analog_level_limits", -6, "Unable to set analog level limits, err = -6"},
      {"gc.analog_level_minimum", 0, "Unable to set analog level limits, err = 0"},
      {"gc.Enable", -2, "Unable to enable gain control, err = -2"},
      {"gc.is_enabled", 0, "Gain control not enabled"},
      {"gc.is_limiter_enabled", 0, "Gain control limiter not enabled"},
      {"hpf.Enable", -1, "Unable to enable high pass filter, err = -1"},
      {"hpf.is_enabled", 0, "Unable to enable high pass filter, err = 0"},
      {"le.Enable", -1, "Unable to enable level estimator, err = -1"},
      {"le.is_enabled", 0, "Unable to enable level estimator, err = 0"},
      {"ns.Enable", -1, "Unable to enable noise suppression, err = -1"},
      {"ns.level", 0, "Unable to enable noise suppression, err = 0"},
      {"vd.Enable", -1, "Unable to enable voice detection, err = -1"},
      {"vd.likelihood", 0, "Unable to enable voice detection, err = 0"},
      {"vd.frame_size_ms", 0, "Unable to enable voice detection, err = 0"},
      {"ecm.is_enabled", 0, "Unable to verify audio processing initialization"},
      {"stream_delay_ms", 0, "Unable to verify audio processing initialization"},
      {"delay_offset_ms", 0, "Unable to verify audio processing initialization"},
      {"num_input_channels", 0, "Unable to verify audio processing initialization"},
      {"num_reverse_channels", 0, "Unable to verify audio processing initialization"},
      {"proc_sample_rate_hz", 0, "Unable to verify audio processing initialization"},
  };
  for (const auto& c : cases) {
    // Cleared per case so exactly one fault is active.
    faults = Faults{};
    // A nonzero code makes the named setter fail; a zero code means the name is a getter to put in
    // the lie set.
    if (c.err != 0)
      faults.errors[c.fault] = c.err;
    else
      faults.lies.insert(c.fault);
    // Taken before construction: a failed set-up must leave the debug file number unused.
    const int32_t number = WebRtcEchoCanceller::NextDebugFileNumber();
    TraceCapture trace;
    WebRtcEchoCanceller aec(kMono16k, kMono16k, 0);
    EXPECT_TRUE(aec.IsInvalid()) << c.fault;
    EXPECT_TRUE(trace.Has(c.text)) << c.fault << "\n" << trace.Text();
    // No case may get as far as opening, even when an earlier step's failure is traced.
    EXPECT_FALSE(trace.Has("Opened echo canceller")) << c.fault;
    EXPECT_EQ(WebRtcEchoCanceller::NextDebugFileNumber(), number) << c.fault;
    // An invalid canceller leaves the blocks alone.
    AudioQueue capture(kMono16k), out(kMono16k);
    capture.PushSilence(160);
    // An invalid canceller takes nothing from the capture block and writes nothing out.
    aec.ProcessCapture(capture, out, 0, 0);
    EXPECT_TRUE(out.IsEmpty());
  }
}

TEST_F(AecSetUpChecks, NoModuleNoCanceller) {
  // The factory returns null, which must be traced and leave the canceller invalid.
  faults.noModule = true;
  TraceCapture trace;
  WebRtcEchoCanceller aec(kMono16k, kMono16k, 0);
  EXPECT_TRUE(aec.IsInvalid());
  EXPECT_TRUE(trace.Has("Unable to create audio processing module"));
}
