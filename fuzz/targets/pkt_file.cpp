// Fuzz target: plain packet files (".pkt") opened, indexed, measured, positioned and played to the end.
#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "PktFileFuzz.h"

namespace {

// The first byte: looping in bit 0, and the playback position in the other bits (20 ms steps).
std::string Recorded(uint8_t options, int packets, int32_t payload) {
  std::vector<std::string> records;
  for (int i = 0; i < packets; ++i) {
    std::string packet(12 + static_cast<size_t>(payload), static_cast<char>(i));
    packet[0] = '\x80';
    packet[3] = static_cast<char>(i);
    records.push_back(packet);
  }
  return std::string(1, static_cast<char>(options)) + nq::fuzz::PktFileBytes(records, 0x01020304);
}

// The last seed is over 1 MB: the chapter index has an entry per megabyte.
std::vector<std::string> Seeds() {
  return {Recorded(0, 8, 160), Recorded(5, 12, 33), Recorded(2, 1, 1), Recorded(0, 6000, 160)};
}
}  // namespace

NQ_FUZZ_TARGET(pkt_file, Seeds) {
  if (size == 0) return;
  nq::fuzz::SetTraceDetail(size);
  const uint8_t options = data[0];
  nq::fuzz::InputFile file(data + 1, size - 1, ".pkt");
  if (file.Path().empty()) return;
  pktPacketReader reader(file.Path());
  if (reader.IsInvalid()) return;
  nq::fuzz::PlayRecording(reader, (options & 1) != 0, options >> 1);
}
