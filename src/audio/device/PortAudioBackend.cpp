// PortAudioBackend: device lists, stable GUIDs and 10 ms callback streams over PortAudio.
#include "audio/device/PortAudioBackend.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "audio/device/DeviceTrace.h"

namespace nq::audio::device {
namespace {

// ALSA writes its complaints (no card, unknown PCM) to stderr while PortAudio probes; they become debug
// messages of the layer instead.
void AlsaError(const char* file, int line, const char* function, int error, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DEVICE_TRACE(kTraceDebug, "ALSA " << file << ":" << line << " " << function << " (" << error << "): " << text);
}

// One entry of a device list: PortAudio's index and what is known of it.
struct DeviceEntry {
  PaDeviceIndex index;
  const PaDeviceInfo* info;
  std::string name;
  std::string guid;
};

// The devices of one direction, in PortAudio's order.
std::vector<DeviceEntry> ListDevices(bool capture) {
  std::vector<DeviceEntry> devices;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || (capture ? info->maxInputChannels : info->maxOutputChannels) <= 0) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    const std::string apiName = api != nullptr && api->name != nullptr ? api->name : "";
    const std::string name = info->name != nullptr ? info->name : "";
    // Two devices of the same name under one host API get different GUIDs by their rank.
    int duplicate = 0;
    for (const DeviceEntry& earlier : devices)
      if (earlier.info->hostApi == info->hostApi && earlier.name == name) ++duplicate;
    devices.push_back({i, info, name, PortAudioBackend::MakeGuid(apiName, name, duplicate)});
  }
  return devices;
}

// The list entry for index (kDefaultDeviceIndex: PortAudio's default device of the direction), or null.
const DeviceEntry* FindDevice(const std::vector<DeviceEntry>& devices, bool capture, uint16_t index) {
  if (index == kDefaultDeviceIndex) {
    const PaDeviceIndex wanted = capture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    for (const DeviceEntry& device : devices)
      if (device.index == wanted) return &device;
    return nullptr;
  }
  return index < devices.size() ? &devices[index] : nullptr;
}

PaStreamParameters Parameters(const DeviceEntry& device, bool capture, uint32_t channels) {
  PaStreamParameters parameters{};
  parameters.device = device.index;
  parameters.channelCount = static_cast<int>(channels);
  parameters.sampleFormat = paInt16;
  parameters.suggestedLatency =
      capture ? device.info->defaultLowInputLatency : device.info->defaultLowOutputLatency;
  return parameters;
}

// Mono or stereo at a rate with whole 10 ms blocks: the device's default rate when it has them, else the first
// common rate the device takes.
bool ChooseFormat(const DeviceEntry& device, bool capture, DeviceStreamFormat& format) {
  const int maxChannels = capture ? device.info->maxInputChannels : device.info->maxOutputChannels;
  format.channels = maxChannels >= 2 ? 2 : 1;
  const PaStreamParameters parameters = Parameters(device, capture, format.channels);
  const double defaultRate = device.info->defaultSampleRate;
  for (double rate : {defaultRate, 48000.0, 44100.0, 32000.0, 16000.0, 8000.0}) {
    const auto whole = static_cast<uint32_t>(rate);
    if (rate <= 0 || whole != rate || whole % (1000 / kBlockMs) != 0) continue;
    if (Pa_IsFormatSupported(capture ? &parameters : nullptr, capture ? nullptr : &parameters, rate) != paFormatIsSupported)
      continue;
    format.sampleRate = whole;
    format.latencyMs = static_cast<uint32_t>(parameters.suggestedLatency * 1000);
    return true;
  }
  return false;
}

bool DescribeDevice(bool capture, uint16_t index, std::string& name, std::string& guid) {
  const std::vector<DeviceEntry> devices = ListDevices(capture);
  const DeviceEntry* device = FindDevice(devices, capture, index);
  if (device == nullptr) return false;
  name = device->name;
  guid = device->guid;
  return true;
}

bool DeviceFormat(bool capture, uint16_t index, DeviceStreamFormat& format) {
  const std::vector<DeviceEntry> devices = ListDevices(capture);
  const DeviceEntry* device = FindDevice(devices, capture, index);
  return device != nullptr && ChooseFormat(*device, capture, format);
}

