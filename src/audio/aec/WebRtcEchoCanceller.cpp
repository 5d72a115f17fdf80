// WebRtcEchoCanceller: module set-up and checks, the capture and far-end paths, and the diagnostics files.
#include "audio/aec/WebRtcEchoCanceller.h"


#include <atomic>
#include <cstdio>

#include "runtime/Text.h"
#include "runtime/Trace.h"
// The module's option lookup keys on the address of a static inside an inline template: its copies in
// this library must stay visible so that they resolve to the module's own, or every option is lost.
#pragma GCC visibility push(default)
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"
#pragma GCC visibility pop

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using nq::audio::PCM_AudioFormat;

namespace {

// Counts cancellers whose set-up succeeded; their files carry the value before the increment, so a
// failed set-up leaves its number to the next canceller.
std::atomic<int32_t> debugFileCounter{0};

// When set, CreateModule uses this factory instead of the library's module; atomic so a store on
// one thread is seen by a canceller built on another.
std::atomic<WebRtcEchoCanceller::ModuleFactory> moduleFactory{nullptr};

// The caller owns the result; it may be null, which the constructor checks.
webrtc::AudioProcessing* CreateModule() {
  if (const WebRtcEchoCanceller::ModuleFactory factory = moduleFactory.load()) return factory();
  // The classic gain control: the library's newer one ignores the target level and compression gain
  // the set-up asks for and applies its own.
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  return webrtc::AudioProcessing::Create(config);
}

// Every internal queue (far end, near end, processed) is 16-bit mono at the processing rate, which
// VerifyModule checks the module also uses.
const PCM_AudioFormat kProcessingFormat(AUDIO_L16, WebRtcEchoCanceller::kProcessingRateHz, 1);

// Adds to a 32-bit counter that wraps after days of audio rather than overflowing.
void AddWrapping(int32_t& counter, uint32_t amount) {
  // For example 2147483632 plus 32 is stored as -2147483632 instead of overflowing a signed int.
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + amount);
}

// Used only after GetMetrics succeeded; otherwise the row keeps the -1 defaults of each Statistic.
void ReadStatistic(const webrtc::AudioProcessing::Statistic& from, WebRtcDebugParams::Statistic& to) {
  to.instant = from.instant;
  to.average = from.average;
  to.maximum = from.maximum;
  to.minimum = from.minimum;
}

}  // namespace

// Device audio is converted into the processing format and back; blockFrames_ is 10 ms at the
// processing rate, the frame size ConfigureFilters requires of voice detection. Any failed step
// below leaves initialised_ false, and both Process methods then do nothing.
WebRtcEchoCanceller::WebRtcEchoCanceller(const AudioFormat& outputFormat, const AudioFormat& inputFormat, int debugMode)
    : outputFormat_(outputFormat),
      inputFormat_(inputFormat),
      renderStaging_(outputFormat),
      farEnd_(kProcessingFormat),
      renderConverter_(outputFormat, kProcessingFormat),
      captureStaging_(inputFormat),
      nearEnd_(kProcessingFormat),
      processed_(kProcessingFormat),
      captureConverter_(inputFormat, kProcessingFormat),
      outputConverter_(kProcessingFormat, inputFormat),
      blockFrames_(nearEnd_.FramesForMsec(10)),
      debug_(std::make_unique<WebRtcDebugParams>()) {
  // Only 16-bit linear device formats are accepted, and all three converters must have been built.
  if (outputFormat.Encoding() != AUDIO_L16 || inputFormat.Encoding() != AUDIO_L16 || renderConverter_.IsInvalid() ||
      captureConverter_.IsInvalid() || outputConverter_.IsInvalid()) {
    TRACE_LOG(TRACE_DEBUG2, "Invalid converter objects");
    return;
  }
  module_.reset(CreateModule());
  if (!module_) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to create audio processing module");
    return;
  }
  // Diagnostics open before configuration, so a canceller that later fails still creates files
  // with this number; the next canceller reuses the number and truncates them.
  const int32_t number = debugFileCounter.load();
  if (debugMode >= 1) OpenDiagnostics(debugMode, GetLogFolder() + "cal" + std::to_string(number));
  // Short-circuit order: echo cancellation, gain control, filters, then the read-back checks; the
  // first failure stops the rest.
  if (!ConfigureEchoCancellation() || !ConfigureGainControl() || !ConfigureFilters() || !VerifyModule()) return;
  initialised_ = true;
  TRACE_LOG(TRACE_DEBUG2, "Opened echo canceller, output " << outputFormat_ << ", input " << inputFormat_ << ", rate "
                                                           << kProcessingRateHz << ", debug_mode " << debugMode
                                                           << ", counter " << number);
  ++debugFileCounter;
}

