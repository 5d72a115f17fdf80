// RTP_Packet field access and resizing, the timestamp and sequence counters, payload-type names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtp/RTP_Packet.h"

namespace {

// Copies exactly GetLength() bytes from GetBuffer(), so comparisons cover the whole packet,
// including padding and any extension, and an empty packet gives an empty vector.
std::vector<uint8_t> Bytes(const RTP_Packet& packet) {
  return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
}

TEST(RTP_Packet, ZeroedTwelveBytesReadsAsEmptyHeader) {
  // A null source with length 12 gives a zero-filled block: version 0, CC 0 and no bytes after the
  // fixed header, so the payload, CSRC and extension pointers are null rather than pointing at the
  // block end; the last argument is kept as the arrival time.
  RTP_Packet packet(12, nullptr, 77);
  EXPECT_FALSE(packet.IsEmpty());
  EXPECT_EQ(packet.GetVersion(), 0);
  EXPECT_EQ(packet.GetCsrcCount(), 0);
  EXPECT_EQ(packet.GetPayloadType(), 0);
  EXPECT_EQ(packet.GetHeaderLength(), 12u);
  EXPECT_EQ(packet.GetPayloadLength(), 0u);
  EXPECT_EQ(packet.GetPayload(), nullptr);
  EXPECT_EQ(packet.GetCsrcList(), nullptr);
  EXPECT_EQ(packet.GetExtensionHeader(), nullptr);
  EXPECT_EQ(packet.GetArrivalTime(), 77);
}

TEST(RTP_Packet, EmptyPacketHasNoBlockAndReadsZero) {
  // Length zero means no block at all: getters return zero, and setters such as SetSsrc do nothing
  // instead of allocating one.
  RTP_Packet packet(0, nullptr, -1);
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.GetLength(), 0u);
  EXPECT_EQ(packet.GetSsrc(), 0u);
  EXPECT_EQ(packet.GetPayload(), nullptr);
  packet.SetSsrc(5);  // nothing to write into
  EXPECT_TRUE(packet.IsEmpty());
}

TEST(RTP_Packet, FixedHeaderFieldsAreBigEndian) {
  // 16 bytes leave a 4-byte payload after the 12-byte fixed header.
  RTP_Packet packet(16, nullptr, 0);
  packet.SetVersion(2);
  packet.SetMarker(true);
  packet.SetPayloadType(96);
  packet.SetSequenceNumber(0x1234);
  packet.SetTimestamp(0xA1B2C3D4);
  packet.SetSsrc(0x01020304);
  // Byte 0 is version 2 in the top two bits (0x80); byte 1 is the marker bit 0x80 plus payload
  // type 96 (0x60), giving 0xE0; sequence, timestamp and SSRC follow with the most significant
  // byte first.
  const std::vector<uint8_t> expected = {0x80, 0xE0, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4,
                                         0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(packet), expected);
  EXPECT_EQ(packet.GetVersion(), 2);
  EXPECT_EQ(packet.GetMarker(), 1);
  EXPECT_EQ(packet.GetPayloadType(), 96);
  EXPECT_EQ(packet.GetSequenceNumber(), 0x1234);
  EXPECT_EQ(packet.GetTimestamp(), 0xA1B2C3D4u);
  EXPECT_EQ(packet.GetSsrc(), 0x01020304u);
  EXPECT_EQ(packet.GetPayloadLength(), 4u);
  EXPECT_EQ(packet.GetPayload(), packet.GetBuffer() + 12);

  // Each small field keeps the other bits of its byte.
  packet.SetPayloadType(0);
  EXPECT_EQ(packet.GetMarker(), 1);
  packet.SetMarker(false);
  packet.SetPadding(true);
  packet.SetVersion(1);
  // Version 1 (0x40) plus the padding bit (0x20) gives 0x60; byte 1 is 0 because marker and
  // payload type are both cleared.
  EXPECT_EQ(packet.GetBuffer()[0], 0x60);
  EXPECT_EQ(packet.GetBuffer()[1], 0x00);
}

