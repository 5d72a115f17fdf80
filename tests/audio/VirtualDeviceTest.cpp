// The device layer itself: module life cycle and buffers over the virtual back end, volume applied to the
// samples, WAV input and output of the virtual devices (one real-time run checked with sox), back end choice
// from the environment, and PortAudio device listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "AudioTestSupport.h"
#include "DeviceTestSupport.h"
#include "audio/device/AudioDeviceModuleImpl.h"
#include "audio/device/PortAudioBackend.h"
#include "platform/Clock.h"

using namespace devicetest;
using nq::audio::device::AudioDeviceModule;
using nq::audio::device::AudioDeviceModuleImpl;
using nq::audio::device::AudioLayer;
using nq::audio::device::kAdmMaxDeviceNameSize;
using nq::audio::device::kAdmMaxGuidSize;
using nq::audio::device::kDefaultDeviceIndex;
using nq::audio::device::PortAudioBackend;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioBackend;

namespace {

// Holds one reference to a module made by Create, initialised; releases it at the end.
struct ModuleRef {
  ModuleRef() : module(AudioDeviceModuleImpl::Create(0, nq::audio::device::kPlatformDefaultAudio)) {
    EXPECT_EQ(module->AddRef(), 1);
    EXPECT_EQ(module->Init(), 0);
  }
  ~ModuleRef() { EXPECT_EQ(module->Release(), 0); }
  AudioDeviceModule* operator->() { return module; }
  AudioDeviceModule* module;
};

TEST(VirtualDevice, ModuleLifeCycle) {
  ScopedVirtualAudioDevice scoped(ManualPump());
  AudioDeviceModule* module = AudioDeviceModuleImpl::Create(0, nq::audio::device::kPlatformDefaultAudio);
  ASSERT_NE(module, nullptr);
  AudioLayer layer = nq::audio::device::kPlatformDefaultAudio;
  EXPECT_EQ(module->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, nq::audio::device::kVirtualAudio);
  EXPECT_EQ(module->AddRef(), 1);
  EXPECT_EQ(module->AddRef(), 2);
  EXPECT_EQ(module->Release(), 1);

  // Nothing is listed before Init.
  char name[kAdmMaxDeviceNameSize];
  char guid[kAdmMaxGuidSize];
  EXPECT_FALSE(module->Initialized());
  EXPECT_EQ(module->RecordingDevices(), -1);
  EXPECT_EQ(module->PlayoutDeviceName(0, name, guid), -1);
  EXPECT_EQ(module->Init(), 0);
  EXPECT_TRUE(module->Initialized());
  EXPECT_EQ(module->RecordingDevices(), 1);
  EXPECT_EQ(module->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(name, "Virtual Output");

  // Running streams end with the last reference.
  EXPECT_EQ(module->SetRecordingDevice(0), 0);
  EXPECT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(module->StartRecording(), 0);
  EXPECT_EQ(module->Release(), 0);

  // A module that never got a reference goes at its first Release (the leak check would see it otherwise).
  AudioDeviceModule* unreferenced = AudioDeviceModuleImpl::Create(0, nq::audio::device::kPlatformDefaultAudio);
  EXPECT_EQ(unreferenced->Release(), 0);
}

TEST(VirtualDevice, NameBuffersHold127BytesCutAtACharacter) {
  const std::string fits = std::string(125, 'a') + "\xC3\xA9";   // 127 bytes
  const std::string cut = std::string(126, 'a') + "\xC3\xA9";    // 128 bytes: the last character does not fit
  ScopedVirtualAudioDevice scoped(Devices({fits, cut}, {std::string(300, 'x')}));
  ModuleRef module;
  char name[kAdmMaxDeviceNameSize];
  char guid[kAdmMaxGuidSize];
  std::memset(name, 1, sizeof name);
  ASSERT_EQ(module->RecordingDeviceName(0, name, guid), 0);
  EXPECT_EQ(std::string(name), fits);
  EXPECT_STREQ(guid, "{in-0}");
  ASSERT_EQ(module->RecordingDeviceName(1, name, guid), 0);
  EXPECT_EQ(std::string(name), std::string(126, 'a'));
  ASSERT_EQ(module->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_EQ(std::string(name), std::string(127, 'x'));
  EXPECT_EQ(module->RecordingDeviceName(0, nullptr, guid), -1);
  EXPECT_EQ(module->RecordingDeviceName(2, name, guid), -1);
}

TEST(VirtualDevice, DefaultDeviceIndexAndSelectionRules) {
  VirtualAudioOptions options = Devices({"A", "B"}, {"C"});
  options.defaultInput = 1;
  options.defaultOutput = -1;
  ScopedVirtualAudioDevice scoped(options);
  ModuleRef module;
  char name[kAdmMaxDeviceNameSize];
  char guid[kAdmMaxGuidSize];
  ASSERT_EQ(module->RecordingDeviceName(kDefaultDeviceIndex, name, guid), 0);
  EXPECT_STREQ(name, "B");
  EXPECT_EQ(module->PlayoutDeviceName(kDefaultDeviceIndex, name, guid), -1);
  EXPECT_EQ(module->SetPlayoutDevice(kDefaultDeviceIndex), -1);
  EXPECT_EQ(module->SetRecordingDevice(2), -1);

  // Nothing starts without a selection.
  EXPECT_EQ(module->InitPlayout(), -1);
  EXPECT_EQ(module->StartPlayout(), -1);

  EXPECT_EQ(module->SetRecordingDevice(kDefaultDeviceIndex), 0);
  EXPECT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(module->StartRecording(), 0);
  EXPECT_TRUE(module->Recording());
  // A running direction keeps its device until it is stopped; stopping also ends the initialisation.
  EXPECT_EQ(module->SetRecordingDevice(0), -1);
  EXPECT_EQ(module->StopRecording(), 0);
  EXPECT_FALSE(module->Recording());
  EXPECT_FALSE(module->RecordingIsInitialized());
  EXPECT_EQ(module->StartRecording(), -1);
  EXPECT_EQ(module->SetRecordingDevice(0), 0);

  // An initialised but stopped direction is released by a new selection.
  EXPECT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(module->SetRecordingDevice(1), 0);
  EXPECT_FALSE(module->RecordingIsInitialized());

  uint32_t rate = 0;
  bool stereo = false;
  EXPECT_EQ(module->RecordingSampleRate(&rate), 0);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(module->StereoRecording(&stereo), 0);
  EXPECT_TRUE(stereo);
  EXPECT_EQ(module->PlayoutSampleRate(&rate), -1);  // no default output device
}

// Manual pump from a constant capture source into a memory sink.
VirtualAudioOptions Constant(int16_t value, std::shared_ptr<MemorySink> sink) {
  VirtualAudioOptions options = ManualPump();
  options.source = std::make_shared<ConstantSource>(value);
  options.sink = std::move(sink);
  return options;
}

TEST(VirtualDevice, VolumeIsAppliedToTheSamples) {
  struct Case {
    int percent;
    int16_t in;
    int16_t out;  // in × FromPercent(percent) / 255, truncated towards zero (50 % is 127)
  } cases[] = {{100, 1000, 1000}, {20, 1000, 200}, {20, -1000, -200}, {50, 1234, 614},
               {0, 32767, 0}, {100, -32768, -32768}, {50, -32768, -16319}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    auto sink = std::make_shared<MemorySink>();
    RunningManager running(Constant(c.in, sink));
    running.client.playValue = c.in;
    ASSERT_TRUE(running.manager.SetMicrophoneVolume(c.percent));
    ASSERT_TRUE(running.manager.SetSpeakerVolume(c.percent));
    ASSERT_EQ(running.Backend().Pump(), 2);
    EXPECT_EQ(running.client.lastCapture, std::vector<int16_t>(960, c.out));
    EXPECT_EQ(sink->Samples(), std::vector<int16_t>(960, c.out));
    // The client sees the microphone level in device units.
    EXPECT_EQ(running.client.micLevel, static_cast<uint32_t>(c.percent * 255 / 100));
  }
}

// A little-endian WAV file of 16-bit samples, header written field by field.
void WriteWav(const std::string& path, uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
  std::string bytes;
  auto put32 = [&bytes](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto put16 = [&bytes](uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  bytes += "RIFF";
  put32(36 + dataBytes);
  bytes += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(channels);
  put32(rate);
  put32(rate * channels * 2);
  put16(static_cast<uint16_t>(channels * 2));
  put16(16);
  bytes += "data";
  put32(dataBytes);
  for (int16_t s : samples) put16(static_cast<uint16_t>(s));
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VirtualDeviceFiles : public audiotest::TempFileTest {};

TEST_F(VirtualDeviceFiles, CaptureLoopsTheInputFile) {
  // 720 frames (15 ms): left = frame number, right = its negation.
  std::vector<int16_t> samples;
  for (int i = 0; i < 720; ++i) {
    samples.push_back(static_cast<int16_t>(i));
    samples.push_back(static_cast<int16_t>(-i));
  }
  const std::string path = Path("loop.wav");
  WriteWav(path, 48000, 2, samples);
  VirtualAudioOptions options = ManualPump();
  options.inputFile = path;
  RunningManager running(options);
  std::vector<int16_t> expected;
  for (int block = 0; block < 3; ++block) {
    ASSERT_EQ(running.Backend().Pump(), 2);
    expected.clear();
    for (int f = 0; f < 480; ++f) {
      const int i = (block * 480 + f) % 720;
      expected.push_back(static_cast<int16_t>(i));
      expected.push_back(static_cast<int16_t>(-i));
    }
    EXPECT_EQ(running.client.lastCapture, expected) << "block " << block;
  }
}

TEST_F(VirtualDeviceFiles, InputInAnotherFormatIsConverted) {
  // 10 ms of 16 kHz mono at one level: every converted sample keeps it, across the loop's joins too.
  const std::string path = Path("mono16k.wav");
  WriteWav(path, 16000, 1, std::vector<int16_t>(160, 1000));
  VirtualAudioOptions options = ManualPump();
  options.inputFile = path;
  RunningManager running(options);
  for (int block = 0; block < 4; ++block) {
    ASSERT_EQ(running.Backend().Pump(), 2);
    EXPECT_EQ(running.client.lastCapture, std::vector<int16_t>(960, 1000)) << "block " << block;
  }
}

TEST_F(VirtualDeviceFiles, UnusableFilesGiveSilenceAndDiscardedPlayout) {
  const std::string empty = Path("empty.wav");
  WriteWav(empty, 48000, 2, {});
  const std::string notWav = Path("garbage.wav");
  std::ofstream(notWav) << "not a wav file at all, just text";
  for (const std::string& input : {Path("missing.wav"), empty, notWav}) {
    SCOPED_TRACE(input);
    TraceCapture trace;
    VirtualAudioOptions options = ManualPump();
    options.inputFile = input;
    options.outputFile = Path("out.pcm");  // the writer takes only names ending ".wav"
    RunningManager running(options);
    ASSERT_EQ(running.Backend().Pump(), 2);
    EXPECT_EQ(running.client.lastCapture, std::vector<int16_t>(960, 0));
    EXPECT_EQ(running.client.played, 1);
    EXPECT_TRUE(trace.Contains("Unable to create the virtual output file")) << trace.Text();
    if (input != empty) {
      EXPECT_TRUE(trace.Contains("Unable to read the virtual input file"));
    }
  }
}

// The one run in real time: about a second of clock-paced playout into a WAV file, which sox then reads.
TEST_F(VirtualDeviceFiles, RealTimeRunWritesAWavFileSoxReads) {
  const std::string path = Path("realtime.wav");
  VirtualAudioOptions options;
  options.outputFile = path;
  uint64_t playedAtStop = 0;
  const int64_t startMs = nq::platform::MonotonicMs();
  {
    RunningManager running(options);
    ASSERT_TRUE(running.Backend().WaitForPlayedBlocks(100, 5000));
    // The capture runs beside the playout on its own thread, which a loaded machine may start late.
    EXPECT_TRUE(nqtest::WaitUntil([&] { return running.client.captured >= 90; }, 5000)) << running.client.captured;
    running.manager.SetCallback(nullptr);
    playedAtStop = running.Backend().PlayedBlocks();
  }
  const int64_t stoppedMs = nq::platform::MonotonicMs();
  const std::string bytes = ReadFile(path);
  ASSERT_GE(bytes.size(), 44u);
  const uint64_t blocks = (bytes.size() - 44) / 1920;
  EXPECT_EQ((bytes.size() - 44) % 1920, 0u);
  EXPECT_GE(blocks, playedAtStop);
  // Paced by the clock: however late the threads ran, no more blocks than 10 ms steps from before the start
  // to after the stop.
  EXPECT_LE(blocks, static_cast<uint64_t>((stoppedMs - startMs) / 10 + 1));
  // Header: 48000 Hz, 2 channels, 16 bits, the data length written at the end.
  const uint32_t dataBytes = static_cast<uint32_t>(bytes.size() - 44);
  const uint8_t* h = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(std::string(bytes, 0, 4), "RIFF");
  EXPECT_EQ(h[22] | h[23] << 8, 2);
  EXPECT_EQ(h[24] | h[25] << 8 | h[26] << 16, 48000);
  EXPECT_EQ(h[34], 16);
  EXPECT_EQ(static_cast<uint32_t>(h[40] | h[41] << 8 | h[42] << 16 | h[43] << 24), dataBytes);
  // The client's value for at least the 100 blocks waited for, then silence once the callback was cleared.
  size_t i = 44;
  while (i < bytes.size() && (h[i] | h[i + 1] << 8) == 1234) i += 2;
  EXPECT_GE((i - 44) / 1920, 100u);
  for (; i < bytes.size(); i += 2) ASSERT_EQ(h[i] | h[i + 1] << 8, 0) << i;

  // sox --i -s counts the samples per channel; a file sox cannot read makes it fail.
  const std::string command = "sox --i -s '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  ASSERT_TRUE(read);
  EXPECT_EQ(status, 0) << line;
  EXPECT_EQ(std::strtoull(line, nullptr, 10), blocks * 480) << line;
}

// Sets or clears an environment variable for the scope, restoring its earlier state.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

AudioLayer LayerOf(AudioDeviceModule* module) {
  AudioLayer layer = nq::audio::device::kPlatformDefaultAudio;
  EXPECT_EQ(module->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(module->Release(), 0);
  return layer;
}

TEST_F(VirtualDeviceFiles, EnvironmentChoosesAndConfiguresTheBackEnd) {
  const std::string input = Path("env_in.wav");
  WriteWav(input, 48000, 2, std::vector<int16_t>(960, 77));
  ScopedEnvironment device("NQAUDIODEVICE", "Virtual");
  ScopedEnvironment in("NQVIRTUALINPUT", input.c_str());
  ScopedEnvironment out("NQVIRTUALOUTPUT", nullptr);
  {
    AudioDeviceManager manager;
    ASSERT_FALSE(manager.IsInvalid());
    EXPECT_EQ(manager.RecordingDeviceName(0), "Virtual Input");
    EXPECT_EQ(manager.PlayoutDeviceName(0), "Virtual Output");
    EXPECT_EQ(manager.RecordingFormat(), nq::audio::AudioFormat(nq::audio::AUDIO_L16, 48000, 2));
    // Real threads here: wait for the first block from the file.
    struct FirstBlock : RecordingClient {
      void RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t nBytesPerSample,
                                   unsigned nChannels, uint32_t samplesPerSec, uint32_t totalDelayMs,
                                   int32_t clockDrift, uint32_t currentMicLevel) override {
        if (captured > 0) return;
        RecordingClient::RecordedDataIsAvailable(samples, nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                                 totalDelayMs, clockDrift, currentMicLevel);
        arrived.Set();
      }
      nq::platform::KernelEvent arrived{true, false};
    } client;
    manager.SetCallback(&client);
    manager.SetRecordingDevice("", "");
    const bool arrived = client.arrived.Wait(5000) == nq::platform::WaitResult::Signaled;
    manager.SetCallback(nullptr);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(client.lastCapture, std::vector<int16_t>(960, 77));
  }
  {
    ScopedEnvironment portAudio("NQAUDIODEVICE", "portaudio");
    EXPECT_EQ(LayerOf(AudioDeviceModuleImpl::Create(0, nq::audio::device::kPlatformDefaultAudio)),
              nq::audio::device::kPortAudio);
  }
  EXPECT_EQ(LayerOf(AudioDeviceModuleImpl::Create(0, nq::audio::device::kVirtualAudio)),
            nq::audio::device::kVirtualAudio);
}

bool HasSoundHardware() {
  PortAudioBackend backend;
  if (!backend.Init()) return false;
  const bool any = backend.RecordingDevices() > 0 || backend.PlayoutDevices() > 0;
  backend.Terminate();
  return any;
}

TEST(PortAudioDevice, WithoutSoundHardwareListsNoDevice) {
  if (HasSoundHardware()) GTEST_SKIP() << "this machine has sound devices";
  PortAudioBackend backend;
  ASSERT_TRUE(backend.Init());
  EXPECT_EQ(backend.RecordingDevices(), 0);
  EXPECT_EQ(backend.PlayoutDevices(), 0);
  std::string name, guid;
  EXPECT_FALSE(backend.RecordingDeviceName(0, name, guid));
  EXPECT_FALSE(backend.PlayoutDeviceName(kDefaultDeviceIndex, name, guid));
  nq::audio::device::DeviceStreamFormat format;
  EXPECT_FALSE(backend.OpenRecording(kDefaultDeviceIndex, format));
  EXPECT_FALSE(backend.OpenPlayout(0, format));
  backend.Terminate();

  // The default choice then falls back to the virtual devices.
  ScopedEnvironment device("NQAUDIODEVICE", nullptr);
  EXPECT_EQ(LayerOf(AudioDeviceModuleImpl::Create(0, nq::audio::device::kPlatformDefaultAudio)),
            nq::audio::device::kVirtualAudio);
}

TEST(PortAudioDevice, DevicesKeepTheirGuidsAcrossInitialisations) {
  if (!HasSoundHardware()) GTEST_SKIP() << "no sound hardware";
  std::vector<std::string> first, second;
  for (std::vector<std::string>* guids : {&first, &second}) {
    PortAudioBackend backend;
    ASSERT_TRUE(backend.Init());
    for (int i = 0; i < backend.RecordingDevices(); ++i) {
      std::string name, guid;
      ASSERT_TRUE(backend.RecordingDeviceName(static_cast<uint16_t>(i), name, guid));
      EXPECT_FALSE(name.empty());
      guids->push_back(guid);
    }
    backend.Terminate();
  }
  EXPECT_EQ(first, second);
}

TEST(PortAudioDevice, GuidText) {
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  const std::string guid = PortAudioBackend::MakeGuid("ALSA", "HDA Intel PCH: ALC3246 Analog (hw:0,0)", 0);
  EXPECT_TRUE(std::regex_match(guid, form)) << guid;
  EXPECT_EQ(guid, PortAudioBackend::MakeGuid("ALSA", "HDA Intel PCH: ALC3246 Analog (hw:0,0)", 0));
  EXPECT_NE(guid, PortAudioBackend::MakeGuid("ALSA", "HDA Intel PCH: ALC3246 Analog (hw:0,0)", 1));
  EXPECT_NE(guid, PortAudioBackend::MakeGuid("JACK Audio Connection Kit", "HDA Intel PCH: ALC3246 Analog (hw:0,0)", 0));
  EXPECT_NE(PortAudioBackend::MakeGuid("AB", "C", 0), PortAudioBackend::MakeGuid("A", "BC", 0));
}

}  // namespace
