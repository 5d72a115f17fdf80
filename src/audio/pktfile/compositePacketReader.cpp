// compositePacketReader: one stream of a composite packet file, with the stream listing and a diagnostic walk.
#include "audio/pktfile/compositePacketReader.h"

#include <utility>

#include "runtime/Timer.h"
#include "runtime/Trace.h"

compositePacketReader::compositePacketReader(std::string fileName, uint32_t ssrc)
    : pktPacketReader(std::move(fileName), OpenOnly{}), ssrc(ssrc) {
  // When the file cannot be opened, the reader stays invalid, with no listing and no index.
  if (!pktFile) return;
  // The reader starts past the optional composite file header.
  dataStartPos = DataStart(pktFile.get());
  // Every stream is listed, and sourceList is what the resynchronisation search accepts.
  // GetSourceList fails only when the file cannot be reopened, and then nothing is indexed.
  if (!GetSourceList(kAllSources, sourceList, this->fileName)) {
    TRACE_LOG(TRACE_WARNING, "GetMySourceList() failed to get list of audio srcs.");
    return;
  }
  IndexMyStream(this->fileName, sourceList);
}

compositePacketReader::~compositePacketReader() {
  TRACE_LOG(TRACE_DEBUG2, "compositePacketReader destructor.");
  CloseFile();
  sourceList.clear();
}

int64_t compositePacketReader::DataStart(nq::platform::ReadOnlyFile* file, compFileHdr_t* header) {
  uint8_t bytes[compFileHdr_t::kBytes];
  // A file shorter than 12 bytes has no header, and its data starts at 0.
  if (!FileSeek(file, 0) || !FileReadAll(file, bytes, sizeof bytes)) {
    FileSeek(file, 0);
    return 0;
  }
  const compFileHdr_t h = compFileHdr_t::Decode(bytes);
  if (header != nullptr) *header = h;
  int64_t start = 0;
  if (h.magic == compFileHdr_t::kMagic) {
    if (h.extra < 0) {
      TRACE_LOG(TRACE_WARNING, "DataStart() ignoring a negative header length " << h.extra << ".");
    }
    // With the magic, the data starts after 12 + extra bytes, for example 12 + 20 = 32. A negative
    // extra counts as 0, giving 12; without the magic, the first record is at 0.
    start = int64_t{compFileHdr_t::kBytes} + (h.extra > 0 ? h.extra : 0);
  }
  // The position is left at the data start, and the callers read from there.
  FileSeek(file, start);
  return start;
}

bool compositePacketReader::GetMySourceList(int32_t mode, std::set<uint32_t>& ssrcs) {
  return GetSourceList(mode, ssrcs, fileName);
}

bool compositePacketReader::GetSourceList(int32_t mode, std::set<uint32_t>& ssrcs, std::string fileName) {
  // The listing uses a file of its own, so the reader's position is not moved. It answers true
  // even when damage ends the walk or no stream is found.
  const auto opened = nq::platform::ReadOnlyFile::Open(fileName);
  if (!opened) return false;
  nq::platform::ReadOnlyFile* file = opened.get();
  DataStart(file);
  Timer timer;
  bool haveFirst = false;
  int64_t firstET = 0, lastET = 0;
  int32_t audioCount = 0;
  uint8_t bytes[compFilePktHdr_t::kBytes];
  while (FileReadAll(file, bytes, sizeof bytes)) {
    const compFilePktHdr_t h = compFilePktHdr_t::Decode(bytes);
    if (!IsPktFilePacketSize(h.size)) {
      // Without the streams known, damage cannot be searched past: the listing ends here.
      TRACE_LOG(TRACE_ERROR, "packet file corruption detected in compFilePktHdr_t header.");
      break;
    }
    // A first ET of 0 is replaced by the next record's ET, so the span counts from the first
    // non-zero recording time.
    if (!haveFirst || firstET == 0) {
      haveFirst = true;
      firstET = h.ET;
    }
    lastET = h.ET;
    const bool takes = mode == kAudioSources ? h.isAudio != 0 : mode == kVideoSources ? h.isAudio == 0 : true;
    // insert reports a new SSRC only once, so a repeated stream is neither traced nor counted.
    if (takes && ssrcs.insert(h.ssrc).second) {
      TRACE_LOG(TRACE_DEBUG2, "GetSourceList() Added " << h.ssrc << " to list.  IsAudio = " << int{h.isAudio} << ".");
      if (h.isAudio != 0) ++audioCount;
      // In audio mode the walk stops once it has found two audio streams.
      if (mode == kAudioSources && audioCount == 2) break;
    }
    if (!FileSkip(file, h.size)) break;
    // The unsigned compare also stops on time running backwards. For example, firstET 1000 and ET
    // 900 give a difference of -100, which is huge as unsigned.
    if (static_cast<uint64_t>(EtDifference(h.ET, firstET)) > static_cast<uint64_t>(kListingSpanMs)) {
      TRACE_LOG(TRACE_WARNING, "GetSourceList() Stopped parse after " << kListingSpanMs / 1000 << " seconds of the file.");
      break;
    }
  }
  const char* word = mode == kAudioSources ? "audio" : mode == kVideoSources ? "video" : "all";
  TRACE_LOG(TRACE_DEBUG2, "GetSourceList() Parsed " << EtDifference(lastET, firstET) / 1000
                              << " secs of the recording, in " << timer.Elapsed() << " msecs.");
  TRACE_LOG(TRACE_DEBUG2, "GetSourceList() returning with " << ssrcs.size() << " " << word << " sources.");
  return true;
}

