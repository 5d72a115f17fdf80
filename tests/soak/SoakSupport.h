// Helpers for the long-call tests: a whole engine behind the host interface on virtual devices that capture a
// tone and time every playout block, the host's events, and trace lines counted as they are written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "audio/device/VirtualAudioBackend.h"
#include "nqaudio.h"
#include "runtime/Trace.h"

namespace soak {

using Steady = std::chrono::steady_clock;

// Captures a 440 Hz tone, 48 kHz stereo.
class ToneSource : public nq::audio::device::VirtualSampleSource {
 public:
  void Read(int16_t* samples, uint32_t frames) override {
    for (uint32_t i = 0; i < frames; ++i, ++at_) {
      const auto value = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * at_ / 48000.0));
      samples[2 * i] = samples[2 * i + 1] = value;
    }
  }

 private:
  uint64_t at_ = 0;
};

// Takes the playout and keeps its pace: blocks, the longest real-time gap between two, and audible blocks.
class PaceSink : public nq::audio::device::VirtualSampleSink {
 public:
  void Write(const int16_t* samples, uint32_t frames) override {
    const Steady::time_point now = Steady::now();
    int16_t peak = 0;
    for (uint32_t i = 0; i < 2 * frames; ++i) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(samples[i])));
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocks_ > 0) longestGap_ = std::max(longestGap_, now - last_);
    last_ = now;
    ++blocks_;
    if (peak > 500) ++audible_;
  }
  // Starts counting again (the gaps before it are forgotten).
  void Restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_ = audible_ = 0;
    longestGap_ = Steady::duration::zero();
  }
  uint64_t Blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  uint64_t Audible() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audible_;
  }
  int64_t LongestGapMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longestGap_).count();
  }

 private:
  mutable std::mutex mutex_;
  uint64_t blocks_ = 0;
  uint64_t audible_ = 0;
  Steady::time_point last_;
  Steady::duration longestGap_ = Steady::duration::zero();
};

// Counts the trace lines that contain each watched text, without keeping the lines (a long call writes
// many). The trace writes under its own lock, one thread at a time.
class TraceCounter : private std::streambuf, public std::ostream {
 public:
  explicit TraceCounter(std::vector<std::string> watched, int level = 7)
      : std::ostream(this), watched_(std::move(watched)), counts_(watched_.size()) {
    AudioGetTraceLevel();  // the library sets its trace levels on its first call: before ours
    TraceResetForTesting();
    TraceSetVerboseStream(this);
    TraceSetVerboseLevel(level);
  }
  ~TraceCounter() override { TraceSetVerboseStream(nullptr); }

  uint64_t Count(const std::string& text) const {
    for (size_t i = 0; i < watched_.size(); ++i)
      if (watched_[i] == text) return counts_[i].load();
    return 0;
  }

 private:
  int overflow(int c) override {
    if (c == std::char_traits<char>::eof()) return c;
    if (c == '\n') {
      if (echo_ && line_.find(echo_) != std::string::npos) std::fprintf(stderr, "%s\n", line_.c_str());
      for (size_t i = 0; i < watched_.size(); ++i)
        if (line_.find(watched_[i]) != std::string::npos) ++counts_[i];
      line_.clear();
    } else {
      line_.push_back(static_cast<char>(c));
    }
    return c;
  }

  std::vector<std::string> watched_;
  std::vector<std::atomic<uint64_t>> counts_;
  std::string line_;
  // NQSOAKTRACE=text: trace lines that contain the text also go to stderr, to follow a run.
  const char* echo_ = std::getenv("NQSOAKTRACE");
};

// The host's events, kept for the test (the library calls back on its own thread).
class Events {
 public:
  static Events& Instance() {
    static Events events;
    return events;
  }
  static void Callback(const char* name, const char* xml) { Instance().Add(name, xml); }

  void Add(const std::string& name, const std::string& xml) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(name, xml);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  size_t Count(const std::string& name, const std::string& part = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
      return e.first == name && e.second.find(part) != std::string::npos;
    }));
  }
  // Every event of that name, oldest first.
  std::vector<std::string> All(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all;
    for (const auto& e : events_)
      if (e.first == name) all.push_back(e.second);
    return all;
  }
  // The latest event of that name, "" before any.
  std::string Last(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == name) return it->second;
    return "";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The integer value of attribute name in the first element called element, or -1000 when absent.
inline int Attribute(const std::string& xml, const std::string& element, const std::string& name) {
  const size_t at = xml.find("<" + element + " ");
  if (at == std::string::npos) return -1000;
  const size_t end = xml.find('>', at);
  const size_t attribute = xml.find(" " + name + "=\"", at);
  if (attribute == std::string::npos || attribute > end) return -1000;
  return std::atoi(xml.c_str() + attribute + name.size() + 3);
}

// Selects the virtual devices with a send profile and switches both on.
inline bool SelectDevices(const std::string& profile = "SPEEX-16K-MONO") {
  const std::string document =
      "<audio><output><device id=\"Virtual Output\"><enable>true</enable></device></output>"
      "<input><device id=\"Virtual Input\"><profile>" + profile + "</profile><enable>true</enable></device></input>"
      "</audio>";
  return AudioSetRoot(document.c_str());
}

inline std::string LastError() {
  char buffer[4096];
  return AudioGetLastError(buffer, sizeof buffer) ? std::string(buffer) : std::string("?");
}

// Disconnects at the end of its scope if the test has not, so that a failed check does not leave the engine
// running into the next test.
struct DisconnectAtEnd {
  ~DisconnectAtEnd() {
    AudioDisconnect();
    AudioSetCallback(nullptr);
  }
};

// The virtual devices with the tone and the pace sink, for as long as the object lives.
struct Devices {
  Devices()
      : source(std::make_shared<ToneSource>()), sink(std::make_shared<PaceSink>()), scoped([this] {
          nq::audio::device::VirtualAudioOptions options;
          options.source = source;
          options.sink = sink;
          return options;
        }()) {}
  std::shared_ptr<ToneSource> source;
  std::shared_ptr<PaceSink> sink;
  nq::audio::device::ScopedVirtualAudioDevice scoped;
};

}  // namespace soak
