// Helpers of the host-operation tests: a controller with a stand-in bridge, a host side that also keeps the
// playback progress, and engines on virtual devices, local or connected to an echoing media endpoint.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ControllerTestPeer.h"
#include "EngineTestSupport.h"
#include "TestBridge.h"
#include "audio/device/VirtualAudioBackend.h"
#include "common/TestSupport.h"
#include "engine/NQAudioController.h"
#include "platform/Clock.h"

namespace opstest {

using enginetest::Count;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioOptions;

// A controller whose bridge answers as the test says: set up, compositing, and the "modify_stream"
// requests kept (id, gain). It stands in for the bridge rather than overriding the controller: the controller's
// thread runs from its constructor on, so overrides would race with the object's construction.
class StandInController : public NQAudioController::BridgeStandIn {
 public:
  StandInController() { NQAudioControllerTestPeer::StandInBridge(controller_, this); }
  ~StandInController() override {
    NQAudioControllerTestPeer::StandInSession(controller_, nullptr, 0);
    NQAudioControllerTestPeer::StandInBridge(controller_, nullptr);
  }

  std::atomic<bool> setUp{false};
  std::atomic<bool> compositing{false};
  std::atomic<bool> modifyAnswer{true};

  NQAudioController& Controller() { return controller_; }
  void StandInSession(rtp_Session* session, uint32_t localSsrc) {
    NQAudioControllerTestPeer::StandInSession(controller_, session, localSsrc);
  }

  std::vector<std::pair<uint32_t, int32_t>> Modified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modified_;
  }

  bool IsSetUp() override { return setUp.load(); }
  bool IsCompositing() override { return compositing.load(); }
  bool ModifyStream(uint32_t id, int32_t gain) override {
    std::lock_guard<std::mutex> lock(mutex_);
    modified_.emplace_back(id, gain);
    return modifyAnswer.load();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, int32_t>> modified_;
  NQAudioController controller_;  // last member: its thread stops before the stand-in's state goes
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

// Whether any sample from from on is louder than a faint noise.
inline bool Audible(const std::vector<double>& samples, size_t from) {
  for (size_t i = from; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 1000) return true;
  return false;
}

// A controller on pumped virtual devices (or without a device manager), ticking on the real clock unless a
// manual clock is asked for.
struct Engine {
  explicit Engine(VirtualAudioOptions options = Pumped(), bool manualClock = false, bool failDevices = false)
      : clock(manualClock ? std::make_unique<nq::platform::ScopedManualClock>() : nullptr),
        devices(std::move(options), failDevices) {
    standIn = std::make_unique<StandInController>();
    controller = &standIn->Controller();
    controller->SetCallback(&host);
    // The first tick opens the capture side (and the render side when there is an output device) at once.
    if (!failDevices) nqtest::WaitUntil([&] { return Count(trace, "iformat = ") >= 1; });
  }
  ~Engine() {
    std::optional<nqtest::ClockDriver> driver;
    if (clock) driver.emplace(clock->clock(), 1);
    controller = nullptr;
    standIn.reset();
  }

  // Whether every text was traced after the last tear-down of the audio path.
  bool TracedSinceLastClear(const std::vector<std::string>& texts) {
    return enginetest::TracedSinceLastClear(trace, texts);
  }
  // Runs until a tick has opened the capture and render sides after the last tear-down (the caller tore
  // the path down on this thread).
  bool WaitForReopen(bool withOutput = true) {
    std::optional<nqtest::ClockDriver> driver;
    if (clock) driver.emplace(clock->clock(), 1);
    return nqtest::WaitUntil([&] {
      return withOutput ? TracedSinceLastClear({"iformat = ", "oformat = "}) : TracedSinceLastClear({"iformat = "});
    });
  }
  // Selects the first virtual devices, as a host does, and lets a tick open the audio path on them.
  bool Open(const std::string& input = "Virtual Input", const std::string& output = "Virtual Output") {
    if (!controller->SetInputDevice(input, "") || !controller->SetOutputDevice(output, "")) return false;
    return WaitForReopen();
  }
  // One capture and one playout block per round, while no tick holds the device lock.
  void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) devices.Backend()->Pump();
  }

  std::unique_ptr<nq::platform::ScopedManualClock> clock;
  nqtest::TraceCapture trace;
  ScopedVirtualAudioDevice devices;
  HostSide host;
  std::unique_ptr<StandInController> standIn;  // owns the controller
  NQAudioController* controller = nullptr;
};

// An engine connected over UDP straight to the test bridge's media endpoint (no signalling), which sends
// every packet back as its composite stream (SSRC 0); with a send encoding, so that both codecs exist (the
// receive codec only with an output device), sending and receiving switched on.
struct ConnectedEngine : Engine {
  explicit ConnectedEngine(VirtualAudioOptions options = Pumped(1000), const std::string& encoding = "SPEEX-16K-MONO")
      : Engine(options), options_(options) {
    const bool withOutput = !options.outputs.empty();
    connected = controller->SetTxEncoding(encoding) && Connect(withOutput);
  }
  bool Connect(bool withOutput) {
    if (!echo.Start()) return false;
    ConnectionInfo info;
    info.url = echo.UdpLocator();
    info.rtpProtocol = "udp";
    info.siteName = "Local Site";
    info.email = "local@example.org";
    if (!controller->Connect(info)) return false;
    if (!controller->SetInputDevice("Virtual Input", "")) return false;
    if (withOutput && !controller->SetOutputDevice("Virtual Output", "")) return false;
    if (!nqtest::WaitUntil([&] {
          return withOutput ? TracedSinceLastClear({"Opened tx codec", "Opened rx codec"})
                            : TracedSinceLastClear({"Opened tx codec"});
        }))
      return false;
    if (!controller->EnableTx(true) || !controller->EnableRx(true)) return false;
    // The composite stream's audio is dropped until its sender report has created its source.
    return nqtest::WaitUntil([&] {
      if (options_.manualPump) Pump(2);
      return trace.Has("Created remote source 0");
    }, 10000);
  }
  // The SSRC of the local sender, from what the bridge received; 0 before any RTP.
  uint32_t LocalSsrc() {
    const std::vector<uint32_t> ssrcs = echo.GetSnapshot().ClientSsrcs();
    return ssrcs.empty() ? 0 : ssrcs[0];
  }
  ~ConnectedEngine() { controller->Disconnect(); }

  VirtualAudioOptions options_;
  nq::testbridge::TestBridge echo;  // the echo is its default media
  bool connected = false;
};

}  // namespace opstest