pktPacketReader::Record compositePacketReader::DecodeHeader(const uint8_t* bytes) const {
  return compFilePktHdr_t::Decode(bytes);
}

bool compositePacketReader::IsValidRecordBytes(const uint8_t* bytes, const std::set<uint32_t>& ssrcs) const {
  // The size is tested from the raw field before the full header is decoded.
  if (!IsPktFilePacketSize(RecordSizeField(bytes))) return false;
  const Record record = DecodeHeader(bytes);
  if (ssrcs.count(record.ssrc) == 0) return false;
  // The candidate must belong to an accepted stream, and the RTP SSRC right after the 32-byte
  // header must repeat the record's SSRC.
  return RtpHeaderSsrc(bytes + compFilePktHdr_t::kBytes) == record.ssrc;
}

uint32_t compositePacketReader::FirstRecordSsrc(const Record& record, const uint8_t*) const { return record.ssrc; }

bool compositePacketReader::IsLastRecord(const Record& record, const uint8_t* rtpHeader, uint32_t,
                                         uint32_t* ssrcOut) const {
  *ssrcOut = record.ssrc;
  // firstSsrc is not used: a candidate is the last record when its RTP SSRC matches its own
  // header's. *ssrcOut is set even when the answer is false.
  return RtpHeaderSsrc(rtpHeader) == record.ssrc;
}

bool compositePacketReader::GetLastPacketInfo(uint32_t* ssrcOut, int64_t* ET) {
  if (!pktFile) return false;
  return ScanForLastRecord(0, ssrcOut, ET);
}

int64_t compositePacketReader::SeekToMyNextPacket(compFilePktHdr_t* header) {
  if (!pktFile) return -1;
  Record record;
  bool restarted = false;
  const int64_t position = SeekRecord(&record, &restarted, "Not Looping - all done with ReadPacket.");
  if (position < 0) return -1;
  // When the file was restarted, the first record found plays now.
  if (restarted) ResetOffsetForLoop(record.ET);
  if (header != nullptr) *header = record;
  return position;
}

void compositePacketReader::OnNoRecordFound() { TRACE_LOG(TRACE_WARNING, "SeekToMyNextPacket failed."); }

bool compositePacketReader::DumpPacketData(std::string fileName, std::set<uint32_t> ssrcs) {
  const auto opened = nq::platform::ReadOnlyFile::Open(fileName);
  if (!opened) return false;
  nq::platform::ReadOnlyFile* file = opened.get();
  DataStart(file);
  int32_t count = 0;
  int64_t headerBytes = 0, packetBytes = 0;
  bool haveFirst = false;
  int64_t firstET = 0, lastET = 0;
  uint8_t bytes[compFilePktHdr_t::kBytes];
  uint8_t rtp[kRtpFixedHeaderBytes];
  // The walk traces every record, summing the header and packet bytes counted so far; that sum is
  // the position that damage traces report.
  while (FileReadAll(file, bytes, sizeof bytes)) {
    headerBytes += compFilePktHdr_t::kBytes;
    const compFilePktHdr_t h = compFilePktHdr_t::Decode(bytes);
    const char* damage = nullptr;
    if (!IsPktFilePacketSize(h.size)) {
      damage = "packet file corruption detected in compFilePktHdr_t header at pos ";
    } else {
      ++count;
      packetBytes += h.size;
      if (!haveFirst) {
        haveFirst = true;
        firstET = h.ET;
      }
      lastET = h.ET;
      TRACE_LOG(TRACE_DEBUG3, "[" << count << "] compPktHdr: ssrc= " << h.ssrc << ", size = " << h.size << ", TS = "
                                  << h.TS << ", ET= " << h.ET << ", isAudio= " << int{h.isAudio});
      // Only the 12-byte RTP fixed header is read, to compare its SSRC, and a short read ends the
      // walk.
      if (!FileReadAll(file, rtp, sizeof rtp)) break;
      TRACE_LOG(TRACE_DEBUG3, "rtpHdr data: ssrc= " << RtpHeaderSsrc(rtp) << ", pt= " << (rtp[1] & 0x7F)
                                                    << ", seqNo=" << ((rtp[2] << 8) | rtp[3]));
      if (RtpHeaderSsrc(rtp) != h.ssrc) damage = "packet file corruption detected in rtp hdr at pos ";
    }
    if (damage != nullptr) {
      TRACE_LOG(TRACE_ERROR, damage << headerBytes + packetBytes);
      int64_t next = 0;
      // The search starts where the reads stopped and covers at most kResyncBytes positions.
      // FindNextValidPkt restores the position, so the seek to the found record is explicit; if no
      // record is found, the walk ends.
      if (!FindNextValidPkt(file, ssrcs, kResyncBytes, &next) || !FileSeek(file, next)) break;
      continue;
    }
    // The rest of the packet is skipped: the 12 bytes already read are subtracted from the size.
    if (!FileSkip(file, h.size - kRtpFixedHeaderBytes)) {
      TRACE_LOG(TRACE_WARNING, "Seek failed.");
      break;
    }
  }
  // For example, a span of 125000 ms is traced as 2 minutes and 5 secs.
  const int64_t span = EtDifference(lastET, firstET);
  TRACE_LOG(TRACE_DEBUG2, "DumpPacketData() numPkts = " << count << ", duration = " << span << " msecs.  "
                              << span / 60000 << " minutes and " << (span % 60000) / 1000 << " secs.");
  TRACE_LOG(TRACE_DEBUG2, "DumpPacketData() hdr bytes = " << headerBytes << ", totalPktBytesRead = " << packetBytes);
  return true;
}
