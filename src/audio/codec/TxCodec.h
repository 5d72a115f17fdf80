// TxCodec: the send codec — mixes local playback into each captured block, encodes it into RTP packets and
// records them.
#pragma once

#include <memory>

#include "audio/codec/AudioEncoder.h"
#include "audio/codec/PacketRecPlay.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"
#include "rtp/RTP_Packet.h"

// Used on the capture path only; no lock of its own (the controller's device lock covers it).
class TxCodec : public PacketRecPlay {
 public:
  // Valid when both formats are valid, the input is L16 and an encoder for codec exists.
  TxCodec(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& codec);
  ~TxCodec() override;

  bool IsInvalid() override { return encoder_ == nullptr; }
  // Mixes due playback into block and moves the block into the encoder; false (block kept) when the
  // block is not in the input format.
  virtual bool Encode(AudioQueue& block);
  // The next complete packet, stamped with its timestamp and recorded; false when none is complete.
  virtual bool GetPacket(RTP_Packet& packet);

  nq::audio::AudioFormat InputFormat() const { return inputFormat_; }

 private:
  struct EncoderDeleter {
    void operator()(AudioEncoder* encoder) const;
  };

  const nq::audio::AudioFormat inputFormat_;
  std::unique_ptr<AudioEncoder, EncoderDeleter> encoder_;  // made through MemoryManager; null: invalid
};
