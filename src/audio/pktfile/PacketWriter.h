// Packet writers: PacketWriter appends plain records to a ".pkt" file, compositePacketWriter hands composite
// records to the host's write callback or to a central composite file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/pktfile/PktFileFormat.h"

// Records RTP packets into a plain packet file of its own, opened for appending. No lock: one writer is
// called from one thread at a time.
class PacketWriter {
 public:
  // Opens fileName for appending when text is empty; any other text opens nothing (subclasses that write
  // elsewhere pass one).
  PacketWriter(std::string fileName, uint32_t ssrc, std::string text);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;
  virtual ~PacketWriter();

  virtual bool IsInvalid() { return binaryFile_ == nullptr; }
  // Stamps the writer's SSRC into bytes 8..11 of data (in place, network order) and appends one record,
  // flushed. Answers the packet bytes written, 0 when nothing (or only a partial record) was written.
  // Packets outside 13..1400 bytes are refused: readers would take such a record for damage.
  virtual int32_t WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET);

 protected:
  std::string fileName;
  FILE* binaryFile_ = nullptr;  // owned; null when no file was opened
  uint32_t ssrc;
};

// Records one stream into a composite packet file shared with other writers. Each record (32-byte header
// and packet) goes out in a single write call:
// - central file text "" or "NULL": through the host's process-wide write callback with a null stream
//   ("" also makes the base create fileName, which then receives nothing);
// - a pointer text naming a stream registered with CentralFile: through fwrite to that stream, flushed per
//   record. The writer keeps fwrite and the stream for itself; the host's callback is never replaced.
// Any other text is refused: the writer is invalid.
class compositePacketWriter : public PacketWriter {
 public:
  // Room for the header and a packet of 2016 bytes; records are refused above 1400 bytes anyway.
  static constexpr int32_t kRecordBufferBytes = compFilePktHdr_t::kBytes + 2016;

  compositePacketWriter(std::string fileName, uint32_t ssrc, bool isAudio, std::string centralFileText);
  ~compositePacketWriter() override;

  // True without a central stream when no host write callback is set, or when the central file text was refused.
  bool IsInvalid() override;
  // Answers 32 + size when the whole record was taken, else 0.
  int32_t WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET) override;

 private:
  bool isAudio;
  bool refused_ = false;  // the central file text named no stream we may write to
  uint8_t recordBuffer[kRecordBufferBytes];
  FILE* centralFilePtr_ = nullptr;  // held through CentralFile (released, never closed, here); null: host callback
};
