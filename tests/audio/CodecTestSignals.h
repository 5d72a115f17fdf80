// Test signals and measures shared by the codec and jitter-buffer tests: sines, Goertzel power, packets.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/queue/AudioQueue.h"
#include "rtp/ByteOrder.h"

namespace codec_test {

// frames frames of a sine at hz (per channel amplitudes), interleaved.
inline std::vector<int16_t> Sine(uint32_t frames, uint32_t rate, double hz, std::vector<double> amplitudes,
                                 uint32_t firstFrame = 0) {
  std::vector<int16_t> out;
  out.reserve(frames * amplitudes.size());
  for (uint32_t i = 0; i < frames; ++i)
    for (double a : amplitudes)
      out.push_back(static_cast<int16_t>(std::lround(a * std::sin(2 * std::numbers::pi * hz * (firstFrame + i) / rate))));
  return out;
}

// The samples of one channel of interleaved audio.
inline std::vector<double> Channel(const std::vector<int16_t>& samples, uint32_t channels, uint32_t channel) {
  std::vector<double> out;
  for (size_t i = channel; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

inline double Energy(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0 : sum / x.size();
}

// Mean power of x at hz (Goertzel), on the scale of Energy: a pure sine of amplitude A gives about A^2 / 2.
inline double PowerAt(const std::vector<double>& x, uint32_t rate, double hz) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return x.empty() ? 0 : 2 * power / (static_cast<double>(x.size()) * x.size());
}

inline std::vector<int16_t> Samples(const AudioQueue& queue) {
  const int16_t* p = reinterpret_cast<const int16_t*>(queue.Data());
  return std::vector<int16_t>(p, p + queue.SampleCount());
}

// An RTP packet: version 2, the given fields, then payload.
inline std::vector<uint8_t> MakePacket(int payloadType, uint32_t timestamp, const std::vector<uint8_t>& payload,
                                       uint16_t sequence = 0, uint32_t ssrc = 0x11223344) {
  std::vector<uint8_t> bytes(12 + payload.size());
  bytes[0] = 0x80;
  bytes[1] = static_cast<uint8_t>(payloadType & 0x7F);
  nq::rtp::Put16(&bytes[2], sequence);
  nq::rtp::Put32(&bytes[4], timestamp);
  nq::rtp::Put32(&bytes[8], ssrc);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 12);
  return bytes;
}

}  // namespace codec_test
