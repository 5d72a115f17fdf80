// Plain packet reader: reading back, pacing by the manual clock, positioning, looping, duration, the chapter
// index and damaged files.
#include <gtest/gtest.h>

#include <random>

#include "PktTestFiles.h"
#include "audio/pktfile/PacketReader.h"
#include "audio/pktfile/PacketWriter.h"
#include "platform/Clock.h"
#include "rtp/TraceCapture.h"
#include "runtime/Timer.h"

using pkttest::Bytes;
using pkttest::kClockStartMs;

namespace {

constexpr uint32_t kSsrc = 0x5EED0001;
constexpr int64_t kFirstET = kClockStartMs - 10000;  // recordings lie 10 s before the manual clock's start
constexpr int64_t kStepMs = 20;

int32_t SizeOf(int i) { return 20 + i % 5; }

// A plain file of n records: record i has ET kFirstET + 20 i, TS 160 i and its index in byte 12.
Bytes PlainFile(int n, int32_t packetSize = 0) {
  Bytes file;
  for (int i = 0; i < n; ++i) {
    Bytes p = pkttest::Rtp(kSsrc, static_cast<uint16_t>(i), 160u * i, packetSize ? packetSize : SizeOf(i));
    p[12] = static_cast<uint8_t>(i);
    pkttest::AppendPlain(file, p, 160u * i, kFirstET + kStepMs * i);
  }
  return file;
}

struct Got {
  bool ok = false;
  int32_t size = 0, TS = 0;
  int index = -1;  // byte 12 of the packet
  Bytes packet;
};

Got Next(PacketReader& reader, int64_t now) {
  uint8_t buffer[kPktFileMaxPacket];
  Got g;
  g.ok = reader.GetNextPacket(buffer, &g.size, &g.TS, now);
  if (g.ok) {
    g.index = buffer[12];
    if (g.size > 0 && g.size <= static_cast<int32_t>(sizeof(buffer))) g.packet.assign(buffer, buffer + g.size);
  }
  return g;
}

class PktReader : public ::testing::Test {
 protected:
  std::string Make(const Bytes& bytes, const std::string& name = "rec.pkt") {
    const std::string path = dir_.File(name);
    pkttest::WriteFile(path, bytes);
    return path;
  }
  pkttest::TempDir dir_;
  nq::platform::ScopedManualClock clock_;
};

TEST_F(PktReader, ReadsBackWhatTheWriterAppended) {
  const std::string path = dir_.File("rec.pkt");
  {
    PacketWriter writer(path, kSsrc, "");
    for (int i = 0; i < 3; ++i) {
      Bytes p = pkttest::Rtp(0x1000u + i, 0, 0, 30 + i);  // received with other SSRCs
      p[12] = static_cast<uint8_t>(i);
      ASSERT_EQ(writer.WriteNextPacket(p.data(), 30 + i, 160 * i, kFirstET + i), 30 + i);
    }
  }
  {
    PacketWriter more(path, kSsrc, "");  // a second recording appends
    Bytes p = pkttest::Rtp(0, 0, 0, 40);
    p[12] = 3;
    ASSERT_EQ(more.WriteNextPacket(p.data(), 40, 480, kFirstET + 3), 40);
  }
  pktPacketReader reader(path);
  ASSERT_FALSE(reader.IsInvalid());
  TraceCapture trace(TRACE_DEBUG1);
  for (int i = 0; i < 4; ++i) {
    uint8_t buffer[kPktFileMaxPacket];
    int32_t size = 0, TS = 0;
    ASSERT_TRUE(reader.GetNextPacket(buffer, &size, &TS, 0)) << i;
    EXPECT_EQ(size, i < 3 ? 30 + i : 40);
    EXPECT_EQ(TS, 160 * i);
    EXPECT_EQ(buffer[12], i);
    EXPECT_EQ(RtpHeaderSsrc(buffer), kSsrc);
  }
  EXPECT_FALSE(Next(reader, 0).ok);
  EXPECT_TRUE(trace.Has("Not Looping - all done with ReadPacket."));
}

TEST_F(PktReader, DueTest) {
  EXPECT_FALSE(IsTimeToPlayPacket(20, 0, 0, 100, 1 << 30));  // offset 0: nothing is due
  EXPECT_TRUE(IsTimeToPlayPacket(20, 0, 50, 100, 150));      // ET + offset == now
  EXPECT_FALSE(IsTimeToPlayPacket(20, 0, 50, 100, 149));
  EXPECT_TRUE(IsTimeToPlayPacket(20, 0, -100, 100, 0));
  EXPECT_TRUE(IsTimeToPlayPacket(172, 172, 0, 100, 0));      // size equal to TS: at once
  // The sum wraps instead of overflowing; compared unsigned.
  EXPECT_FALSE(IsTimeToPlayPacket(20, 0, INT64_MAX, INT64_MAX, 5));
  EXPECT_TRUE(IsTimeToPlayPacket(20, 0, 1, INT64_MAX, -1));
}

// Records come out one per call as the clock reaches ET + offset, never earlier.
TEST_F(PktReader, PlaysInStepWithTheClock) {
  pktPacketReader reader(Make(PlainFile(4)));
  const int64_t start = GetTimeMs();
  EXPECT_FALSE(Next(reader, start).ok);  // no offset yet
  reader.SetPlaybackOffset(start - kFirstET, start);
  struct Step {
    int64_t advanceMs;
    int expected;  // index delivered, -1 for none
  } script[] = {{0, 0}, {0, -1}, {19, -1}, {1, 1}, {0, -1}, {45, 2}, {0, 3}, {0, -1}, {1000, -1}};
  for (const Step& s : script) {
    clock_->AdvanceMs(s.advanceMs);
    const Got g = Next(reader, GetTimeMs());
    EXPECT_EQ(g.ok ? g.index : -1, s.expected) << "at +" << GetTimeMs() - start;
  }
}

TEST_F(PktReader, SetPlaybackOffsetSkipsOverdueRecordsOnly) {
  pktPacketReader reader(Make(PlainFile(6)));
  const int64_t now = GetTimeMs();
  reader.SetPlaybackOffset(now - (kFirstET + 3 * kStepMs), now);  // record 3 plays exactly now
  EXPECT_EQ(Next(reader, now).index, 3);
  EXPECT_FALSE(Next(reader, now).ok);
  EXPECT_EQ(Next(reader, now + kStepMs).index, 4);

  reader.SetPlaybackOffset(now - kFirstET + 1, now);  // jump back: nothing overdue, record 0 next
  EXPECT_FALSE(Next(reader, now).ok);
  EXPECT_EQ(Next(reader, now + 1).index, 0);

  reader.SetPlaybackOffset(now - kFirstET - 10 * kStepMs, now);  // everything overdue, not looping
  EXPECT_FALSE(Next(reader, now).ok);
  EXPECT_FALSE(Next(reader, 0).ok);
  reader.Rewind();
  EXPECT_EQ(Next(reader, 0).index, 0);
}

TEST_F(PktReader, LoopingRestartsWithTheOffsetReset) {
  pktPacketReader reader(Make(PlainFile(3)));
  reader.loopFile = true;
  TraceCapture trace(TRACE_DEBUG1);
  int64_t now = GetTimeMs();
  reader.SetPlaybackOffset(now - kFirstET, now);
  EXPECT_EQ(Next(reader, now).index, 0);
  now += 2 * kStepMs;
  clock_->AdvanceMs(2 * kStepMs);
  EXPECT_EQ(Next(reader, now).index, 1);
  EXPECT_EQ(Next(reader, now).index, 2);
  // The end: record 0 again, due at the clock's reading.
  EXPECT_EQ(Next(reader, now).index, 0);
  EXPECT_TRUE(trace.Has("Looping file.  Reset Playback offset to: " + std::to_string(now - kFirstET)));
  EXPECT_FALSE(Next(reader, now).ok);
  EXPECT_EQ(Next(reader, now + kStepMs).index, 1);

  // A caller whose time is behind the clock: not due, and the reader stays at the end.
  EXPECT_EQ(Next(reader, now + 2 * kStepMs).index, 2);
  EXPECT_FALSE(Next(reader, now - 1).ok);
  EXPECT_EQ(Next(reader, now).index, 0);
}

// Recording times are outside input: a first record at the far end of the int64 range still loops, the
// offset taken in wrapping arithmetic.
TEST_F(PktReader, LoopingWithExtremeRecordingTimes) {
  Bytes file;
  const int64_t farPast = INT64_MIN + 5;
  pkttest::AppendPlain(file, pkttest::Rtp(1, 0, 0, 20), 0, farPast);
  pkttest::AppendPlain(file, pkttest::Rtp(1, 1, 160, 20), 160, farPast + kStepMs);
  pktPacketReader reader(Make(file));
  reader.loopFile = true;
  TraceCapture trace(TRACE_DEBUG1);
  EXPECT_TRUE(Next(reader, 0).ok);
  EXPECT_TRUE(Next(reader, 0).ok);
  EXPECT_TRUE(Next(reader, GetTimeMs()).ok);  // the end: the first record again, due now
  const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(GetTimeMs()) - static_cast<uint64_t>(farPast));
  EXPECT_TRUE(trace.Has("Looping file.  Reset Playback offset to: " + std::to_string(offset)));
}

