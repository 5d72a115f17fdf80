// ffmpegAudioPacketReader: a PacketReader over a media file's audio, decoded sample block by sample block when due.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/pktfile/PacketReader.h"

class ffmpegFileAudioDecoder;

// Yields no RTP packets: ReadSamples decodes the file's next packet once it is due under the playback
// offset. A media file plays once (the loop flag is not consulted). No lock: one thread at a time.
class ffmpegAudioPacketReader : public PacketReader {
 public:
  explicit ffmpegAudioPacketReader(std::string fileName);
  ~ffmpegAudioPacketReader() override;

  bool IsInvalid() override { return decoder_ == nullptr; }
  // Stores the offset and positions the file at the sample due at now.
  void SetPlaybackOffset(int64_t offset, int64_t now) override;
  // now 0: decodes the current packet at once; otherwise only when it is due. *frames receives the frames
  // decoded. Answers false at the end of the file and while the packet is not due.
  bool ReadSamples(int64_t now, AudioQueue*& destination, int32_t* frames) override;
  virtual bool ReadSamplesWhenDue(int64_t now, AudioQueue*& destination, int32_t* frames);
  // first and last [ms] of the file (from 0), always true.
  bool GetDuration(int64_t* first, int64_t* last, int64_t* duration) override;
  // Reopens the file at its first audio packet.
  void Rewind() override;
  bool ReadPacket(uint8_t* buffer, int32_t* size, int32_t* TS, int64_t now) override;
  virtual int32_t Reserved() { return 0; }

 private:
  std::unique_ptr<ffmpegFileAudioDecoder> decoder_;  // null when the file cannot be decoded
};