// The WAV dumps are released first, then the statistics file is closed, and the module goes last.
WebRtcEchoCanceller::~WebRtcEchoCanceller() {
  // Each dump rewrites its header with the final lengths as it goes.
  captureDump_.reset();
  renderDump_.reset();
  outputDump_.reset();
  debug_->WriteFile();
  debug_.reset();
  module_.reset();
}

// The far-end queue is in kProcessingFormat, so this names the processing rate: at 16000 Hz it is
// ".f16000".
std::string WebRtcEchoCanceller::Description() const { return ".f" + std::to_string(farEnd_.Format().SampleRate()); }

// Only reads: the number the next canceller whose set-up succeeds will put in its file names.
int32_t WebRtcEchoCanceller::NextDebugFileNumber() { return debugFileCounter.load(); }

void WebRtcEchoCanceller::SetModuleFactory(ModuleFactory factory) { moduleFactory.store(factory); }

// The prefix is the log folder plus "cal" and the counter, for example ".../cal3"; mode 1 gives
// cal3.aecdump, mode 2 adds the three WAV dumps, mode 3 adds the per-frame text file.
void WebRtcEchoCanceller::OpenDiagnostics(int debugMode, const std::string& prefix) {
  std::string folder;
  std::string name;
  SplitPath(prefix, folder, name);
  // Without a data folder the prefix would name the root folder: write nothing then.
  if (GetCommonDataFolder().empty() || !MakeDiagnosticsFolder(folder)) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to open " << folder);
    return;
  }
  // The module's own recording goes to a file of its own beside the other diagnostics, never to the
  // folder's name.
  const std::string recording = prefix + ".aecdump";
  if (FILE* handle = OpenDiagnosticsFile(recording)) {
    const int err = module_->StartDebugRecording(handle);
    if (err != webrtc::AudioProcessing::kNoError) {
      // The module takes the handle only when it records; a build without recording leaves it to us.
      std::fclose(handle);
      std::remove(recording.c_str());
      TRACE_LOG(TRACE_DEBUG2, "Unable to start debug recording, err = " << err);
    }
  } else {
    TRACE_LOG(TRACE_DEBUG2, "Unable to open " << recording);
  }
  // The modes add up: each higher mode keeps the files of the lower ones.
  if (debugMode >= 2) {
    captureDump_ = OpenDump(prefix + ".sin" + Description() + ".wav");
    renderDump_ = OpenDump(prefix + ".rin" + Description() + ".wav");
    outputDump_ = OpenDump(prefix + ".ec" + Description() + ".wav");
  }
  if (debugMode >= 3) debug_->SetFileName(prefix + ".frame" + Description() + ".txt");
}

// Returns null on any failure, so callers test the pointer before writing.
std::unique_ptr<WavAudioFileWriter> WebRtcEchoCanceller::OpenDump(const std::string& fileName) {
  // Created owner-only here first; the writer then truncates that regular file and keeps its mode.
  FILE* probe = OpenDiagnosticsFile(fileName);
  std::unique_ptr<WavAudioFileWriter> dump;
  if (probe != nullptr) {
    std::fclose(probe);
    dump = std::make_unique<WavAudioFileWriter>(fileName);
  }
  if (!dump || dump->IsInvalid()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to open " << fileName);
    dump.reset();
  }
  return dump;
}

// Each setter is followed by reading the state back, so a setter that answers 0 without taking
// effect still fails; suppression level and drift are not set here, only required to be moderate
// and zero.
bool WebRtcEchoCanceller::ConfigureEchoCancellation() {
  webrtc::EchoCancellation* ec = module_->echo_cancellation();
  int err = ec->enable_drift_compensation(true);
  if (err != 0 || !ec->is_drift_compensation_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable drift compensation, err = " << err);
    return false;
  }
  err = ec->enable_metrics(true);
  if (err != 0 || !ec->are_metrics_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable metrics, err = " << err);
    return false;
  }
  err = ec->enable_delay_logging(true);
  if (err != 0 || !ec->is_delay_logging_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable delay logging, err = " << err);
    return false;
  }
  err = ec->Enable(true);
  if (err != 0 || !ec->is_enabled() || ec->suppression_level() != webrtc::EchoCancellation::kModerateSuppression ||
      ec->stream_drift_samples() != 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable echo cancellation, err = " << err);
    return false;
  }
  return true;
}

