// Packet readers: the due test, the PacketReader defaults and pktPacketReader over plain packet files.
#include "audio/pktfile/PacketReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceBeyondDebug3 = 7;

// Play times are compared as unsigned 64-bit values; the sum wraps instead of overflowing.
uint64_t PlayTime(int64_t ET, int64_t offset) { return static_cast<uint64_t>(ET) + static_cast<uint64_t>(offset); }

// Eight bytes from p as a little-endian number.
uint64_t LoadLe64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

// 0x80 in every byte of value that is zero, 0 in the others (exact: no borrow crosses bytes).
uint64_t ZeroBytes(uint64_t value) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((value & kLow7) + kLow7) | value | kLow7);
}

// Offsets tested at once by GroupCandidates, and offsets whose groups are tested together first.
constexpr int64_t kCandidateGroup = 8;
constexpr int64_t kCandidateBlock = 64;
constexpr size_t kBlockWords = kCandidateBlock / kCandidateGroup + 1;

// 0x80 in every byte of value below limit (1..128), 0 in the others (exact, as ZeroBytes).
uint64_t BytesBelow(uint64_t value, uint8_t limit) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t notLow7Below = ((value | kHigh) - limit * 0x0101010101010101ULL) & kHigh;
  return ~(notLow7Below | value) & kHigh;
}

// For eight offsets, given the 16 bytes from the first as two little-endian words: bit 8k + 7 set when the
// size field at offset k can be valid (13..1400): its two high bytes zero, its second byte at most 5 and,
// when that is zero, its first byte at least 13. Shifts instead of loads at each offset: no pointer
// arithmetic to check per offset.
uint64_t GroupCandidates(uint64_t first, uint64_t second) {
  const uint64_t at1 = first >> 8 | second << 56;
  const uint64_t at2 = first >> 16 | second << 48;
  const uint64_t at3 = first >> 24 | second << 40;
  return ZeroBytes(at2) & ZeroBytes(at3) & BytesBelow(at1, 6) &
         ~(ZeroBytes(at1) & BytesBelow(first, kPktFileMinPacket));
}

}  // namespace

bool IsTimeToPlayPacket(int32_t size, uint32_t TS, int64_t playbackOffset, int64_t ET, int64_t now) {
  if (size != 0 && static_cast<uint32_t>(size) == TS) return true;
  if (playbackOffset == 0) return false;
  const uint64_t playTime = PlayTime(ET, playbackOffset);
  TRACE_LOG(kTraceBeyondDebug3, "IsTimeToPlayPacket():  pktEpochTime= " << ET << ",offset = " << playbackOffset
                                    << ", pktPlayTime = " << static_cast<int64_t>(playTime) << " now = " << now);
  return playTime <= static_cast<uint64_t>(now);
}

bool PacketReader::ReadSamples(int64_t, AudioQueue*&, int32_t*) { return false; }
bool PacketReader::ReservedQuery(std::string, int32_t) { return false; }
bool PacketReader::GetBitRate(int32_t*) { return false; }

pktPacketReader::pktPacketReader(std::string fileName, OpenOnly) : PacketReader(std::move(fileName)) {
  pktFile = nq::platform::ReadOnlyFile::Open(this->fileName);
  if (pktFile) fileSize_ = FileSize(pktFile.get());
}

pktPacketReader::pktPacketReader(std::string fileName) : pktPacketReader(std::move(fileName), OpenOnly{}) {
  std::set<uint32_t> ssrcs;
  if (!GetMySourceList(0, ssrcs)) {
    TRACE_LOG(TRACE_WARNING, "GetMySourceList() failed to get list of audio srcs.");
    return;
  }
  sourceList = ssrcs;
  IndexMyStream(this->fileName, sourceList);
}

pktPacketReader::~pktPacketReader() {
  TRACE_LOG(TRACE_DEBUG2, "pktPacketReader destructor.");
  CloseFile();
}