TEST(RTP_Packet, PaddingCountOnlyWithPaddingFlag) {
  // 0x80 is version 2 with the padding bit clear, so the trailing count byte 3 is ignored until
  // SetPadding(true).
  const uint8_t raw[] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 3};
  RTP_Packet packet(sizeof raw, raw, 0);
  EXPECT_EQ(packet.GetPaddingCount(), 0);
  packet.SetPadding(true);
  EXPECT_EQ(packet.GetPaddingCount(), 3);
  // Only the last byte is rewritten; the packet length stays 16.
  packet.SetPaddingCount(2);
  EXPECT_EQ(packet.GetPaddingCount(), 2);
  EXPECT_EQ(packet.GetLength(), 16u);
  EXPECT_EQ(packet.GetPayloadLength(), 4u);  // padding counts as payload
}

TEST(RTP_Packet, ExtensionInsertedAfterCsrcListAndRemovedAgain) {
  // 20 bytes: header with CC 2 and two CSRCs, then a 3-byte payload.
  std::vector<uint8_t> raw = {0x82, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xC0, 0, 0, 1, 0xC0, 0, 0, 2, 'a', 'b', 'c'};
  // 0x82 is version 2 with CC 2, so the header is 12 + 2 × 4 = 20 bytes and the payload is 23 − 20
  // = 3 bytes.
  RTP_Packet packet(static_cast<uint32_t>(raw.size()), raw.data(), 0);
  ASSERT_EQ(packet.GetHeaderLength(), 20u);
  EXPECT_EQ(packet.GetCsrc(1), 0xC0000002u);

  // Setting X inserts a 4-byte extension header, with profile 0 and word count 0, right after the
  // CSRC list, which moves the payload from offset 20 to 24: 23 + 4 = 27.
  ASSERT_TRUE(packet.SetExtension(true));
  EXPECT_EQ(packet.GetLength(), 27u);
  EXPECT_EQ(packet.GetExtension(), 1);
  EXPECT_EQ(packet.GetExtensionProfile(), 0);
  EXPECT_EQ(packet.GetExtensionLength(), 0u);
  EXPECT_EQ(packet.GetExtensionData(), nullptr);
  EXPECT_EQ(packet.GetExtensionHeader(), packet.GetBuffer() + 20);
  EXPECT_EQ(packet.GetHeaderLength(), 24u);
  EXPECT_EQ(std::memcmp(packet.GetPayload(), "abc", 3), 0);

  packet.SetExtensionProfile(0xBEDE);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 8 bytes are two 32-bit words, so the word count at offset 20 + 3 reads 2, and the packet grows
  // by 8 to 35.
  ASSERT_TRUE(packet.SetExtensionData(8, data));
  EXPECT_EQ(packet.GetLength(), 35u);
  EXPECT_EQ(packet.GetBuffer()[23], 2);  // word count
  EXPECT_EQ(packet.GetExtensionLength(), 8u);
  EXPECT_EQ(std::memcmp(packet.GetExtensionData(), data, 8), 0);
  EXPECT_EQ(std::memcmp(packet.GetPayload(), "abc", 3), 0);
  EXPECT_FALSE(packet.SetExtensionLength(6));  // not whole words
  // Length zero drops the data but keeps the 4-byte header and its profile.
  ASSERT_TRUE(packet.SetExtensionLength(0));
  EXPECT_EQ(packet.GetLength(), 27u);
  EXPECT_EQ(packet.GetExtensionProfile(), 0xBEDE);

  // Clearing X removes the 4-byte header as well, giving back the original 23 bytes exactly.
  ASSERT_TRUE(packet.SetExtension(false));
  EXPECT_EQ(packet.GetExtension(), 0);
  EXPECT_EQ(Bytes(packet), raw);
  EXPECT_TRUE(packet.SetExtension(false));  // nothing to do
  EXPECT_EQ(packet.GetLength(), 23u);
}

TEST(RTP_Packet, ExtensionAccessorsWithoutExtension) {
  // X is clear in these zeroed 20 bytes, so the profile reads 0 and neither length nor profile can
  // be written; byte 12 stays 0.
  RTP_Packet packet(20, nullptr, 0);
  EXPECT_EQ(packet.GetExtensionProfile(), 0);
  EXPECT_FALSE(packet.SetExtensionLength(8));
  packet.SetExtensionProfile(7);
  EXPECT_EQ(packet.GetLength(), 20u);
  EXPECT_EQ(packet.GetBuffer()[12], 0);
}

