// The cost of the audio main road: encoding and decoding each codec, and the jitter buffer's Pull under a
// steady packet stream. Frames per second of CPU are the items processed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/codec/AudioDecoder.h"
#include "audio/codec/AudioEncoder.h"
#include "runtime/Allocator.h"

using namespace nq::audio;

namespace {

struct EncoderDeleter {
  void operator()(AudioEncoder* encoder) const { NQ_ALLOCATOR.Delete(encoder); }
};
using EncoderPtr = std::unique_ptr<AudioEncoder, EncoderDeleter>;

// The codec of each benchmark argument: payload type of the map.
AudioFormat CodecOf(const benchmark::State& state) { return AudioFormat::FromPayloadType(static_cast<int>(state.range(0))); }

void PushTone(AudioQueue& queue, uint32_t frames) {
  const AudioFormat pcm = queue.Format();
  std::vector<int16_t> samples;
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < pcm.Channels(); ++c)
      samples.push_back(static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / pcm.SampleRate())));
  queue.PushFrames(frames, samples.data());
}

// Encoded packets of one second of a tone, in sending order.
std::vector<std::vector<uint8_t>> EncodeSecond(const AudioFormat& codec) {
  const AudioFormat pcm(AUDIO_L16, codec.SampleRate(), codec.Channels());
  EncoderPtr encoder(AudioEncoder::Create(pcm, codec));
  AudioQueue block(pcm);
  PushTone(block, codec.SampleRate());
  encoder->Push(block);
  std::vector<std::vector<uint8_t>> packets;
  RTP_Packet packet(12, nullptr, 0);
  while (encoder->Encode(packet)) {
    encoder->StampTimestamp(packet);
    packets.emplace_back(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
  }
  return packets;
}

void BM_Encode(benchmark::State& state) {
  const AudioFormat codec = CodecOf(state);
  const AudioFormat pcm(AUDIO_L16, codec.SampleRate(), codec.Channels());
  EncoderPtr encoder(AudioEncoder::Create(pcm, codec));
  const uint32_t frames = static_cast<uint32_t>(encoder->FramesPerPacket());
  AudioQueue block(pcm);
  PushTone(block, frames);
  AudioQueue source(pcm);
  RTP_Packet packet(12, nullptr, 0);
  for (auto _ : state) {
    source.PushFrom(frames, block);
    encoder->Push(source);
    encoder->Encode(packet);
    encoder->StampTimestamp(packet);
    benchmark::DoNotOptimize(packet.GetBuffer());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetLabel(codec.Name());
}

// Push and Pull of one packet at a time, in order: the receive path of a steady stream.
void BM_DecodeSteadyStream(benchmark::State& state) {
  const AudioFormat codec = CodecOf(state);
  const AudioFormat output(AUDIO_L16, 48000, 2);
  auto decoder = AudioDecoder::Create(codec.PayloadType(), output);
  const auto packets = EncodeSecond(codec);
  // Output frames per packet of audio: the codec's frames per packet at the output rate.
  const uint32_t codecFrames = codec.Encoding() == AUDIO_SPEEX ? codec.SampleRate() / 50 : 160;
  const int pull = static_cast<int>(uint64_t{codecFrames} * output.SampleRate() / codec.SampleRate());
  AudioQueue out(output);
  size_t next = 0;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = packets[next];
    bytes[4] = static_cast<uint8_t>(timestamp >> 24);
    bytes[5] = static_cast<uint8_t>(timestamp >> 16);
    bytes[6] = static_cast<uint8_t>(timestamp >> 8);
    bytes[7] = static_cast<uint8_t>(timestamp);
    timestamp += 160;
    next = (next + 1) % packets.size();
    decoder->Push(static_cast<int>(bytes.size()), bytes.data());
    decoder->Pull(out, pull);
    out.Clear();
  }
  state.SetItemsProcessed(state.iterations() * pull);
  state.SetLabel(codec.Name() + " to L16-48K-STEREO");
}

// Pull alone while the stream has run dry: the concealment path.
void BM_PullStarved(benchmark::State& state) {
  const AudioFormat output(AUDIO_L16, 48000, 2);
  auto decoder = AudioDecoder::Create(static_cast<int>(state.range(0)), output);
  const auto packets = EncodeSecond(decoder->CodecFormat());
  decoder->Push(static_cast<int>(packets[0].size()), packets[0].data());
  AudioQueue out(output);
  for (auto _ : state) {
    decoder->Pull(out, 480);
    out.Clear();
  }
  state.SetItemsProcessed(state.iterations() * 480);
}

// L16 8k mono, L16 48k stereo, PCMU 8k, PCMU 16k, Speex narrow-, wide- and ultra-wideband, Speex stereo.
#define NQ_CODECS Arg(122)->Arg(117)->Arg(0)->Arg(84)->Arg(96)->Arg(98)->Arg(100)->Arg(99)

BENCHMARK(BM_Encode)->NQ_CODECS;
BENCHMARK(BM_DecodeSteadyStream)->NQ_CODECS;
BENCHMARK(BM_PullStarved)->Arg(0)->Arg(98);

}  // namespace
