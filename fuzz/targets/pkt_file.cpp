// Fuzz target: plain packet files (".pkt") opened, indexed, measured, positioned and played to the end.
#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "audio/pktfile/PacketReader.h"
#include "audio/pktfile/PacketWriter.h"

namespace {
constexpr int64_t kFirstET = 1767225600000LL;  // [ms since 1970] the seeds' first record

// The first byte: looping in bit 0, and the playback position in the other bits (20 ms steps).
std::string Recorded(uint8_t options, int packets, int32_t payload) {
  const std::string name = nq::fuzz::TempName(".pkt");
  {
    PacketWriter writer(name, 0x01020304, "");
    for (int i = 0; i < packets; ++i) {
      std::vector<uint8_t> packet(12 + static_cast<size_t>(payload), static_cast<uint8_t>(i));
      packet[0] = 0x80;
      packet[3] = static_cast<uint8_t>(i);
      writer.WriteNextPacket(packet.data(), static_cast<int32_t>(packet.size()), 160 * i, kFirstET + 20 * i);
    }
  }
  std::string bytes = nq::fuzz::FileBytes(name);
  std::remove(name.c_str());
  return std::string(1, static_cast<char>(options)) + bytes;
}

std::vector<std::string> Seeds() { return {Recorded(0, 8, 160), Recorded(5, 12, 33), Recorded(2, 1, 1)}; }
}  // namespace

NQ_FUZZ_TARGET(pkt_file, Seeds) {
  if (size == 0) return;
  const uint8_t options = data[0];
  nq::fuzz::InputFile file(data + 1, size - 1, ".pkt");
  if (file.Path().empty()) return;
  pktPacketReader reader(file.Path());
  if (reader.IsInvalid()) return;
  reader.loopFile = (options & 1) != 0;
  int64_t first = 0, last = 0, duration = 0;
  reader.GetDuration(&first, &last, &duration);
  int32_t kbps = 0;
  reader.GetBitRate(&kbps);
  (void)reader.LongParse();
  const int64_t now = kFirstET + 20 * (options >> 1);
  reader.SetPlaybackOffset(now - kFirstET);
  static uint8_t buffer[kPktFileMaxPacket];
  int32_t packetSize = 0, ts = 0;
  for (int i = 0; i < 200; ++i) reader.ReadPacket(buffer, &packetSize, &ts, i % 2 ? 0 : now + 20 * i);
  reader.Rewind();
  for (int i = 0; i < 50; ++i) reader.GetNextPacket(buffer, &packetSize, &ts, 0);
}