TEST(RTP_Packet, CsrcCountGrowsAndShrinksAtTheListEnd) {
  // 0x81 means CC 1: one CSRC word, then the 2-byte payload 'p','q', 18 bytes in all.
  const uint8_t raw[] = {0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 'p', 'q'};
  RTP_Packet packet(sizeof raw, raw, 0);
  // Growing to 3 inserts 8 bytes at the end of the list, before the payload (18 + 8 = 26), so CSRC
  // 0 and the payload keep their values.
  ASSERT_TRUE(packet.SetCsrcCount(3));
  EXPECT_EQ(packet.GetLength(), 26u);
  EXPECT_EQ(packet.GetCsrcCount(), 3);
  EXPECT_EQ(packet.GetCsrc(0), 0xAABBCCDDu);
  packet.SetCsrc(1, 0x11111111);
  packet.SetCsrc(2, 0x22222222);
  EXPECT_EQ(packet.GetCsrc(2), 0x22222222u);
  EXPECT_EQ(packet.GetPayloadLength(), 2u);
  EXPECT_EQ(packet.GetPayload()[0], 'p');
  EXPECT_EQ(packet.GetCsrc(3), 0u);  // beyond CC

  // Shrinking removes words from the list end: 26 − 12 = 14, leaving the fixed header and the
  // payload.
  ASSERT_TRUE(packet.SetCsrcCount(0));
  EXPECT_EQ(packet.GetLength(), 14u);
  EXPECT_EQ(packet.GetCsrcList(), nullptr);
  EXPECT_EQ(packet.GetPayload()[1], 'q');
  // CC is a 4-bit field, so 16 cannot be stored.
  EXPECT_FALSE(packet.SetCsrcCount(16));

  const uint8_t list[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The list is copied as big-endian words, so bytes 5..8 become 0x05060708.
  ASSERT_TRUE(packet.SetCsrcList(2, list));
  EXPECT_EQ(packet.GetCsrc(1), 0x05060708u);
}

TEST(RTP_Packet, PayloadSetAndResize) {
  RTP_Packet packet(12, nullptr, 0);
  const uint8_t payload[] = {'x', 'y', 'z'};
  ASSERT_TRUE(packet.SetPayload(3, payload));
  EXPECT_EQ(packet.GetLength(), 15u);
  EXPECT_EQ(packet.GetPayload()[2], 'z');
  ASSERT_TRUE(packet.SetPayloadLength(1));
  EXPECT_EQ(packet.GetLength(), 13u);
  // Resizing to zero returns false but still releases the block, leaving an empty packet.
  EXPECT_FALSE(packet.Resize(0));
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.GetLength(), 0u);
}

TEST(RTP_Packet, InsertBytesRefusesRangesOutsideThePacket) {
  const uint8_t raw[] = {1, 2, 3, 4};
  RTP_Packet packet(sizeof raw, raw, 0);
  // Offset 5 lies past the 4-byte packet.
  EXPECT_FALSE(packet.InsertBytes(5, 1));
  // A negative count removes bytes that end at the offset; 3 bytes before offset 2 would reach
  // below 0.
  EXPECT_FALSE(packet.InsertBytes(2, -3));
  // Removes indices 1 and 2, leaving {1, 4}; the next call inserts 2 bytes at index 1.
  ASSERT_TRUE(packet.InsertBytes(3, -2));
  EXPECT_EQ(Bytes(packet), (std::vector<uint8_t>{1, 4}));
  ASSERT_TRUE(packet.InsertBytes(1, 2));
  EXPECT_EQ(packet.GetLength(), 4u);
  EXPECT_EQ(packet.GetBuffer()[0], 1);
  EXPECT_EQ(packet.GetBuffer()[3], 4);
}

