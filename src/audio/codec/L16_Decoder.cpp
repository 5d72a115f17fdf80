// L16_Decoder and PCMU_Decoder: payload to input queue, then the transcoder to the output format.
#include "audio/codec/L16_Decoder.h"

#include "audio/codec/CodecPayloadType.h"
#include "rtp/ByteOrder.h"

using nq::audio::AudioFormat;

namespace {

// The codec-format input queue and the L16 transcoder to output; both stay null when either fails.
void MakeOutputStage(const AudioFormat& codec, const AudioFormat& output, std::unique_ptr<AudioQueue>& queue,
                     std::unique_ptr<AudioTranscoder>& transcoder) {
  auto made = std::make_unique<AudioQueue>(codec);
  if (made->IsInvalid()) return;
  auto stage = std::make_unique<L16_Transcoder>(codec, output);
  if (stage->IsInvalid()) return;
  queue = std::move(made);
  transcoder = std::move(stage);
}

}  // namespace

L16_Decoder::L16_Decoder(const AudioFormat& codec, const AudioFormat& output) : AudioDecoder(codec, output) {
  if (nq::audio::IsL16PayloadType(PayloadType())) MakeOutputStage(codec, output, input_, transcoder_);
}

int L16_Decoder::Decode(RTP_Packet& packet) {
  if (IsInvalid()) return 0;
  const uint32_t before = decoded_.FrameCount();
  const uint32_t bytes = packet.GetPayloadLength();
  const uint8_t* payload = packet.GetPayload();
  const uint32_t bytesPerFrame = input_->BytesPerFrame();
  if (payload != nullptr && bytesPerFrame != 0 && bytes % bytesPerFrame == 0) {
    const uint32_t first = input_->SampleCount();
    input_->PushSilence(bytes / bytesPerFrame);
    int16_t* out = reinterpret_cast<int16_t*>(input_->Data()) + first;
    for (uint32_t i = 0; i < bytes / 2; ++i) out[i] = static_cast<int16_t>(nq::rtp::Get16(payload + 2 * i));
    TranscodeInput();
  }
  return static_cast<int>(decoded_.FrameCount() - before);
}

PCMU_Decoder::PCMU_Decoder(const AudioFormat& codec, const AudioFormat& output) : AudioDecoder(codec, output) {
  if (nq::audio::IsPcmuPayloadType(PayloadType())) MakeOutputStage(codec, output, input_, transcoder_);
}

int PCMU_Decoder::Decode(RTP_Packet& packet) {
  if (IsInvalid()) return 0;
  const uint32_t before = decoded_.FrameCount();
  const uint32_t bytes = packet.GetPayloadLength();
  const uint8_t* payload = packet.GetPayload();
  const uint32_t bytesPerFrame = input_->BytesPerFrame();
  if (payload != nullptr && bytesPerFrame != 0 && bytes % bytesPerFrame == 0) {
    input_->Push(bytes, payload);
    TranscodeInput();
  }
  return static_cast<int>(decoded_.FrameCount() - before);
}
