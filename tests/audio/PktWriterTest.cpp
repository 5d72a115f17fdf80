// Packet writers: plain records appended to a file, composite records through the host's write callback
// (with a null stream or the host's own stream handle), the SSRC stamp and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "PktTestFiles.h"
#include "audio/pktfile/HostCallbacks.h"
#include "audio/pktfile/PacketWriter.h"
#include "common/TestSupport.h"

using pkttest::Bytes;

namespace {

// Captures what the host's write callback receives, one entry per call.
struct Capture {
  std::vector<Bytes> calls;
  std::vector<FILE*> streams;
  size_t answerShort = 0;  // answers this many fewer than asked
};
Capture* capture = nullptr;

size_t CaptureWrite(const void* data, size_t elementSize, size_t count, FILE* stream) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  capture->calls.emplace_back(bytes, bytes + elementSize * count);
  capture->streams.push_back(stream);
  return count - capture->answerShort;
}

class PktWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = &captured_;
    SetAudioWriteCallback(&CaptureWrite);
  }
  void TearDown() override {
    SetAudioWriteCallback(nullptr);
    capture = nullptr;
  }
  pkttest::TempDir dir_;
  Capture captured_;
};

TEST_F(PktWriter, PlainRecordIsAppendedWithTheWritersSsrc) {
  const std::string path = dir_.File("rec.pkt");
  pkttest::WriteFile(path, Bytes{1, 2, 3});  // existing content stays
  PacketWriter writer(path, 0xCAFEF00D, "");
  ASSERT_FALSE(writer.IsInvalid());
  Bytes packet = pkttest::Rtp(0x11111111, 7, 160, 20);
  EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 160, 0x0000019B00000001LL), 20);
  // The caller's packet now carries the writer's SSRC, in network order.
  EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 12), (Bytes{0xCA, 0xFE, 0xF0, 0x0D}));

  Bytes expected{1, 2, 3,
                 0x14, 0x00, 0x00, 0x00,                           // size 20
                 0xA0, 0x00, 0x00, 0x00,                           // TS 160
                 0x01, 0x00, 0x00, 0x00, 0x9B, 0x01, 0x00, 0x00};  // ET
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(pkttest::ReadFile(path), expected);  // flushed at once
}

TEST_F(PktWriter, PlainWriterRefusals) {
  PacketWriter noFile(dir_.File("missing/rec.pkt"), 1, "");
  EXPECT_TRUE(noFile.IsInvalid());
  PacketWriter textGiven(dir_.File("never.pkt"), 1, "dummy");
  EXPECT_TRUE(textGiven.IsInvalid());
  EXPECT_TRUE(pkttest::ReadFile(dir_.File("never.pkt")).empty());

  PacketWriter writer(dir_.File("rec.pkt"), 1, "");
  Bytes big(1401, 0);
  Bytes small(12, 0);
  EXPECT_EQ(writer.WriteNextPacket(nullptr, 20, 0, 1), 0);
  EXPECT_EQ(writer.WriteNextPacket(big.data(), 1401, 0, 1), 0);
  EXPECT_EQ(writer.WriteNextPacket(small.data(), 12, 0, 1), 0);
  EXPECT_EQ(writer.WriteNextPacket(small.data(), -5, 0, 1), 0);
  EXPECT_EQ(small, Bytes(12, 0));  // a refused packet is not stamped
  EXPECT_TRUE(pkttest::ReadFile(dir_.File("rec.pkt")).empty());
}

// One composite record, header and packet, in a single call with a null stream.
TEST_F(PktWriter, CompositeRecordGoesToTheHostCallbackInOneCall) {
  compositePacketWriter writer(dir_.File("conf.nqm"), 0x01020304, true, "NULL");
  ASSERT_FALSE(writer.IsInvalid());
  Bytes packet = pkttest::Rtp(0x99999999, 1, 0x00000140, 13, 0x7E);
  EXPECT_EQ(writer.WriteNextPacket(packet.data(), 13, 0x140, 0x0000019B7A1C2D3ELL), 45);
  ASSERT_EQ(captured_.calls.size(), 1u);
  EXPECT_EQ(captured_.streams[0], nullptr);
  Bytes expected{0x0D, 0x00, 0x00, 0x00,                          // size 13
                 0x40, 0x01, 0x00, 0x00,                          // TS
                 0x04, 0x03, 0x02, 0x01,                          // ssrc
                 0x00, 0x00, 0x00, 0x00,                          // padding
                 0x3E, 0x2D, 0x1C, 0x7A, 0x9B, 0x01, 0x00, 0x00,  // ET
                 0x01,                                            // isAudio
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};       // padding
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(captured_.calls[0], expected);
  EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 12), (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_TRUE(pkttest::ReadFile(dir_.File("conf.nqm")).empty());  // "NULL" opens nothing
}

TEST_F(PktWriter, CompositeSizesAndShortWrites) {
  compositePacketWriter video(dir_.File("conf.nqm"), 5, false, "NULL");
  Bytes packet = pkttest::Rtp(5, 1, 0, 1400);
  EXPECT_EQ(video.WriteNextPacket(packet.data(), 1400, 0, 1), 1432);
  ASSERT_EQ(captured_.calls.size(), 1u);
  EXPECT_EQ(captured_.calls[0].size(), 1432u);
  EXPECT_EQ(captured_.calls[0][24], 0);  // not audio

  Bytes big(compositePacketWriter::kRecordBufferBytes, 0);
  EXPECT_EQ(video.WriteNextPacket(big.data(), 1401, 0, 1), 0);
  EXPECT_EQ(video.WriteNextPacket(big.data(), 2016, 0, 1), 0);
  EXPECT_EQ(video.WriteNextPacket(big.data(), 100000, 0, 1), 0);
  EXPECT_EQ(video.WriteNextPacket(nullptr, 20, 0, 1), 0);
  EXPECT_EQ(captured_.calls.size(), 1u);

  captured_.answerShort = 1;
  EXPECT_EQ(video.WriteNextPacket(packet.data(), 20, 0, 1), 0);  // not taken in full
}