// Adaptive analog mode with levels 0 to 255; only mode, limits, enabling and the limiter decide
// the result.
bool WebRtcEchoCanceller::ConfigureGainControl() {
  webrtc::GainControl* gc = module_->gain_control();
  int err = gc->set_mode(webrtc::GainControl::kAdaptiveAnalog);
  if (err != 0 || gc->mode() != webrtc::GainControl::kAdaptiveAnalog) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to set mode, err = " << err);
    return false;
  }
  err = gc->set_analog_level_limits(0, 255);
  if (err != 0 || gc->analog_level_minimum() != 0 || gc->analog_level_maximum() != 255) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to set analog level limits, err = " << err);
    return false;
  }
  err = gc->Enable(true);
  if (err != 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable gain control, err = " << err);
    return false;
  }
  if (!gc->is_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Gain control not enabled");
    return false;
  }
  // The targets are set without checking the setters: the values read back are traced instead.
  if (gc->stream_analog_level() != 127) {
    TRACE_LOG(TRACE_DEBUG2, "analog level != 127 : " << gc->stream_analog_level());
    gc->set_stream_analog_level(127);
    TRACE_LOG(TRACE_DEBUG2, "new analog level : " << gc->stream_analog_level());
  }
  // Unlike the analog level and compression gain, the target level is written even when it already
  // reads 3.
  TRACE_LOG(TRACE_DEBUG2, "target_level_dbfs != 3: " << gc->target_level_dbfs());
  gc->set_target_level_dbfs(3);
  TRACE_LOG(TRACE_DEBUG2, "new target_level_dbfs: " << gc->target_level_dbfs());
  if (gc->compression_gain_db() != 9) {
    TRACE_LOG(TRACE_DEBUG2, "compression_gain_db != 9: " << gc->compression_gain_db());
    gc->set_compression_gain_db(9);
    TRACE_LOG(TRACE_DEBUG2, "new compression_gain_db = " << gc->compression_gain_db());
  }
  if (!gc->is_limiter_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Gain control limiter not enabled");
    return false;
  }
  return true;
}

// Noise suppression and voice detection are only enabled: their level, likelihood and 10 ms frame
// size are required to be what they already are, not set.
bool WebRtcEchoCanceller::ConfigureFilters() {
  int err = module_->high_pass_filter()->Enable(true);
  if (err != 0 || !module_->high_pass_filter()->is_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable high pass filter, err = " << err);
    return false;
  }
  err = module_->level_estimator()->Enable(true);
  if (err != 0 || !module_->level_estimator()->is_enabled()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable level estimator, err = " << err);
    return false;
  }
  webrtc::NoiseSuppression* ns = module_->noise_suppression();
  err = ns->Enable(true);
  if (err != 0 || !ns->is_enabled() || ns->level() != webrtc::NoiseSuppression::kModerate) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable noise suppression, err = " << err);
    return false;
  }
  webrtc::VoiceDetection* vd = module_->voice_detection();
  err = vd->Enable(true);
  if (err != 0 || !vd->is_enabled() || vd->likelihood() != webrtc::VoiceDetection::kLowLikelihood ||
      vd->frame_size_ms() != 10) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to enable voice detection, err = " << err);
    return false;
  }
  return true;
}

// Confirms the module matches what the Process methods build: one channel each way, no delay or
// offset, mobile echo control off, and the processing rate in kProcessingRateHz.
bool WebRtcEchoCanceller::VerifyModule() {
  if (module_->echo_control_mobile()->is_enabled() || module_->stream_delay_ms() != 0 ||
      module_->delay_offset_ms() != 0 || module_->num_input_channels() != 1 || module_->num_reverse_channels() != 1 ||
      module_->proc_sample_rate_hz() != static_cast<int>(kProcessingRateHz)) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to verify audio processing initialization");
    return false;
  }
  return true;
}