void pktPacketReader::CloseFile() {
  TRACE_LOG(TRACE_DEBUG1, "CloseFile() for fileName " << fileName << ", loopFile = " << (loopFile ? 1 : 0) << " .");
  pktFile.reset();
  fileName.clear();
}

bool pktPacketReader::GetMySourceList(int32_t, std::set<uint32_t>& ssrcs) { return GetSourceList(ssrcs, fileName); }

bool pktPacketReader::GetSourceList(std::set<uint32_t>& ssrcs, std::string fileName) {
  const auto file = nq::platform::ReadOnlyFile::Open(fileName);
  if (!file) return false;
  uint8_t header[pktFilePktHdr_t::kBytes];
  uint8_t rtp[kRtpFixedHeaderBytes];
  if (FileReadAll(file.get(), header, sizeof header) && FileReadAll(file.get(), rtp, sizeof rtp))
    ssrcs.insert(RtpHeaderSsrc(rtp));
  return !ssrcs.empty();
}

pktPacketReader::Record pktPacketReader::DecodeHeader(const uint8_t* bytes) const {
  const pktFilePktHdr_t h = pktFilePktHdr_t::Decode(bytes);
  Record r;
  r.size = h.size;
  r.TS = h.TS;
  r.ET = h.ET;
  return r;
}

bool pktPacketReader::IsValidRecordHere(nq::platform::ReadOnlyFile* file, const std::set<uint32_t>& ssrcs) const {
  uint8_t bytes[compFilePktHdr_t::kBytes + kRtpFixedHeaderBytes];
  const size_t n = static_cast<size_t>(RecordHeaderBytes()) + kRtpFixedHeaderBytes;
  return FileReadAll(file, bytes, n) && IsValidRecordBytes(bytes, ssrcs);
}

bool pktPacketReader::IsValidRecordBytes(const uint8_t* bytes, const std::set<uint32_t>& ssrcs) const {
  return IsPktFilePacketSize(RecordSizeField(bytes)) && ssrcs.count(RtpHeaderSsrc(bytes + pktFilePktHdr_t::kBytes)) != 0;
}