// With every record overdue and looping on, positioning ends after one pass.
TEST_F(PktReader, LoopingSkipIsBounded) {
  Bytes file = PlainFile(3);
  Bytes truncated = file;
  truncated.resize(truncated.size() - 5);  // and once more with a cut last record
  for (const Bytes& bytes : {file, truncated}) {
    pktPacketReader reader(Make(bytes));
    reader.loopFile = true;
    const int64_t now = GetTimeMs();
    reader.SetPlaybackOffset(now - kFirstET - 1000000, now);
    const Got g = Next(reader, now);  // the end: restarts at record 0, due now
    EXPECT_EQ(g.index, 0);
  }
}

TEST_F(PktReader, TruncatedEndsTheFile) {
  Bytes file = PlainFile(3);
  struct Case {
    const char* name;
    size_t cut;  // bytes removed from the end
  } cases[] = {{"packet cut short", 5}, {"header cut short", 16 + 22 - 10}};
  for (const Case& c : cases) {
    Bytes bytes = file;
    bytes.resize(bytes.size() - c.cut);
    pktPacketReader reader(Make(bytes));
    EXPECT_EQ(Next(reader, 0).index, 0) << c.name;
    EXPECT_EQ(Next(reader, 0).index, 1) << c.name;
    EXPECT_FALSE(Next(reader, 0).ok) << c.name;
    EXPECT_FALSE(Next(reader, 0).ok) << c.name;
    reader.loopFile = true;
    EXPECT_EQ(Next(reader, 0).index, 0) << c.name;
  }
}

