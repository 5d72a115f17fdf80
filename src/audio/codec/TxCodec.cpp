// TxCodec: captured blocks with local playback mixed in, encoded into recorded RTP packets.
#include "audio/codec/TxCodec.h"

#include "runtime/Allocator.h"
#include "runtime/Timer.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

// Encoders from AudioEncoder::Create are released through NQ_ALLOCATOR rather than plain delete.
void TxCodec::EncoderDeleter::operator()(AudioEncoder* encoder) const { NQ_ALLOCATOR.Delete(encoder); }

TxCodec::TxCodec(const AudioFormat& input, const AudioFormat& codec) : inputFormat_(input) {
  // If any condition fails, encoder_ stays null: IsInvalid is true, and Encode and GetPacket
  // answer false.
  if (!input.IsInvalid() && !codec.IsInvalid() && input.Encoding() == AUDIO_L16)
    encoder_.reset(AudioEncoder::Create(input, codec));
}

TxCodec::~TxCodec() {
  // The encoder goes before Close releases the writer and the mixers.
  encoder_.reset();
  Close();
}

bool TxCodec::Encode(AudioQueue& block) {
  if (encoder_ == nullptr) return false;
  // Only L16 blocks get playback: all frames move into the mixer and back, so the block leaves
  // holding the mixed audio.
  if (HasMixers() && block.Format().Encoding() == AUDIO_L16) {
    AudioMixer mix(block.Format());
    mix.MoveAllFrom(block);
    MixPlayback(mix);
    mix.MoveAllTo(block);
  }
  return encoder_->Push(block);
}

bool TxCodec::GetPacket(RTP_Packet& packet) {
  if (encoder_ == nullptr || !encoder_->Encode(packet)) return false;
  // Stamped before recording, so the written record carries the packet's final timestamp.
  encoder_->StampTimestamp(packet);
  if (writer_ != nullptr) {
    writer_->WriteNextPacket(packet.GetBuffer(), static_cast<int32_t>(packet.GetLength()),
                             static_cast<int32_t>(packet.GetTimestamp()), GetTimeMs());
  }
  return true;
}
