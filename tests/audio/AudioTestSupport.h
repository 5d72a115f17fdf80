// Helpers shared by the audio tests: queue contents as vectors, and temporary files removed after each test.
#pragma once

#include <gtest/gtest.h>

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
