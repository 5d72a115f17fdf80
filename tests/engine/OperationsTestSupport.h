// Helpers of the host-operation tests: a controller with a stand-in bridge, a host side that also keeps the
// playback progress, and engines on virtual devices, local or connected to an echoing media endpoint.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.h"
#include "audio/MainRoadSupport.h"
#include "audio/device/VirtualAudioBackend.h"
#include "common/TestSupport.h"
#include "engine/NQAudioController.h"
#include "platform/Clock.h"

namespace opstest {

using enginetest::Count;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioOptions;

// A controller whose bridge answers as the test says: set up, compositing, and the "modify_stream"
// requests kept (id, gain).
class StandInController : public NQAudioController {
 public:
  std::atomic<bool> setUp{false};
  std::atomic<bool> compositing{false};
  std::atomic<bool> modifyAnswer{true};
  using NQAudioController::StandInSession;

  std::vector<std::pair<uint32_t, int32_t>> Modified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modified_;
  }

 protected:
  bool BridgeIsSetUp() override { return setUp.load(); }
  bool BridgeIsCompositing() override { return compositing.load(); }
  bool BridgeModifyStream(uint32_t id, int32_t gain) override {
    std::lock_guard<std::mutex> lock(mutex_);
    modified_.emplace_back(id, gain);
    return modifyAnswer.load();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, int32_t>> modified_;
};

// The host side, with the playback progress reports as well.
class HostSide : public enginetest::RecordingCallback {
 public:
  void OnPlaybackProgress(int64_t durationMs, int64_t offsetMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.emplace_back(durationMs, offsetMs);
  }
  std::vector<std::pair<int64_t, int64_t>> Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

// Pumped virtual devices with the given microphone tone (0: silence) and a kept output.
inline VirtualAudioOptions Pumped(double toneHz = 0, std::shared_ptr<enginetest::CaptureSink> sink = nullptr) {
  return enginetest::PumpedDevices(toneHz, 8000, std::move(sink));
}

// A controller on pumped virtual devices (or without a device manager), ticking on the real clock unless a
// manual clock is asked for.
struct Engine {
  explicit Engine(VirtualAudioOptions options = Pumped(), bool manualClock = false, bool failDevices = false)
      : clock(manualClock ? std::make_unique<nq::platform::ScopedManualClock>() : nullptr),
        devices(std::move(options), failDevices) {
    controller = std::make_unique<StandInController>();
    controller->SetCallback(&host);
    if (!failDevices) nqtest::WaitUntil([&] { return Count(trace, "oformat = ") >= 1; });
  }
  ~Engine() {
    std::optional<nqtest::ClockDriver> driver;
    if (clock) driver.emplace(clock->clock(), 1);
    controller.reset();
  }

  // Runs until the ticks have opened the capture and render sides again (and, when connected, both codecs).
  bool WaitForReopen(int inputOpened, int outputOpened) {
    std::optional<nqtest::ClockDriver> driver;
    if (clock) driver.emplace(clock->clock(), 1);
    return nqtest::WaitUntil(
        [&] { return Count(trace, "iformat = ") > inputOpened && Count(trace, "oformat = ") > outputOpened; });
  }
  // Selects the first virtual devices, as a host does, and lets a tick open the audio path on them.
  bool Open(const std::string& input = "Virtual Input", const std::string& output = "Virtual Output") {
    const int inputOpened = Count(trace, "iformat = ");
    const int outputOpened = Count(trace, "oformat = ");
    if (!controller->SetInputDevice(input, "") || !controller->SetOutputDevice(output, "")) return false;
    return WaitForReopen(inputOpened, outputOpened);
  }
  // One capture and one playout block per round, while no tick holds the device lock.
  void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) devices.Backend()->Pump();
  }

  std::unique_ptr<nq::platform::ScopedManualClock> clock;
  nqtest::TraceCapture trace;
  ScopedVirtualAudioDevice devices;
  HostSide host;
  std::unique_ptr<StandInController> controller;
};

// An engine connected over UDP to an endpoint on loopback that sends every packet back as the bridge's
// composite stream (SSRC 0), with a send encoding, so that both codecs exist.
struct ConnectedEngine : Engine {
  explicit ConnectedEngine(VirtualAudioOptions options = Pumped(1000), const std::string& encoding = "SPEEX-16K-MONO")
      : Engine(std::move(options)), echo(false, "") {
    connected = controller->SetTxEncoding(encoding) && Connect();
  }
  bool Connect() {
    ConnectionInfo info;
    info.url = echo.Locator();
    info.rtpProtocol = "udp";
    info.siteName = "Local Site";
    info.email = "local@example.org";
    const int txOpened = Count(trace, "Opened tx codec");
    const int rxOpened = Count(trace, "Opened rx codec");
    if (!controller->Connect(info) || !Open()) return false;
    return nqtest::WaitUntil(
        [&] { return Count(trace, "Opened tx codec") > txOpened && Count(trace, "Opened rx codec") > rxOpened; });
  }
  ~ConnectedEngine() { controller->Disconnect(); }

  mainroad::EchoBridge echo;
  bool connected = false;
};

}  // namespace opstest
