// VirtualAudioBackend: devices without hardware (capture from a WAV file or silence, playout into a WAV file),
// its options from the environment, the manual pump and fault table for tests, and ScopedVirtualAudioDevice.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device/AudioDeviceBackend.h"
#include "platform/KernelEvent.h"

namespace nq::audio::device {

struct VirtualDeviceInfo {
  std::string name;
  std::string guid;
};

// Supplies capture blocks in the virtual format (48 kHz stereo). Used on the capture thread only.
class VirtualSampleSource {
 public:
  virtual ~VirtualSampleSource() = default;
  // Writes frames interleaved frames.
  virtual void Read(int16_t* samples, uint32_t frames) = 0;
};

// Takes playout blocks in the virtual format. Used on the playout thread only.
class VirtualSampleSink {
 public:
  virtual ~VirtualSampleSink() = default;
  virtual void Write(const int16_t* samples, uint32_t frames) = 0;
};

struct VirtualAudioOptions {
  std::vector<VirtualDeviceInfo> inputs{{"Virtual Input", "{8A0C2C6E-6C3B-4E4B-9B0D-56494E505554}"}};
  std::vector<VirtualDeviceInfo> outputs{{"Virtual Output", "{8A0C2C6E-6C3B-4E4B-9B0D-4F5554505554}"}};
  // The index that kDefaultDeviceIndex stands for; outside the list: there is no default device.
  int defaultInput = 0;
  int defaultOutput = 0;
  std::string inputFile;   // WAV file captured in a loop; empty: silence
  std::string outputFile;  // WAV file (48 kHz stereo) written with the playout; empty: playout is discarded
  std::shared_ptr<VirtualSampleSource> source;  // replaces inputFile when set
  std::shared_ptr<VirtualSampleSink> sink;      // replaces outputFile when set
  // No stream threads: blocks move only when a test calls Pump.
  bool manualPump = false;
  uint32_t minVolume = 0;
  uint32_t maxVolume = 255;
  // Module calls answered with the given result instead of being done.
  std::map<AudioDeviceCall, int32_t> faults;

  // The defaults, with the files named by NQVIRTUALINPUT and NQVIRTUALOUTPUT.
  static VirtualAudioOptions FromEnvironment();
};

class VirtualAudioBackend final : public AudioDeviceBackend {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kFramesPerBlock = kSampleRate * kBlockMs / 1000;

  explicit VirtualAudioBackend(VirtualAudioOptions options);
  ~VirtualAudioBackend() override;

  AudioLayer Layer() const override { return kVirtualAudio; }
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
  uint32_t MinVolume() const override { return options_.minVolume; }
  uint32_t MaxVolume() const override { return options_.maxVolume; }
  std::optional<int32_t> InjectedResult(AudioDeviceCall call) const override;

  // Test hooks.
  // One capture block (while capture runs), then one playout request (while playout runs), on the calling
  // thread. Answers how many of the two ran.
  int Pump();
  // Sets (a result) or clears (nothing) the fault of one module call.
  void SetFault(AudioDeviceCall call, std::optional<int32_t> result);
  uint64_t CapturedBlocks() const { return capturedBlocks_; }
  uint64_t PlayedBlocks() const { return playedBlocks_; }
  // Waits until at least count blocks were played, for at most timeoutMs on the clock source.
  bool WaitForPlayedBlocks(uint64_t count, int64_t timeoutMs);

 private:
  class StreamThread;

  // One direction. The owner's threads open, start and close it; its blocks (stream thread or pump) run under
  // its mutex, so a block never overlaps a close.
  struct Stream {
    std::mutex mutex;
    bool open = false;                     // guarded by mutex
    Sink* sink = nullptr;                  // guarded by mutex; not owned; null while stopped
    std::unique_ptr<StreamThread> thread;  // created by Start, ended by Close, never while mutex is held
  };

  bool Open(Stream& stream, bool deviceExists);
  // prepare runs under the stream's mutex before the first block.
  bool Start(Stream& stream, Sink* sink, const char* threadName, bool (VirtualAudioBackend::*block)(),
             void (VirtualAudioBackend::*prepare)());
  void Close(Stream& stream);
  void OpenInputFileOnce();
  void OpenOutputFileOnce();
  // One block of each direction.
  bool CaptureBlock();
  bool PlayoutBlock();
  VirtualSampleSource* Source();
  VirtualSampleSink* OutputSink();

  const VirtualAudioOptions options_;  // faults excepted
  mutable std::mutex faultMutex_;
  std::map<AudioDeviceCall, int32_t> faults_;  // guarded by faultMutex_

  Stream capture_;
  std::unique_ptr<VirtualSampleSource> fileSource_;  // guarded by capture_.mutex; opened at the first capture
  std::vector<int16_t> captureBlock_;                // guarded by capture_.mutex
  Stream playout_;
  std::unique_ptr<VirtualSampleSink> fileSink_;      // guarded by playout_.mutex; first playout to Terminate
  std::vector<int16_t> playoutBlock_;                // guarded by playout_.mutex

  std::atomic<uint64_t> capturedBlocks_{0};
  std::atomic<uint64_t> playedBlocks_{0};
  nq::platform::KernelEvent blockPlayed_{false, false};
};

// Makes AudioDeviceModuleImpl::Create answer virtual modules with the given options for the object's lifetime,
// or null when failCreate is set (tests).
class ScopedVirtualAudioDevice {
 public:
  explicit ScopedVirtualAudioDevice(VirtualAudioOptions options = VirtualAudioOptions(), bool failCreate = false);
  ~ScopedVirtualAudioDevice();
  ScopedVirtualAudioDevice(const ScopedVirtualAudioDevice&) = delete;
  ScopedVirtualAudioDevice& operator=(const ScopedVirtualAudioDevice&) = delete;

  // The back end of the module created last; valid while that module lives.
  VirtualAudioBackend* Backend() const { return backend_; }
  int Created() const { return created_; }

 private:
  VirtualAudioBackend* backend_ = nullptr;
  int created_ = 0;
};

}  // namespace nq::audio::device
