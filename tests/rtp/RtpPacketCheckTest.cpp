// Validity checks and trace texts of RTP packets and RTCP compounds, including truncated and hostile bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/RtcpFormat.h"
#include "rtp/RtpPacketCheck.h"
#include "rtp/TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Narrows a vector's size to the uint32_t length that the checks and formatters take.
uint32_t Size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

// Builds a zero-filled packet of length bytes with its first two header bytes set. Byte 0 holds
// the version, padding, extension and CSRC-count bits, and byte 1 the marker and payload type.
// Byte 0 is always written, so length must be at least 1.
Bytes Rtp(uint8_t byte0, uint8_t byte1, size_t length) {
  Bytes packet(length, 0);
  packet[0] = byte0;
  if (length > 1) packet[1] = byte1;
  return packet;
}

// Each case sits on one limit. 0x80 is version 2 with no flags, and 12 bytes is the smallest
// accepted header. 0xC8 is the marker plus payload type 72. A CSRC count of 1 makes the header 16
// bytes, so 16 bytes fail and 17 pass. With X set, the 4-byte extension header must fit: 15 bytes
// fail. With CC 2, the extension header would end at byte 24, so 22 bytes fail.
TEST(IsValidRtpPacket, Table) {
  struct Case {
    const char* what;
    Bytes packet;
    bool valid;
  } cases[] = {
      {"11 bytes", Rtp(0x80, 0, 11), false},
      {"12 bytes, no flags", Rtp(0x80, 0, 12), true},
      {"version 1", Rtp(0x40, 0, 12), false},
      {"payload type 72 with marker", Rtp(0x80, 0xC8, 20), false},
      {"payload type 73", Rtp(0x80, 73, 20), false},
      {"payload type 74", Rtp(0x80, 74, 20), true},
      {"CC 1, 16 bytes", Rtp(0x81, 0, 16), false},
      {"CC 1, 17 bytes", Rtp(0x81, 0, 17), true},
      {"CC 15, 12 bytes", Rtp(0x8F, 0, 12), false},
      {"X, no room for extension header", Rtp(0x90, 0, 15), false},
      {"X, CC 2, header cut inside extension header", Rtp(0x92, 0, 22), false},
  };
  // Streaming c.what into the expectation names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(IsValidRtpPacket(c.packet.data(), Size(c.packet)), c.valid) << c.what;
  // A null pointer is refused even with a nonzero length.
  EXPECT_FALSE(IsValidRtpPacket(nullptr, 20));

  // Padding: the last byte counts the padding bytes, itself included, and the padding must lie after the
  // header, the CSRCs and the extension. It may take the whole payload.
  const Case paddingCases[] = {
      {"P, count 0", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0, 0, 0}, false},
      {"P, count 1, padding only", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1}, true},
      {"P, 12 bytes", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}, false},
      {"P, one payload byte left", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0, 0, 3}, true},
      {"P, padding fills the payload", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, true},
      {"P, padding into the header", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5}, false},
      {"P, count 255 in 16 bytes", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 255}, false},
      {"P, CC 1, padding fills the payload",
       {0xA1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0xAA, 0, 0, 4}, true},
      {"P, CC 1, padding into the CSRC",
       {0xA1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0xAA, 0, 0, 5}, false},
      {"P, X 1 word, padding fills the payload",
       {0xB0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xAA, 0, 0, 4}, true},
      {"P, X 1 word, padding into the extension",
       {0xB0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xAA, 0, 0, 5}, false},
      {"P, CC 1, X 1 word, one payload byte left",
       {0xB1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xAA, 0, 0, 3}, true},
      {"P, CC 1, X 1 word, padding into the extension",
       {0xB1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xAA, 0, 0, 5}, false},
  };
  // A worked case: 0xA0 sets P. In 16 bytes with count 4, bytes 12..15 are all padding and pass,
  // while count 5 would reach byte 11 of the header. With CC 1 the header is 16 bytes, so in 20
  // bytes count 4 fits and 5 reaches the CSRC. With one extension word the header ends at 20, so
  // in 24 bytes count 4 fits and 5 reaches the extension.
  for (const Case& c : paddingCases) EXPECT_EQ(IsValidRtpPacket(c.packet.data(), Size(c.packet)), c.valid) << c.what;

  // Byte 15 is the low byte of the extension length in words. With one word, the 12-byte header,
  // 4-byte extension header and 4 bytes of extension take 20 bytes, and the 21st is the payload.
  Bytes extended = Rtp(0x90, 0, 21);
  extended[15] = 1;  // one extension word
  EXPECT_TRUE(IsValidRtpPacket(extended.data(), 21));
  EXPECT_FALSE(IsValidRtpPacket(extended.data(), 20));  // 12 + 4 + 4 = 20 leaves no payload
}

