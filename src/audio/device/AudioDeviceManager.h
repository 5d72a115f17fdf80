// AudioDeviceManager: the engine's path to the sound devices (capture and playout forwarding, trace bridge,
// volumes, formats, device lists, preference and selection).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/device/AudioDeviceModule.h"
#include "audio/device/DeviceTrace.h"
#include "audio/format/AudioFormat.h"
#include "runtime/Mutex.h"

// Owns one device module and forwards its capture and playout blocks to one client. Everything except the two
// forwarding operations and Print runs on the owner's threads, which serialise their calls themselves.
class AudioDeviceManager : public nq::audio::device::AudioTransport, public nq::audio::device::TraceCallback {
 public:
  // The client: the engine controller.
  class Callback {
   public:
    virtual ~Callback() = default;
    // Called on the capture thread every 10 ms with nSamples frames of nBytesPerSample bytes (2 × channels),
    // while the manager's recording mutex is held: must not wait for a lock that a thread calling SetCallback
    // may hold (try-lock it and drop the block instead).
    virtual void RecordedDataIsAvailable(const void* /*samples*/, uint32_t /*nSamples*/, uint8_t /*nBytesPerSample*/,
                                         unsigned /*nChannels*/, uint32_t /*samplesPerSec*/,
                                         uint32_t /*totalDelayMs*/, int32_t /*clockDrift*/,
                                         uint32_t /*currentMicLevel*/) {}
    // Called on the playout thread every 10 ms under the playout mutex (same rule): writes exactly
    // nSamples × nBytesPerSample bytes into buffer, which holds silence on entry.
    virtual void NeedMorePlayData(uint32_t /*nSamples*/, uint8_t /*nBytesPerSample*/, unsigned /*nChannels*/,
                                  uint32_t /*samplesPerSec*/, void* /*buffer*/) {}
  };

  // Creates, registers and initialises the module; ask IsInvalid afterwards. Starts no device.
  AudioDeviceManager();
  // Stops capture and playout, terminates and releases the module. Set the callback to null first.
  ~AudioDeviceManager() override;
  AudioDeviceManager(const AudioDeviceManager&) = delete;
  AudioDeviceManager& operator=(const AudioDeviceManager&) = delete;

  // Device threads.
  int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                  uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                  int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                  uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels, uint32_t samplesPerSec,
                           void* audioSamples, uint32_t& nSamplesOut, int64_t* elapsedTimeMs,
                           int64_t* ntpTimeMs) override;

  // True when construction stopped early.
  virtual bool IsInvalid() const { return defaultDeviceIndices_.empty(); }
  // The configuration text: headset table, device lists and preferred devices.
  virtual std::string DumpConfig();
  // The first of names containing the headset table entry at position; empty when none does.
  virtual std::string FindHeadsetDevice(int position, const std::vector<std::string>& names) const;

  // The module's trace messages, on any thread: into the engine's trace at the mapped level.
  void Print(int32_t level, const char* message, int32_t length) override;
  // The engine trace level of a module trace level.
  static int MapTraceLevel(int32_t level);

  // Null stops forwarding; returns only when no device thread is inside the previous callback.
  void SetCallback(Callback* callback);

  // Volumes in percent.
  bool SetMicrophoneVolume(int percent);
  bool SetSpeakerVolume(int percent);
  // 0 without a module, -1 on failure.
  int MicrophoneVolume();
  int SpeakerVolume();

  // L16 at the device's rate and channels; L16 with rate 0 and 0 channels when unknown.
  nq::audio::PCM_AudioFormat RecordingFormat();
  nq::audio::PCM_AudioFormat PlayoutFormat();

  // Device lists: counts, trimmed names and GUIDs by index (empty on failure).
  int RecordingDevices();
  std::string RecordingDeviceName(int index);
  std::string RecordingDeviceGuid(int index);
  int PlayoutDevices();
  std::string PlayoutDeviceName(int index);
  std::string PlayoutDeviceGuid(int index);

  // The preferred device of each side from the lists of all input and output names: a headset present on both
  // sides, then one on the asked side, then the default device (-1, then 0); empty when none.
  std::string PreferredRecordingDevice(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
  std::string PreferredPlayoutDevice(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

  // Selects by GUID (exact) when one is given, else by name (trimmed), else index 0, and (re)starts the
  // direction on it. Failures show only in the trace.
  void SetRecordingDevice(std::string name, std::string guid);
  void SetPlayoutDevice(std::string name, std::string guid);
  // The name last selected by name or GUID.
  std::string RecordingDevice() const { return recordingDeviceName_; }
  std::string PlayoutDevice() const { return playoutDeviceName_; }

  // Kept for the owner; the manager does not use them.
  int64_t InputSharedMemoryId() const { return inputSharedMemoryId_; }
  void SetInputSharedMemoryId(int64_t id) { inputSharedMemoryId_ = id; }
  int64_t OutputSharedMemoryId() const { return outputSharedMemoryId_; }
  void SetOutputSharedMemoryId(int64_t id) { outputSharedMemoryId_ = id; }

 private:
  struct DirectionOps;
  struct VolumeOps;
  struct FormatOps;
  static const DirectionOps kRecordingOps;
  static const DirectionOps kPlayoutOps;
  static const VolumeOps kMicrophoneOps;
  static const VolumeOps kSpeakerOps;
  static const FormatOps kRecordingFormatOps;
  static const FormatOps kPlayoutFormatOps;

  std::string DeviceName(const DirectionOps& ops, int index);
  std::string DeviceGuid(const DirectionOps& ops, int index);
  // Every device name of the direction, by index.
  std::vector<std::string> DeviceNames(const DirectionOps& ops);
  std::string PreferredDevice(const DirectionOps& ops, const std::vector<std::string>& own,
                              const std::vector<std::string>& other);
  void SetDevice(const DirectionOps& ops, const std::string& name, const std::string& guid);
  void StopDevice(const DirectionOps& ops);
  // Steps shared by the volume operations: the range read from the module; false (traced) on failure.
  bool VolumeRange(const VolumeOps& ops, int32_t& min, int32_t& max);
  bool SetVolume(const VolumeOps& ops, int percent);
  int Volume(const VolumeOps& ops);
  nq::audio::PCM_AudioFormat DeviceFormat(const FormatOps& ops);

  nq::audio::device::AudioDeviceModule* module_ = nullptr;  // one reference held; null when creation failed
  int64_t inputSharedMemoryId_ = -1;
  std::string recordingDeviceName_;
  int64_t outputSharedMemoryId_ = -1;
  std::string playoutDeviceName_;
  std::vector<std::string> headsetNames_;
  std::vector<int> defaultDeviceIndices_;  // empty while construction has not completed
  Callback* callback_ = nullptr;           // not owned; guarded by recordingMutex_ and playoutMutex_
  Mutex recordingMutex_;                   // held by the capture thread while it is inside the callback
  Mutex playoutMutex_;                     // held by the playout thread while it is inside the callback
};