bool pktPacketReader::FindNextValidPkt(nq::platform::ReadOnlyFile* file, const std::set<uint32_t>& ssrcs, int32_t maxBytes,
                                       int64_t* position) {
  const int64_t start = FileTell(file);
  if (start < 0) {
    TRACE_LOG(TRACE_ERROR, "FindNextValidPkt() fseek() failed!");
    return false;
  }
  // Candidates too close to the end to hold a header and an RTP header are not tried: a read that comes
  // short of a part's bytes marks the end, so the file's size is not asked for.
  const int64_t probe = RecordHeaderBytes() + kRtpFixedHeaderBytes;
  const int64_t candidates = std::max<int32_t>(0, maxBytes);
  // Offsets that an earlier search of this reader's file for its own streams tested and found invalid are
  // not tested again (playing damage in a loop meets the same damage on every pass). Bytes a file already
  // holds do not change as it grows, so neither does what was found.
  const bool remembered = file == pktFile.get() && &ssrcs == &sourceList;
  int64_t first = 0;
  if (remembered && start >= cleanFrom_ && start < cleanTo_) first = std::min(candidates, cleanTo_ - start);
  const auto remember = [&](int64_t cleanBytes) {
    if (!remembered || cleanBytes <= 0) return;
    if (start >= cleanFrom_ && start <= cleanTo_) {
      cleanTo_ = std::max(cleanTo_, start + cleanBytes);
    } else {
      cleanFrom_ = start;
      cleanTo_ = start + cleanBytes;
    }
  };
  // The window is read in parts of kScanPart candidates, each read once and every candidate offset in it
  // tested in memory: one read instead of a seek and a read per byte, and a search that succeeds early
  // (as the chapter search of an undamaged file does) reads no more than its first part.
  int64_t tested = first;
  while (tested < candidates) {
    const int64_t part = std::min<int64_t>(kScanPart, candidates - tested);
    // A block's test reads kCandidateBlock + 8 bytes from its first offset, past the last candidate: the
    // window holds them, and the marks of offsets beyond the last candidate are dropped.
    const size_t wanted = static_cast<size_t>(part + std::max<int64_t>(probe - 1, kCandidateBlock + 8));
    uint8_t* bytes = Window(wanted);
    if (!FileSeek(file, start + tested)) break;
    const size_t got = file->Read(bytes, wanted);
    if (got < wanted) std::memset(bytes + got, 0, wanted - got);  // what the block test reads past the file
    const int64_t here = std::min<int64_t>(part, static_cast<int64_t>(got) - probe + 1);
    // Both record formats begin with the size field, little-endian and 13..1400. The offsets of a block are
    // tested at once, word-wise, for what that asks of each byte; most offsets of damaged data fail there,
    // the rest mostly at the size test, before the whole rule.
    for (int64_t block = 0; block < here; block += kCandidateBlock) {
      // Word by word: a load each, where a copy of the whole block would be a checked library call.
      const uint8_t* blockBytes = bytes + block;
      uint64_t words[kBlockWords];
#pragma GCC unroll 9
      for (size_t w = 0; w < kBlockWords; ++w) words[w] = LoadLe64(blockBytes + 8 * w);
      uint64_t marks[kBlockWords - 1];
      uint64_t any = 0;
      // Unrolled: the indexes are constants, with no bounds to test at run time.
#pragma GCC unroll 8
      for (size_t g = 0; g + 1 < kBlockWords; ++g) {
        marks[g] = GroupCandidates(words[g], words[g + 1]);
        any |= marks[g];
      }
      if (any == 0) continue;
      for (size_t g = 0; g + 1 < kBlockWords; ++g) {
        const int64_t group = block + static_cast<int64_t>(g) * kCandidateGroup;
        if (group >= here) break;
        uint64_t groupMarks = marks[g];
        if (here - group < kCandidateGroup) groupMarks &= (uint64_t{1} << (8 * (here - group))) - 1;
        for (; groupMarks != 0; groupMarks &= groupMarks - 1) {
          const int64_t i = group + std::countr_zero(groupMarks) / 8;
          if (!IsPktFilePacketSize(RecordSizeField(bytes + i)) || !IsValidRecordBytes(bytes + i, ssrcs)) continue;
          *position = start + tested + i;
          remember(tested + i);
          TRACE_LOG(TRACE_DEBUG1, "FindNextValidPkt() re-aquired sync after " << tested + i << " bytes.");
          FileSeek(file, start);
          return true;
        }
      }
    }
    if (here < part) {  // the file ended before the part
      remember(tested + std::max<int64_t>(0, here));
      break;
    }
    tested += part;
  }
  remember(std::min(tested, candidates));
  FileSeek(file, start);
  TRACE_LOG(TRACE_ERROR, "FindNextValidPkt() returning false after searching " << maxBytes << " bytes.");
  return false;
}

uint8_t* pktPacketReader::Window(size_t bytes) {
  if (windowBytes_ < bytes) {
    window_.reset(new uint8_t[bytes]);
    windowBytes_ = bytes;
  }
  return window_.get();
}

void pktPacketReader::IndexMyStream(std::string, std::set<uint32_t>& ssrcs) {
  chapterIndex.clear();
  Timer timer;
  TRACE_LOG(TRACE_DEBUG1, "IndexMyStream() started.");
  if (pktFile) {
    fileSize_ = FileSize(pktFile.get());
    Rewind();
    const int64_t chapters = fileSize_ / kChapterBytes;
    for (int64_t i = 0; i < chapters; ++i) {
      int64_t pos = 0;
      if (!FindNextValidPkt(pktFile.get(), ssrcs, kChapterBytes, &pos) || !FileSeek(pktFile.get(), pos)) break;
      int64_t ET = 0;
      int32_t TS = 0, size = 0;
      const int64_t p = PeekPacket(&ET, &TS, &size);
      if (p < 0) break;
      if (chapterIndex.emplace(ET, p).second) {
        TRACE_LOG(TRACE_DEBUG2, "IndexMyStream() adding: et " << ET << " and file Pos: " << p << " to chapter index.");
      }
      if (!FileSeek(pktFile.get(), pos + kChapterBytes)) break;
    }
  }
  Rewind();
  TRACE_LOG(TRACE_DEBUG1, "IndexMyStream() found " << chapterIndex.size() << " chapters in " << timer.Elapsed()
                                                   << " msecs.");
}

