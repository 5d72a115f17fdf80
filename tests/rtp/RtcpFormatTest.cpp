// RTCP packets against hand-written golden bytes: report block, SR, RR with amplitudes, SDES, BYE, APP,
// and the report interval.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rtp/RtcpFormat.h"
#include "rtp/TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every byte of the block gets the same value, so each block's place in the output can be
// recognised.
rtp_ReportBlockBytes Block(uint8_t fill) {
  rtp_ReportBlockBytes block;
  block.fill(fill);
  return block;
}

TEST(rtp_ReportBlock, GoldenBytesWithLittleEndianLossWord) {
  rtp_ReportBlock block;
  block.ssrc = 0x11223344;
  block.cumulativeLost = 5;
  // 10 % of 255 is 25.5, truncated to 25 (0x19).
  block.fractionLost = rtp_ReportBlock::FractionFromPercent(10.0);  // 25.5 truncated
  block.extendedHighest = 0x00010002;
  block.jitter = 900;
  block.lsr = 0xAABBCCDD;
  block.dlsr = rtp_ReportBlock::DlsrFromMs(1000);
  // Bytes 4–6 hold the cumulative loss with the low byte first; byte 7 holds the fraction; jitter
  // 900 is 0x0384 big-endian; DlsrFromMs(1000) is 65536, written as 00 01 00 00.
  const rtp_ReportBlockBytes expected = {0x11, 0x22, 0x33, 0x44, 0x05, 0x00, 0x00, 0x19, 0x00, 0x01, 0x00, 0x02,
                                         0x00, 0x00, 0x03, 0x84, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(block.Write(), expected);

  const rtp_ReportBlock back = rtp_ReportBlock::Read(expected.data());
  EXPECT_EQ(back.ssrc, block.ssrc);
  EXPECT_EQ(back.cumulativeLost, 5);
  EXPECT_EQ(back.fractionLost, 25);
  EXPECT_EQ(back.extendedHighest, block.extendedHighest);
  EXPECT_EQ(back.jitter, 900u);
  EXPECT_EQ(back.dlsr, 65536u);
}

// The loss is a signed 24-bit little-endian value clamped to ±0x7FFFFF, so -0x900000 becomes
// -0x7FFFFF, stored as 0x800001 → 01 00 80.
TEST(rtp_ReportBlock, CumulativeLossTable) {
  struct Case {
    int32_t lost;
    uint8_t b4, b5, b6;
    int32_t readBack;
  } cases[] = {
      {-3, 0xFD, 0xFF, 0xFF, -3},
      {-1, 0xFF, 0xFF, 0xFF, -1},
      {0x123456, 0x56, 0x34, 0x12, 0x123456},
      {0x800000, 0xFF, 0xFF, 0x7F, 0x7FFFFF},    // clamped
      {-0x900000, 0x01, 0x00, 0x80, -0x7FFFFF},  // clamped
  };
  for (const Case& c : cases) {
    rtp_ReportBlock block;
    block.cumulativeLost = c.lost;
    const rtp_ReportBlockBytes bytes = block.Write();
    EXPECT_EQ(bytes[4], c.b4) << c.lost;
    EXPECT_EQ(bytes[5], c.b5) << c.lost;
    EXPECT_EQ(bytes[6], c.b6) << c.lost;
    EXPECT_EQ(rtp_ReportBlock::Read(bytes.data()).cumulativeLost, c.readBack) << c.lost;
  }
  EXPECT_EQ(rtp_ReportBlock::FractionFromPercent(100.0), 255);
  EXPECT_EQ(rtp_ReportBlock::FractionFromPercent(0.0), 0);
  // 65536 ms × 65.536 units per ms is 2^32, which wraps to 0.
  EXPECT_EQ(rtp_ReportBlock::DlsrFromMs(65536), 0u);  // wraps after 65.536 s
}

TEST(FormatRtcpReport, SenderReportHasZeroTimestamps) {
  // The previous contents of out are replaced, not appended to.
  Bytes out = {9, 9, 9};
  // The arguments after the SSRC, 7 and 0x1000, land in the last two header words; both timestamp
  // words are written as zero, and the amplitude table adds nothing to a sender report.
  FormatRtcpReport(RTCP_SR, 0x01020304, 7, 0x1000, {Block(0xAB)}, {{5, 5}}, out);
  // One block gives 0x81; 28 header bytes + 24 = 52 bytes, so the length field is 52 / 4 − 1 = 12.
  Bytes expected = {0x81, 200, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0,
                    0,    0,   0,    0,    0,    0,    0,    7,    0, 0, 0x10, 0};
  expected.insert(expected.end(), 24, 0xAB);
  EXPECT_EQ(out, expected);
}

TEST(FormatRtcpReport, ReceiverReportWithoutBlocksIsEightBytes) {
  Bytes out;
  FormatRtcpReport(RTCP_RR, 0xCAFEBABE, 0, 0, {}, {{1, 100}}, out);
  // With no blocks the count is 0 and 8 bytes give the length word 1.
  EXPECT_EQ(out, (Bytes{0x80, 201, 0x00, 0x01, 0xCA, 0xFE, 0xBA, 0xBE}));
}

TEST(FormatRtcpReport, ReceiverReportWithAmplitudeExtension) {
  Bytes out;
  FormatRtcpReport(RTCP_RR, 0x00000001, 0, 0, {Block(1), Block(2), Block(3)}, {{30, 70000}, {10, 0x1234}, {20, 2}},
                   out);
  // 8 + 3 × 24 = 80 bytes of report plus a 12-byte extension gives 92, so the length field is 92 /
  // 4 − 1 = 22.
  ASSERT_EQ(out.size(), 92u);
  EXPECT_EQ(out[0], 0x83);
  EXPECT_EQ(out[1], 201);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 22);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[8 + 48], 3);
  // Type 256, length 12 bytes, amplitudes in ascending SSRC order (70000 clamped), two zero bytes.
  const Bytes extension(out.begin() + 80, out.end());
  EXPECT_EQ(extension, (Bytes{0x01, 0x00, 0x00, 0x0C, 0x12, 0x34, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x00}));

  std::vector<uint16_t> amplitudes;
  ASSERT_TRUE(ReadAmplitudeExtension(out.data(), static_cast<uint32_t>(out.size()), amplitudes));
  EXPECT_EQ(amplitudes, (std::vector<uint16_t>{0x1234, 2, 0xFFFF}));

  // A table out of step with the blocks gives no extension.
  FormatRtcpReport(RTCP_RR, 1, 0, 0, {Block(1), Block(2)}, {{10, 1}}, out);
  EXPECT_EQ(out.size(), 56u);
  amplitudes.clear();
  EXPECT_FALSE(ReadAmplitudeExtension(out.data(), static_cast<uint32_t>(out.size()), amplitudes));
}