TEST(RTP_Packet, HeaderLongerThanPacketStaysInside) {
  // CC 15 and X set on a 12-byte block: nothing may be read beyond the block.
  const uint8_t raw[] = {0x9F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RTP_Packet packet(sizeof raw, raw, 0);
  EXPECT_EQ(packet.GetPayloadLength(), 0u);
  EXPECT_EQ(packet.GetPayload(), nullptr);
  EXPECT_EQ(packet.GetExtensionHeader(), nullptr);
  EXPECT_EQ(packet.GetExtensionLength(), 0u);
  EXPECT_EQ(packet.GetCsrc(3), 0u);
  EXPECT_FALSE(packet.SetCsrcCount(1));
  EXPECT_FALSE(packet.SetExtension(false));
  // Three bytes do not even cover the sequence and timestamp fields, so both read as zero.
  RTP_Packet tiny(3, raw, 0);
  EXPECT_EQ(tiny.GetTimestamp(), 0u);
  EXPECT_EQ(tiny.GetSequenceNumber(), 0u);
}

TEST(RTP_Packet, SequenceComparisonHasNoWrapRule) {
  // Comparison is plain numeric on the 16-bit numbers, so 65535 counts as greater than 0 even
  // though 0 follows it after a wrap.
  RTP_Packet high(12, nullptr, 0);
  RTP_Packet low(12, nullptr, 0);
  high.SetSequenceNumber(65535);
  low.SetSequenceNumber(0);
  EXPECT_FALSE(high.SequenceLess(low));
  EXPECT_TRUE(high.SequenceGreater(low));
  EXPECT_TRUE(low.SequenceLess(high));
  EXPECT_FALSE(low.SequenceEqual(high));
  low.SetSequenceNumber(65535);
  EXPECT_TRUE(low.SequenceEqual(high));
}

TEST(RTP_Packet, MoveHandsOverTheBlock) {
  RTP_Packet a(12, nullptr, 3);
  a.SetSsrc(42);
  // The source is left empty; move assignment carries both the block and the arrival time.
  RTP_Packet b(std::move(a));
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.GetSsrc(), 42u);
  RTP_Packet c(0, nullptr, 0);
  c = std::move(b);
  EXPECT_EQ(c.GetSsrc(), 42u);
  EXPECT_EQ(c.GetArrivalTime(), 3);
}

TEST(rtp_Timestamp, AdvancesByIncrementAndWraps) {
  // The default increment is 160, and Advance adds it and returns the new value.
  rtp_Timestamp timestamp;
  EXPECT_EQ(timestamp.GetIncrement(), 160u);
  EXPECT_EQ(timestamp.Advance(), 160u);
  EXPECT_EQ(timestamp.Advance(), 320u);
  timestamp.SetTimestamp(0xFFFFFFF0u);
  // 0xFFFFFFF0 + 0xA0 wraps modulo 2^32 to 0x90.
  EXPECT_EQ(timestamp.Advance(), 0x90u);
  // The constructor argument sets the increment; ResetIncrement restores 160.
  rtp_Timestamp other(320);
  EXPECT_EQ(other.Advance(), 320u);
  other.ResetIncrement();
  EXPECT_EQ(other.GetIncrement(), 160u);
}

TEST(rtp_Sequence, NextWrapsToZero) {
  rtp_Sequence sequence;
  EXPECT_EQ(sequence.Get(), 0);
  EXPECT_EQ(sequence.Next(), 1);
  sequence.Set(65535);
  // The counter is 16-bit, so Next after 65535 gives 0.
  EXPECT_EQ(sequence.Next(), 0);
}

TEST(GetPayloadTypeName, Table) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {
      {0, "PCMU-8K-MONO"},    {4, "G7231"},          {12, "G723"},           {34, "H.263"},
      {72, "SR"},             {76, "APP"},           {96, "SPEEX-8K-MONO"},  {112, "L16-16K-MONO"},
      {122, "L16-8K-MONO"},   {124, "PCMA-16K-STEREO"}, {1, "Unknown rtp type "}, {120, "Unknown rtp type "},
      {125, "Unknown rtp type "}, {-1, "Unknown rtp type "}, {200, "Unknown rtp type "},
  };
  // Every unnamed type returns the same text, including its trailing space, so strcmp against it
  // detects unknowns.
  for (const Case& c : cases) EXPECT_STREQ(GetPayloadTypeName(c.type), c.name) << c.type;
  int named = 0;
  for (int type = -5; type < 300; ++type)
    if (std::strcmp(GetPayloadTypeName(type), "Unknown rtp type ") != 0) ++named;
  // Across -5..299, 61 codes have their own name; all others share the unknown text.
  EXPECT_EQ(named, 61);
}

}  // namespace
