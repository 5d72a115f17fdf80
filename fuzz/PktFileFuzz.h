// Helper of the packet-file fuzz targets: a recording measured, positioned and played to the end.
#pragma once

#include <cstdint>

#include "audio/pktfile/PacketReader.h"

namespace nq::fuzz {

constexpr int64_t kFirstRecordEt = 1767225600000LL;  // [ms since 1970] the seeds' first record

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
  reader.SetPlaybackOffset(now - kFirstRecordEt);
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
