// Packet-file records (golden bytes), the composite data start, the host callbacks and central files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "PktTestFiles.h"
#include "audio/pktfile/CentralFile.h"
#include "audio/pktfile/HostCallbacks.h"
#include "audio/pktfile/PktFileFormat.h"
#include "audio/pktfile/compositePacketReader.h"

using pkttest::Bytes;

namespace {

// The plain record header is 16 little-endian bytes: a 4-byte size, a 4-byte TS and an 8-byte ET.
// For example, size 172 is 0xAC followed by three zero bytes, and Decode of the same bytes gives
// every field back.
TEST(PktFileFormat, PlainRecordHeaderGoldenBytes) {
  pktFilePktHdr_t h;
  h.size = 172;
  h.TS = 0x01020304;
  h.ET = 0x0000019B7A1C2D3ELL;
  const uint8_t golden[16] = {0xAC, 0x00, 0x00, 0x00,                           // size 172
                              0x04, 0x03, 0x02, 0x01,                           // TS
                              0x3E, 0x2D, 0x1C, 0x7A, 0x9B, 0x01, 0x00, 0x00};  // ET
  uint8_t out[16];
  h.Encode(out);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(golden, golden + 16));
  const pktFilePktHdr_t back = pktFilePktHdr_t::Decode(golden);
  EXPECT_EQ(back.size, 172);
  EXPECT_EQ(back.TS, 0x01020304u);
  EXPECT_EQ(back.ET, 0x0000019B7A1C2D3ELL);
}

TEST(PktFileFormat, CompositeRecordHeaderGoldenBytes) {
  compFilePktHdr_t h;
  h.size = 1400;
  h.TS = 0xA0B0C0D0;
  h.ssrc = 0x11223344;
  h.ET = 0x0102030405060708LL;
  h.isAudio = 1;
  // The composite record header is 32 bytes. Size, TS and ssrc take offsets 0 to 11, then four
  // padding bytes, then ET at offset 16, then isAudio at offset 24, then seven padding bytes.
  const uint8_t golden[32] = {0x78, 0x05, 0x00, 0x00,                           // size 1400
                              0xD0, 0xC0, 0xB0, 0xA0,                           // TS
                              0x44, 0x33, 0x22, 0x11,                           // ssrc
                              0x00, 0x00, 0x00, 0x00,                           // padding
                              0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // ET
                              0x01,                                             // isAudio
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};        // padding
  uint8_t out[32];
  // Filling the buffer with 0xEE first means any byte that Encode leaves unwritten shows up as
  // 0xEE instead of the golden zero, so this checks that Encode writes the padding as zeros.
  std::memset(out, 0xEE, sizeof out);
  h.Encode(out);
  EXPECT_EQ(Bytes(out, out + 32), Bytes(golden, golden + 32));

  Bytes withPadding(golden, golden + 32);
  // Offsets 12 to 15 and 25 to 31 are padding. Setting some of them to 0xFF checks that Decode
  // takes fields only from their own offsets.
  for (int i : {12, 13, 14, 15, 25, 28, 31}) withPadding[i] = 0xFF;  // padding is never read
  const compFilePktHdr_t back = compFilePktHdr_t::Decode(withPadding.data());
  EXPECT_EQ(back.size, 1400);
  EXPECT_EQ(back.TS, 0xA0B0C0D0u);
  EXPECT_EQ(back.ssrc, 0x11223344u);
  EXPECT_EQ(back.ET, 0x0102030405060708LL);
  EXPECT_EQ(back.isAudio, 1);
}

