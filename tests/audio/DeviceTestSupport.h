// Helpers of the device tests: trace capture, a recording client, sample sources and sinks, device lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/device/AudioDeviceManager.h"
#include "audio/device/VirtualAudioBackend.h"
#include "common/TestSupport.h"
#include "runtime/Trace.h"

namespace devicetest {

using nq::audio::device::VirtualAudioOptions;
using nq::audio::device::VirtualDeviceInfo;

using nqtest::TraceCapture;

// The first of parts that text does not hold in this order, after the first occurrence of mark; empty when
// all are there.
inline std::string MissingInOrder(const std::string& text, const std::string& mark,
                                  const std::vector<std::string>& parts) {
  size_t at = text.find(mark);
  if (at == std::string::npos) return mark;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return part;
  }
  return std::string();
}

// A manager client that keeps what the device threads hand it and fills playout with one value.
class RecordingClient : public AudioDeviceManager::Callback {
 public:
  void RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t nBytesPerSample, unsigned nChannels,
                               uint32_t samplesPerSec, uint32_t, int32_t, uint32_t currentMicLevel) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++captured;
    captureFrames = nSamples;
    captureBytesPerFrame = nBytesPerSample;
    captureChannels = nChannels;
    captureRate = samplesPerSec;
    micLevel = currentMicLevel;
    const auto* p = static_cast<const int16_t*>(samples);
    lastCapture.assign(p, p + nSamples * nChannels);
  }
  void NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, unsigned nChannels, uint32_t samplesPerSec,
                        void* buffer) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++played;
    playoutFrames = nSamples;
    playoutBytesPerFrame = nBytesPerSample;
    playoutChannels = nChannels;
    playoutRate = samplesPerSec;
    auto* p = static_cast<int16_t*>(buffer);
    for (uint32_t i = 0; i < nSamples * nChannels; ++i) p[i] = playValue;
  }

  std::atomic<int> captured{0};
  std::atomic<int> played{0};
  uint32_t captureFrames = 0, captureBytesPerFrame = 0, captureChannels = 0, captureRate = 0, micLevel = 0;
  uint32_t playoutFrames = 0, playoutBytesPerFrame = 0, playoutChannels = 0, playoutRate = 0;
  std::vector<int16_t> lastCapture;
  int16_t playValue = 1234;

 private:
  std::mutex mutex_;
};

// Capture source of one constant sample value.
class ConstantSource : public nq::audio::device::VirtualSampleSource {
 public:
  explicit ConstantSource(int16_t value) : value_(value) {}
  void Read(int16_t* samples, uint32_t frames) override {
    for (uint32_t i = 0; i < frames * 2; ++i) samples[i] = value_;
  }

 private:
  int16_t value_;
};

// Playout sink keeping every sample written.
class MemorySink : public nq::audio::device::VirtualSampleSink {
 public:
  void Write(const int16_t* samples, uint32_t frames) override {
    std::lock_guard<std::mutex> guard(mutex_);
    samples_.insert(samples_.end(), samples, samples + frames * 2);
    ++blocks_;
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> guard(mutex_);
    return samples_;
  }
  int Blocks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  int blocks_ = 0;
};

// Manual pump, the given device names (GUIDs "{in-N}" / "{out-N}").
inline VirtualAudioOptions Devices(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  VirtualAudioOptions options;
  options.manualPump = true;
  options.inputs.clear();
  options.outputs.clear();
  for (size_t i = 0; i < inputs.size(); ++i) options.inputs.push_back({inputs[i], "{in-" + std::to_string(i) + "}"});
  for (size_t i = 0; i < outputs.size(); ++i)
    options.outputs.push_back({outputs[i], "{out-" + std::to_string(i) + "}"});
  return options;
}

inline VirtualAudioOptions ManualPump() {
  VirtualAudioOptions options;
  options.manualPump = true;
  return options;
}

// A manager (over a virtual module with the given options) running both directions on the default devices
// into a recording client.
struct RunningManager {
  explicit RunningManager(VirtualAudioOptions options = ManualPump()) : scoped(std::move(options)) {
    manager.SetCallback(&client);
    manager.SetRecordingDevice("", "");
    manager.SetPlayoutDevice("", "");
  }
  ~RunningManager() { manager.SetCallback(nullptr); }
  nq::audio::device::VirtualAudioBackend& Backend() { return *scoped.Backend(); }

  nq::audio::device::ScopedVirtualAudioDevice scoped;
  RecordingClient client;
  AudioDeviceManager manager;
};

}  // namespace devicetest