// 64-bit FNV-1a over text, from a given basis.
uint64_t Fnv1a(const std::string& text, uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

// One open PortAudio stream; closing it (the destructor) returns after the last callback has left the sink.
struct PortAudioBackend::Stream {
  PaStream* stream = nullptr;
  Sink* sink = nullptr;  // not owned; set before the stream starts
  bool capture = false;

  ~Stream() {
    if (stream == nullptr) return;
    if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
    Pa_CloseStream(stream);
  }

  // A stopped stream of one direction on the device; null when PortAudio refuses.
  static std::unique_ptr<Stream> Open(bool capture, uint16_t index, DeviceStreamFormat& format) {
    const std::vector<DeviceEntry> devices = ListDevices(capture);
    const DeviceEntry* device = FindDevice(devices, capture, index);
    if (device == nullptr || !ChooseFormat(*device, capture, format)) return nullptr;
    auto opened = std::make_unique<Stream>();
    opened->capture = capture;
    const PaStreamParameters parameters = Parameters(*device, capture, format.channels);
    const PaError error = Pa_OpenStream(&opened->stream, capture ? &parameters : nullptr,
                                        capture ? nullptr : &parameters, format.sampleRate, format.FramesPerBlock(),
                                        paNoFlag, &Stream::Callback, opened.get());
    if (error != paNoError) {
      opened->stream = nullptr;
      DEVICE_TRACE(kTraceError, "Pa_OpenStream: " << Pa_GetErrorText(error));
      return nullptr;
    }
    if (const PaStreamInfo* info = Pa_GetStreamInfo(opened->stream))
      format.latencyMs = static_cast<uint32_t>((capture ? info->inputLatency : info->outputLatency) * 1000);
    return opened;
  }

  bool Start(Sink* into) {
    if (into == nullptr) return false;
    sink = into;
    const PaError error = Pa_StartStream(stream);
    if (error == paNoError) return true;
    DEVICE_TRACE(kTraceError, "Pa_StartStream: " << Pa_GetErrorText(error));
    return false;
  }

  // Runs on PortAudio's stream thread; the frame count is the 10 ms block asked for at opening.
  static int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* userData) {
    auto* self = static_cast<Stream*>(userData);
    if (self->capture)
      self->sink->OnCapture(static_cast<const int16_t*>(input), static_cast<uint32_t>(frames));
    else
      self->sink->OnPlayout(static_cast<int16_t*>(output), static_cast<uint32_t>(frames));
    return paContinue;
  }
};

std::string PortAudioBackend::MakeGuid(const std::string& hostApi, const std::string& name, int duplicate) {
  const std::string key = hostApi + '\n' + name + '\n' + std::to_string(duplicate);
  const uint64_t high = Fnv1a(key, 0xcbf29ce484222325ULL);
  const uint64_t low = Fnv1a(key, high ^ 0x9e3779b97f4a7c15ULL);
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

PortAudioBackend::PortAudioBackend() = default;

PortAudioBackend::~PortAudioBackend() { Terminate(); }

bool PortAudioBackend::Init() {
  if (initialized_) return true;
  snd_lib_error_set_handler(&AlsaError);
  const PaError error = Pa_Initialize();
  if (error != paNoError) {
    DEVICE_TRACE(kTraceError, "Pa_Initialize: " << Pa_GetErrorText(error));
    return false;
  }
  initialized_ = true;
  return true;
}

void PortAudioBackend::Terminate() {
  if (!initialized_) return;
  CloseRecording();
  ClosePlayout();
  Pa_Terminate();
  // Back to ALSA's own handler: ours must not outlive the code it points into.
  snd_lib_error_set_handler(nullptr);
  initialized_ = false;
}

int PortAudioBackend::RecordingDevices() { return initialized_ ? static_cast<int>(ListDevices(true).size()) : 0; }
int PortAudioBackend::PlayoutDevices() { return initialized_ ? static_cast<int>(ListDevices(false).size()) : 0; }

bool PortAudioBackend::RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) {
  return initialized_ && DescribeDevice(true, index, name, guid);
}

bool PortAudioBackend::PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) {
  return initialized_ && DescribeDevice(false, index, name, guid);
}

bool PortAudioBackend::RecordingFormat(uint16_t index, DeviceStreamFormat& format) {
  return initialized_ && DeviceFormat(true, index, format);
}

bool PortAudioBackend::PlayoutFormat(uint16_t index, DeviceStreamFormat& format) {
  return initialized_ && DeviceFormat(false, index, format);
}

bool PortAudioBackend::OpenRecording(uint16_t index, DeviceStreamFormat& format) {
  CloseRecording();
  if (!initialized_) return false;
  capture_ = Stream::Open(true, index, format);
  return capture_ != nullptr;
}

bool PortAudioBackend::OpenPlayout(uint16_t index, DeviceStreamFormat& format) {
  ClosePlayout();
  if (!initialized_) return false;
  playout_ = Stream::Open(false, index, format);
  return playout_ != nullptr;
}

bool PortAudioBackend::StartRecording(Sink* sink) { return capture_ != nullptr && capture_->Start(sink); }
bool PortAudioBackend::StartPlayout(Sink* sink) { return playout_ != nullptr && playout_->Start(sink); }
void PortAudioBackend::CloseRecording() { capture_.reset(); }
void PortAudioBackend::ClosePlayout() { playout_.reset(); }

}  // namespace nq::audio::device