// A record whose size is outside 13..1400 is damage: reported, searched past, never read into the buffer.
TEST_F(PktReader, DamagedSizeIsSearchedPast) {
  for (int64_t bad : {0LL, 5LL, 12LL, 1401LL, 5000LL, 0x7FFFFFFFLL, 0xFFFFFFF9LL}) {
    Bytes file;
    for (int i = 0; i < 5; ++i) {
      Bytes p = pkttest::Rtp(kSsrc, 0, 0, 24);
      p[12] = static_cast<uint8_t>(i);
      pkttest::AppendPlain(file, p, 160u * i, kFirstET + i, i == 2 ? bad : -1);
    }
    pktPacketReader reader(Make(file));
    TraceCapture trace;
    std::vector<int> order;
    for (Got g; (g = Next(reader, 0)).ok;) order.push_back(g.index);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4})) << bad;
    EXPECT_TRUE(trace.Has("packet file corruption detected in pktFilePktHdr_t header.")) << bad;
  }
}

// A search that found nothing does not hide what the file gets later: looping over the same damage again,
// the reader finds the records appended behind it.
TEST_F(PktReader, DamageSearchedAgainFindsAppendedRecords) {
  Bytes file = PlainFile(2);
  file.insert(file.end(), 60, 0x11);  // damage without a record in it, up to the end
  const std::string path = Make(file);
  pktPacketReader reader(path);
  reader.loopFile = true;
  EXPECT_EQ(Next(reader, 0).index, 0);
  EXPECT_EQ(Next(reader, 0).index, 1);
  EXPECT_FALSE(Next(reader, 0).ok);
  for (int i = 5; i < 7; ++i) {
    Bytes p = pkttest::Rtp(kSsrc, static_cast<uint16_t>(i), 160u * i, SizeOf(i));
    p[12] = static_cast<uint8_t>(i);
    pkttest::AppendPlain(file, p, 160u * i, kFirstET + kStepMs * i);
  }
  pkttest::WriteFile(path, file);  // the same bytes, and more after them
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) order.push_back(Next(reader, 0).index);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 5, 6}));
}

