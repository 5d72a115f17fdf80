// The engine controller's cost per 10 ms device block: one capture block (echo canceller, Speex 16 kHz
// encoding, RTP packets to the session) and one playout block (a Speex 16 kHz stream pushed as the session
// would, jitter buffer, decoding, echo-canceller far end) through the controller's device callbacks, at the
// virtual devices' 48 kHz stereo. Items are 10 ms blocks.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/device/VirtualAudioBackend.h"
#include "engine/NQAudioController.h"
#include "rtp/ByteOrder.h"
#include "runtime/BufferPool.h"

// Reaches the controller's codecs to know when the tick has opened them.
class NQAudioControllerTestPeer {
 public:
  static bool CodecsOpen(NQAudioController& c) {
    SingleLock lock(&c.deviceMutex_);
    SingleLock rx(&c.rxMutex_);
    return c.txCodec_ != nullptr && c.rxCodec_ != nullptr && c.echoCanceller_ != nullptr;
  }
};

namespace {

constexpr uint32_t kFrames = 480;  // 10 ms at 48 kHz
constexpr uint32_t kBytesPerFrame = 4;

// A loopback UDP port that takes the controller's packets (and never answers).
class PacketSink {
 public:
  PacketSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PacketSink() { close(fd_); }
  std::string Locator() const { return "udp$127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

// A connected controller on pumped virtual devices, echo canceller on, sending Speex 16 kHz.
struct Engine {
  Engine() : devices([] {
      nq::audio::device::VirtualAudioOptions options;
      options.manualPump = true;
      return options;
    }()) {
    ConnectionInfo info;
    info.url = sink.Locator();
    info.rtpProtocol = "udp";
    ready = controller.Connect(info) && controller.SetTxEncoding("SPEEX-16K-MONO") && controller.EnableAec(true) &&
            controller.SetInputDevice("Virtual Input", "") && controller.SetOutputDevice("Virtual Output", "") &&
            controller.EnableTx(true) && controller.EnableRx(true) &&
            WaitFor([&] { return NQAudioControllerTestPeer::CodecsOpen(controller); });
  }
  ~Engine() { controller.Disconnect(); }

  PacketSink sink;
  nq::audio::device::ScopedVirtualAudioDevice devices;
  NQAudioController controller;
  bool ready = false;
};

std::vector<int16_t> Tone() {
  std::vector<int16_t> samples(48000 * 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i / 2) / 48000));
  return samples;
}

void BM_CaptureBlock(benchmark::State& state) {
  Engine engine;
  if (!engine.ready) {
    state.SkipWithError("controller set-up failed");
    return;
  }
  const std::vector<int16_t> tone = Tone();
  size_t at = 0;
  for (auto _ : state) {
    engine.controller.RecordedDataIsAvailable(tone.data() + at, kFrames, kBytesPerFrame, 2, 48000, 20, 0, 0);
    at = (at + kFrames * 2) % tone.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The bridge's stream as the session would deliver it: Speex 16 kHz packets of 20 ms, made once.
std::vector<std::vector<uint8_t>> BridgePackets() {
  const nq::audio::AudioFormat input(nq::audio::AUDIO_L16, 16000, 1);
  TxCodec encoder(input, nq::audio::AudioFormat::FromName("SPEEX-16K-MONO"));
  AudioQueue block(input);
  std::vector<std::vector<uint8_t>> packets;
  RTP_Packet packet(12, nullptr, -1);
  for (int b = 0; b < 100; ++b) {
    std::vector<int16_t> samples(320);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(
          8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(b * 320 + i) / 16000));
    block.PushFrames(320, samples.data());
    if (!encoder.Encode(block)) continue;
    while (encoder.GetPacket(packet)) {
      packet.SetVersion(2);
      packet.SetSsrc(0);
      packets.emplace_back(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
    }
  }
  return packets;
}

void BM_PlayoutBlock(benchmark::State& state) {
  Engine engine;
  if (!engine.ready) {
    state.SkipWithError("controller set-up failed");
    return;
  }
  const std::vector<std::vector<uint8_t>> packets = BridgePackets();
  std::vector<int16_t> out(kFrames * 2);
  size_t next = 0;
  uint64_t blocks = 0;
  for (auto _ : state) {
    // One 20 ms packet every second block, as the session thread hands them over.
    if (blocks++ % 2 == 0 && !packets.empty()) {
      const std::vector<uint8_t>& bytes = packets[next % packets.size()];
      Buffer* buffer = NewBuffer(static_cast<uint32_t>(bytes.size()));
      std::memcpy(buffer->buffer_, bytes.data(), bytes.size());
      buffer->length_ = static_cast<uint32_t>(bytes.size());
      // The stream goes on: sequence numbers and time stamps keep counting as the packets repeat.
      nq::rtp::Put16(buffer->buffer_ + 2, static_cast<uint16_t>(next));
      nq::rtp::Put32(buffer->buffer_ + 4, static_cast<uint32_t>(next * 320));
      ++next;
      engine.controller.OnRtpPacket(buffer);
    }
    engine.controller.NeedMorePlayData(kFrames, kBytesPerFrame, 2, 48000, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(engine.controller.RxEncoding().empty() ? "no decoder" : engine.controller.RxEncoding());
}

}  // namespace

BENCHMARK(BM_CaptureBlock);
BENCHMARK(BM_PlayoutBlock);