// From the texts checked below, the arguments 1, 2 and 3 show up as SSRC, packets sent and octets
// sent. With no report blocks the SR is 28 bytes.
Bytes SenderReport() {
  Bytes out;
  FormatRtcpReport(RTCP_SR, 1, 2, 3, {}, {}, out);
  return out;
}

// One SDES chunk for SSRC 1 with a CNAME item. The 4 + 4 + 2 + 7 = 17 bytes are padded to 20,
// which shows as LENGTH=4 in the texts below. SR plus SDES makes a 48-byte compound.
Bytes Sdes() {
  Bytes out;
  FormatSdesPacket(1, {{RTCP_SDES_CNAME, "me@host"}}, {}, out);
  return out;
}

// a is taken by value, so the caller's vector is never changed; the copy is extended and returned.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IsValidRtcpPacket, Table) {
  // Every malformed input below starts from the valid 48-byte SR + SDES compound and changes one
  // thing.
  const Bytes compound = Concat(SenderReport(), Sdes());
  Bytes longer = compound;
  longer[3] += 1;  // first packet claims 4 bytes more than received
  Bytes sdesFirst = Concat(Sdes(), SenderReport());
  Bytes badVersion = compound;
  badVersion[0] = 0x40;
  // Four bytes are appended and P is set on the first packet. The last byte, 4, counts the
  // padding, and the expected result is 48, the compound without its padding.
  Bytes padded = Concat(compound, Bytes{0, 0, 0, 4});
  padded[0] |= 0x20;
  Bytes overPadded = compound;
  // With P set and the last byte 200, the padding would be longer than the whole compound.
  overPadded[0] |= 0x20;
  overPadded.back() = 200;
  Bytes tail = Concat(compound, Bytes{0x80, 0xCA});  // 2 stray bytes: fewer than a header remain
  // A length field of 0xFFFF words means (0xFFFF + 1) x 4 = 262144 bytes, far past the 48
  // received, as the expected trace shows.
  Bytes lengthWrap = compound;
  lengthWrap[2] = 0xFF;
  lengthWrap[3] = 0xFF;

  // result is the returned byte count, or -1 on rejection. trace is a text the check must have
  // written, or nullptr when the text is not checked.
  struct Case {
    const char* what;
    Bytes packet;
    int result;
    const char* trace;
  } cases[] = {
      {"SR + SDES", compound, static_cast<int>(compound.size()), nullptr},
      {"3 bytes", Bytes{0x80, 200, 0}, -1, " RTCP header not present"},
      {"version 1", badVersion, -1, " RTCP invalid version -> 1"},
      {"SDES first", sdesFirst, -1, " RTCP improperly formed compound packet common.pt -> 202"},
      {"lengths 4 bytes too long", longer, -1, " RTCP incorrect packet length - r = "},
      {"padding 4", padded, static_cast<int>(compound.size()), nullptr},
      {"padding beyond length", overPadded, -1, " RTCP incorrectly set padding -> npadding =200"},
      {"stray tail", tail, -1, " RTCP incorrect packet length - r = "},
      {"huge length field", lengthWrap, -1, " RTCP incorrect packet length - r = 262144 end=48"},
  };
  for (const Case& c : cases) {
    // The capture is made inside the loop, so each case's Has looks only at what its own call
    // traced.
    TraceCapture trace;
    EXPECT_EQ(IsValidRtcpPacket(c.packet.data(), Size(c.packet)), c.result) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.what << ": " << trace.Text();
    }
  }
  // A null pointer is rejected with -1 whatever the length.
  EXPECT_EQ(IsValidRtcpPacket(nullptr, 8), -1);

  // The BYE alone is 8 bytes, a header and one SSRC, and is accepted although it is neither SR nor
  // RR.
  Bytes bye;
  FormatByePacket(7, bye);
  EXPECT_EQ(IsValidRtcpPacket(bye.data(), Size(bye)), 8);  // a lone goodbye is a compound
}

