// Helpers of the packet-file fuzz targets: recordings written as the recorders write them, and a recording
// measured, positioned and played to the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FileFuzz.h"
#include "audio/pktfile/PacketReader.h"
#include "audio/pktfile/PacketWriter.h"
#include "audio/pktfile/compositePacketReader.h"

namespace nq::fuzz {

constexpr int64_t kFirstRecordEt = 1767225600000LL;  // [ms since 1970] the seeds' first record

// The bytes of a plain packet file (".pkt") of the packets, written by PacketWriter: record i at
// kFirstRecordEt + 20 i ms with RTP timestamp 160 i.
inline std::string PktFileBytes(const std::vector<std::string>& packets, uint32_t ssrc) {
  const std::string name = TempName(".pkt");
  {
    PacketWriter writer(name, ssrc, "");
    for (size_t i = 0; i < packets.size(); ++i) {
      std::vector<uint8_t> packet(packets[i].begin(), packets[i].end());
      writer.WriteNextPacket(packet.data(), static_cast<int32_t>(packet.size()), static_cast<int32_t>(160 * i),
                             kFirstRecordEt + 20 * static_cast<int64_t>(i));
    }
  }
  std::string bytes = FileBytes(name);
  std::remove(name.c_str());
  return bytes;
}

// Appends one record of a composite packet file (".nqm"): its header and the packet, whose SSRC field
// (bytes 8..11) is set to ssrc.
inline void AppendCompositeRecord(std::string& file, uint32_t ssrc, bool audio, uint32_t ts, int64_t et,
                                  std::string packet) {
  for (int b = 0; b < 4 && packet.size() >= 12; ++b) packet[8 + b] = static_cast<char>(ssrc >> (24 - 8 * b));
  compFilePktHdr_t header;
  header.size = static_cast<int32_t>(packet.size());
  header.TS = ts;
  header.ssrc = ssrc;
  header.ET = et;
  header.isAudio = audio ? 1 : 0;
  uint8_t bytes[compFilePktHdr_t::kBytes];
  header.Encode(bytes);
  file.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  file += packet;
}

// Duration, bit rate and record count, then playback from the position (20 ms steps after the first
// record) with and without the due test, and once more after a rewind.
inline void PlayRecording(pktPacketReader& reader, bool loop, int position) {
  reader.loopFile = loop;
  int64_t first = 0, last = 0, duration = 0;
  reader.GetDuration(&first, &last, &duration);
  int32_t kbps = 0;
  reader.GetBitRate(&kbps);
  (void)reader.LongParse();
  const int64_t now = kFirstRecordEt + 20 * position;
  reader.SetPlaybackOffset(now - kFirstRecordEt, now);
  static uint8_t buffer[kPktFileMaxPacket];
  int32_t packetSize = 0, ts = 0;
  // A read without the due test that finds nothing has reached the end (or damage it cannot pass in this
  // read): a few such misses in a row end the playback, instead of reading the end again and again.
  constexpr int kMisses = 3;
  int misses = 0;
  for (int i = 0; i < 200 && misses < kMisses; ++i) {
    const int64_t due = i % 2 ? 0 : now + 20 * i;
    if (reader.ReadPacket(buffer, &packetSize, &ts, due))
      misses = 0;
    else if (due == 0)
      ++misses;
  }
  reader.Rewind();
  misses = 0;
  for (int i = 0; i < 50 && misses < kMisses; ++i) misses = reader.GetNextPacket(buffer, &packetSize, &ts, 0) ? 0 : misses + 1;
}

}  // namespace nq::fuzz