TEST(FormatRtcpReport, KeepsTheFirst31BlocksAndTraces) {
  TraceCapture trace;
  std::vector<rtp_ReportBlockBytes> blocks;
  std::map<uint32_t, uint32_t> amplitudes;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(Block(static_cast<uint8_t>(i)));
    amplitudes[i] = i;
  }
  Bytes out;
  FormatRtcpReport(RTCP_SR, 1, 0, 0, blocks, amplitudes, out);
  // The block count is a 5-bit field, so at most 31 blocks fit; the last byte comes from block 30
  // and reads 30.
  EXPECT_EQ(out.size(), 28u + 31 * 24);
  EXPECT_EQ(out[0], 0x80 | 31);
  EXPECT_EQ(out.back(), 30);
  EXPECT_TRUE(trace.Has("Sent 31 of 40 reports")) << trace.Text();

  FormatRtcpReport(RTCP_RR, 1, 0, 0, blocks, amplitudes, out);
  // 31 two-byte amplitudes are 62 bytes, padded to 64, plus the 4-byte header: 68.
  EXPECT_EQ(out.size(), 8u + 31 * 24 + 68);  // 31 amplitudes in 16 words, 4-byte header
  EXPECT_EQ(out[3], (out.size() / 4 - 1));
}

TEST(ReadAmplitudeExtension, StaysInsideTruncatedPackets) {
  Bytes out;
  FormatRtcpReport(RTCP_RR, 1, 0, 0, {Block(0), Block(0)}, {{1, 7}, {2, 8}}, out);
  // 8 + 48 = 56 report bytes plus a header and two amplitudes (4 + 4) gives 64.
  ASSERT_EQ(out.size(), 64u);
  std::vector<uint16_t> values;
  // Received bytes end after the first amplitude.
  EXPECT_TRUE(ReadAmplitudeExtension(out.data(), 62, values));
  EXPECT_EQ(values, (std::vector<uint16_t>{7}));
  values.clear();
  // At 56 bytes no extension byte is present.
  EXPECT_FALSE(ReadAmplitudeExtension(out.data(), 56, values));
  // The length field says the packet ends before the extension.
  out[3] = 13;
  EXPECT_FALSE(ReadAmplitudeExtension(out.data(), 64, values));
  EXPECT_FALSE(ReadAmplitudeExtension(out.data(), 3, values));
  // None of the failed reads added anything to values.
  EXPECT_TRUE(values.empty());
}

