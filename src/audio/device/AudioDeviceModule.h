// The audio device layer's interface: the device module, its transport callback and the sizes it works with.
#pragma once

#include <cstdint>

namespace nq::audio::device {

// Name and GUID buffers the caller hands to the name queries: UTF-8, zero-terminated.
constexpr uint32_t kAdmMaxDeviceNameSize = 128;
constexpr uint32_t kAdmMaxGuidSize = 128;
// The device index that stands for the system's default device (-1 as an unsigned 16-bit index).
constexpr uint16_t kDefaultDeviceIndex = 65535;
// Every block the layer moves is 10 ms of interleaved signed 16-bit samples.
constexpr uint32_t kBlockMs = 10;

// Which back end drives the devices.
enum AudioLayer : int32_t {
  kPlatformDefaultAudio = 0,  // chosen by Create: NQAUDIODEVICE, else PortAudio, else virtual
  kPortAudio = 1,
  kVirtualAudio = 2,
};

// The client of a module: receives captured blocks and fills playout blocks.
class AudioTransport {
 public:
  virtual ~AudioTransport() = default;

  // Called on the layer's capture thread once per 10 ms block of nSamples frames (bytes per frame =
  // 2 × channels). newMicLevel comes in equal to currentMicLevel; a different value sets the microphone
  // volume. Must not block for long: the next block waits.
  virtual int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                          uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                          int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                          uint32_t& newMicLevel) = 0;
  // Called on the layer's playout thread once per 10 ms block; audioSamples holds nSamples frames of
  // silence on entry. nSamplesOut tells how many frames were filled (frames past it stay silent).
  // Must not block for long.
  virtual int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples, uint32_t& nSamplesOut,
                                   int64_t* elapsedTimeMs, int64_t* ntpTimeMs) = 0;
};

// A device module: device lists, selection, initialisation and start of capture and playout, volumes and
// native formats. Results below zero are failures. Created without a reference (AudioDeviceModuleImpl::Create);
// the owner takes one with AddRef and gives it back with Release, which deletes the module at the last one.
// All operations except the transport's callbacks run on the owner's threads, one at a time.
class AudioDeviceModule {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  virtual int32_t ActiveAudioLayer(AudioLayer* audioLayer) const = 0;
  // Null stops the callbacks; returns once no block is inside the previous transport.
  virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;

  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  // Device lists, read anew on every call; -1 before Init.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // index below the count, or kDefaultDeviceIndex; fills both buffers (zero-terminated, cut to fit).
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;

  // Selecting fails while the direction runs; an initialised but stopped direction is released first.
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;

  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;

  // Stopping also releases the initialisation: the next start needs InitPlayout / InitRecording again.
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;

  // Volumes in device units; the layer applies them to the samples it moves.
  virtual int32_t SpeakerVolumeStepSize(uint16_t* stepSize) const = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* maxVolume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* minVolume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* stepSize) const = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* minVolume) const = 0;

  // Native format of the selected device (the default device when none is selected): rate [Hz] and stereo.
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;
  virtual int32_t PlayoutSampleRate(uint32_t* samplesPerSec) const = 0;
  virtual int32_t RecordingSampleRate(uint32_t* samplesPerSec) const = 0;

 protected:
  virtual ~AudioDeviceModule() = default;
};

}  // namespace nq::audio::device
