// ffmpegAudioPacketReader: paced reading of a media file's decoded audio for the packet-file player.
#include "audio/media/ffmpegAudioPacketReader.h"

#include <utility>

#include "audio/media/ffmpegFileAudioDecoder.h"
#include "runtime/Trace.h"

ffmpegAudioPacketReader::ffmpegAudioPacketReader(std::string fileName)
    : PacketReader(std::move(fileName)),
      decoder_(std::make_unique<ffmpegFileAudioDecoder>(this->fileName)) {
  if (decoder_->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Unable to construct decoder, fileName = " << this->fileName);
    // With no decoder, IsInvalid is true and every other method does nothing or answers false.
    decoder_.reset();
  }
}

ffmpegAudioPacketReader::~ffmpegAudioPacketReader() = default;

void ffmpegAudioPacketReader::SetPlaybackOffset(int64_t offset, int64_t now) {
  TRACE_LOG(TRACE_DEBUG2, "SetPlaybackOffset() offset = " << offset);
  // The offset is stored even without a decoder, because ReadSamplesWhenDue reads it.
  playbackOffset = offset;
  if (decoder_ != nullptr) decoder_->SetPlaybackOffset(offset, now);
}

bool ffmpegAudioPacketReader::ReadSamples(int64_t now, AudioQueue*& destination, int32_t* frames) {
  *frames = 0;
  if (decoder_ == nullptr) return false;
  if (now != 0) return ReadSamplesWhenDue(now, destination, frames);
  return decoder_->Decode(destination, frames);
}

bool ffmpegAudioPacketReader::ReadSamplesWhenDue(int64_t now, AudioQueue*& destination, int32_t* frames) {
  *frames = 0;
  int64_t t = 0;
  // No next play time means the end of the file.
  if (decoder_ == nullptr || !decoder_->GetNextSamplePlayTime(&t)) return false;
  // While the packet is not yet due, nothing is decoded and the caller retries with a later now.
  if (!IsTimeToPlayPacket(0, 0, playbackOffset, t, now)) return false;
  return decoder_->Decode(destination, frames);
}

bool ffmpegAudioPacketReader::GetDuration(int64_t* first, int64_t* last, int64_t* duration) {
  if (decoder_ == nullptr) return false;
  *duration = decoder_->GetDuration(first, last);
  return true;
}

void ffmpegAudioPacketReader::Rewind() {
  if (decoder_ != nullptr) decoder_->Reset(ffmpegFileParser::kMediaAudio);
}

// Always false, leaving the outputs untouched, since this reader yields no RTP packets.
bool ffmpegAudioPacketReader::ReadPacket(uint8_t*, int32_t*, int32_t*, int64_t) { return false; }
