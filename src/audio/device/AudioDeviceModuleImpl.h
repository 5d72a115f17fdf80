// AudioDeviceModuleImpl: the device module over one back end, with reference count, state, volumes and transport.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/device/AudioDeviceBackend.h"
#include "audio/device/AudioDeviceModule.h"

namespace nq::audio::device {

// Keeps what the back ends share: the reference count, the initialisation state, the selected device and
// stream state of each direction, the volumes (applied here to every block, so they act the same on every
// back end) and the transport, which each stream thread calls under its own lock.
class AudioDeviceModuleImpl final : public AudioDeviceModule, private AudioDeviceBackend::Sink {
 public:
  using CreateHook = std::function<AudioDeviceModule*(int32_t id, AudioLayer layer)>;

  // A module without a reference, or null. kPlatformDefaultAudio follows NQAUDIODEVICE ("virtual" or
  // "portaudio"); otherwise PortAudio, and the virtual back end when PortAudio fails or lists no device.
  static AudioDeviceModule* Create(int32_t id, AudioLayer layer);
  // While set, Create answers what the hook makes (tests). An empty hook restores the back ends.
  static void SetCreateHookForTesting(CreateHook hook);

  AudioDeviceModuleImpl(int32_t id, std::unique_ptr<AudioDeviceBackend> backend);

  int32_t AddRef() override;
  int32_t Release() override;
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(AudioTransport* audioCallback) override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;

  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetRecordingDevice(uint16_t index) override;

  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;

  int32_t SpeakerVolumeStepSize(uint16_t* stepSize) const override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t* stepSize) const override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;

  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutSampleRate(uint32_t* samplesPerSec) const override;
  int32_t RecordingSampleRate(uint32_t* samplesPerSec) const override;

 private:
  // One direction. The owner's threads change device, initialized, started and format; the stream thread
  // reads format and block only while the stream runs.
  struct Stream {
    explicit Stream(bool capture) : capture(capture) {}
    const bool capture;
    std::optional<uint16_t> device;  // selected index (kDefaultDeviceIndex: the default device)
    bool initialized = false;
    bool started = false;
    DeviceStreamFormat format;            // of the open stream
    std::atomic<uint32_t> volume{0};      // [device units]
    std::vector<int16_t> block;           // capture: the scaled copy handed to the transport
    std::mutex transportMutex;            // held by the stream thread while it uses transport_
  };

  ~AudioDeviceModuleImpl() override;

  void OnCapture(const int16_t* samples, uint32_t frames) override;
  void OnPlayout(int16_t* samples, uint32_t frames) override;

  std::optional<int32_t> Fault(AudioDeviceCall call) const { return backend_->InjectedResult(call); }
  int16_t DeviceCount(const Stream& stream);
  int32_t DeviceName(const Stream& stream, uint16_t index, char* name, char* guid);
  int32_t SetDevice(Stream& stream, uint16_t index);
  int32_t InitStream(Stream& stream);
  int32_t StartStream(Stream& stream);
  int32_t StopStream(Stream& stream);
  int32_t NativeFormat(const Stream& stream, DeviceStreamFormat& format) const;
  int32_t SetVolume(Stream& stream, uint32_t volume);
  // samples × (volume - min) / (max - min), from source into destination (which may be the same).
  void Scale(const int16_t* source, int16_t* destination, uint32_t count, uint32_t volume) const;

  const int32_t id_;
  std::unique_ptr<AudioDeviceBackend> backend_;  // owned; lives as long as the module
  std::atomic<int32_t> references_{0};
  bool initialized_ = false;
  Stream capture_{true};
  Stream playout_{false};
  std::atomic<uint32_t> playoutLatencyMs_{0};  // while playout runs; part of the capture's total delay
  AudioTransport* transport_ = nullptr;        // not owned; written under both transport mutexes
};

}  // namespace nq::audio::device