TEST(FormatSdesPacket, SingleCharacterCname) {
  Bytes out;
  FormatSdesPacket(0x0A0B0C0D, {{RTCP_SDES_CNAME, "x"}}, {}, out);
  // The CNAME item is type 1, length 1, 'x', and one zero byte ends it and completes the word: 12
  // bytes, length field 2.
  EXPECT_EQ(out, (Bytes{0x81, 0xCA, 0x00, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x01, 'x', 0x00}));
}

TEST(FormatSdesPacket, EmptyCnameAlwaysAndFullWordGetsFourZeros) {
  Bytes out;
  // CNAME "" (2 bytes) + NAME "ab" (4 bytes) = 6 bytes after the SSRC... plus 2 to the word.
  FormatSdesPacket(1, {{RTCP_SDES_NAME, "ab"}}, {}, out);
  EXPECT_EQ(out, (Bytes{0x81, 0xCA, 0x00, 0x03, 0, 0, 0, 1, 0x01, 0x00, 0x02, 0x02, 'a', 'b', 0, 0}));
  // CNAME "ab" + NOTE "ab" = 8 bytes: items end on a word boundary, four zero bytes follow.
  FormatSdesPacket(1, {{RTCP_SDES_NOTE, "ab"}, {RTCP_SDES_CNAME, "ab"}}, {}, out);
  // Items are written by type order whatever the input order: CNAME (1) before NOTE (7).
  EXPECT_EQ(out, (Bytes{0x81, 0xCA, 0x00, 0x04, 0, 0, 0, 1, 0x01, 0x02, 'a', 'b', 0x07, 0x02, 'a', 'b', 0, 0, 0, 0}));
}

TEST(FormatSdesPacket, PrivateItemsInKeyOrder) {
  const std::string encoding = MakePrivItemKey(RTCP_SDES_PRIV, "Encoding");
  // The key is a length byte 16, then the item type as eight decimal digits, then the name.
  EXPECT_EQ(encoding, std::string("\x10" "00000008Encoding"));
  Bytes out;
  FormatSdesPacket(2, {{RTCP_SDES_CNAME, "c"}},
                   {{MakePrivItemKey(8, "Protocol"), "udp"}, {encoding, "PCMU-8K-MONO"}}, out);
  Bytes expected = {0x81, 0xCA, 0, 0, 0, 0, 0, 2, 0x01, 0x01, 'c'};
  auto append = [&](const std::string& key, const std::string& value) {
    expected.push_back(8);
    expected.push_back(static_cast<uint8_t>(key.size() + value.size()));
    expected.insert(expected.end(), key.begin(), key.end());
    expected.insert(expected.end(), value.begin(), value.end());
  };
  append(encoding, "PCMU-8K-MONO");  // "\x10" "...Encoding" sorts before "\x10" "...Protocol"
  append(MakePrivItemKey(8, "Protocol"), "udp");
  // Always 1 to 4 zero bytes: when the items already end on a word boundary, a full zero word is
  // added.
  expected.insert(expected.end(), 4 - expected.size() % 4, 0);
  // The 16-bit length field is the word count minus one; its low byte is enough here.
  expected[3] = static_cast<uint8_t>(expected.size() / 4 - 1);
  EXPECT_EQ(out, expected);
}

