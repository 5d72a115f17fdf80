// Packet writers: PacketWriter appends plain records to a ".pkt" file, compositePacketWriter hands composite
// records to the host's write callback.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/pktfile/PktFileFormat.h"

// Records RTP packets into a plain packet file of its own, opened for appending. No lock: one writer is
// called from one thread at a time.
class PacketWriter {
 public:
  // Opens fileName for appending when text is empty, only as a regular file (a FIFO or device under the
  // name is refused, never waited on); any other text opens nothing (subclasses that write elsewhere pass one).
  PacketWriter(std::string fileName, uint32_t ssrc, std::string text);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;
  virtual ~PacketWriter();

  virtual bool IsInvalid() { return binaryFile_ == nullptr; }
  // Stamps the writer's SSRC into bytes 8..11 of data (in place, network order) and appends one record,
  // flushed. Answers the packet bytes written, 0 when nothing (or only a partial record) was written.
  // Packets outside 13..1400 bytes are refused: readers would take such a record for damage.
  virtual int32_t WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET);
  // The file name the writer was made for.
  const std::string& FileName() const { return fileName; }

 protected:
  std::string fileName;
  FILE* binaryFile_ = nullptr;  // owned; null when no file was opened
  uint32_t ssrc;
};

// Records one stream into a composite packet file shared with other writers. Each record (32-byte header
// and packet) goes out in a single call of the host's process-wide write callback, whose stream argument is:
// - central file text "" or "NULL": null ("" also makes the base create fileName, which then receives
//   nothing);
// - a stream handle text (CentralFile::ParsePointerText): the handle's value, opaque. The writer never
//   reads, writes or flushes through it; a host that wants records in its own FILE stream sets fwrite as
//   the callback. Without a callback such a writer is refused (traced with the reason).
// Any other text is refused: the writer is invalid.
class compositePacketWriter : public PacketWriter {
 public:
  // Room for the header and a packet of 2016 bytes; records are refused above 1400 bytes anyway.
  static constexpr int32_t kRecordBufferBytes = compFilePktHdr_t::kBytes + 2016;

  compositePacketWriter(std::string fileName, uint32_t ssrc, bool isAudio, std::string centralFileText);
  ~compositePacketWriter() override;

  // True while no host write callback is set, or when the central file text was refused.
  bool IsInvalid() override;
  // Answers 32 + size when the whole record was taken, else 0.
  int32_t WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET) override;

 private:
  bool isAudio;
  bool refused_ = false;  // the central file text is no stream handle
  uint8_t recordBuffer[kRecordBufferBytes];
  FILE* hostStream_ = nullptr;  // the host's handle, only ever passed back to its callback; null: none given
};
