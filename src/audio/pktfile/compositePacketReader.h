// compositePacketReader: plays one stream (one SSRC) of a composite packet file, passing over the records
// of all other streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "audio/pktfile/PacketReader.h"

// The chapter index, positioning, duration and bit rate are the plain reader's, working through the
// record hooks below; the duration spans all streams of the file. Any record whose size is outside
// 13..1400 is damage: reported and searched past within two whole records.
class compositePacketReader : public pktPacketReader {
 public:
  // Search window after a damaged record inside a read: twice the largest record (32 + 1400).
  static constexpr int32_t kResyncBytes = 2 * (compFilePktHdr_t::kBytes + kPktFileMaxPacket);
  // The stream listing stops after this much recording time past the first record.
  static constexpr int64_t kListingSpanMs = 300000;

  // Modes of GetSourceList.
  static constexpr int32_t kAudioSources = 0;  // isAudio != 0; stops at the second one
  static constexpr int32_t kVideoSources = 1;  // isAudio == 0
  static constexpr int32_t kAllSources = 2;

  compositePacketReader(std::string fileName, uint32_t ssrc);
  ~compositePacketReader() override;

  // Reading and peeking are the plain reader's over the hooks below; a search that restarts the file (when
  // looping) resets the playback offset from this stream's first record, peeking included.
  // GetFirstPacketInfo reports the first record of the file, of whatever stream, with its header's SSRC.
  bool GetMySourceList(int32_t mode, std::set<uint32_t>& ssrcs) override;
  // The last record of the file, of whatever stream, found from the end.
  bool GetLastPacketInfo(uint32_t* ssrc, int64_t* ET) override;

  // Diagnostic walk over a whole composite file, tracing every record and the damage found.
  virtual bool DumpPacketData(std::string fileName, std::set<uint32_t> ssrcs);
  // Reads records from the current position to the next one of this reader's stream: answers its header
  // position with *header filled in and the file at its packet, or -1.
  virtual int64_t SeekToMyNextPacket(compFilePktHdr_t* header);

  // The SSRCs of the file's streams that mode takes, from the first 300 s of recording. True when the file
  // could be opened.
  static bool GetSourceList(int32_t mode, std::set<uint32_t>& ssrcs, std::string fileName);
  // Reads the optional file header at byte 0 and seeks to the first record; answers its position.
  static int64_t DataStart(nq::platform::ReadOnlyFile* file, compFileHdr_t* header = nullptr);

  uint32_t Ssrc() const { return ssrc; }
  const std::set<uint32_t>& SourceList() const { return sourceList; }

 protected:
  int32_t RecordHeaderBytes() const override { return compFilePktHdr_t::kBytes; }
  Record DecodeHeader(const uint8_t* bytes) const override;
  bool IsMyRecord(const Record& record) const override { return record.ssrc == ssrc; }
  bool IsValidRecordBytes(const uint8_t* bytes, const std::set<uint32_t>& ssrcs) const override;
  bool PeekRestartResetsOffset() const override { return true; }
  uint32_t FirstRecordSsrc(const Record& record, const uint8_t* rtpHeader) const override;
  bool IsLastRecord(const Record& record, const uint8_t* rtpHeader, uint32_t firstSsrc,
                    uint32_t* ssrc) const override;
  const char* CorruptionText() const override { return "packet file corruption detected in compFilePktHdr_t header."; }
  // Traces "SeekToMyNextPacket failed.": the read found no record of this stream.
  void OnNoRecordFound() override;

 private:
  uint32_t ssrc;  // the stream this reader plays
};