// This checks one subpacket on its own. With one block, an SR needs 8 + 20 + 24 = 52 bytes, so 40
// fail. An RR needs 8 + 24 = 32. A BYE with source count 2 needs 4 + 2 x 4 = 12.
TEST(IsValidRtcpSubpacket, Table) {
  Bytes sr(40, 0);
  sr[0] = 0x81;
  sr[1] = RTCP_SR;
  Bytes rr(32, 0);
  rr[0] = 0x81;
  rr[1] = RTCP_RR;
  Bytes bye(8, 0);
  bye[0] = 0x82;
  bye[1] = RTCP_BYE;
  Bytes sdes = Sdes();
  Bytes padded = sdes;
  padded[0] |= 0x20;
  // The SDES is 20 bytes, so a padding count of 17 would cover everything but its first 3 bytes
  // and reach into the header.
  padded.back() = static_cast<uint8_t>(padded.size() - 3);

  struct Case {
    const char* what;
    Bytes packet;
    bool valid;
    const char* trace;
  } cases[] = {
      {"SR RC 1 in 40 bytes", sr, false, " RTCP_SR subpacket has only 40 of 52 bytes"},
      {"RR RC 1 in 32 bytes", rr, true, nullptr},
      {"BYE SC 2 in 8 bytes", bye, false, " RTCP_BYE subpacket has only 8 of 12 bytes"},
      {"SDES", sdes, true, nullptr},
      {"3 bytes", Bytes{0x80, 202, 0}, false, " RTCP subpacket header not present"},
      {"version 3", Bytes{0xC0, 202, 0, 0}, false, " RTCP invalid subpacket version -> 3"},
      {"padding over the header", padded, false, " RTCP subpacket incorrectly set padding -> npadding ="},
  };
  for (const Case& c : cases) {
    TraceCapture trace;
    EXPECT_EQ(IsValidRtcpSubpacket(c.packet.data(), Size(c.packet)), c.valid) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.what << ": " << trace.Text();
    }
  }
  // One byte short of the 32 that an RR with one block needs.
  rr.resize(31);
  EXPECT_FALSE(IsValidRtcpSubpacket(rr.data(), Size(rr)));
}

TEST(FormatRtpPacket, Texts) {
  // A null packet gives the invalid-packet line with the length passed.
  EXPECT_EQ(FormatRtpPacket(nullptr, 0), "[invalid packet, length=0]\n");
  const Bytes one = {0x80};
  // From one byte, only the fields of byte 0 are printed, with no newline.
  EXPECT_EQ(FormatRtpPacket(one.data(), 1), "V=2 P=0 X=0 CC=0 ");
  const Bytes six = {0x80, 0x80, 0x01, 0x02, 0, 0};
  // With 6 bytes the text stops after the sequence: 0x80 in byte 1 is the marker with payload type
  // 0, and 0x0102 = 258.
  EXPECT_EQ(FormatRtpPacket(six.data(), 6), "V=2 P=0 X=0 CC=0 M=1 PT=PCMU-8K-MONO SEQ=258\n");

  // CC 1, payload type 96, sequence 5, timestamp 160, SSRC 9, CSRC 3, then 3 payload bytes. The
  // unprintable 0x01 appears as '.', giving "hi.".
  Bytes packet = {0x81, 96, 0, 5, 0, 0, 0, 160, 0, 0, 0, 9, 0, 0, 0, 3, 'h', 'i', 0x01};
  EXPECT_EQ(FormatRtpPacket(packet.data(), Size(packet)),
            "V=2 P=0 X=0 CC=1 M=0 PT=SPEEX-8K-MONO SEQ=5\nTS=160\nSSRC=9\nCSRC=3\n\nhi.\n");
  // The CSRC list runs past the bytes: no CSRC and no payload text.
  EXPECT_EQ(FormatRtpPacket(packet.data(), 14), "V=2 P=0 X=0 CC=1 M=0 PT=SPEEX-8K-MONO SEQ=5\nTS=160\nSSRC=9\n\n");
  // 32 payload bytes are summarized by their count instead of being dumped.
  Bytes large = Rtp(0x80, 0, 12 + 32);
  EXPECT_NE(FormatRtpPacket(large.data(), Size(large)).find("<32 bytes>\n"), std::string::npos);
}

