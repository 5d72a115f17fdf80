// PortAudioBackend: the device layer's back end for real sound cards, through PortAudio.
#pragma once

#include <memory>

#include "audio/device/AudioDeviceBackend.h"

namespace nq::audio::device {

// Lists PortAudio's devices (inputs: devices with input channels; outputs: with output channels) in PortAudio's
// order, names them with PortAudio's UTF-8 names and gives each a GUID derived from its host API and name, so
// that the same device keeps its GUID across runs. Streams are 16-bit, mono or stereo, at the device's default
// rate, in 10 ms callbacks on PortAudio's own stream threads.
class PortAudioBackend final : public AudioDeviceBackend {
 public:
  PortAudioBackend();
  ~PortAudioBackend() override;

  AudioLayer Layer() const override { return kPortAudio; }
  bool Init() override;
  void Terminate() override;
  int RecordingDevices() override;
  int PlayoutDevices() override;
  bool RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) override;
  bool PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) override;
  bool RecordingFormat(uint16_t index, DeviceStreamFormat& format) override;
  bool PlayoutFormat(uint16_t index, DeviceStreamFormat& format) override;
  bool OpenRecording(uint16_t index, DeviceStreamFormat& format) override;
  bool StartRecording(Sink* sink) override;
  void CloseRecording() override;
  bool OpenPlayout(uint16_t index, DeviceStreamFormat& format) override;
  bool StartPlayout(Sink* sink) override;
  void ClosePlayout() override;

  // The GUID text of a device: a hash of host API name and device name (and its rank among devices of the same
  // name under that host API) written as "{8-4-4-4-12}" upper-case hexadecimal.
  static std::string MakeGuid(const std::string& hostApi, const std::string& name, int duplicate);

 private:
  struct Stream;  // one open PortAudio stream and its sink

  bool initialized_ = false;
  std::unique_ptr<Stream> capture_;
  std::unique_ptr<Stream> playout_;
};

}  // namespace nq::audio::device
