// Fuzz target: the receive path of the bridge's audio: RTP packets pushed into the receive codec, ordered
// by the jitter buffer on the peer's timestamps and payload type, decoded by the L16, PCMU or Speex
// decoder, and pulled as playout blocks. The first byte chooses the output rate and the pull size; the rest
// is a sequence of packets, each a 2-byte length (network order) and its bytes, followed by a byte that
// says how many 20 ms blocks to pull before the next packet.
#include <algorithm>
#include <cmath>

#include "FuzzTarget.h"
#include "audio/codec/AudioEncoder.h"
#include "audio/codec/RxCodec.h"
#include "audio/queue/AudioQueue.h"
#include "platform/Clock.h"
#include "rtp/RTP_Packet.h"
#include "runtime/Allocator.h"

namespace {
using nq::audio::AudioFormat;

constexpr uint32_t kRates[] = {8000, 16000, 32000, 48000};

// Packets of a 440 Hz tone encoded by the project's encoder for codec, each framed as the target reads it
// (with one pull after each).
std::string Encoded(const AudioFormat& codec, int packets) {
  const AudioFormat input(nq::audio::AUDIO_L16, codec.SampleRate(), 1);
  AudioEncoder* encoder = AudioEncoder::Create(input, codec);
  std::string out;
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
    const uint32_t length = packet.GetLength();
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.append(reinterpret_cast<const char*>(packet.GetBuffer()), length);
    out.push_back('\1');
  }
  NQ_ALLOCATOR.Delete(encoder);
  return out;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  const AudioFormat codecs[] = {AudioFormat(nq::audio::AUDIO_L16, 16000, 1), AudioFormat(nq::audio::AUDIO_PCMU, 8000, 1),
                                AudioFormat(nq::audio::AUDIO_SPEEX, 8000, 1), AudioFormat(nq::audio::AUDIO_SPEEX, 16000, 1)};
  for (const AudioFormat& codec : codecs) {
    const std::string packets = Encoded(codec, 6);
    if (!packets.empty()) seeds.push_back(std::string(1, '\x01') + packets);
  }
  return seeds;
}
}  // namespace

NQ_FUZZ_TARGET(rx_codec, Seeds) {
  if (size == 0) return;
  // The jitter buffer's time-outs run on the process clock: a manual one makes every run the same.
  nq::platform::ScopedManualClock clock;
  const AudioFormat output(nq::audio::AUDIO_L16, kRates[data[0] & 3], (data[0] & 4) ? 2 : 1);
  const bool playback = (data[0] & 8) != 0;
  const int blockFrames = static_cast<int>(output.SampleRate() / 50);
  RxCodec codec(output);
  if (codec.IsInvalid()) return;
  AudioQueue out(output);
  size_t at = 1;
  while (size - at >= 2) {
    const size_t length = std::min<size_t>(static_cast<size_t>(data[at]) << 8 | data[at + 1], size - at - 2);
    (void)codec.Push(static_cast<int>(length), data + at + 2);
    at += 2 + length;
    const int pulls = at < size ? data[at++] % 8 : 4;
    for (int i = 0; i < pulls; ++i) {
      codec.Pull(out, blockFrames, playback);
      out.ConsumeFrames(out.FrameCount());
      clock->AdvanceMs(20);
    }
  }
  (void)codec.EncodingName();
  (void)codec.BitRate();
}
