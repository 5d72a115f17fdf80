// Helpers shared by the audio tests: queue contents as vectors, and temporary files removed after each test.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/queue/AudioQueue.h"

namespace audiotest {

// The queue's samples read as T.
template <typename T = int16_t>
std::vector<T> Samples(const AudioQueue& queue) {
  const T* p = reinterpret_cast<const T*>(queue.Data());
  return std::vector<T>(p, p + queue.SampleCount());
}

// Appends whole frames of interleaved samples.
template <typename T>
void Push(AudioQueue& queue, const std::vector<T>& samples) {
  queue.PushFrames(static_cast<uint32_t>(samples.size() / queue.Format().Channels()), samples.data());
}

// For its lifetime, no file of this process grows beyond bytes: a write past that comes up short (the signal
// that would end the process is ignored meanwhile), as on a full disk. Active() is false when the limit could
// not be set.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &before_) != 0) return;
    if (before_.rlim_max != RLIM_INFINITY && before_.rlim_max < bytes) return;
    signalBefore_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, before_.rlim_max};
    active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    if (!active_) std::signal(SIGXFSZ, signalBefore_);
  }
  ~ScopedFileSizeLimit() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signalBefore_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool Active() const { return active_; }

 private:
  rlimit before_{};
  void (*signalBefore_)(int) = SIG_DFL;
  bool active_ = false;
};

// A fixture whose Path() names a fresh file in the run's own temporary folder, removed when the test ends.
class TempFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& path : paths_) std::remove(path.c_str());
  }
  std::string Path(const std::string& name) {
    paths_.push_back(::testing::TempDir() + "nq_audio_" + name);
    std::remove(paths_.back().c_str());
    return paths_.back();
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace audiotest
