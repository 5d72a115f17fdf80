// Fuzz target: what a remote source's RTP and RTCP feed into its state: SDES and PRIV items, RTP headers
// for sequence tracking, sender reports, report blocks and the amplitude extension of receiver reports.
#include <algorithm>

#include "FuzzTarget.h"
#include "rtp/RtcpFormat.h"
#include "rtp/rtp_Source.h"

namespace {
// The input is a run of records: a kind byte, a length byte and that many content bytes.
enum Kind { kSdesItem, kRtpPacket, kSenderReport, kReportBlock, kReceiverReport, kKinds };

// The length is a single byte, so content longer than 255 bytes would wrap and misframe the
// record.
void AddRecord(std::string& out, Kind kind, const std::vector<uint8_t>& content) {
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(content.size()));
  out.append(content.begin(), content.end());
}

// The type byte followed by the text with no length byte, as the kSdesItem case splits it.
std::vector<uint8_t> SdesItem(int type, const std::string& text) {
  std::vector<uint8_t> item(1 + text.size());
  item[0] = static_cast<uint8_t>(type);
  std::copy(text.begin(), text.end(), item.begin() + 1);
  return item;
}

// Three seeds: the SDES items alone, the packets and reports alone, and both in one run.
std::vector<std::string> Seeds() {
  std::string items;
  AddRecord(items, kSdesItem, SdesItem(RTCP_SDES_CNAME, "member@127.0.0.1"));
  AddRecord(items, kSdesItem, SdesItem(RTCP_SDES_PRIV, MakePrivItemKey(RTCP_SDES_PRIV, "Encoding") + "PCMU-8K-MONO"));
  AddRecord(items, kSdesItem, SdesItem(RTCP_SDES_PRIV, MakePrivItemKey(RTCP_SDES_PRIV, "NativeSize") + "320x240"));
  std::string stream;
  // Sequences 1, 2, 3, 5, 4, 40000 give the tracker a gap, a late packet and a large jump; each
  // record is a 12-byte header for the source's SSRC plus two payload bytes.
  for (uint16_t sequence : {1, 2, 3, 5, 4, 40000}) {
    AddRecord(stream, kRtpPacket, {0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0,
                                   0, static_cast<uint8_t>(sequence), 0, 1, 2, 3, 4, 9, 9});
  }
  std::vector<uint8_t> sr, rr;
  FormatRtcpReport(200, 0x01020304, 5, 800, {}, {}, sr);
  AddRecord(stream, kSenderReport, sr);
  rtp_ReportBlock block;
  block.ssrc = 0x11111111;
  block.cumulativeLost = 3;
  block.fractionLost = 12;
  block.lsr = 0x12345678;
  block.dlsr = rtp_ReportBlock::DlsrFromMs(250);
  const rtp_ReportBlockBytes bytes = block.Write();
  AddRecord(stream, kReportBlock, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // A receiver report with the same block twice and two amplitude pairs.
  FormatRtcpReport(201, 0x01020304, 0, 0, {bytes, bytes}, {{1, 100}, {2, 2000}}, rr);
  AddRecord(stream, kReceiverReport, rr);
  return {items, stream, items + stream};
}
}  // namespace

NQ_FUZZ_TARGET(rtp_source, Seeds) {
  rtp_Source source(0x01020304);
  size_t at = 0;
  // The length is clipped to what remains, so at never passes size and size - at cannot wrap; a
  // truncated last record is handled with fewer bytes and ends the loop.
  while (size - at >= 2) {
    // Every byte maps to a kind: for example 7 % 5 = 2, a sender report.
    const int kind = data[at] % kKinds;
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* content = data + at + 2;
    at += 2 + length;
    const uint32_t n = static_cast<uint32_t>(length);
    switch (kind) {
      case kSdesItem:
        // Empty content is skipped because content[0] would lie past the record.
        if (length > 0)
          source.SetSdesItem(content[0], std::string(reinterpret_cast<const char*>(content) + 1, length - 1), true);
        break;
      case kRtpPacket:
        source.UpdateSequence(content, n, 28);
        break;
      case kSenderReport:
        source.OnSenderReport(content, n);
        break;
      case kReportBlock:
        // Contents shorter than one block are skipped; longer ones use only the first kSize bytes,
        // fed to all three calls.
        if (length >= rtp_ReportBlock::kSize) {
          source.OnReportBlock(content);
          source.AddReport(rtp_ReportBlock::Read(content).ssrc, content);
          source.SetOwnReport(0, content);
        }
        break;
      case kReceiverReport: {
        std::vector<uint16_t> amplitudes;
        (void)ReadAmplitudeExtension(content, n, amplitudes);
        break;
      }
    }
  }
  std::vector<uint8_t> out;
  // The outputs are read from whatever state the records left.
  source.FormatSdes(out);
  (void)source.FormatReportBlock(out, false);
  (void)source.GetRxLoss();
  (void)source.GetRxJitter();
  std::string value;
  (void)source.GetPrivItem(RTCP_SDES_PRIV, "Encoding", value);
}