TEST(FormatSdesPacket, OverlongTextsAreCutSoLengthBytesAreTrue) {
  Bytes out;
  // Each item's length byte caps it at 255; for the private item the 17-byte key leaves 238 value
  // bytes.
  FormatSdesPacket(3, {{RTCP_SDES_CNAME, std::string(300, 'c')}},
                   {{MakePrivItemKey(8, "Encoding"), std::string(300, 'v')}}, out);
  ASSERT_EQ(out.size() % 4, 0u);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[9], 255);
  const size_t priv = 10 + 255;
  EXPECT_EQ(out[priv], 8);
  EXPECT_EQ(out[priv + 1], 255);
  EXPECT_EQ(out[priv + 2], 0x10);
  // The last of the 255 private bytes is still a value byte, and the terminating zero follows.
  EXPECT_EQ(out[priv + 2 + 255 - 1], 'v');
  EXPECT_EQ(out[priv + 2 + 255], 0);  // END
  EXPECT_EQ(out.size() / 4 - 1, static_cast<size_t>(out[2] << 8 | out[3]));
}

TEST(FormatByePacket, EightBytes) {
  Bytes out = {1, 2, 3};
  FormatByePacket(0xDEADBEEF, out);
  // BYE carries one source: 0x81, type 203, and a length of 1 word over 8 bytes.
  EXPECT_EQ(out, (Bytes{0x81, 203, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(IsAppPacket, Table) {
  // The length field 3 means (3 + 1) × 4 = 16 bytes, matching the data; the name starts at offset
  // 8.
  const Bytes app = {0x80, 204, 0, 3, 0, 0, 0, 1, 'N', 'Q', 'R', 'L', 1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes packet;
    bool expected;
  } cases[] = {
      {"NQRL", app, true},
      {"NQVI", app, false},
      {"NQ", app, true},
      {"NQRL", Bytes(app.begin(), app.end() - 4), false},        // length field no longer matches
      {"NQRL", Bytes(app.begin(), app.begin() + 11), false},     // too short
      {"NQRLxxxxx", app, false},                                  // name beyond the data
  };
  // The name is compared only for its own length, so "NQ" matches; a 9-character name needs 8 + 9
  // = 17 bytes, more than the 16 given.
  for (const Case& c : cases)
    EXPECT_EQ(IsAppPacket(c.name, c.packet.data(), static_cast<uint32_t>(c.packet.size())), c.expected) << c.name;
  Bytes subtype = app;
  // The low five bits (subtype) are ignored, but the version must be 2 and the type 204.
  subtype[0] = 0x85;
  EXPECT_TRUE(IsAppPacket("NQRL", subtype.data(), 16));
  Bytes wrongVersion = app;
  wrongVersion[0] = 0x40;
  EXPECT_FALSE(IsAppPacket("NQRL", wrongVersion.data(), 16));
  Bytes wrongType = app;
  wrongType[1] = 203;
  EXPECT_FALSE(IsAppPacket("NQRL", wrongType.data(), 16));
  EXPECT_FALSE(IsAppPacket("NQRL", nullptr, 16));
}

TEST(ComputeRtcpInterval, Table) {
  // Small sessions fall back to the 5-second minimum, as do zero members or zero bandwidth below.
  EXPECT_DOUBLE_EQ(ComputeRtcpInterval(10, 1, 64000.0, 100.0), 5.0);
  // 400 × 1000 / 64000 gives 6.25.
  EXPECT_DOUBLE_EQ(ComputeRtcpInterval(400, 200, 64000.0, 1000.0), 6.25);
  EXPECT_DOUBLE_EQ(ComputeRtcpInterval(400, 100, 64000.0, 1000.0), 6.25);  // quarter rule: 100 x 1000 / 16000
  EXPECT_DOUBLE_EQ(ComputeRtcpInterval(0, 0, 64000.0, 0.0), 5.0);
  EXPECT_DOUBLE_EQ(ComputeRtcpInterval(10, 1, 0.0, 100.0), 5.0);
}

}  // namespace
