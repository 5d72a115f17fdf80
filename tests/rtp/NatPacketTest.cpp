// NAT mapping packets: golden bytes and sizes, header and command tests, the process-wide sequence counter.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtp/NatPacket.h"
#include "rtp/TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a data packet in two passes: a call with a null buffer and zero capacity returns the size
// needed, and the writing call must return that same size. The sequence is passed in rather than
// drawn.
Bytes Data(const std::string& text, uint16_t sequence) {
  Bytes out(FormatDataNatPacket(nullptr, 0, text, sequence));
  EXPECT_EQ(FormatDataNatPacket(out.data(), static_cast<uint32_t>(out.size()), text, sequence), out.size());
  return out;
}

Bytes Ctrl(const std::string& text) {
  Bytes out(FormatCtrlNatPacket(nullptr, 0, text));
  EXPECT_EQ(FormatCtrlNatPacket(out.data(), static_cast<uint32_t>(out.size()), text), out.size());
  return out;
}

uint32_t Size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

// Setting the counter to 0x1234 makes the drawn sequence appear at bytes 2 and 3, high byte first.
// The size is 12 header bytes plus "MAP ab12" and its NUL: 12 + 8 + 1 = 21. Byte 21 keeping 0xEE
// shows nothing is written past the packet.
TEST(NatPacket, DataMapGoldenBytes) {
  SetNatSequence(0x1234);
  Bytes out(64, 0xEE);
  uint16_t sequence = 0;
  ASSERT_EQ(FormatDataMapPacket("ab12", out.data(), Size(out), sequence), 21u);
  EXPECT_EQ(sequence, 0x1234);
  const Bytes expected = {0x80, 0xC8, 0x12, 0x34, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                          'M',  'A',  'P',  ' ',  'a', 'b', '1', '2', 0x00, 0xEE};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 22), expected);
}

// The control packet rounds 12 + 8 + 1 = 21 up to 24 with zero bytes. Its length field is 24 / 4 -
// 1 = 5 words, and bytes 8 to 11 hold the app name.
TEST(NatPacket, CtrlMapGoldenBytes) {
  Bytes out(64, 0xEE);
  ASSERT_EQ(FormatCtrlMapPacket("ab12", out.data(), Size(out)), 24u);
  const Bytes expected = {0x80, 204, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 'N', 'Q', 'B', 'R',
                          'M',  'A', 'P',  ' ',  'a',  'b',  '1',  '2',  0,   0,   0,   0,   0xEE};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 25), expected);
}

// Data sizes are 12 + text + NUL, so "HEARTBEAT" gives 22 and "" gives 13. Control sizes round
// that up to a multiple of 4, so "" gives 16 with length field 16 / 4 - 1 = 3.
TEST(NatPacket, SizesTable) {
  struct Case {
    std::string text;
    uint32_t dataSize, ctrlSize;
    uint8_t ctrlLengthField;
  } cases[] = {
      {"MAP ab12", 21, 24, 5},
      {"HEARTBEAT", 22, 24, 5},
      {"MAP", 16, 16, 3},
      {"DEMAP ab12", 23, 24, 5},
      {"", 13, 16, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Data(c.text, 1).size(), c.dataSize) << c.text;
    const Bytes ctrl = Ctrl(c.text);
    EXPECT_EQ(ctrl.size(), c.ctrlSize) << c.text;
    EXPECT_EQ(ctrl[3], c.ctrlLengthField) << c.text;
    // In control packets the NUL always follows the text, before any zero fill.
    EXPECT_EQ(ctrl[12 + c.text.size()], 0) << c.text;
    // On success the header test returns 12, the offset where the text starts.
    EXPECT_EQ(IsCtrlNatPacket(ctrl.data(), Size(ctrl)), 12) << c.text;
  }
  Bytes heartbeat(24, 0xEE);
  ASSERT_EQ(FormatCtrlHeartbeatPacket(heartbeat.data(), 24), 24u);
  EXPECT_EQ(Bytes(heartbeat.begin() + 12, heartbeat.end()),
            (Bytes{'H', 'E', 'A', 'R', 'T', 'B', 'E', 'A', 'T', 0, 0, 0}));
}

