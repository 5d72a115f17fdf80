// Helpers of the engine controller tests: a host-side callback that records events, virtual-device sources and
// sinks, a controller that counts the packets it receives, and trace counting.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/CodecTestSignals.h"
#include "audio/device/VirtualAudioBackend.h"
#include "common/TestSupport.h"
#include "platform/Clock.h"
#include "engine/NQAudioController.h"

namespace enginetest {

using nq::audio::device::VirtualAudioBackend;

// The host side: keeps every event the controller reports.
class RecordingCallback : public NQAudioController::Callback {
 public:
  void OnOutputMeter(int32_t level) override { Add(outputMeters_, level); }
  void OnInputMeter(int32_t level) override { Add(inputMeters_, level); }
  void OnStreamAdded(uint32_t id) override { Add(added_, static_cast<int32_t>(id)); }
  void OnStreamRemoved(uint32_t id) override { Add(removed_, static_cast<int32_t>(id)); }
  void OnDisconnected(const char* reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnects_.emplace_back(reason);
  }

  std::vector<int32_t> InputMeters() { return Get(inputMeters_); }
  std::vector<int32_t> OutputMeters() { return Get(outputMeters_); }
  std::vector<int32_t> Added() { return Get(added_); }
  std::vector<int32_t> Removed() { return Get(removed_); }
  // The reasons of the calls the engine ended on its own.
  std::vector<std::string> Disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }

 private:
  void Add(std::vector<int32_t>& list, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(value);
  }
  std::vector<int32_t> Get(const std::vector<int32_t>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
  }
  std::mutex mutex_;
  std::vector<int32_t> inputMeters_, outputMeters_, added_, removed_;
  std::vector<std::string> disconnects_;
};

// A sine on both channels of the virtual input (48 kHz stereo), continuous across blocks.
class ToneSource : public nq::audio::device::VirtualSampleSource {
 public:
  ToneSource(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
  void Read(int16_t* samples, uint32_t frames) override {
    for (uint32_t i = 0; i < frames; ++i, ++n_) {
      const double v = amplitude_ * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(n_) /
                                             VirtualAudioBackend::kSampleRate);
      samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(std::lround(v));
    }
  }

 private:
  double hz_;
  double amplitude_;
  uint64_t n_ = 0;
};

// Keeps the left channel of everything played on the virtual output.
class CaptureSink : public nq::audio::device::VirtualSampleSink {
 public:
  void Write(const int16_t* samples, uint32_t frames) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < frames; ++i) left_.push_back(samples[2 * i]);
  }
  std::vector<double> Left() {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> left_;
};

// Virtual devices pumped by the test (no stream threads), with a tone as microphone and a kept output.
inline nq::audio::device::VirtualAudioOptions PumpedDevices(double toneHz, double amplitude,
                                                           std::shared_ptr<CaptureSink> sink) {
  nq::audio::device::VirtualAudioOptions options;
  options.manualPump = true;
  if (toneHz > 0) options.source = std::make_shared<ToneSource>(toneHz, amplitude);
  options.sink = std::move(sink);
  return options;
}

// How often text occurs in the trace.
inline int Count(nqtest::TraceCapture& trace, const std::string& text) {
  const std::string all = trace.Text();
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// Whether every text was traced after the last tear-down of the audio path ("Clear echo canceller"): a
// rebuild that a later selection tore down again does not count, as a count of opening lines would.
inline bool TracedSinceLastClear(nqtest::TraceCapture& trace, const std::vector<std::string>& texts) {
  const std::string all = trace.Text();
  const size_t cleared = all.rfind("Clear echo canceller");
  const size_t from = cleared == std::string::npos ? 0 : cleared;
  for (const std::string& text : texts)
    if (all.find(text, from) == std::string::npos) return false;
  return true;
}

// Runs the clock until a tick has opened the capture and the render side again (the trace counts of their
// opening lines pass the counts given).
inline bool WaitForReopen(nq::platform::ScopedManualClock& clock, nqtest::TraceCapture& trace, int inputOpened,
                          int outputOpened) {
  nqtest::ClockDriver driver(clock.clock(), 1);
  return nqtest::WaitUntil([&] {
    return Count(trace, "iformat = ") > inputOpened && Count(trace, "oformat = ") > outputOpened;
  });
}

}  // namespace enginetest
