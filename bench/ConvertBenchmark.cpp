// Converting a local recording to WAV: a two-sided Speex 16 kHz recording (the folder's send and receive
// packet files) mixed down to one WAV file, as the controller's conversion does on the host's thread. The
// counter "recording_min/s" is minutes of recording converted per second; a control document waits at most
// 15000 ms, so a two-hour recording needs well over 8 minutes per second. The CPU column is the whole
// process's (the conversion's helper thread included) and "caller_cpu_ms" the calling thread's alone, so the
// helper's share is their difference: on a machine shared with other work the larger of the two is what the
// wall time comes to once the two threads get a core each. Run under `taskset -c 0,1` to see a 2-core machine.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio/codec/AudioEncoder.h"
#include "audio/codec/PacketMixer.h"
#include "audio/pktfile/PacketWriter.h"
#include "audio/util/AudioUtilities.h"
#include "rtp/ByteOrder.h"
#include "runtime/Allocator.h"
#include "runtime/Timer.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

constexpr uint32_t kPacketMs = 20;
// The RTP timestamp step of every packet: the send codec steps by 160 whatever a packet carries, and the
// receiving jitter buffer expects that step.
constexpr uint32_t kTimestampStep = 160;

// One minute of a Speex-coded tone, packet by packet (RTP header included).
std::vector<std::vector<uint8_t>> SpeexMinute(double hz) {
  const AudioFormat pcm(AUDIO_L16, 16000, 1);
  AudioEncoder* encoder = AudioEncoder::Create(pcm, AudioFormat::FromName("SPEEX-16K-MONO"));
  AudioQueue block(pcm);
  std::vector<int16_t> samples(16000 * 60);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
  block.PushFrames(static_cast<uint32_t>(16000 * 60), samples.data());
  encoder->Push(block);
  std::vector<std::vector<uint8_t>> packets;
  RTP_Packet packet(12, nullptr, 0);
  while (encoder->Encode(packet)) packets.emplace_back(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
  NQ_ALLOCATOR.Delete(encoder);
  return packets;
}

// A packet file of minutes of the tone, one record per 20 ms from firstEt, sequence and timestamp running on
// as a call records them.
void WriteSide(const std::string& path, uint32_t ssrc, double hz, int minutes, int64_t firstEt) {
  const std::vector<std::vector<uint8_t>> minute = SpeexMinute(hz);
  PacketWriter writer(path, ssrc, "");
  std::vector<uint8_t> bytes;
  uint32_t n = 0;
  for (int m = 0; m < minutes; ++m) {
    for (const auto& packet : minute) {
      bytes = packet;
      nq::rtp::Put16(bytes.data() + 2, static_cast<uint16_t>(n));
      nq::rtp::Put32(bytes.data() + 4, n * kTimestampStep);
      writer.WriteNextPacket(bytes.data(), static_cast<int32_t>(bytes.size()), static_cast<int32_t>(n * kTimestampStep),
                             firstEt + static_cast<int64_t>(n) * kPacketMs);
      ++n;
    }
  }
}

// A recording folder of the given minutes (both sides), made once per size.
std::string RecordingFolder(int minutes) {
  const std::string folder = std::filesystem::temp_directory_path().string() + "/nq_convert_bench_" +
                             std::to_string(getpid()) + "_" + std::to_string(minutes);
  if (!std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder);
    // A recording made the day before: every record lies before now.
    const int64_t firstEt = GetTimeMs() - 24LL * 3600 * 1000;
    WriteSide(TxPktFileName(folder), 0x1111, 1000, minutes, firstEt);
    WriteSide(RxPktFileName(folder), 0, 2500, minutes, firstEt + 7);
  }
  return folder;
}

// [ms] CPU time of the calling thread so far.
double ThreadCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void BM_ConvertRecording(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const std::string folder = RecordingFolder(minutes);
  const std::vector<std::string> files = {TxPktFileName(folder), RxPktFileName(folder)};
  const std::string wav = WavFileName(folder + "/audioCodec");
  double callerCpuMs = 0;
  for (auto _ : state) {
    const double before = ThreadCpuMs();
    const bool converted = MixPacketFilesToWav(files, wav);
    callerCpuMs += ThreadCpuMs() - before;
    if (!converted) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  state.counters["caller_cpu_ms"] =
      benchmark::Counter(callerCpuMs / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
  state.counters["recording_min/s"] =
      benchmark::Counter(static_cast<double>(minutes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_ConvertRecording)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
// The two-hour case itself, once: its time must stay well inside 15000 ms (goal: at most 5000 ms).
BENCHMARK(BM_ConvertRecording)
    ->Arg(120)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// A six-hour recording, once: about the longest that converts inside a control document's 15 s here.
BENCHMARK(BM_ConvertRecording)
    ->Arg(360)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
