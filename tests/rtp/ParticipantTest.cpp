// Participants: SDES and private items (set locally and received), reporters and their loss and jitter,
// the native-size flag and the SDES packet byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtp/TraceCapture.h"
#include "rtp/rtp_Participant.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Raw(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string& part : parts) text += part;
  return text;
}

rtp_ReportBlockBytes Block(uint32_t reportee, uint8_t fraction, uint32_t extendedHighest, uint32_t jitter) {
  rtp_ReportBlock block;
  block.ssrc = reportee;
  block.fractionLost = fraction;
  block.extendedHighest = extendedHighest;
  block.jitter = jitter;
  return block.Write();
}

Bytes Sdes(const rtp_Participant& participant) {
  Bytes out;
  participant.FormatSdes(out);
  return out;
}

TEST(rtp_Participant, PrivItemKeysAndLookup) {
  rtp_Participant participant(0x11223344);
  ASSERT_TRUE(participant.SetPrivItem(8, "Encoding", "PCMU-8K-MONO"));
  std::string value;
  ASSERT_TRUE(participant.GetPrivItem(8, "Encoding", value));
  EXPECT_EQ(value, "PCMU-8K-MONO");
  EXPECT_FALSE(participant.GetPrivItem(8, "Protocol", value));
  EXPECT_FALSE(participant.GetPrivItem(7, "Encoding", value));  // the type is part of the key

  // The key on the wire: length byte 0x10, "00000008", "Encoding", then the value; after the empty CNAME.
  const Bytes sdes = Sdes(participant);
  ASSERT_GE(sdes.size(), 10u + 2 + 29);
  const std::string item(sdes.begin() + 10, sdes.begin() + 10 + 2 + 29);
  EXPECT_EQ(item, Raw({"\x08\x1D\x10", "00000008Encoding", "PCMU-8K-MONO"}));

  // The same item as received from a peer is found by the same lookup.
  rtp_Participant remote(5);
  ASSERT_TRUE(remote.SetSdesItem(8, Raw({"\x10", "00000008Encoding", "SPEEX-16K-MONO"}), true));
  ASSERT_TRUE(remote.GetPrivItem(8, "Encoding", value));
  EXPECT_EQ(value, "SPEEX-16K-MONO");

  // Key and length byte must stay below 256 bytes: 1 + 8 + 246 is the longest name.
  EXPECT_TRUE(participant.SetPrivItem(8, std::string(246, 'n'), "v"));
  EXPECT_FALSE(participant.SetPrivItem(8, std::string(247, 'n'), "v"));
  EXPECT_FALSE(participant.GetPrivItem(8, std::string(247, 'n'), value));
}

TEST(rtp_Participant, ReceivedPrivItemsThatRunPastTheirEndAreRefused) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty item", ""},
      {"prefix length 16, no prefix", std::string(1, '\x10')},
      {"prefix length 16, 15 prefix bytes", Raw({"\x10", "00000008Encodin"})},
      {"prefix length 255, 4 bytes", Raw({"\xFF", "abc"})},
  };
  for (const Case& c : cases) {
    rtp_Participant participant(1);
    const Bytes before = Sdes(participant);
    EXPECT_FALSE(participant.SetSdesItem(8, c.content, true)) << c.what;
    EXPECT_EQ(Sdes(participant), before) << c.what;  // nothing stored
    EXPECT_FALSE(participant.IsNativeSizeChanged()) << c.what;
  }

  // A prefix that fills the item exactly gives an empty value; texts end at their first zero byte.
  rtp_Participant participant(1);
  std::string value = "x";
  ASSERT_TRUE(participant.SetSdesItem(8, Raw({"\x10", "00000008Encoding"}), true));
  ASSERT_TRUE(participant.GetPrivItem(8, "Encoding", value));
  EXPECT_EQ(value, "");
  ASSERT_TRUE(participant.SetSdesItem(8, Raw({"\x10", "00000008Encoding", std::string("PCMU\0junk", 9)}), true));
  ASSERT_TRUE(participant.GetPrivItem(8, "Encoding", value));
  EXPECT_EQ(value, "PCMU");
}