TEST(PktFileFormat, CompositeFileHeaderGoldenBytes) {
  compFileHdr_t h;
  h.magic = compFileHdr_t::kMagic;
  h.reserved = 7;
  h.extra = 20;
  // The magic is stored little-endian, then reserved (7) and extra (20, which is 0x14), each as 4
  // little-endian bytes.
  const uint8_t golden[12] = {0xCE, 0xFA, 0xBE, 0xBA, 0x07, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00};
  uint8_t out[12];
  h.Encode(out);
  EXPECT_EQ(Bytes(out, out + 12), Bytes(golden, golden + 12));
  EXPECT_EQ(compFileHdr_t::Decode(golden).extra, 20);
  // extra is signed, so an all-0xFF word decodes to -1 rather than a large positive count.
  const uint8_t negative[12] = {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(compFileHdr_t::Decode(negative).extra, -1);
}

TEST(PktFileFormat, PacketSizeRangeAndSsrcField) {
  // Only sizes from 13 to 1400 inclusive are accepted. 12, 1401 and negative values are rejected.
  EXPECT_FALSE(IsPktFilePacketSize(12));
  EXPECT_TRUE(IsPktFilePacketSize(13));
  EXPECT_TRUE(IsPktFilePacketSize(1400));
  EXPECT_FALSE(IsPktFilePacketSize(1401));
  EXPECT_FALSE(IsPktFilePacketSize(-13));
  const Bytes p = pkttest::Rtp(0xDEADBEEF, 1, 2, 20);
  // RtpHeaderSsrc must return the SSRC that pkttest::Rtp wrote into the packet.
  EXPECT_EQ(RtpHeaderSsrc(p.data()), 0xDEADBEEFu);
}

// Where the records of a composite file start, for the file's first bytes.
TEST(PktFileFormat, CompositeDataStart) {
  pkttest::TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t start;
  } cases[] = {
      {"empty", {}, 0},
      {"shorter than the header", {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"magic, extra 0", {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0}, 12},
      {"magic, extra 20", {0xCE, 0xFA, 0xBE, 0xBA, 9, 9, 9, 9, 20, 0, 0, 0}, 32},
      {"magic big-endian", {0xBA, 0xBE, 0xFA, 0xCE, 0, 0, 0, 0, 20, 0, 0, 0}, 0},
      {"other first word", {0xCE, 0xFA, 0xBE, 0xBB, 0, 0, 0, 0, 20, 0, 0, 0}, 0},
      {"negative extra", {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF}, 12},
      {"extra past the end", {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 12 + 0x7FFFFFFFLL},
  };
  // Each case overwrites the same file. The expected start is 12 plus extra when the little-endian
  // magic is present, and 0 otherwise. For example, extra 20 gives 32, a negative extra gives 12,
  // and extra 0x7FFFFFFF gives 12 + 0x7FFFFFFF even though that lies past the end.
  for (const Case& c : cases) {
    const std::string path = dir.File("d.nqm");
    pkttest::WriteFile(path, c.bytes);
    const auto f = nq::platform::ReadOnlyFile::Open(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(compositePacketReader::DataStart(f.get()), c.start) << c.name;
    // DataStart also leaves the file positioned at the offset it returns.
    EXPECT_EQ(FileTell(f.get()), c.start) << c.name;
  }
}

// The read-only file reads across its buffer, gets nothing at the end without losing what it buffered, and
// reads on as the file grows.
TEST(PktFileFormat, ReadOnlyFileReadsOnAsTheFileGrows) {
  pkttest::TempDir dir;
  const std::string path = dir.File("g.pkt");
  Bytes bytes(40000);
  // The i/251 term shifts the pattern every 251 bytes, so bytes read from a wrong offset do not
  // match the expected ones.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  pkttest::WriteFile(path, bytes);
  const auto f = nq::platform::ReadOnlyFile::Open(path);
  ASSERT_NE(f, nullptr);
  // The 100 spare bytes let the 100-byte reads near the end fit.
  Bytes got(bytes.size() + 100);
  ASSERT_TRUE(FileSeek(f.get(), 16000));
  ASSERT_TRUE(FileReadAll(f.get(), got.data(), 1000));  // across the first buffer's end
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1000, bytes.begin() + 16000));
  ASSERT_TRUE(FileSeek(f.get(), static_cast<int64_t>(bytes.size()) - 10));
  // Ten bytes remain after the seek, so a 100-byte request returns 10.
  EXPECT_EQ(f->Read(got.data(), 100), 10u);
  EXPECT_EQ(f->Read(got.data(), 100), 0u);  // at the end
  // After a read at the end returned 0, a seek back to buffered data must still give the right
  // bytes.
  ASSERT_TRUE(FileSeek(f.get(), 16500));
  ASSERT_TRUE(FileReadAll(f.get(), got.data(), 8));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8, bytes.begin() + 16500));
  ASSERT_TRUE(FileSeek(f.get(), 0));
  ASSERT_TRUE(FileReadAll(f.get(), got.data(), bytes.size()));  // one read larger than the buffer
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
  EXPECT_EQ(f->Read(got.data(), 1), 0u);
  const Bytes more = {1, 2, 3, 4, 5};
  Bytes grown = bytes;
  grown.insert(grown.end(), more.begin(), more.end());
  pkttest::WriteFile(path, grown);
  // The reader is at the old end, so once the file has grown, the next read returns exactly the
  // five appended bytes.
  EXPECT_EQ(f->Read(got.data(), 100), more.size());
  EXPECT_TRUE(std::equal(more.begin(), more.end(), got.begin()));
  EXPECT_EQ(FileSize(f.get()), static_cast<int64_t>(grown.size()));
  EXPECT_EQ(FileTell(f.get()), static_cast<int64_t>(grown.size()));
  // A negative position is refused.
  EXPECT_FALSE(FileSeek(f.get(), -1));
}

