// Packet readers: the abstract PacketReader, the due test IsTimeToPlayPacket and pktPacketReader, which plays
// a plain packet file in step with the wall clock with a chapter index for fast positioning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/pktfile/PktFileFormat.h"

class AudioQueue;

// True when a record written at ET is due at now with the given playback offset: ET + offset <= now
// (unsigned, wrapping sum). Nothing is due while the offset is 0. A record whose non-zero size equals its
// TS is due at once.
bool IsTimeToPlayPacket(int32_t size, uint32_t TS, int64_t playbackOffset, int64_t ET, int64_t now);

// A recording that a packet-file player pulls from: the next recorded RTP packet once it is due, or, for
// media files, decoded samples. No lock: built on the event-loop thread, then called by one audio thread.
class PacketReader {
 public:
  explicit PacketReader(std::string fileName) : fileName(std::move(fileName)) {}
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;
  virtual ~PacketReader() = default;

  virtual bool IsInvalid() { return true; }
  // [ms] added to a record's ET to give its play time, from now [wall-clock ms] on: the moment playback
  // starts or jumps at, on the caller's time base, which the later due tests share.
  virtual void SetPlaybackOffset(int64_t offset, int64_t /*now*/) { playbackOffset = offset; }
  // The next record into buffer when it is due at now (now 0: without the due test). buffer must hold
  // kPktFileMaxPacket bytes; *size receives the packet length and *TS its RTP timestamp.
  virtual bool GetNextPacket(uint8_t* buffer, int32_t* size, int32_t* TS, int64_t now) {
    return ReadPacket(buffer, size, TS, now);
  }
  virtual bool ReadSamples(int64_t now, AudioQueue*& destination, int32_t* frames);
  virtual bool ReservedQuery(std::string text, int32_t value);
  // [ms since 1970] the first and last recording times and their difference.
  virtual bool GetDuration(int64_t* first, int64_t* last, int64_t* duration) = 0;
  virtual bool GetBitRate(int32_t* kbps);
  virtual void Rewind() {}
  virtual int32_t LongParse() { return 0; }
  virtual bool ReadPacket(uint8_t* buffer, int32_t* size, int32_t* TS, int64_t now) = 0;

  // Set by the player: the end of the file starts the recording over.
  bool loopFile = false;

 protected:
  std::string fileName;
  int64_t playbackOffset = 0;  // [ms]; 0: nothing is due yet
};

// Reads a plain packet file (one stream). Every record read is checked: a size outside 13..1400 is damage,
// searched past to the next valid record; a record whose packet is cut short by the end of the file ends
// the file. With loopFile the end starts over at the data start with the playback offset reset so that
// the first record plays now; one search restarts the file at most once.
class pktPacketReader : public PacketReader {
 public:
  // [bytes] file bytes per chapter of the index, also the chapter search's window.
  static constexpr int32_t kChapterBytes = 1000000;
  // [bytes] the buffer that overdue records are skipped into while positioning.
  static constexpr int32_t kScratchBytes = 1500;
  // [bytes] candidate offsets the resynchronisation search reads and tests at a time.
  static constexpr int32_t kScanPart = 16384;

  explicit pktPacketReader(std::string fileName);
  ~pktPacketReader() override;

  bool IsInvalid() override { return !pktFile; }
  // Stores the offset and moves to the first record that is not overdue at now (ET + offset >= now),
  // starting at the last chapter already due and skipping at most one pass over the file.
  void SetPlaybackOffset(int64_t offset, int64_t now) override;
  bool GetDuration(int64_t* first, int64_t* last, int64_t* duration) override;
  bool GetBitRate(int32_t* kbps) override;
  void Rewind() override;
  int32_t LongParse() override;
  bool ReadPacket(uint8_t* buffer, int32_t* size, int32_t* TS, int64_t now) override;

  virtual bool GetMySourceList(int32_t mode, std::set<uint32_t>& ssrcs);
  // Byte-wise search from file's position for the next valid record of a stream in ssrcs, at most maxBytes
  // positions. Restores the position; *position receives the record's header position.
  virtual bool FindNextValidPkt(nq::platform::ReadOnlyFile* file, const std::set<uint32_t>& ssrcs, int32_t maxBytes,
                                int64_t* position);
  virtual void IndexMyStream(std::string fileName, std::set<uint32_t>& ssrcs);
  // *ssrc is the first packet's SSRC field as stored (compared only with GetLastPacketInfo's).
  virtual bool GetFirstPacketInfo(uint32_t* ssrc, int64_t* ET);
  virtual bool GetLastPacketInfo(uint32_t* ssrc, int64_t* ET);
  // The next record's header without consuming it: its header position, or -1.
  virtual int64_t PeekPacket(int64_t* ET, int32_t* TS, int32_t* size);