TEST(rtp_Participant, AnyReceivedItemBytesAreHandled) {
  // Items of every type with arbitrary content and length: stored or refused, never read past.
  std::mt19937 random(12345);
  rtp_Participant participant(1);
  for (int i = 0; i < 2000; ++i) {
    std::string content(random() % 260, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const int type = static_cast<int>(random() % 12);
    const bool fits = !content.empty() && static_cast<uint8_t>(content[0]) + 1u <= content.size();
    const bool expected = (type >= 1 && type <= 7) || (type == 8 && fits);
    EXPECT_EQ(participant.SetSdesItem(type, content, true), expected) << type;
  }
  Bytes sdes;
  participant.FormatSdes(sdes);
  EXPECT_EQ(sdes.size() % 4, 0u);
}

TEST(rtp_Participant, SdesItemTypes) {
  rtp_Participant participant(1);
  const Bytes fresh = Sdes(participant);
  EXPECT_FALSE(participant.SetSdesItem(9, "x", false));
  EXPECT_FALSE(participant.SetSdesItem(9, "x", true));
  EXPECT_FALSE(participant.SetSdesItem(0, "x", false));
  EXPECT_FALSE(participant.SetSdesItem(8, Raw({"\x10", "00000008Encoding", "PCMU"}), false));
  EXPECT_EQ(Sdes(participant), fresh);

  std::string text = "unchanged";
  EXPECT_FALSE(participant.GetSdesItem(2, text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(participant.GetSdesText(2), "");
  for (int type = 1; type <= 7; ++type) EXPECT_TRUE(participant.SetSdesItem(type, "t" + std::to_string(type), type % 2));
  EXPECT_TRUE(participant.SetSdesItem(2, "Site", false));  // replaces
  EXPECT_TRUE(participant.GetSdesItem(2, text));
  EXPECT_EQ(text, "Site");
  EXPECT_EQ(participant.GetSdesText(7), "t7");
}

TEST(rtp_Participant, NativeSizeFlagFollowsReceivedChanges) {
  rtp_Participant participant(1);
  const std::string key = Raw({"\x12", "00000008NativeSize"});
  participant.SetPrivItem(8, "NativeSize", "640x480");  // local items never raise the flag
  EXPECT_FALSE(participant.IsNativeSizeChanged());

  rtp_Participant remote(2);
  struct Step {
    std::string value;
    bool changed;
  } steps[] = {{"640x480", true}, {"640x480", false}, {"1280x720", true}, {"1280x720", false}};
  for (const Step& step : steps) {
    remote.SetNativeSizeChanged(false);
    ASSERT_TRUE(remote.SetSdesItem(8, key + step.value, true));
    EXPECT_EQ(remote.IsNativeSizeChanged(), step.changed) << step.value;
  }
  remote.SetNativeSizeChanged(false);
  remote.SetSdesItem(8, Raw({"\x10", "00000008Encoding", "PCMU"}), true);
  EXPECT_FALSE(remote.IsNativeSizeChanged());
}

TEST(rtp_Participant, LossAndJitterWithUnknownReporters) {
  rtp_Participant participant(42);
  EXPECT_EQ(participant.GetRxLoss(), -1.0f);
  EXPECT_EQ(participant.GetRxJitter(), -1.0f);
  EXPECT_EQ(participant.GetTxLoss(), -1.0f);
  EXPECT_EQ(participant.GetTxJitter(), -1.0f);

  {
    TraceCapture trace;
    participant.AddReport(7, Block(42, 51, 0, 900).data());  // one block, extended highest 0: unknown
    EXPECT_TRUE(trace.Has("Created rtp_Reporter(reporter = 7, reportee = 42)"));
  }
  EXPECT_EQ(participant.GetRxLoss(), -1.0f);
  EXPECT_EQ(participant.GetRxJitter(), -1.0f);

  participant.AddReport(8, Block(42, 51, 100, 900).data());  // 20 %, 10 ms
  EXPECT_FLOAT_EQ(participant.GetRxLoss(), 20.0f);
  EXPECT_FLOAT_EQ(participant.GetRxJitter(), 10.0f);
  {
    TraceCapture trace;
    participant.AddReport(7, Block(42, 0, 50, 1800).data());  // 0 %, 20 ms: reporter 7 now knows
    EXPECT_FALSE(trace.Has("Created rtp_Reporter"));
  }
  EXPECT_FLOAT_EQ(participant.GetRxLoss(), 10.0f);
  EXPECT_FLOAT_EQ(participant.GetRxJitter(), 15.0f);
  EXPECT_EQ(participant.GetReporterCount(), 2);

  EXPECT_TRUE(participant.RemoveReporter(8));
  EXPECT_FALSE(participant.RemoveReporter(8));
  EXPECT_EQ(participant.GetReporterCount(), 1);
  EXPECT_FLOAT_EQ(participant.GetRxLoss(), 0.0f);

  // The own report stands apart from the reporters.
  participant.SetOwnReport(99, Block(42, 255, 10, 90).data());
  EXPECT_FLOAT_EQ(participant.GetTxLoss(), 100.0f);
  EXPECT_FLOAT_EQ(participant.GetTxJitter(), 1.0f);
  EXPECT_EQ(participant.GetReporterCount(), 1);
}

TEST(rtp_Participant, FlagsAndPayloadType) {
  rtp_Participant participant(3);
  EXPECT_EQ(participant.GetSsrc(), 3u);
  EXPECT_EQ(participant.GetPayloadType(), -1);
  participant.SetPayloadType(0);
  EXPECT_EQ(participant.GetPayloadType(), 0);
  EXPECT_FALSE(participant.IsMarkedBye());
  participant.MarkBye();
  EXPECT_TRUE(participant.IsMarkedBye());
}

TEST(rtp_Participant, SdesPacketBytes) {
  rtp_Participant minimal(0x11223344);
  minimal.SetSdesItem(1, "x", false);
  EXPECT_EQ(Sdes(minimal), (Bytes{0x81, 0xCA, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 'x', 0x00}));

  // Items in type order, CNAME first, then the private item; 40 bytes of items
  // end on a word boundary and still get four zero bytes.
  rtp_Participant participant(0x11223344);
  participant.SetSdesItem(2, "Al", false);
  participant.SetSdesItem(1, "a@b", false);
  participant.SetPrivItem(8, "Encoding", "PCMU");
  Bytes expected = {0x81, 0xCA, 0x00, 0x0A, 0x11, 0x22, 0x33, 0x44,  // header, length 10, SSRC
                    0x01, 0x03, 'a',  '@',  'b',                     // CNAME
                    0x02, 0x02, 'A',  'l',                           // NAME
                    0x08, 0x15, 0x10};                               // PRIV, 21 bytes, key length 16
  for (char c : std::string("00000008EncodingPCMU")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(Sdes(participant), expected);

  // Without any item the CNAME is still written, empty.
  rtp_Participant empty(1);
  EXPECT_EQ(Sdes(empty), (Bytes{0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x00, 0, 0}));
}

}  // namespace
