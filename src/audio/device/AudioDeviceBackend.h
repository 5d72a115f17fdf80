// AudioDeviceBackend: what a back end (PortAudio, virtual) gives the device module: device lists and 10 ms streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/device/AudioDeviceModule.h"

namespace nq::audio::device {

// The module calls a test can make fail (see VirtualAudioBackend's fault table).
enum class AudioDeviceCall {
  kRegisterAudioCallback,
  kActiveAudioLayer,
  kAddRef,
  kInitialized,
  kInit,
  kTerminate,
  kRecordingDevices,
  kPlayoutDevices,
  kRecordingDeviceName,
  kPlayoutDeviceName,
  kSetRecordingDevice,
  kSetPlayoutDevice,
  kRecording,
  kPlaying,
  kStopRecording,
  kStopPlayout,
  kRecordingIsInitialized,
  kPlayoutIsInitialized,
  kInitRecording,
  kInitPlayout,
  kStartRecording,
  kStartPlayout,
  kMaxMicrophoneVolume,
  kMinMicrophoneVolume,
  kMicrophoneVolumeStepSize,
  kSetMicrophoneVolume,
  kMicrophoneVolume,
  kMaxSpeakerVolume,
  kMinSpeakerVolume,
  kSpeakerVolumeStepSize,
  kSetSpeakerVolume,
  kSpeakerVolume,
  kRecordingSampleRate,
  kPlayoutSampleRate,
  kStereoRecording,
  kStereoPlayout,
};

// A device's native stream: rate [Hz], interleaved channels (1 or 2) and the latency it reports [ms].
struct DeviceStreamFormat {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t latencyMs = 0;

  uint32_t FramesPerBlock() const { return sampleRate * kBlockMs / 1000; }
};

// A back end lists devices and runs at most one capture and one playout stream, each delivering 10 ms blocks
// of signed 16-bit samples on a thread of its own. Called by its module on the owner's threads, one call at a
// time; only the Sink is entered from the stream threads.
class AudioDeviceBackend {
 public:
  // Receives a running stream's blocks.
  class Sink {
   public:
    // Called on the capture thread with one block of frames interleaved frames.
    virtual void OnCapture(const int16_t* samples, uint32_t frames) = 0;
    // Called on the playout thread; must write frames interleaved frames.
    virtual void OnPlayout(int16_t* samples, uint32_t frames) = 0;

   protected:
    virtual ~Sink() = default;
  };

  virtual ~AudioDeviceBackend() = default;

  virtual AudioLayer Layer() const = 0;
  virtual bool Init() = 0;
  virtual void Terminate() = 0;

  // Counts and names are read anew on each call. index is below the count, or kDefaultDeviceIndex.
  virtual int RecordingDevices() = 0;
  virtual int PlayoutDevices() = 0;
  virtual bool RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) = 0;
  virtual bool PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) = 0;
  virtual bool RecordingFormat(uint16_t index, DeviceStreamFormat& format) = 0;
  virtual bool PlayoutFormat(uint16_t index, DeviceStreamFormat& format) = 0;

  // Open prepares a stopped stream on the device and answers its format; Start runs it into sink (which must
  // outlive the stream); Close stops and releases it and returns after the last block has left the sink.
  virtual bool OpenRecording(uint16_t index, DeviceStreamFormat& format) = 0;
  virtual bool StartRecording(Sink* sink) = 0;
  virtual void CloseRecording() = 0;
  virtual bool OpenPlayout(uint16_t index, DeviceStreamFormat& format) = 0;
  virtual bool StartPlayout(Sink* sink) = 0;
  virtual void ClosePlayout() = 0;

  // Volume range in device units; the module scales samples by (volume - min) / (max - min).
  virtual uint32_t MinVolume() const { return 0; }
  virtual uint32_t MaxVolume() const { return 255; }

  // A result the module answers for call instead of doing it (tests); nothing for real back ends.
  virtual std::optional<int32_t> InjectedResult(AudioDeviceCall) const { return std::nullopt; }
};

}  // namespace nq::audio::device