TEST_F(PktReader, FirstLastAndDuration) {
  Bytes file = PlainFile(4);
  Bytes last = pkttest::Rtp(kSsrc, 9, 9, 1400);
  pkttest::AppendPlain(file, last, 9, kFirstET + 5000);
  pktPacketReader reader(Make(file));
  int64_t first = 0, lastET = 0, duration = 0;
  ASSERT_TRUE(reader.GetDuration(&first, &lastET, &duration));
  EXPECT_EQ(first, kFirstET);
  EXPECT_EQ(lastET, kFirstET + 5000);
  EXPECT_EQ(duration, 5000);
  int32_t kbps = 0;
  ASSERT_TRUE(reader.GetBitRate(&kbps));
  EXPECT_EQ(kbps, static_cast<int32_t>(file.size() * 8 / 5000));
  EXPECT_EQ(reader.LongParse(), 5);
  EXPECT_EQ(Next(reader, 0).index, 0);  // the looks moved nothing

  struct Case {
    const char* name;
    Bytes bytes;
  } noDuration[] = {{"empty", {}}, {"one record", PlainFile(1)}, {"same time", {}}, {"future", {}},
                    {"last record over 1400", PlainFile(2)}};
  pkttest::AppendPlain(noDuration[2].bytes, pkttest::Rtp(kSsrc, 0, 0, 20), 0, kFirstET);
  pkttest::AppendPlain(noDuration[2].bytes, pkttest::Rtp(kSsrc, 0, 0, 20), 0, kFirstET);
  pkttest::AppendPlain(noDuration[3].bytes, pkttest::Rtp(kSsrc, 0, 0, 20), 0, kFirstET);
  pkttest::AppendPlain(noDuration[3].bytes, pkttest::Rtp(kSsrc, 0, 0, 20), 0, kClockStartMs + 1);
  pkttest::AppendPlain(noDuration[4].bytes, pkttest::Rtp(kSsrc, 0, 0, 1401), 0, kFirstET + 1000);
  for (const Case& c : noDuration) {
    pktPacketReader r(Make(c.bytes));
    EXPECT_FALSE(r.IsInvalid()) << c.name;
    EXPECT_FALSE(r.GetDuration(&first, &lastET, &duration)) << c.name;
  }
  // A recording converted the moment it stops: its last record carries the current millisecond.
  Bytes justWritten;
  pkttest::AppendPlain(justWritten, pkttest::Rtp(kSsrc, 0, 0, 20), 0, kFirstET);
  pkttest::AppendPlain(justWritten, pkttest::Rtp(kSsrc, 1, 160, 20), 160, kClockStartMs);
  pktPacketReader now(Make(justWritten));
  ASSERT_TRUE(now.GetDuration(&first, &lastET, &duration));
  EXPECT_EQ(duration, kClockStartMs - kFirstET);

  pktPacketReader empty(Make({}));
  int64_t ET = 0;
  int32_t TS = 0, size = 0;
  EXPECT_EQ(empty.PeekPacket(&ET, &TS, &size), -1);
  EXPECT_FALSE(Next(empty, 0).ok);
  EXPECT_EQ(empty.LongParse(), 0);

  pktPacketReader missing(dir_.File("missing.pkt"));
  EXPECT_TRUE(missing.IsInvalid());
  EXPECT_FALSE(Next(missing, 0).ok);
  EXPECT_FALSE(missing.GetDuration(&first, &lastET, &duration));
}

// One chapter per 1000000 bytes, found by resynchronising at each step; positioning starts from the last
// chapter already due.
TEST_F(PktReader, ChapterIndex) {
  const int32_t kSize = 1000;  // records of 1016 bytes
  Bytes file = PlainFile(2000, kSize);
  file.resize(999999);
  {
    pktPacketReader under(Make(file, "under.pkt"));
    EXPECT_TRUE(under.ChapterIndex().empty());
  }
  file = PlainFile(2000, kSize);
  pktPacketReader reader(Make(file));
  ASSERT_EQ(reader.ChapterIndex().size(), 2u);
  auto it = reader.ChapterIndex().begin();
  EXPECT_EQ(it->first, kFirstET);
  EXPECT_EQ(it->second, 0);
  ++it;
  EXPECT_EQ(it->second, 985 * 1016);  // the first record at or after byte 1000000
  EXPECT_EQ(it->first, kFirstET + 985 * kStepMs);

  const int64_t now = GetTimeMs();
  reader.SetPlaybackOffset(now - (kFirstET + 1500 * kStepMs), now);
  const Got g = Next(reader, now);
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.TS, 160 * 1500);
}

// Any bytes: the reader never crashes, overruns or spins, and delivers only packets of the format's sizes
// whose bytes the file holds.
TEST_F(PktReader, SurvivesArbitraryBytes) {
  std::mt19937 random(1234);
  const Bytes good = PlainFile(40);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes = good;
    if (round % 2 == 0) {
      for (int k = 0; k < 8; ++k) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    } else {
      bytes.resize(random() % 400);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      if (bytes.size() >= 28) {  // sometimes a plausible first record
        bytes[0] = 20;
        bytes[1] = bytes[2] = bytes[3] = 0;
      }
    }
    bytes.resize(bytes.size() - random() % 8 % (bytes.size() + 1));
    pktPacketReader reader(Make(bytes));
    reader.loopFile = round % 3 == 0;
    int64_t first = 0, last = 0, duration = 0;
    reader.GetDuration(&first, &last, &duration);
    reader.LongParse();
    const int64_t now = GetTimeMs();
    reader.SetPlaybackOffset(now - kFirstET - static_cast<int64_t>(random() % 2000), now);
    for (int i = 0; i < 100; ++i) {
      const Got g = Next(reader, i % 2 ? 0 : now);
      if (g.ok) {
        EXPECT_TRUE(IsPktFilePacketSize(g.size));
        EXPECT_TRUE(pkttest::Holds(bytes, g.packet.data(), g.packet.size())) << "round " << round;
      }
    }
  }
}

}  // namespace