int64_t pktPacketReader::SeekRecord(Record* record, bool* restarted, const char* endText) {
  const int32_t headerBytes = RecordHeaderBytes();
  const int32_t resyncBytes = 2 * (headerBytes + kPktFileMaxPacket);
  uint8_t bytes[compFilePktHdr_t::kBytes];
  for (;;) {
    const int64_t headerPos = FileTell(pktFile.get());
    if (headerPos < 0) return -1;
    bool atEnd = !FileReadAll(pktFile.get(), bytes, static_cast<size_t>(headerBytes));
    if (!atEnd) {
      *record = DecodeHeader(bytes);
      if (!IsPktFilePacketSize(record->size)) {
        TRACE_LOG(TRACE_ERROR, CorruptionText());
        int64_t next = 0;
        if (!FileSeek(pktFile.get(), headerPos + 1)) return -1;
        if (!FindNextValidPkt(pktFile.get(), sourceList, resyncBytes, &next)) {
          // The window held nothing valid: the next search starts behind it.
          FileSeek(pktFile.get(), headerPos + 1 + resyncBytes);
          return -1;
        }
        if (!FileSeek(pktFile.get(), next)) return -1;
        continue;
      }
      if (!IsMyRecord(*record)) {
        if (!FileSkip(pktFile.get(), record->size)) {
          TRACE_LOG(TRACE_WARNING, "fseek() past current packet failed.");
          return -1;
        }
        continue;
      }
      const int64_t recordEnd = headerPos + headerBytes + record->size;
      if (recordEnd > fileSize_) fileSize_ = FileSize(pktFile.get());
      if (recordEnd <= fileSize_) return headerPos;
      // A packet cut short by the end of the file ends the file.
      atEnd = true;
    }
    FileSeek(pktFile.get(), headerPos);
    if (!loopFile) {
      TRACE_LOG(TRACE_DEBUG1, endText);
      return -1;
    }
    if (*restarted) return -1;  // one restart per search: a file without a reachable record ends here
    if (!FileSeek(pktFile.get(), dataStartPos)) {
      TRACE_LOG(TRACE_WARNING, "fseek failed!");
      return -1;
    }
    *restarted = true;
  }
}

bool pktPacketReader::ReadRecordPacket(const Record& record, uint8_t* buffer, int32_t* size, int32_t* TS) {
  const size_t got = pktFile->Read(buffer, static_cast<size_t>(record.size));
  if (got < static_cast<size_t>(record.size)) {
    TRACE_LOG(TRACE_WARNING, "fread() error. Wanted to read " << record.size << " bytes, but only read " << got);
    if (loopFile) {
      if (!FileSeek(pktFile.get(), dataStartPos)) TRACE_LOG(TRACE_WARNING, "fseek failed!");
    } else {
      TRACE_LOG(TRACE_DEBUG1, "Not Looping - all done with ReadPacket.");
    }
    return false;
  }
  *TS = static_cast<int32_t>(record.TS);
  *size = static_cast<int32_t>(got);
  return true;
}

void pktPacketReader::ResetOffsetForLoop(int64_t firstET) {
  playbackOffset = EtDifference(GetTimeMs(), firstET);
  TRACE_LOG(TRACE_DEBUG1, "Looping file.  Reset Playback offset to: " << playbackOffset);
}

