// Reading damaged packet files: the resynchronisation search reads each window once and probes it in
// memory. A composite file whose records are separated by damage is played to the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/pktfile/compositePacketReader.h"
#include "audio/pktfile/PktFileFormat.h"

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

}  // namespace