TEST(FormatRtcpPacket, Texts) {
  const Bytes two = {0x80, 200};
  // Two bytes are too few for an RTCP header.
  EXPECT_EQ(FormatRtcpPacket(two.data(), 2), "[invalid packet, length=2]\n");

  // A cumulative loss of -1 is printed as 16777215, the 24-bit pattern 0xFFFFFF.
  rtp_ReportBlock block;
  block.ssrc = 77;
  block.cumulativeLost = -1;
  block.fractionLost = 25;
  Bytes sr;
  FormatRtcpReport(RTCP_SR, 1, 2, 3, {block.Write()}, {}, sr);
  const Bytes compound = Concat(sr, Sdes());
  // LENGTH is in words minus one: the SR with one block is 52 bytes, so 12, and the 20-byte SDES
  // gives 4.
  EXPECT_EQ(FormatRtcpPacket(compound.data(), Size(compound)),
            "V=2 P=0 RC=1 PT=SR LENGTH=12\n"
            "SSRC=1\nNTP=00\nTS=0\nPSENT=2\nOSENT=3\n"
            "SSRC=77\nFLOST=25 TLOST=16777215\nEHSR=0\nJITTER=0\nLSR=0\nDLSR=0\n"
            "V=2 P=0 RC=1 PT=SDES LENGTH=4\n"
            "SSRC=1\nTYPE=CNAME\nLENGTH=7\nDATA=me@host\n");

  Bytes rr;
  // The pair {77, 300} adds an amplitude list to the RR, which the text shows as one entry of 300.
  FormatRtcpReport(RTCP_RR, 5, 0, 0, {block.Write()}, {{77, 300}}, rr);
  const std::string rrText = FormatRtcpPacket(rr.data(), Size(rr));
  EXPECT_NE(rrText.find("TYPE=AMPLITUDES COUNT=1\nAMP=300\n"), std::string::npos) << rrText;

  Bytes bye;
  FormatByePacket(99, bye);
  EXPECT_EQ(FormatRtcpPacket(bye.data(), Size(bye)), "V=2 P=0 RC=1 PT=BYE LENGTH=1\nSSRC=99\n");

  // APP, 16 bytes (length 3): SSRC 4, the name NQBR, then data whose zero byte prints as '.'. No
  // common header line is expected for APP.
  const Bytes app = {0x80, 204, 0, 3, 0, 0, 0, 4, 'N', 'Q', 'B', 'R', 'M', 'A', 'P', 0};
  EXPECT_EQ(FormatRtcpPacket(app.data(), Size(app)), "SSRC=4\nNAME=NQBR\nDATA=MAP.\n");

  // Truncated compound: the second packet's header is announced but cut.
  const Bytes cut(compound.begin(), compound.end() - 2);
  EXPECT_NE(FormatRtcpPacket(cut.data(), Size(cut)).find("[invalid subpacket, length=18]"), std::string::npos);
  Bytes overPadded = bye;
  overPadded[0] |= 0x20;
  overPadded.back() = 200;
  EXPECT_EQ(FormatRtcpPacket(overPadded.data(), 8),
            "V=2 P=1 RC=1 PT=BYE LENGTH=1\n[padding length=200> packet length=8]\n");
}

// Item and source counts that run past the packet are not followed. Only the header and the first
// SSRC are printed.
TEST(FormatRtcpPacket, SdesTextStaysInsideThePacket) {
  // One chunk whose item claims 200 bytes in an 16-byte packet; a BYE claiming 31 sources in 8 bytes.
  const Bytes sdes = {0x81, 202, 0, 3, 0, 0, 0, 1, 1, 200, 'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(FormatRtcpPacket(sdes.data(), Size(sdes)), "V=2 P=0 RC=1 PT=SDES LENGTH=3\nSSRC=1\n");
  const Bytes bye = {0x9F, 203, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(FormatRtcpPacket(bye.data(), Size(bye)), "V=2 P=0 RC=31 PT=BYE LENGTH=1\nSSRC=1\n");
}

TEST(PacketChecks, SurviveRandomBytes) {
  // Every check and text over random and random-but-plausible headers; ASan reports any overrun.
  std::mt19937 random(1234);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 79, including the empty and sub-header cases.
    const size_t length = random() % 80;
    Bytes bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // Half the rounds get version 2 and an RTCP type from 200 to 204, so the checks go past their
    // first tests.
    if (length > 1 && round % 2 == 0) {
      bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x3F));
      bytes[1] = static_cast<uint8_t>(200 + random() % 5);
    }
    // A zero high byte keeps the announced length at most 255 words, so length handling is tried
    // with small values too.
    if (length > 3 && round % 4 == 0) bytes[2] = 0;
    // A copy of exactly length bytes, so that any read beyond it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length == 0 ? 1 : length]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const uint32_t n = static_cast<uint32_t>(length);
    IsValidRtpPacket(exact.get(), n);
    const int valid = IsValidRtcpPacket(exact.get(), n);
    // An accepted compound never claims more bytes than it was given.
    if (valid > 0) {
      EXPECT_LE(valid, static_cast<int>(n));
    }
    IsValidRtcpSubpacket(exact.get(), n);
    FormatRtpPacket(exact.get(), n);
    FormatRtcpPacket(exact.get(), n);
    // The amplitude reader and the APP test only need to return; their results are not checked.
    std::vector<uint16_t> amplitudes;
    ReadAmplitudeExtension(exact.get(), n, amplitudes);
    IsAppPacket("NQRL", exact.get(), n);
  }
}

TEST(FormatOptionList, QuotedPairsInKeyOrder) {
  std::ostringstream out;
  // The pairs are given with ttl first, but printed sorted by key, each quoted and separated by ",
  // ". An empty list prints nothing.
  FormatOptionList(out, {{"ttl", "255"}, {"dscp", "46"}});
  EXPECT_EQ(out.str(), "\"dscp\"=\"46\", \"ttl\"=\"255\"");
  std::ostringstream empty;
  FormatOptionList(empty, {});
  EXPECT_EQ(empty.str(), "");
}

}  // namespace
