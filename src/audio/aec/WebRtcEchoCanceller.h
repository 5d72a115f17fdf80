// WebRtcEchoCanceller: removes the far end from the near end with the WebRTC audio processing module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/aec/WebRtcDebugParams.h"
#include "audio/convert/AudioConverter.h"
#include "audio/file/WavAudioFile.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"

namespace webrtc {
class AudioProcessing;
}

// Owns one audio processing module set up for echo cancellation with drift compensation, analog gain
// control, high-pass filter, level estimator, noise suppression and voice detection. The module works on
// 10 ms frames of 16 kHz mono; the canceller converts the engine's blocks into that format and back.
//
// Diagnostics by debug mode (from "NQAECLOG"), files in the log folder under "cal<N>" where N is the
// process's count of cancellers set up so far: 1 the module's debug recording (cal<N>.aecdump, when the
// module was built with it), 2 also WAV dumps of capture, render and output, 3 also the per-frame
// statistics file. Files are complete when the canceller is destroyed.
//
// No lock: the owner serialises every call. ProcessCapture runs on the capture thread and ProcessRender
// on the playout thread, never at the same time.
class WebRtcEchoCanceller {
 public:
  static constexpr uint32_t kProcessingRateHz = 16000;
  static constexpr uint32_t kBlockFrames = 160;  // 10 ms at the processing rate

  // outputFormat: the playout (render) blocks' format; inputFormat: the capture blocks' format. Both must
  // be L16, mono or stereo. Success is read with IsInvalid.
  WebRtcEchoCanceller(const nq::audio::AudioFormat& outputFormat, const nq::audio::AudioFormat& inputFormat,
                      int debugMode);
  WebRtcEchoCanceller(const WebRtcEchoCanceller&) = delete;
  WebRtcEchoCanceller& operator=(const WebRtcEchoCanceller&) = delete;
  virtual ~WebRtcEchoCanceller();

  virtual bool IsInvalid() const { return !initialised_; }
  // ".f" and the processing rate: ".f16000".
  virtual std::string Description() const;
  // Takes every frame of capture (in the input format), processes whole 10 ms frames and appends each
  // processed frame to output (in the input format) as soon as it is done. A partial frame waits for the
  // next call. delayMs: the device's total delay (negative counts as 0); drift: its clock drift.
  virtual void ProcessCapture(AudioQueue& capture, AudioQueue& output, int delayMs, int drift);
  // Hands the far end (render, in the output format) to the module without consuming it.
  virtual void ProcessRender(AudioQueue& render);

  int32_t FrameCount() const { return frameCount_; }
  int32_t RenderFrames() const { return renderFrames_; }
  int32_t CaptureFrames() const { return captureFrames_; }
  int32_t EchoFrames() const { return echoFrames_; }
  int32_t VoiceFrames() const { return voiceFrames_; }
  int32_t AnalogLevel() const { return analogLevel_; }

  // The number the next successfully set-up canceller gives its files (process-wide, only grows).
  static int32_t NextDebugFileNumber();

  // Makes the audio processing module; tests substitute a maker to reach every set-up failure. Null (the
  // default) makes the library's own module.
  using ModuleFactory = webrtc::AudioProcessing* (*)();
  static void SetModuleFactory(ModuleFactory factory);

 private:
  void OpenDiagnostics(int debugMode, const std::string& prefix);
  std::unique_ptr<WavAudioFileWriter> OpenDump(const std::string& fileName);
  bool ConfigureEchoCancellation();
  bool ConfigureGainControl();
  bool ConfigureFilters();
  bool VerifyModule();

  const nq::audio::AudioFormat outputFormat_;
  const nq::audio::AudioFormat inputFormat_;
  std::unique_ptr<webrtc::AudioProcessing> module_;  // null until created
  int32_t frameCount_ = 0;                           // capture frames processed
  int32_t renderFrames_ = 0;                         // [samples] far end handed to the module
  int32_t captureFrames_ = 0;                        // [samples] near end taken for processing
  int32_t analogLevel_ = 127;                        // fed to the gain control before each frame, read back after it
  int32_t echoFrames_ = 0;
  int32_t voiceFrames_ = 0;
  int32_t saturatedFrames_ = 0;
  AudioQueue renderStaging_;  // output format: far end waiting for the render converter
  AudioQueue farEnd_;         // processing format, waiting to fill a frame
  L16_Converter renderConverter_;
  AudioQueue captureStaging_;  // input format: near end waiting for the capture converter
  AudioQueue nearEnd_;         // processing format, waiting to fill a frame
  AudioQueue processed_;       // processing format: processed frames waiting for the output converter
  L16_Converter captureConverter_;
  L16_Converter outputConverter_;
  const uint32_t blockFrames_;
  std::unique_ptr<WebRtcDebugParams> debug_;         // always made; writes only with a file name
  std::unique_ptr<WavAudioFileWriter> captureDump_;  // raw capture blocks, or null
  std::unique_ptr<WavAudioFileWriter> renderDump_;   // raw playout blocks, or null
  std::unique_ptr<WavAudioFileWriter> outputDump_;   // echo-cancelled output, or null
  bool initialised_ = false;
};