bool pktPacketReader::ReadPacket(uint8_t* buffer, int32_t* size, int32_t* TS, int64_t now) {
  if (!pktFile) return false;
  const int64_t start = FileTell(pktFile.get());
  if (start < 0) {
    TRACE_LOG(TRACE_ERROR, "fgetpos() failed!");
    return false;
  }
  Record record;
  bool restarted = false;
  const int64_t headerPos = SeekRecord(&record, &restarted, "Not Looping - all done with ReadPacket.");
  if (headerPos < 0) {
    OnNoRecordFound();
    return false;
  }
  if (restarted) ResetOffsetForLoop(record.ET);
  if (now != 0 && !IsTimeToPlayPacket(record.size, record.TS, playbackOffset, record.ET, now)) {
    // Not consumed. After a restart the reader stays at the end, so the next call restarts with a fresh
    // offset; otherwise it waits at the record found (records of other streams and damage already passed).
    FileSeek(pktFile.get(), restarted ? start : headerPos);
    return false;
  }
  return ReadRecordPacket(record, buffer, size, TS);
}

int64_t pktPacketReader::PeekPacket(int64_t* ET, int32_t* TS, int32_t* size) {
  if (!pktFile) return -1;
  const int64_t start = FileTell(pktFile.get());
  if (start < 0) {
    TRACE_LOG(TRACE_ERROR, "fgetpos() failed!");
    return -1;
  }
  Record record;
  bool restarted = false;
  const int64_t headerPos = SeekRecord(&record, &restarted, "Not Looping - all done Peeking.");
  if (headerPos < 0) return -1;
  if (restarted && PeekRestartResetsOffset()) ResetOffsetForLoop(record.ET);
  FileSeek(pktFile.get(), start);
  *ET = record.ET;
  *TS = static_cast<int32_t>(record.TS);
  *size = record.size;
  return headerPos;
}

void pktPacketReader::SetPlaybackOffset(int64_t offset, int64_t now) {
  playbackOffset = offset;
  if (!pktFile) return;
  int64_t start = dataStartPos;
  for (const auto& [ET, position] : chapterIndex) {
    if (PlayTime(ET, offset) > static_cast<uint64_t>(now)) break;
    start = position;
  }
  TRACE_LOG(TRACE_DEBUG3, "SetPlaybackOffset(), starting with filePos: " << start);
  if (!FileSeek(pktFile.get(), start)) return;
  int32_t count = 0;
  int64_t bytes = 0;
  int64_t lastPos = -1;
  uint8_t scratch[kScratchBytes];
  for (;;) {
    int64_t ET = 0;
    int32_t TS = 0, size = 0;
    const int64_t here = FileTell(pktFile.get());
    const int64_t p = PeekPacket(&ET, &TS, &size);
    // A record at or before the last one skipped means the file started over: one pass is enough.
    if (p < 0 || p <= lastPos || PlayTime(ET, offset) >= static_cast<uint64_t>(now)) break;
    lastPos = p;
    if (p == here && FileSeek(pktFile.get(), p + RecordHeaderBytes() + size)) {
      // The record right here, whole within the file (the peek checked): passed without reading it again.
    } else {
      // Damage or other streams' records lay before it: the read passes them as the peek did.
      int32_t got = 0, ts = 0;
      ReadPacket(scratch, &got, &ts, 0);
    }
    ++count;
    bytes += size;
  }
  TRACE_LOG(TRACE_DEBUG3, "SetPlaybackOffset(" << offset << "):  tossed " << count << " packets and a total of "
                                               << bytes << " bytes.");
}

void pktPacketReader::Rewind() {
  if (pktFile) FileSeek(pktFile.get(), dataStartPos);
}