TEST_F(PktWriter, EmptyTextCreatesTheNamedFileWhichGetsNothing) {
  const std::string path = dir_.File("conf.nqm");
  compositePacketWriter writer(path, 5, true, "");
  ASSERT_FALSE(writer.IsInvalid());
  Bytes packet = pkttest::Rtp(5, 1, 0, 20);
  EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 0, 1), 52);
  EXPECT_EQ(captured_.streams.at(0), nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(pkttest::ReadFile(path).empty());

  pkttest::WriteFile(path, Bytes{9});
  compositePacketWriter again(path, 5, true, "");
  EXPECT_EQ(pkttest::ReadFile(path), Bytes{9});  // an existing file stays unchanged
}

TEST_F(PktWriter, CompositeWithoutHostCallbackIsInvalid) {
  SetAudioWriteCallback(nullptr);
  compositePacketWriter writer(dir_.File("conf.nqm"), 5, true, "NULL");
  EXPECT_TRUE(writer.IsInvalid());
  Bytes packet = pkttest::Rtp(5, 1, 0, 20);
  EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 0, 1), 0);
  SetAudioWriteCallback(&CaptureWrite);  // read anew at every write
  EXPECT_FALSE(writer.IsInvalid());
  EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 0, 1), 52);
}

// Two writers given one stream handle both hand it, unchanged, to the host's callback: a host that sets
// fwrite as its callback gets both directions' records in its own FILE stream, whole and in order.
TEST_F(PktWriter, CentralFileHandleGoesToTheHostsCallback) {
  const std::string path = dir_.File("central.nqm");
  FILE* hostStream = fopen(path.c_str(), "wb");
  ASSERT_NE(hostStream, nullptr);
  char text[32];
  snprintf(text, sizeof text, "%p", static_cast<void*>(hostStream));
  SetAudioWriteCallback(&fwrite);
  {
    compositePacketWriter tx(dir_.File("tx.nqm"), 0xA, true, text);
    compositePacketWriter rx(dir_.File("rx.nqm"), 0xB, true, text);
    ASSERT_FALSE(tx.IsInvalid());
    ASSERT_FALSE(rx.IsInvalid());
    Bytes a = pkttest::Rtp(0, 1, 0, 20, 0xAA);
    Bytes b = pkttest::Rtp(0, 1, 0, 30, 0xBB);
    EXPECT_EQ(tx.WriteNextPacket(a.data(), 20, 0, 1), 52);
    EXPECT_EQ(rx.WriteNextPacket(b.data(), 30, 0, 2), 62);
  }
  EXPECT_EQ(GetAudioWriteCallback(), &fwrite);  // never replaced
  fclose(hostStream);                           // the host owns, flushes and closes its stream
  const Bytes file = pkttest::ReadFile(path);
  ASSERT_EQ(file.size(), 114u);
  EXPECT_EQ(file[8], 0x0A);       // tx record's ssrc
  EXPECT_EQ(file[52 + 8], 0x0B);  // rx record's ssrc
  EXPECT_EQ(file[52 + 32 + 20], 0xBB);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("tx.nqm")));  // a handle creates no file of its own
}

// The handle is opaque: whatever value the text holds reaches the callback as is, and the library itself
// never writes through it (a value that is no stream at all would crash it otherwise).
TEST_F(PktWriter, CentralFileHandleIsPassedUnchanged) {
  compositePacketWriter writer(dir_.File("conf.nqm"), 5, true, "0x1234");
  ASSERT_FALSE(writer.IsInvalid());
  Bytes packet = pkttest::Rtp(5, 1, 0, 20);
  EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 0, 1), 52);
  ASSERT_EQ(captured_.streams.size(), 1u);
  EXPECT_EQ(captured_.streams[0], reinterpret_cast<FILE*>(0x1234));
}

// A handle without a host callback to take it is refused with the reason; texts that are no handle are
// refused whatever the callback.
TEST_F(PktWriter, CentralFileHandleNeedsTheHostCallback) {
  SetAudioWriteCallback(nullptr);
  {
    nqtest::TraceCapture trace(2);
    compositePacketWriter writer(dir_.File("conf.nqm"), 5, true, "0x1234");
    EXPECT_TRUE(writer.IsInvalid());
    Bytes packet = pkttest::Rtp(5, 1, 0, 20);
    EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 0, 1), 0);
    EXPECT_TRUE(trace.Has("needs the host's write callback, and none is set")) << trace.Text();
  }
  SetAudioWriteCallback(&CaptureWrite);
  for (const std::string text : {"zzz", " 0x10", "0x0", "null", "0x1234567890abcdef0"}) {
    nqtest::TraceCapture trace(2);
    compositePacketWriter writer(dir_.File("conf.nqm"), 5, true, text);
    EXPECT_TRUE(writer.IsInvalid()) << text;
    Bytes packet = pkttest::Rtp(5, 1, 0, 20);
    EXPECT_EQ(writer.WriteNextPacket(packet.data(), 20, 0, 1), 0) << text;
    EXPECT_TRUE(trace.Has("is not a stream handle")) << text;
  }
  EXPECT_TRUE(captured_.calls.empty());
}

}  // namespace