// Each call here is short of room by at least one byte. It returns 0 and leaves the buffer
// untouched, but the data formatters still draw a number from the counter.
TEST(NatPacket, TooSmallCapacityWritesNothing) {
  Bytes out(21, 0xEE);
  uint16_t sequence = 0;
  SetNatSequence(7);
  EXPECT_EQ(FormatDataMapPacket("ab12", out.data(), 20, sequence), 0u);
  EXPECT_EQ(sequence, 7);  // drawn and reported all the same
  EXPECT_EQ(FormatCtrlDemapPacket("ab12", out.data(), 20), 0u);
  EXPECT_EQ(FormatDataHeartbeatPacket(out.data(), 21), 0u);
  EXPECT_EQ(out, Bytes(21, 0xEE));
  EXPECT_EQ(NextNatSequence(), 9);  // the heartbeat drew 8
  // A null buffer with zero capacity asks for the size, unlike a real buffer that is too small,
  // which yields 0. The helpers above rely on this.
  EXPECT_EQ(FormatCtrlMapPacket("ab12", nullptr, 0), 24u);
}

// Each variant changes one header byte of a valid data packet. Byte 1 going from 0xC8 to 0x48 only
// drops its top bit and is still accepted. 0xC9 changes the packet type, byte 11 leaves the
// all-ones SSRC, and 0x40 in byte 0 is version 1: each of these is rejected.
TEST(NatPacket, HeaderTestsTable) {
  const Bytes data = Data("ACK MAP", 0);
  Bytes unmarked = data;
  unmarked[1] = 0x48;
  Bytes type73 = data;
  type73[1] = 0xC9;
  Bytes mediaSsrc = data;
  mediaSsrc[11] = 0;
  Bytes version1 = data;
  version1[0] = 0x40;
  Bytes otherBits = data;
  otherBits[0] = 0xBF;  // only the version bits are looked at

  struct Case {
    const char* what;
    Bytes packet;
    int result;
    const char* trace;
  } dataCases[] = {
      {"reply", data, 12, nullptr},
      {"no marker", unmarked, 12, nullptr},
      {"type 73", type73, 0, "data packet has incorrect header"},
      {"media SSRC", mediaSsrc, 0, "data packet has incorrect header"},
      {"version 1", version1, 0, "data packet has incorrect header"},
      {"other bits of byte 0", otherBits, 12, nullptr},
      {"11 bytes", Bytes(data.begin(), data.begin() + 11), 0, "data packet is too small"},
  };
  for (const Case& c : dataCases) {
    TraceCapture trace(7);
    EXPECT_EQ(IsDataNatPacket(c.packet.data(), Size(c.packet)), c.result) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.what << ": " << trace.Text();
    }
  }

  // The length check uses integer division: a 14-byte packet with field 2 passes, while a 24-byte
  // packet claiming 3 words fails.
  const Bytes ctrl = Ctrl("ACK MAP");
  Bytes fourteen(14, 0);
  std::copy(ctrl.begin(), ctrl.begin() + 12, fourteen.begin());
  fourteen[3] = 2;  // 14 / 4 - 1
  Bytes badLength = ctrl;
  badLength[3] = 3;
  Bytes badName = ctrl;
  badName[11] = 'X';
  Bytes badType = ctrl;
  badType[1] = 203;
  Case ctrlCases[] = {
      {"reply", ctrl, 12, nullptr},
      {"14 bytes, length 2", fourteen, 12, nullptr},
      {"length field", badLength, 0, "ctrl packet has incorrect length"},
      {"name", badName, 0, "ctrl packet has incorrect app name"},
      {"type", badType, 0, "ctrl packet has incorrect header"},
      {"11 bytes", Bytes(ctrl.begin(), ctrl.begin() + 11), 0, "ctrl packet is too small"},
  };
  for (const Case& c : ctrlCases) {
    TraceCapture trace(7);
    EXPECT_EQ(IsCtrlNatPacket(c.packet.data(), Size(c.packet)), c.result) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.what << ": " << trace.Text();
    }
  }
  // A null pointer is rejected even when the size claims 20 bytes.
  EXPECT_EQ(IsDataNatPacket(nullptr, 20), 0);
}