bool pktPacketReader::GetFirstPacketInfo(uint32_t* ssrc, int64_t* ET) {
  if (!pktFile) return false;
  const int64_t start = FileTell(pktFile.get());
  if (start < 0) {
    TRACE_LOG(TRACE_ERROR, "fgetpos() failed!");
    return false;
  }
  if (!FileSeek(pktFile.get(), dataStartPos)) {
    TRACE_LOG(TRACE_WARNING, "GetFirstPacketInfo() fseek to files start failed.");
    return false;
  }
  uint8_t header[compFilePktHdr_t::kBytes];
  uint8_t rtp[kRtpFixedHeaderBytes];
  const bool ok = FileReadAll(pktFile.get(), header, static_cast<size_t>(RecordHeaderBytes())) &&
                  FileReadAll(pktFile.get(), rtp, sizeof rtp);
  if (ok) {
    const Record record = DecodeHeader(header);
    *ET = record.ET;
    *ssrc = FirstRecordSsrc(record, rtp);
  }
  FileSeek(pktFile.get(), start);
  return ok;
}

uint32_t pktPacketReader::FirstRecordSsrc(const Record&, const uint8_t* rtpHeader) const {
  uint32_t stored = 0;  // the field exactly as stored, not converted
  std::memcpy(&stored, rtpHeader + 8, sizeof stored);
  return stored;
}

bool pktPacketReader::IsLastRecord(const Record&, const uint8_t* rtpHeader, uint32_t firstSsrc,
                                   uint32_t* ssrc) const {
  *ssrc = FirstRecordSsrc(Record{}, rtpHeader);
  return *ssrc == firstSsrc;
}

bool pktPacketReader::ScanForLastRecord(uint32_t firstSsrc, uint32_t* ssrc, int64_t* ET) {
  const int64_t start = FileTell(pktFile.get());
  if (start < 0) {
    TRACE_LOG(TRACE_ERROR, "fgetpos() failed!");
    return false;
  }
  const int64_t end = FileSize(pktFile.get());
  if (end < 0) {
    TRACE_LOG(TRACE_WARNING, "GetLastPacketInfo() fseek to file end failed!");
    return false;
  }
  const int32_t headerBytes = RecordHeaderBytes();
  // Every candidate (a header of headerBytes and a packet of 13..1400 bytes ending at the end of the file)
  // lies in the file's last headerBytes + 1400 bytes: they are read once and probed in memory.
  const int64_t tailStart = std::max<int64_t>(dataStartPos, end - headerBytes - kPktFileMaxPacket);
  const size_t tailBytes = static_cast<size_t>(std::max<int64_t>(0, end - tailStart));
  uint8_t* tail = Window(tailBytes);
  size_t tailGot = 0;
  if (tailBytes > 0 && FileSeek(pktFile.get(), tailStart)) tailGot = pktFile->Read(tail, tailBytes);
  // The sizes probed: those whose candidate lies within the data, when the tail read holds every header
  // (a read that came short misses the headers nearest the end, the smallest size's first). The first
  // size beyond them ends the probe with the trace it would have met.
  const int64_t shortfall = static_cast<int64_t>(tailBytes) - static_cast<int64_t>(tailGot);
  const int64_t lastSize =
      shortfall > kPktFileMinPacket ? 0 : std::min<int64_t>(kPktFileMaxPacket, end - headerBytes - dataStartPos);
  bool found = false;
  int32_t s = kPktFileMinPacket;
  for (; s <= lastSize; ++s) {
    const uint8_t* header = tail + (end - headerBytes - s - tailStart);
    if (RecordSizeField(header) != s) continue;
    const Record record = DecodeHeader(header);
    // s >= 13: the packet's RTP header lies within what was read.
    const uint8_t* rtp = header + headerBytes;
    if (IsLastRecord(record, rtp, firstSsrc, ssrc)) {
      *ET = record.ET;
      TRACE_LOG(TRACE_DEBUG2, "GetLastPktEpochTime():  Found last epoch time of : " << record.ET << " with pktSize " << s);
      found = true;
      break;
    }
  }
  if (!found && s <= kPktFileMaxPacket) {
    const int64_t candidate = end - headerBytes - s;
    if (candidate < dataStartPos) {
      TRACE_LOG(TRACE_WARNING, "GetLastPacketInfo() fseek to " << candidate << " failed.");
    } else {
      const int64_t offset = candidate - tailStart;
      const size_t got = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(tailGot) - offset, 0, headerBytes));
      TRACE_LOG(TRACE_WARNING, "GetLastPacketInfo() fread tried to read " << headerBytes << " bytes, but only got " << got);
    }
  }
  FileSeek(pktFile.get(), start);
  return found;
}

