// Composite packet reader: one stream out of interleaved records, the file header, the stream listing,
// damage and resynchronisation, looping and the whole-file duration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "PktTestFiles.h"
#include "audio/pktfile/HostCallbacks.h"
#include "audio/pktfile/PacketWriter.h"
#include "audio/pktfile/compositePacketReader.h"
#include "platform/Clock.h"
#include "rtp/TraceCapture.h"
#include "runtime/Timer.h"

using pkttest::Bytes;
using pkttest::kClockStartMs;

namespace {

constexpr uint32_t kA = 0xAAAA0001;  // audio
constexpr uint32_t kB = 0xBBBB0002;  // video
constexpr uint32_t kC = 0xCCCC0003;  // audio
constexpr int64_t kFirstET = kClockStartMs - 10000;

// A record of stream ssrc whose packet carries tag in byte 12.
void Append(Bytes& file, uint32_t ssrc, int tag, int64_t et, bool audio = true, int64_t sizeField = -1,
            int32_t size = 24) {
  Bytes p = pkttest::Rtp(ssrc, static_cast<uint16_t>(tag), 160u * tag, size);
  p[12] = static_cast<uint8_t>(tag);
  pkttest::AppendComposite(file, p, 160u * tag, ssrc, et, audio, sizeField);
}

// A and B interleaved: A1 B1 A2 B2 ... (tags: A i -> i, B i -> 100 + i), 20 ms apart per pair.
Bytes Interleaved(int pairs) {
  Bytes file;
  for (int i = 0; i < pairs; ++i) {
    Append(file, kA, i, kFirstET + 20 * i, true);
    Append(file, kB, 100 + i, kFirstET + 20 * i + 5, false, -1, 300);
  }
  return file;
}

int NextTag(PacketReader& reader, int64_t now) {
  uint8_t buffer[kPktFileMaxPacket];
  int32_t size = 0, TS = 0;
  if (!reader.GetNextPacket(buffer, &size, &TS, now)) return -1;
  EXPECT_TRUE(IsPktFilePacketSize(size));
  return buffer[12];
}

// The file holds the n packet bytes as the body of a record of the stream: right after a record header
// whose size is n and whose SSRC is ssrc.
bool HoldsRecordOf(const Bytes& file, const uint8_t* packet, size_t n, uint32_t ssrc) {
  const size_t header = compFilePktHdr_t::kBytes;
  auto le32 = [&file](size_t at) {
    return static_cast<uint32_t>(file[at]) | static_cast<uint32_t>(file[at + 1]) << 8 |
           static_cast<uint32_t>(file[at + 2]) << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
  };
  for (size_t at = header; at + n <= file.size(); ++at)
    if (le32(at - header) == n && le32(at - header + 8) == ssrc && std::equal(packet, packet + n, file.begin() + at))
      return true;
  return false;
}

std::vector<int> ReadAll(PacketReader& reader) {
  std::vector<int> tags;
  for (int t; (t = NextTag(reader, 0)) >= 0;) tags.push_back(t);
  return tags;
}

class CompositePktReader : public ::testing::Test {
 protected:
  std::string Make(const Bytes& bytes) {
    const std::string path = dir_.File("conf.nqm");
    pkttest::WriteFile(path, bytes);
    return path;
  }
  pkttest::TempDir dir_;
  nq::platform::ScopedManualClock clock_;
};

TEST_F(CompositePktReader, DeliversExactlyItsOwnStream) {
  const std::string path = Make(Interleaved(4));
  compositePacketReader a(path, kA);
  compositePacketReader b(path, kB);
  ASSERT_FALSE(a.IsInvalid());
  EXPECT_EQ(a.SourceList(), (std::set<uint32_t>{kA, kB}));
  EXPECT_EQ(ReadAll(a), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ReadAll(b), (std::vector<int>{100, 101, 102, 103}));
  compositePacketReader none(path, 0x12345678);
  EXPECT_TRUE(ReadAll(none).empty());
}

// What the composite writer hands to the host, stored as the host would, reads back per stream.
size_t AppendToFile(const void* data, size_t elementSize, size_t count, FILE*);
std::string* centralPath = nullptr;
size_t AppendToFile(const void* data, size_t elementSize, size_t count, FILE*) {
  FILE* f = fopen(centralPath->c_str(), "ab");
  const size_t n = fwrite(data, elementSize, count, f);
  fclose(f);
  return n;
}

TEST_F(CompositePktReader, ReadsWhatCompositeWritersWrote) {
  std::string path = dir_.File("central.nqm");
  centralPath = &path;
  SetAudioWriteCallback(&AppendToFile);
  {
    compositePacketWriter tx(dir_.File("x.nqm"), kA, true, "NULL");
    compositePacketWriter rx(dir_.File("x.nqm"), kC, true, "NULL");
    for (int i = 0; i < 3; ++i) {
      Bytes p = pkttest::Rtp(0x999, 0, 0, 40);  // the writer stamps its own SSRC
      p[12] = static_cast<uint8_t>(i);
      tx.WriteNextPacket(p.data(), 40, 160 * i, kFirstET + i);
      p[12] = static_cast<uint8_t>(50 + i);
      rx.WriteNextPacket(p.data(), 40, 160 * i, kFirstET + i);
    }
  }
  SetAudioWriteCallback(nullptr);
  centralPath = nullptr;
  compositePacketReader tx(path, kA);
  compositePacketReader rx(path, kC);
  EXPECT_EQ(ReadAll(tx), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ReadAll(rx), (std::vector<int>{50, 51, 52}));
}

TEST_F(CompositePktReader, FileHeaderIsSkipped) {
  struct Case {
    const char* name;
    Bytes header;
  } cases[] = {{"no header", {}},
               {"extra 0", {0xCE, 0xFA, 0xBE, 0xBA, 1, 2, 3, 4, 0, 0, 0, 0}},
               {"extra 20", {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    Bytes file = c.header;
    const Bytes records = Interleaved(2);
    file.insert(file.end(), records.begin(), records.end());
    compositePacketReader a(Make(file), kA);
    int64_t ET = 0;
    int32_t TS = 0, size = 0;
    EXPECT_EQ(a.PeekPacket(&ET, &TS, &size), static_cast<int64_t>(c.header.size())) << c.name;
    EXPECT_EQ(ReadAll(a), (std::vector<int>{0, 1})) << c.name;
    uint32_t ssrc = 0;
    EXPECT_TRUE(a.GetFirstPacketInfo(&ssrc, &ET)) << c.name;
    EXPECT_EQ(ssrc, kA);
    EXPECT_EQ(ET, kFirstET);
  }
}

// Another stream's record claiming 1401 bytes is damage: reported, and reading resumes at the next valid
// record within two whole records. The reader's own oversized records are damage too.
TEST_F(CompositePktReader, CorruptRecordIsReportedAndSearchedPast) {
  struct Case {
    const char* name;
    uint32_t damaged;
    int64_t sizeField;
  } cases[] = {{"foreign 1401", kB, 1401}, {"foreign negative", kB, -40 & 0xFFFFFFFFLL},
               {"own 5000", kA, 5000}, {"own 12", kA, 12}};
  for (const Case& c : cases) {
    Bytes file;
    Append(file, kA, 0, kFirstET);
    Append(file, kB, 100, kFirstET + 1, false);
    Append(file, c.damaged, c.damaged == kA ? 1 : 101, kFirstET + 2, c.damaged == kA, c.sizeField);
    Append(file, kA, 2, kFirstET + 3);
    Append(file, kB, 102, kFirstET + 4, false);
    Append(file, kA, 3, kFirstET + 5);
    compositePacketReader a(Make(file), kA);
    TraceCapture trace;
    EXPECT_EQ(ReadAll(a), (std::vector<int>{0, 2, 3})) << c.name;
    EXPECT_TRUE(trace.Has("packet file corruption detected in compFilePktHdr_t header.")) << c.name;
    EXPECT_TRUE(trace.Has("FindNextValidPkt() re-aquired sync after")) << c.name;
  }
}

// Damage with nothing valid behind it ends the read instead of searching on.
TEST_F(CompositePktReader, DamageWithoutAValidRecordEndsTheSearch) {
  Bytes file;
  Append(file, kA, 0, kFirstET);
  Append(file, kB, 100, kFirstET + 1, false, 1401);
  file.insert(file.end(), 6000, 0xEE);
  Append(file, kA, 1, kFirstET + 2);
  compositePacketReader a(Make(file), kA);
  TraceCapture trace;
  EXPECT_EQ(NextTag(a, 0), 0);
  EXPECT_EQ(NextTag(a, 0), -1);
  EXPECT_TRUE(trace.Has("FindNextValidPkt() returning false after searching 2864 bytes."));
  // Each later read searches one more window, behind the last one searched, and so reaches the record.
  std::vector<int> later;
  for (int i = 0; i < 4; ++i) {
    const int t = NextTag(a, 0);
    if (t >= 0) later.push_back(t);
  }
  EXPECT_EQ(later, (std::vector<int>{1}));
}

// A read that finds no record of the reader's stream says so, once per failed read.
TEST_F(CompositePktReader, FailedSearchIsTracedOncePerRead) {
  Bytes file;
  for (int i = 0; i < 3; ++i) Append(file, kB, 100 + i, kFirstET + 20 * i, false);
  compositePacketReader a(Make(file), kA);
  TraceCapture trace;
  EXPECT_EQ(NextTag(a, 0), -1);
  EXPECT_EQ(NextTag(a, 0), -1);
  const std::string text = trace.Text();
  size_t count = 0;
  for (size_t at = text.find("SeekToMyNextPacket failed."); at != std::string::npos;
       at = text.find("SeekToMyNextPacket failed.", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << text;
  // A read that finds its record traces nothing of the kind.
  compositePacketReader b(Make(file), kB);
  TraceCapture quiet;
  EXPECT_EQ(NextTag(b, 0), 100);
  EXPECT_FALSE(quiet.Has("SeekToMyNextPacket failed."));
}

TEST_F(CompositePktReader, TruncatedLastRecordEndsTheFile) {
  Bytes file = Interleaved(3);
  Append(file, kA, 9, kFirstET + 100);
  file.resize(file.size() - 3);
  compositePacketReader a(Make(file), kA);
  EXPECT_EQ(ReadAll(a), (std::vector<int>{0, 1, 2}));
  a.loopFile = true;
  EXPECT_EQ(NextTag(a, 0), 0);
}

TEST_F(CompositePktReader, SourceListModes) {
  Bytes file;
  Append(file, kB, 100, 0, false);  // an ET of 0 is not taken as the first recording time
  Append(file, kA, 0, kFirstET, true);
  Append(file, kC, 1, kFirstET + 10, true);
  Append(file, 0xDDDD0004, 2, kFirstET + 20, true);
  Append(file, 0xEEEE0005, 103, kFirstET + 300000, false);  // 300 s after the first: listed
  Append(file, 0xFFFF0006, 104, kFirstET + 300001, false);  // beyond: still listed, but ends the walk
  Append(file, 0x77770007, 105, kFirstET + 300002, false);  // not listed
  const std::string path = Make(file);
  struct Case {
    int32_t mode;
    std::set<uint32_t> expected;
  } cases[] = {{compositePacketReader::kAudioSources, {kA, kC}},
               {compositePacketReader::kVideoSources, {kB, 0xEEEE0005, 0xFFFF0006}},
               {compositePacketReader::kAllSources, {kA, kB, kC, 0xDDDD0004, 0xEEEE0005, 0xFFFF0006}}};
  for (const Case& c : cases) {
    std::set<uint32_t> ssrcs;
    EXPECT_TRUE(compositePacketReader::GetSourceList(c.mode, ssrcs, path));
    EXPECT_EQ(ssrcs, c.expected) << c.mode;
  }
  std::set<uint32_t> none;
  EXPECT_FALSE(compositePacketReader::GetSourceList(0, none, dir_.File("missing.nqm")));
  EXPECT_TRUE(compositePacketReader::GetSourceList(0, none, Make({})));
  EXPECT_TRUE(none.empty());
}

// Recording times at both ends of the int64 range: the listing takes both streams and stops, without
// overflowing the span it measures.
TEST_F(CompositePktReader, SourceListWithExtremeRecordingTimes) {
  Bytes file;
  Append(file, kA, 0, INT64_MIN + 1, true);
  Append(file, kB, 100, INT64_MAX, false);
  Append(file, kC, 1, 0, true);
  std::set<uint32_t> ssrcs;
  EXPECT_TRUE(compositePacketReader::GetSourceList(compositePacketReader::kAllSources, ssrcs, Make(file)));
  EXPECT_EQ(ssrcs, (std::set<uint32_t>{kA, kB}));
}

// Looping with two streams: the offset is reset from the reader's own first record, which is delivered.
TEST_F(CompositePktReader, LoopingRestartsAtTheStreamsFirstRecord) {
  Bytes file;
  Append(file, kB, 100, kFirstET - 50, false);
  Append(file, kA, 0, kFirstET);
  Append(file, kA, 1, kFirstET + 20);
  Append(file, kB, 101, kFirstET + 30, false);
  compositePacketReader a(Make(file), kA);
  a.loopFile = true;
  TraceCapture trace(TRACE_DEBUG1);
  const int64_t now = GetTimeMs();
  a.SetPlaybackOffset(now - kFirstET, now);
  EXPECT_EQ(NextTag(a, now), 0);
  EXPECT_EQ(NextTag(a, now + 20), 1);
  EXPECT_EQ(NextTag(a, now + 20), 0);
  EXPECT_TRUE(trace.Has("Looping file.  Reset Playback offset to: " + std::to_string(now - kFirstET)));
  EXPECT_EQ(NextTag(a, now + 19), -1);
  EXPECT_EQ(NextTag(a, now + 20), 1);

  // Every record overdue: positioning ends after one pass.
  a.SetPlaybackOffset(now - kFirstET - 1000000, now);
  EXPECT_EQ(NextTag(a, now), 0);

  // A listed stream without a reachable record: one restart per search, then no record.
  compositePacketReader ghost(Make(file), 0x0BADF00D);
  ghost.loopFile = true;
  EXPECT_EQ(NextTag(ghost, 0), -1);
  EXPECT_EQ(NextTag(ghost, now), -1);
}

TEST_F(CompositePktReader, DurationSpansAllStreams) {
  Bytes file;
  Append(file, kB, 100, kFirstET - 500, false);
  Append(file, kA, 0, kFirstET);
  Append(file, kB, 101, kFirstET + 4000, false, -1, 1400);
  compositePacketReader a(Make(file), kA);
  int64_t first = 0, last = 0, duration = 0;
  ASSERT_TRUE(a.GetDuration(&first, &last, &duration));
  EXPECT_EQ(first, kFirstET - 500);
  EXPECT_EQ(last, kFirstET + 4000);
  EXPECT_EQ(duration, 4500);
  uint32_t ssrc = 0;
  EXPECT_TRUE(a.GetLastPacketInfo(&ssrc, &last));
  EXPECT_EQ(ssrc, kB);
  EXPECT_EQ(NextTag(a, 0), 0);  // looking moved nothing
  EXPECT_TRUE(a.DumpPacketData(dir_.File("conf.nqm"), a.SourceList()));
}

// The chapter index maps the time of the reader's own next record after each 1000000-byte step to its position.
TEST_F(CompositePktReader, ChapterIndexPointsAtOwnRecords) {
  const Bytes file = Interleaved(6000);  // 388 bytes per pair: two chapters
  compositePacketReader a(Make(file), kA);
  ASSERT_EQ(a.ChapterIndex().size(), 2u);
  const auto second = std::next(a.ChapterIndex().begin());
  const int64_t pair = (1000000 + 387) / 388;  // the first pair at or after byte 1000000
  EXPECT_EQ(second->second, pair * 388);
  EXPECT_EQ(second->first, kFirstET + 20 * pair);

  const int64_t now = GetTimeMs();
  a.SetPlaybackOffset(now - (kFirstET + 20 * 5000), now);
  uint8_t buffer[kPktFileMaxPacket];
  int32_t size = 0, TS = 0;
  ASSERT_TRUE(a.GetNextPacket(buffer, &size, &TS, now));
  EXPECT_EQ(static_cast<uint32_t>(TS), 160u * 5000);
  EXPECT_EQ(RtpHeaderSsrc(buffer), kA);
}

// Any bytes: no crash, no overrun, no endless search, with or without looping; every packet delivered is
// the body of a record of the reader's stream in the file.
TEST_F(CompositePktReader, SurvivesArbitraryBytes) {
  std::mt19937 random(99);
  const Bytes good = Interleaved(20);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes = good;
    if (round % 4 == 1) bytes.insert(bytes.begin(), {0xCE, 0xFA, 0xBE, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0});
    for (int k = 0; k < 1 + round % 16; ++k) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    bytes.resize(bytes.size() - random() % 64);
    const std::string path = Make(bytes);
    const uint32_t ssrc = round % 5 ? kA : kB;
    compositePacketReader a(path, ssrc);
    a.loopFile = round % 3 == 0;
    int64_t first = 0, last = 0, duration = 0;
    a.GetDuration(&first, &last, &duration);
    a.LongParse();
    a.DumpPacketData(path, {kA, kB});
    const int64_t now = GetTimeMs();
    a.SetPlaybackOffset(now - kFirstET - static_cast<int64_t>(random() % 500), now);
    for (int i = 0; i < 60; ++i) {
      uint8_t buffer[kPktFileMaxPacket];
      int32_t size = 0, TS = 0;
      if (!a.GetNextPacket(buffer, &size, &TS, i % 2 ? 0 : now)) continue;
      ASSERT_TRUE(IsPktFilePacketSize(size));
      EXPECT_TRUE(HoldsRecordOf(bytes, buffer, static_cast<size_t>(size), ssrc)) << "round " << round;
    }
  }
}

}  // namespace
