// The engine controller's cost per 10 ms device block: one capture block (echo canceller, Speex 16 kHz
// encoding, RTP packets to the session) and one playout block (decoding, echo-canceller far end) through the
// controller's device callbacks, at the virtual devices' 48 kHz stereo. Items are 10 ms blocks.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

void BM_PlayoutBlock(benchmark::State& state) {
  Engine engine;
  if (!engine.ready) {
    state.SkipWithError("controller set-up failed");
    return;
  }
  std::vector<int16_t> out(kFrames * 2);
  for (auto _ : state) {
    engine.controller.NeedMorePlayData(kFrames, kBytesPerFrame, 2, 48000, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CaptureBlock);
BENCHMARK(BM_PlayoutBlock);
