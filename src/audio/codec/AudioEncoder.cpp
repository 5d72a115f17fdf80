// AudioEncoder: the shared push, frame and timestamp operations and the factory; L16_Encoder and PCMU_Encoder.
#include "audio/codec/AudioEncoder.h"

#include "audio/codec/CodecPayloadType.h"
#include "audio/codec/CodecStage.h"
#include "audio/codec/L16_Encoder.h"
#include "audio/codec/Speex_Encoder.h"
#include "rtp/ByteOrder.h"
#include "runtime/Allocator.h"

using nq::audio::AudioFormat;
using nq::audio::L16_AudioFormat;
using nq::audio::PCMU_AudioFormat;
using nq::audio::Speex_AudioFormat;

namespace {

constexpr uint32_t kRtpFixedHeaderBytes = 12;

}  // namespace

// Each branch converts codec to that encoding's own format type before construction. The new
// encoder's IsInvalid decides whether it is returned or deleted, so a caller never receives an
// encoder that reports itself invalid.
AudioEncoder* AudioEncoder::Create(const AudioFormat& input, const AudioFormat& codec) {
  AudioEncoder* encoder = nullptr;
  switch (codec.Encoding()) {
    case nq::audio::AUDIO_L16:
      encoder = NQ_ALLOCATOR.New<L16_Encoder>(input, L16_AudioFormat(codec));
      break;
    case nq::audio::AUDIO_PCMU:
      encoder = NQ_ALLOCATOR.New<PCMU_Encoder>(input, PCMU_AudioFormat(codec));
      break;
    case nq::audio::AUDIO_SPEEX:
      encoder = NQ_ALLOCATOR.New<Speex_Encoder>(input, Speex_AudioFormat(codec));
      break;
    default:
      return nullptr;
  }
  if (encoder->IsInvalid()) {
    NQ_ALLOCATOR.Delete(encoder);
    return nullptr;
  }
  return encoder;
}

// Only the payload type is set here. input_ and transcoder_ stay null until a subclass constructor
// builds them, so the encoder reports itself invalid until then.
AudioEncoder::AudioEncoder(const AudioFormat& codec) : payloadType_(codec.PayloadType()) {}

AudioEncoder::~AudioEncoder() = default;

// True once the input queue holds at least one packet's frames, e.g. 160 queued frames when
// FramesPerPacket is 160; a null queue or a non-positive frame count gives false.
bool AudioEncoder::HasFrame() const {
  return input_ != nullptr && FramesPerPacket() > 0 &&
         input_->FrameCount() >= static_cast<uint32_t>(FramesPerPacket());
}

bool AudioEncoder::Push(AudioQueue& source) {
  // Without a transcoder there is nothing to convert with, so nothing is taken from source.
  if (IsInvalid()) return false;
  return transcoder_->Transcode(source, *input_);
}

// Drops exactly FramesPerPacket frames and leaves any remainder for the next packet.
bool AudioEncoder::ConsumeFrame() {
  if (!HasFrame()) return false;
  input_->ConsumeFrames(static_cast<uint32_t>(FramesPerPacket()));
  return true;
}

// The timestamp is read before it advances, so the first packet carries the starting value and
// each later one is one increment further; the result is always true.
bool AudioEncoder::StampTimestamp(RTP_Packet& packet) {
  packet.SetTimestamp(timestamp_.GetTimestamp());
  timestamp_.Advance();
  return true;
}

bool AudioEncoder::PreparePacket(RTP_Packet& packet, uint32_t payloadBytes) {
  // The caller's packet normally holds the fixed header already; a shorter one is grown to it.
  if (packet.GetLength() < kRtpFixedHeaderBytes && !packet.Resize(kRtpFixedHeaderBytes)) return false;
  // These bits are cleared on every call so that a reused packet keeps no flags from its previous
  // use.
  packet.SetPadding(false);
  packet.SetExtension(false);
  packet.SetMarker(false);
  packet.SetPayloadType(payloadType_);
  // Fails when the payload cannot be sized, or when a non-empty payload has no storage behind it.
  return packet.SetPayloadLength(payloadBytes) && (payloadBytes == 0 || packet.GetPayload() != nullptr);
}

L16_Encoder::L16_Encoder(const AudioFormat& input, const AudioFormat& codec) : AudioEncoder(codec) {
  // A payload type outside the L16 set leaves input_ and transcoder_ null, so Create discards the
  // encoder. The queue is in the codec format and the transcoder converts the pushed input format
  // to it.
  if (nq::audio::IsL16PayloadType(payloadType_))
    nq::audio::MakeCodecStage<L16_Transcoder>(codec, input, codec, input_, transcoder_);
}

// A packet's frame count equals the timestamp increment, so each packet's audio spans exactly one
// timestamp step.
int L16_Encoder::FramesPerPacket() const { return static_cast<int>(timestamp_.GetIncrement()); }

bool AudioEncoder::PrepareWholePacket(RTP_Packet& packet) {
  // The payload size is bytes per frame times frames per packet, e.g. 2 bytes x 160 frames = 320
  // bytes for mono L16.
  return HasFrame() && PreparePacket(packet, input_->BytesPerFrame() * static_cast<uint32_t>(FramesPerPacket()));
}

bool L16_Encoder::Encode(RTP_Packet& packet) {
  if (!PrepareWholePacket(packet)) return false;
  const uint32_t frames = static_cast<uint32_t>(FramesPerPacket());
  const uint32_t bytes = input_->BytesPerFrame() * frames;
  uint8_t* out = packet.GetPayload();
  // The queue holds host-order int16 samples. Put16 writes each one into the payload, and only
  // after all are copied are the packet's frames removed from the queue.
  const int16_t* in = reinterpret_cast<const int16_t*>(input_->Data());
  const uint32_t samples = bytes / 2;
  for (uint32_t i = 0; i < samples; ++i) nq::rtp::Put16(out + 2 * i, static_cast<uint16_t>(in[i]));
  input_->ConsumeFrames(frames);
  return true;
}

PCMU_Encoder::PCMU_Encoder(const AudioFormat& input, const AudioFormat& codec) : AudioEncoder(codec) {
  if (nq::audio::IsPcmuPayloadType(payloadType_))
    nq::audio::MakeCodecStage<PCMU_Transcoder>(codec, input, codec, input_, transcoder_);
}

int PCMU_Encoder::FramesPerPacket() const { return static_cast<int>(timestamp_.GetIncrement()); }

bool PCMU_Encoder::Encode(RTP_Packet& packet) {
  if (!PrepareWholePacket(packet)) return false;
  // Push has already turned the audio into mu-law bytes, so the packet's frames are copied
  // straight from the queue into the payload and removed.
  input_->PopFrames(static_cast<uint32_t>(FramesPerPacket()), packet.GetPayload());
  return true;
}