  void CloseFile();
  // The SSRC of the file's first packet; true when one was found.
  static bool GetSourceList(std::set<uint32_t>& ssrcs, std::string fileName);

  const std::map<int64_t, int64_t>& ChapterIndex() const { return chapterIndex; }

 protected:
  struct OpenOnly {};
  // Opens the file without listing sources or indexing (for subclasses with a format of their own).
  pktPacketReader(std::string fileName, OpenOnly);

  // One record header of either format, in the composite layout (a plain header has no ssrc or isAudio).
  using Record = compFilePktHdr_t;
  virtual int32_t RecordHeaderBytes() const { return pktFilePktHdr_t::kBytes; }
  virtual Record DecodeHeader(const uint8_t* bytes) const;
  // Whether a record belongs to what this reader plays (every record of a plain file does).
  virtual bool IsMyRecord(const Record&) const { return true; }
  // The validity rule of the resynchronisation search at file's position.
  virtual bool IsValidRecordHere(nq::platform::ReadOnlyFile* file, const std::set<uint32_t>& ssrcs) const;
  // The same rule over bytes in memory: a record header and the RTP fixed header after it
  // (RecordHeaderBytes() + 12 bytes).
  virtual bool IsValidRecordBytes(const uint8_t* bytes, const std::set<uint32_t>& ssrcs) const;
  virtual const char* CorruptionText() const { return "packet file corruption detected in pktFilePktHdr_t header."; }

  // From the current position, the header of the next record of this reader, damage searched past and the
  // file restarted at its end when looping (at most once: *restarted). Leaves the position at its packet;
  // answers the header position or -1. endText is traced when the end is reached without looping.
  int64_t SeekRecord(Record* record, bool* restarted, const char* endText);
  // Reads a located record's packet; false (position at the data start when looping) when it comes short.
  bool ReadRecordPacket(const Record& record, uint8_t* buffer, int32_t* size, int32_t* TS);
  // Whether a search that restarted the file while only peeking resets the playback offset too.
  virtual bool PeekRestartResetsOffset() const { return false; }
  // The SSRC GetFirstPacketInfo reports: here the first packet's SSRC field exactly as stored.
  virtual uint32_t FirstRecordSsrc(const Record& record, const uint8_t* rtpHeader) const;
  // Whether a candidate last record (header and first 12 packet bytes) is a record of the file; *ssrc
  // receives the SSRC that GetLastPacketInfo reports.
  virtual bool IsLastRecord(const Record& record, const uint8_t* rtpHeader, uint32_t firstSsrc,
                            uint32_t* ssrc) const;
  // Probes backwards from the end of the file (sizes 13..1400) for the last record; the position is kept.
  bool ScanForLastRecord(uint32_t firstSsrc, uint32_t* ssrc, int64_t* ET);
  // The search restarted the file: the first record found plays now.
  void ResetOffsetForLoop(int64_t firstET);
  // A read found no record of this reader (called once per failed read).
  virtual void OnNoRecordFound() {}

  std::unique_ptr<nq::platform::ReadOnlyFile> pktFile;  // null when the file cannot be opened
  int64_t dataStartPos = 0;      // position of the first record
  std::map<int64_t, int64_t> chapterIndex;  // ET -> header position, one entry per ET
  std::set<uint32_t> sourceList;            // the streams resynchronisation accepts
  // The window of the resynchronisation search and of the last-record probe, kept for the next search;
  // Window(bytes) makes it hold at least bytes, their values left to the caller's reads.
  uint8_t* Window(size_t bytes);
  std::unique_ptr<uint8_t[]> window_;
  size_t windowBytes_ = 0;
  // [file positions] no record of sourceList starts in [cleanFrom_, cleanTo_): what the searches of pktFile
  // for its own streams have tested so far.
  int64_t cleanFrom_ = 0;
  int64_t cleanTo_ = 0;
  int64_t fileSize_ = 0;                    // [bytes] refreshed when a record seems to reach past it
};