bool pktPacketReader::GetLastPacketInfo(uint32_t* ssrc, int64_t* ET) {
  uint32_t firstSsrc = 0;
  int64_t firstET = 0;
  if (!GetFirstPacketInfo(&firstSsrc, &firstET)) return false;
  return ScanForLastRecord(firstSsrc, ssrc, ET);
}

bool pktPacketReader::GetDuration(int64_t* first, int64_t* last, int64_t* duration) {
  // Records stamped in the future have no duration. One stamped this very millisecond is not in the future:
  // a recording converted as soon as it stops ends with such a record.
  const uint64_t now = static_cast<uint64_t>(GetTimeMs());
  uint32_t ssrc = 0;
  if (!GetFirstPacketInfo(&ssrc, first) || static_cast<uint64_t>(*first) > now) return false;
  if (!GetLastPacketInfo(&ssrc, last) || static_cast<uint64_t>(*last) > now ||
      static_cast<uint64_t>(*last) <= static_cast<uint64_t>(*first)) {
    return false;
  }
  *duration = EtDifference(*last, *first);
  return true;
}

bool pktPacketReader::GetBitRate(int32_t* kbps) {
  if (!pktFile) return false;
  const int64_t fileSize = FileSize(pktFile.get());
  if (fileSize < 0) {
    TRACE_LOG(TRACE_WARNING, "GetBitRate() fseek() to file end failed!");
    return false;
  }
  int64_t first = 0, last = 0, duration = 0;
  if (!GetDuration(&first, &last, &duration)) return false;
  *kbps = static_cast<int32_t>(fileSize * 8 / duration);
  TRACE_LOG(TRACE_DEBUG2, "GetBitRate():  fileSize (bytes) = " << fileSize << ", duration in seconds = "
                              << duration / 1000 << ", kbps = " << *kbps);
  return true;
}

int32_t pktPacketReader::LongParse() {
  if (!pktFile) return 0;
  TRACE_LOG(TRACE_DEBUG2, "LongParse() start");
  const int64_t start = FileTell(pktFile.get());
  if (start < 0) {
    TRACE_LOG(TRACE_ERROR, "fgetpos() failed!");
    return 0;
  }
  if (!FileSeek(pktFile.get(), dataStartPos)) {
    TRACE_LOG(TRACE_WARNING, "LongParse(), fseek to file start failed!");
    return 0;
  }
  const int32_t headerBytes = RecordHeaderBytes();
  uint8_t header[compFilePktHdr_t::kBytes];
  int32_t count = 0;
  bool haveFirst = false;
  int64_t firstET = 0, lastET = 0;
  while (FileReadAll(pktFile.get(), header, static_cast<size_t>(headerBytes))) {
    const Record record = DecodeHeader(header);
    if (!haveFirst && record.size != 0) {
      haveFirst = true;
      firstET = record.ET;
    }
    lastET = record.ET;
    ++count;
    TRACE_LOG(kTraceBeyondDebug3, "LongParse() [" << count << "] size = " << record.size << ", TS = " << record.TS
                                                   << ", ET = " << record.ET);
    // A damaged size ends the count rather than seeking to an arbitrary place.
    if (!IsPktFilePacketSize(record.size) || !FileSkip(pktFile.get(), record.size)) break;
  }
  FileSeek(pktFile.get(), start);
  const int64_t duration = EtDifference(lastET, firstET);
  TRACE_LOG(TRACE_DEBUG2, "LongParse() numPkts = " << count << ", duration = " << duration << " msecs.  "
                              << duration / 60000 << " minutes and " << (duration % 60000) / 1000 << " secs.");
  return count;
}
