// L16_Decoder and PCMU_Decoder: payload to input queue, then the transcoder to the output format.
#include "audio/codec/L16_Decoder.h"

#include "audio/codec/CodecPayloadType.h"
#include "audio/codec/CodecStage.h"
#include "rtp/ByteOrder.h"

using nq::audio::AudioFormat;

L16_Decoder::L16_Decoder(const AudioFormat& codec, const AudioFormat& output) : AudioDecoder(codec, output) {
  // Outside the L16 payload types no queue or transcoder is made, which leaves the decoder
  // invalid. The queue is in the codec format and the transcoder converts codec to output.
  if (nq::audio::IsL16PayloadType(PayloadType()))
    nq::audio::MakeCodecStage<L16_Transcoder>(codec, codec, output, input_, transcoder_);
}

int L16_Decoder::Decode(RTP_Packet& packet) {
  return DecodeWholeFrames(packet, [](AudioQueue& input, const uint8_t* payload, uint32_t bytes) {
    // The queue is first grown by the payload's frames of silence so that it has room. That
    // silence is then overwritten from the queue's previous sample count; e.g. a 320-byte mono
    // payload adds 160 frames and 160 samples.
    const uint32_t first = input.SampleCount();
    input.PushSilence(bytes / input.BytesPerFrame());
    int16_t* out = reinterpret_cast<int16_t*>(input.Data()) + first;
    for (uint32_t i = 0; i < bytes / 2; ++i) out[i] = static_cast<int16_t>(nq::rtp::Get16(payload + 2 * i));
  });
}

PCMU_Decoder::PCMU_Decoder(const AudioFormat& codec, const AudioFormat& output) : AudioDecoder(codec, output) {
  if (nq::audio::IsPcmuPayloadType(PayloadType()))
    nq::audio::MakeCodecStage<L16_Transcoder>(codec, codec, output, input_, transcoder_);
}

int PCMU_Decoder::Decode(RTP_Packet& packet) {
  return DecodeWholeFrames(packet, [](AudioQueue& input, const uint8_t* payload, uint32_t bytes) {
    // Payload bytes are appended to the queue unchanged; turning them into the output format is
    // left to the transcoder.
    input.Push(bytes, payload);
  });
}
