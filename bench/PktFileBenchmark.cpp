// Reading packet files. Damaged files: the resynchronisation search reads each window once and probes it in
// memory; a composite file whose records are separated by damage is played to the end. Undamaged files: the
// reader positions itself by peeking and skipping every record (each record a seek back and forth, which
// the reader's file makes without a system call), and the diagnostic walk traces two lines per record, formatted
// only when the trace history keeps their level.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/pktfile/compositePacketReader.h"
#include "audio/pktfile/PktFileFormat.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace {

constexpr uint32_t kSsrc = 0x0A0A0A0A;

// records records of 172 bytes, each followed by gap bytes of damage (a header size no record can have).
std::string DamagedFile(int records, int gap) {
  const std::string path = "/tmp/nq_bench_damaged_" + std::to_string(records) + "_" + std::to_string(gap) + ".nqm";
  std::vector<uint8_t> bytes;
  for (int i = 0; i < records; ++i) {
    std::vector<uint8_t> packet(172, static_cast<uint8_t>(i));
    packet[0] = 0x80;
    for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<uint8_t>(kSsrc >> (24 - 8 * b));
    compFilePktHdr_t header;
    header.size = static_cast<int32_t>(packet.size());
    header.TS = 160u * static_cast<uint32_t>(i);
    header.ssrc = kSsrc;
    header.ET = 1767225600000LL + 20 * i;
    header.isAudio = 1;
    uint8_t encoded[compFilePktHdr_t::kBytes];
    header.Encode(encoded);
    bytes.insert(bytes.end(), encoded, encoded + sizeof encoded);
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    bytes.insert(bytes.end(), static_cast<size_t>(gap), 0xFF);
  }
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

void BM_PlayDamagedCompositeFile(benchmark::State& state) {
  const std::string path = DamagedFile(200, static_cast<int>(state.range(0)));
  uint8_t buffer[kPktFileMaxPacket];
  int32_t size = 0, ts = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    compositePacketReader reader(path, kSsrc);
    while (reader.ReadPacket(buffer, &size, &ts, 0)) ++packets;
  }
  state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_PlayDamagedCompositeFile)->Arg(0)->Arg(64)->Arg(1000);

constexpr int kRecords = 20000;  // 400 s of 20 ms records, about 4 MB

// Positioning past the end of a long recording: from the last chapter on (the last megabyte), every record
// is peeked at and skipped.
void BM_PositionCompositeFile(benchmark::State& state) {
  const std::string path = DamagedFile(kRecords, 0);
  compositePacketReader reader(path, kSsrc);
  const int64_t lastEt = 1767225600000LL + 20 * (kRecords - 1);
  for (auto _ : state) {
    // Every record's play time (ET + offset) lies a second before now.
    const int64_t now = GetTimeMs();
    reader.SetPlaybackOffset(now - lastEt - 1000, now);
    benchmark::DoNotOptimize(reader);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_PositionCompositeFile)->Unit(benchmark::kMillisecond);

// The diagnostic walk over a long recording with the trace history keeping the given level: its debug lines
// are kept at the default level (6), formatted and dropped at none (0).
void BM_DumpCompositeFile(benchmark::State& state) {
  const std::string path = DamagedFile(kRecords, 0);
  const int kept = TraceGetHistoryLevel();
  TraceSetHistoryLevel(static_cast<int>(state.range(0)));
  compositePacketReader reader(path, kSsrc);
  for (auto _ : state) {
    reader.DumpPacketData(path, {kSsrc});
    state.PauseTiming();
    TraceResetForTesting();  // an empty history for the next walk
    TraceSetHistoryLevel(static_cast<int>(state.range(0)));
    state.ResumeTiming();
  }
  TraceSetHistoryLevel(kept);
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(kRecords), benchmark::Counter::kIsIterationInvariantRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_DumpCompositeFile)->Arg(TRACE_NONE)->Arg(TRACE_DEBUG3)->Unit(benchmark::kMillisecond);

}  // namespace
