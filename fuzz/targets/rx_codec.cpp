// Fuzz target: the receive path of the bridge's audio: RTP packets pushed into the receive codec, ordered
// by the jitter buffer on the peer's timestamps and payload type, decoded by the L16, PCMU or Speex
// decoder, and pulled as playout blocks. The first byte chooses the output rate and the pull size; the rest
// is a sequence of packets, each a 2-byte length (network order) and its bytes, followed by a byte that
// says how many 20 ms blocks to pull before the next packet.
#include <algorithm>

#include "CodecFuzz.h"
#include "FuzzTarget.h"
#include "audio/codec/RxCodec.h"
#include "audio/queue/AudioQueue.h"
#include "platform/Clock.h"
#include "rtp/RTP_Packet.h"

namespace {
using nq::audio::AudioFormat;

constexpr uint32_t kRates[] = {8000, 16000, 32000, 48000};

// Packets of a 440 Hz tone encoded by the project's encoder for codec, each framed as the target reads it
// (with one pull after each).
std::string Encoded(const AudioFormat& codec, int packets) {
  std::string out;
  for (const std::string& packet : nq::fuzz::EncodedPackets(codec, packets)) {
    out.push_back(static_cast<char>(packet.size() >> 8));
    out.push_back(static_cast<char>(packet.size()));
    out += packet;
    out.push_back('\1');
  }
  return out;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const AudioFormat& codec : nq::fuzz::DecodedCodecs()) {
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
