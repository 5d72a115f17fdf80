// Helper of the fuzz targets that decode audio: RTP packets of a tone encoded by the project's encoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/codec/AudioEncoder.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"
#include "rtp/RTP_Packet.h"
#include "runtime/Allocator.h"

namespace nq::fuzz {

// packets RTP packets (header and payload) of a 440 Hz tone encoded for codec, numbered from 0 and stamped
// by the encoder; none when the project has no encoder for it.
inline std::vector<std::string> EncodedPackets(const audio::AudioFormat& codec, int packets) {
  const audio::AudioFormat input(audio::AUDIO_L16, codec.SampleRate(), 1);
  AudioEncoder* encoder = AudioEncoder::Create(input, codec);
  std::vector<std::string> out;
  if (encoder == nullptr) return out;
  AudioQueue queue(input);
  const uint32_t frames = static_cast<uint32_t>(encoder->FramesPerPacket()) * static_cast<uint32_t>(packets);
  std::vector<int16_t> samples(frames);
  for (uint32_t i = 0; i < frames; ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / codec.SampleRate()));
  queue.PushFrames(frames, samples.data());
  encoder->Push(queue);
  RTP_Packet packet(12, nullptr, 0);
  uint16_t sequence = 0;
  while (encoder->Encode(packet)) {
    encoder->StampTimestamp(packet);
    packet.SetSequenceNumber(sequence++);
    out.emplace_back(reinterpret_cast<const char*>(packet.GetBuffer()), packet.GetLength());
  }
  NQ_ALLOCATOR.Delete(encoder);
  return out;
}

// The codecs the receive side decodes, as the seeds use them.
inline std::vector<audio::AudioFormat> DecodedCodecs() {
  return {audio::AudioFormat(audio::AUDIO_L16, 16000, 1), audio::AudioFormat(audio::AUDIO_PCMU, 8000, 1),
          audio::AudioFormat(audio::AUDIO_SPEEX, 8000, 1), audio::AudioFormat(audio::AUDIO_SPEEX, 16000, 1)};
}

}  // namespace nq::fuzz
