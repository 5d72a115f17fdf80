// Fuzz target: composite packet files (".nqm") with their optional file header: stream listing, one
// stream played to the end, and the diagnostic walk.
#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "PktFileFuzz.h"
#include "audio/pktfile/compositePacketReader.h"

namespace {
using nq::fuzz::kFirstRecordEt;
constexpr uint32_t kAudio = 0x0A0A0A0A;
constexpr uint32_t kVideo = 0x0B0B0B0B;

void AppendRecord(std::string& file, uint32_t ssrc, bool audio, int i, int32_t payload) {
  std::string packet(12 + static_cast<size_t>(payload), static_cast<char>(i));
  packet[0] = '\x80';
  nq::fuzz::AppendCompositeRecord(file, ssrc, audio, 160u * static_cast<uint32_t>(i), kFirstRecordEt + 20 * i, packet);
}

// The first byte: looping in bit 0, the stream played in bit 1 (audio or video), the playback position in
// the other bits (20 ms steps).
std::vector<std::string> Seeds() {
  std::string interleaved(1, '\0');
  for (int i = 0; i < 10; ++i) {
    AppendRecord(interleaved, kAudio, true, i, 160);
    if (i % 3 == 0) AppendRecord(interleaved, kVideo, false, i, 300);
  }
  compFileHdr_t fileHeader;
  fileHeader.magic = compFileHdr_t::kMagic;
  fileHeader.extra = 4;
  uint8_t headerBytes[compFileHdr_t::kBytes];
  fileHeader.Encode(headerBytes);
  std::string withHeader(1, '\x07');
  withHeader.append(reinterpret_cast<const char*>(headerBytes), sizeof headerBytes);
  withHeader.append(4, '\0');
  for (int i = 0; i < 4; ++i) AppendRecord(withHeader, kVideo, false, i, 20);
  // Over 1 MB: the chapter index has an entry per megabyte.
  std::string large(1, '\0');
  for (int i = 0; i < 6000; ++i) {
    AppendRecord(large, kAudio, true, i, 160);
    if (i % 50 == 0) AppendRecord(large, kVideo, false, i, 300);
  }
  return {interleaved, withHeader, large};
}
}  // namespace

NQ_FUZZ_TARGET(composite_pkt_file, Seeds) {
  if (size == 0) return;
  nq::fuzz::SetTraceDetail(size);
  const uint8_t options = data[0];
  nq::fuzz::InputFile file(data + 1, size - 1, ".nqm");
  if (file.Path().empty()) return;
  std::set<uint32_t> sources;
  compositePacketReader::GetSourceList(compositePacketReader::kAllSources, sources, file.Path());
  compositePacketReader reader(file.Path(), (options & 2) ? kVideo : kAudio);
  if (reader.IsInvalid()) return;
  reader.DumpPacketData(file.Path(), {kAudio, kVideo});
  nq::fuzz::PlayRecording(reader, (options & 1) != 0, options >> 2);
}
