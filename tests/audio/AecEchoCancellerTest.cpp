// Echo canceller tests: a measured synthetic echo path, set-up failures, formats, "NQAECLOG" and the diagnostics files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/aec/EchoCancellerManager.h"
#include "audio/aec/WebRtcEchoCanceller.h"
#include "audio/queue/AudioQueue.h"
#include "audio/AudioTestSupport.h"

using nq::audio::AudioFormat;
using nq::audio::AUDIO_L16;

namespace {

const AudioFormat kMono16k(AUDIO_L16, 16000, 1);

// A voiced, speech-like signal: harmonics of a gliding fundamental under a syllable-rate envelope.
std::vector<int16_t> SpeechLike(size_t samples, double f0, double amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<int16_t> out(samples);
  double phase = 0.0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f = f0 * (1.0 + 0.15 * std::sin(2 * M_PI * 0.7 * t));
    phase += 2 * M_PI * f / 16000.0;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    const double envelope = std::max(0.0, std::sin(2 * M_PI * 3.1 * t + 0.3 * std::sin(2 * M_PI * 0.4 * t)));
    out[i] = static_cast<int16_t>(std::lround(amplitude * envelope * (0.6 * v + noise(rng))));
  }
  return out;
}

double Energy(const std::vector<int16_t>& s, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = from; i < to && i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

}  // namespace

TEST(AecEcho, Experiment) {
  const size_t kSeconds = 10;
  const size_t n = 16000 * kSeconds;
  const size_t delay = 640;
  std::vector<int16_t> far = SpeechLike(n, 140.0, 9000.0, 1);
  std::vector<int16_t> near = SpeechLike(n, 210.0, 300.0, 2);
  std::vector<int16_t> loud = SpeechLike(n, 210.0, 5000.0, 3);
  for (size_t i = 6 * 16000; i < n; ++i) { far[i] = 0; near[i] = loud[i]; }
  std::vector<int16_t> mic(n);
  for (size_t i = 0; i < n; ++i) {
    const double echo = i >= delay ? 0.5 * far[i - delay] : 0.0;
    mic[i] = static_cast<int16_t>(std::lround(echo + near[i]));
  }
  for (int withRender = 0; withRender < 2; ++withRender) {
    WebRtcEchoCanceller aec(kMono16k, kMono16k, 0);
    ASSERT_FALSE(aec.IsInvalid());
    AudioQueue render(kMono16k), capture(kMono16k), out(kMono16k);
    std::vector<int16_t> result;
    for (size_t at = 0; at + 160 <= n; at += 160) {
      render.Clear();
      render.PushFrames(160, far.data() + at);
      if (withRender) aec.ProcessRender(render);
      capture.PushFrames(160, mic.data() + at);
      aec.ProcessCapture(capture, out, 40, 0);
      std::vector<int16_t> got = audiotest::Samples(out);
      result.insert(result.end(), got.begin(), got.end());
      out.Clear();
    }
    for (size_t s = 0; s + 1 < kSeconds; ++s) {
      const double in = Energy(mic, s * 16000, (s + 1) * 16000);
      const double o = Energy(result, s * 16000, (s + 1) * 16000);
      std::printf("render %d second %zu: reduction %.1f dB  near %.1f dB\n", withRender, s, 10 * std::log10(in / (o + 1)), 10*std::log10(Energy(near, s * 16000, (s + 1) * 16000)/(o+1)));
    }
    std::printf("echo frames %d voice %d level %d\n", aec.EchoFrames(), aec.VoiceFrames(), aec.AnalogLevel());
  }
}