// A match returns 12. The word is compared as a prefix of the text, so "MAPPING" matches, but "ACK
// DEMAP" does not match the ACK MAP word.
TEST(NatPacket, CommandMatcherTable) {
  struct Case {
    std::string text;
    const char* word;
    bool match;
  } cases[] = {
      {"MAP ab12", kNatMap, true},          {"MAP ab12", kNatDemap, false},
      {"ACK DEMAP", kNatAckMap, false},     {"NACK MAP", kNatAckMap, false},
      {"ACK MAP", kNatAckMap, true},        {"NACK MAP", kNatNackMap, true},
      {"ACK DEMAP", kNatAckDemap, true},    {"NACK DEMAP", kNatNackDemap, true},
      {"MAPPING", kNatMap, true},           {"MA", kNatMap, true},  // the NUL ends "MA": the size still covers "MAP"
      {"", kNatHeartbeat, false},
  };
  for (const Case& c : cases) {
    const Bytes data = Data(c.text, 3);
    const Bytes ctrl = Ctrl(c.text);
    // "MA" is marked as a match in the table, yet its NUL differs from the word's third letter. It
    // is expected to fail without reading past the datagram.
    const bool nulMismatch = c.text == "MA";
    EXPECT_EQ(MatchDataNatCommand(data.data(), Size(data), c.word) == 12, c.match && !nulMismatch) << c.text;
    EXPECT_EQ(MatchCtrlNatCommand(ctrl.data(), Size(ctrl), c.word) == 12, c.match && !nulMismatch)
        << c.text << " / " << c.word;
  }
  // The word runs past the datagram.
  const Bytes shortData = Data("ACK", 1);
  {
    TraceCapture trace;
    EXPECT_EQ(MatchDataNatCommand(shortData.data(), Size(shortData), kNatAckDemap), 0);
    EXPECT_TRUE(trace.Has("data packet is too small, command = ACK DEMAP")) << trace.Text();
  }

  const Bytes map = Data("MAP x", 1), demap = Data("DEMAP x", 1), ackDemap = Data("ACK DEMAP", 1),
              nackDemap = Data("NACK DEMAP", 1);
  EXPECT_TRUE(IsDataMapPacket(map.data(), Size(map)));
  EXPECT_TRUE(IsDataDemapPacket(demap.data(), Size(demap)));
  EXPECT_FALSE(IsDataDemapPacket(map.data(), Size(map)));
  EXPECT_TRUE(IsDataAckDemapPacket(ackDemap.data(), Size(ackDemap)));
  EXPECT_TRUE(IsDataNackDemapPacket(nackDemap.data(), Size(nackDemap)));
  const Bytes cMap = Ctrl("MAP x"), cDemap = Ctrl("DEMAP x"), cAckDemap = Ctrl("ACK DEMAP"),
              cNackDemap = Ctrl("NACK DEMAP");
  EXPECT_TRUE(IsCtrlMapPacket(cMap.data(), Size(cMap)));
  EXPECT_TRUE(IsCtrlDemapPacket(cDemap.data(), Size(cDemap)));
  EXPECT_TRUE(IsCtrlAckDemapPacket(cAckDemap.data(), Size(cAckDemap)));
  EXPECT_TRUE(IsCtrlNackDemapPacket(cNackDemap.data(), Size(cNackDemap)));
  EXPECT_FALSE(IsCtrlNackDemapPacket(cAckDemap.data(), Size(cAckDemap)));
}

// The counter hands out 65535, then wraps to 1, never 0. Setting it to 0 also yields 1 next.
TEST(NatSequence, NeverZeroAndSharedAcrossThreads) {
  SetNatSequence(65535);
  EXPECT_EQ(NextNatSequence(), 65535);
  EXPECT_EQ(NextNatSequence(), 1);
  SetNatSequence(0);
  EXPECT_EQ(NextNatSequence(), 1);

  // Two threads draw 40000 numbers each: together exactly 1..65535 once and 1..14465 a second time.
  SetNatSequence(1);
  std::vector<uint16_t> a, b;
  auto draw = [](std::vector<uint16_t>& out) {
    for (int i = 0; i < 40000; ++i) out.push_back(NextNatSequence());
  };
  std::thread first(draw, std::ref(a));
  std::thread second(draw, std::ref(b));
  first.join();
  second.join();
  // Counting hits per value shows whether concurrent draws were lost or duplicated. 80000 draws
  // cover all 65535 nonzero values once and wrap to repeat 1..14465.
  std::vector<int> seen(65536, 0);
  for (uint16_t v : a) ++seen[v];
  for (uint16_t v : b) ++seen[v];
  EXPECT_EQ(seen[0], 0);
  for (int v = 1; v < 65536; ++v) ASSERT_EQ(seen[v], v <= 80000 - 65535 ? 2 : 1) << v;
}

}  // namespace
