// The echo canceller's cost per 10 ms frame: one far-end block and one capture block through the module,
// at the processing format and at 48 kHz stereo (with the conversions). Items are 10 ms frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/aec/WebRtcEchoCanceller.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

void BM_EchoCancellerFrame(benchmark::State& state) {
  const AudioFormat format(AUDIO_L16, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  WebRtcEchoCanceller aec(format, format, 0);
  if (aec.IsInvalid()) {
    state.SkipWithError("echo canceller set-up failed");
    return;
  }
  const uint32_t frames = format.SampleRate() / 100;
  // One second of a far-end tone and its echo, 40 ms later at half level, cycled block by block.
  std::vector<int16_t> far(format.SampleRate() * format.Channels());
  std::vector<int16_t> near(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    const double t = static_cast<double>(i / format.Channels()) / format.SampleRate();
    far[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 300 * t) *
                                  (1 + std::sin(2 * std::numbers::pi * 3 * t)));
  }
  const size_t lag = format.SampleRate() / 25 * format.Channels();
  for (size_t i = 0; i < near.size(); ++i) near[i] = static_cast<int16_t>(far[(i + far.size() - lag) % far.size()] / 2);

  AudioQueue render(format), capture(format), out(format);
  size_t at = 0;
  for (auto _ : state) {
    render.Clear();
    render.PushFrames(frames, far.data() + at);
    aec.ProcessRender(render);
    capture.PushFrames(frames, near.data() + at);
    aec.ProcessCapture(capture, out, 40, 0);
    out.Clear();
    at = (at + frames * format.Channels()) % far.size();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EchoCancellerFrame)->Args({16000, 1})->Args({48000, 2});