// These stubs are told apart only by their addresses; they are never called here.
size_t NoWrite(const void*, size_t, size_t, FILE*) { return 0; }
int Webm1(void*, const uint8_t*, int) { return 1; }
int Webm2(void*, const uint8_t*, int) { return 2; }

TEST(HostCallbacks, WriteCallbackIsProcessWide) {
  EXPECT_EQ(GetAudioWriteCallback(), nullptr);
  SetAudioWriteCallback(&NoWrite);
  EXPECT_EQ(GetAudioWriteCallback(), &NoWrite);
  SetAudioWriteCallback(nullptr);
  EXPECT_EQ(GetAudioWriteCallback(), nullptr);
}

// The WebM function and its object are always seen together, even while another thread changes them.
TEST(HostCallbacks, WebmPairChangesTogether) {
  // Two distinct objects let the reader side detect a torn pair, such as Webm2 reported with
  // object1.
  int object1 = 0, object2 = 0;
  SetAudioWebmCallback(&Webm1, &object1);
  // The setter thread alternates the two pairs while the main thread keeps reading.
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) {
      SetAudioWebmCallback(&Webm2, &object2);
      SetAudioWebmCallback(&Webm1, &object1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const AudioWebmTarget t = GetAudioWebmCallback();
    EXPECT_TRUE((t.fn == &Webm1 && t.object == &object1) || (t.fn == &Webm2 && t.object == &object2));
  }
  setter.join();
  // Clearing the pair keeps the callback from outliving the stack objects it points to.
  SetAudioWebmCallback(nullptr, nullptr);
  EXPECT_EQ(GetAudioWebmCallback().fn, nullptr);
}

TEST(CentralFile, PointerTextIsParsedStrictly) {
  struct Case {
    const char* text;
    bool ok;
    uintptr_t value;
  } cases[] = {
      {"0x1a2B", true, 0x1a2B},   {"1a2b", true, 0x1a2b},       {"0X00ff", true, 0xff},
      {"", false, 0},             {"NULL", false, 0},           {"0x", false, 0},
      {"0", false, 0},            {"0x0000", false, 0},         {" 0x10", false, 0},
      {"0x10 ", false, 0},        {"0x10g", false, 0},          {"-0x10", false, 0},
      {"0x1234567890abcdef", true, 0x1234567890abcdefULL},      {"0x1234567890abcdef0", false, 0},
  };
  for (const Case& c : cases) {
    uintptr_t value = 0;
    // The parsed value is compared only when parsing succeeds. What it holds after a failure is
    // not checked.
    EXPECT_EQ(CentralFile::ParsePointerText(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