// Whole 10 ms blocks are processed; a partial block waits in nearEnd_ for the next call, so output
// may gain fewer frames than capture lost.
void WebRtcEchoCanceller::ProcessCapture(AudioQueue& capture, AudioQueue& output, int delayMs, int drift) {
  if (!initialised_) return;
  // A format mismatch drops the capture so it cannot pile up, and leaves output unchanged.
  if (capture.Format() != inputFormat_ || output.Format() != inputFormat_) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to process capture " << capture.Format() << " into " << output.Format());
    capture.Clear();
    return;
  }
  if (captureDump_) captureDump_->Write(capture);
  captureStaging_.MoveAllFrom(capture);
  captureConverter_.Convert(captureStaging_, nearEnd_);
  // The module gets a negative delay as 0, while the statistics row records delayMs as given.
  const int delay = delayMs < 0 ? 0 : delayMs;

  webrtc::GainControl* gc = module_->gain_control();
  webrtc::EchoCancellation* ec = module_->echo_cancellation();
  // The stream delay, drift and analog level are set again before each ProcessStream, as the
  // module expects per frame.
  while (nearEnd_.FrameCount() >= blockFrames_) {
    int err = module_->set_stream_delay_ms(delay);
    if (err != 0) TRACE_LOG(TRACE_DEBUG2, "Unable to set stream delay, err = " << err);
    ec->set_stream_drift_samples(drift);
    // The level the module recommended after the previous block, 127 at first per
    // ConfigureGainControl.
    err = gc->set_stream_analog_level(analogLevel_);
    if (err != 0) TRACE_LOG(TRACE_DEBUG2, "Unable to set stream analog level, err = " << err);

    webrtc::AudioFrame frame;
    frame.sample_rate_hz_ = module_->proc_sample_rate_hz();
    frame.samples_per_channel_ = blockFrames_;
    frame.num_channels_ = module_->num_input_channels();
    frame.vad_activity_ = webrtc::AudioFrame::kVadUnknown;
    // PopFrames answers the frames it took; the wrapping add keeps captureFrames_ in
    // processing-rate samples.
    AddWrapping(captureFrames_, nearEnd_.PopFrames(blockFrames_, frame.data_));

    // A failed ProcessStream is traced only; the frame's samples are still pushed on to output.
    err = module_->ProcessStream(&frame);
    if (err != 0) TRACE_LOG(TRACE_DEBUG2, "Unable to process stream, err = " << err);
    processed_.PushFrames(blockFrames_, frame.data_);
    outputConverter_.Convert(processed_, output);

    if (module_->voice_detection()->stream_has_voice()) ++voiceFrames_;
    if (ec->stream_has_echo()) ++echoFrames_;

    WebRtcDebugParams::Frame row;
    // A failed delay query sets both delay fields to -1.
    err = ec->GetDelayMetrics(&row.delayMedian, &row.delayStdDev);
    if (err != 0) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to get delay metrics, err = " << err);
      row.delayMedian = row.delayStdDev = -1;
    }
    webrtc::EchoCancellation::Metrics metrics;
    err = ec->GetMetrics(&metrics);
    if (err != 0) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to get metrics, err = " << err);
    } else {
      ReadStatistic(metrics.residual_echo_return_loss, row.residualEchoReturnLoss);
      ReadStatistic(metrics.echo_return_loss, row.echoReturnLoss);
      ReadStatistic(metrics.echo_return_loss_enhancement, row.echoReturnLossEnhancement);
      ReadStatistic(metrics.a_nlp, row.nonLinearProcessing);
    }
    // The level the gain control asks for is only fed back on the next frame; no device volume changes.
    analogLevel_ = gc->stream_analog_level();
    if (gc->stream_is_saturated()) ++saturatedFrames_;
    ++frameCount_;

    // The counters advance on every block; a row is built only with a statistics file name, and
    // AddFrame drops it when that file failed to open.
    if (debug_->HasFileName()) {
      row.frameCount = frameCount_;
      row.renderFrames = renderFrames_;
      row.captureFrames = captureFrames_;
      row.echoFrames = echoFrames_;
      row.voiceFrames = voiceFrames_;
      row.saturatedFrames = saturatedFrames_;
      row.analogLevel = analogLevel_;
      row.delayMs = delayMs;
      row.drift = drift;
      debug_->AddFrame(row);
    }
  }
  // The dump gets the output queue as it stands after this call, already back in the input format.
  if (outputDump_) outputDump_->Write(output);
}

// Far-end audio is analysed in 10 ms blocks; a partial block waits in farEnd_, and renderFrames_
// counts processing-rate samples.
void WebRtcEchoCanceller::ProcessRender(AudioQueue& render) {
  if (!initialised_) return;
  // Unlike a mismatched capture, a mismatched render is left in its queue.
  if (render.Format() != outputFormat_) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to process render " << render.Format());
    return;
  }
  if (renderDump_) renderDump_->Write(render);
  // Frames the resampler keeps back stay in the staging queue, so the far end stays continuous.
  renderStaging_.PushFrom(render.FrameCount(), render);
  renderConverter_.Convert(renderStaging_, farEnd_);

  while (farEnd_.FrameCount() >= blockFrames_) {
    webrtc::AudioFrame frame;
    frame.sample_rate_hz_ = module_->proc_sample_rate_hz();
    frame.samples_per_channel_ = blockFrames_;
    // One channel, as VerifyModule required of the reverse stream.
    frame.num_channels_ = module_->num_reverse_channels();
    AddWrapping(renderFrames_, farEnd_.PopFrames(blockFrames_, frame.data_));
    const int err = module_->AnalyzeReverseStream(&frame);
    if (err != 0) TRACE_LOG(TRACE_DEBUG2, "Unable to analyze reverse stream, err = " << err);
  }
}
