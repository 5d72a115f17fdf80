// AudioDeviceModuleImpl: back end choice, module state and the volume-scaled block paths of the device layer.
#include "audio/device/AudioDeviceModuleImpl.h"

#include <algorithm>
#include <cstring>

#include "audio/device/DeviceTrace.h"
#include "audio/device/PortAudioBackend.h"
#include "audio/device/VirtualAudioBackend.h"
#include "platform/Process.h"
#include "runtime/Text.h"

namespace nq::audio::device {
namespace {

// A function-local static is built on first use, so the mutex that guards the creation hook exists
// before any Create or hook change touches it.
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

// The hook lives in a function-local static as well; while it is empty, Create builds a real
// module from the layer.
AudioDeviceModuleImpl::CreateHook& Hook() {  // guarded by HookMutex()
  static AudioDeviceModuleImpl::CreateHook hook;
  return hook;
}

// Gives the word the trace messages use for a stream, chosen by its capture flag.
const char* Direction(bool capture) { return capture ? "recording" : "playout"; }

// An answer through an out pointer: -1 for a null pointer, else 0.
template <typename T, typename V>
int32_t Answer(T* out, V value) {
  // A null out pointer fails without writing anything; otherwise the value is converted to the out
  // type, e.g. Answer(stepSize, 1) stores 1 in a uint16_t.
  if (out == nullptr) return -1;
  *out = static_cast<T>(value);
  return 0;
}

// Copies text into a zero-filled buffer of size bytes, cut at a UTF-8 character boundary so that the
// buffer never ends in half a character.
void CopyText(const std::string& text, char* buffer, size_t size) {
  // Zero-filling first keeps the copy zero-terminated: length is at most size - 1, so the last
  // byte stays 0.
  std::memset(buffer, 0, size);
  size_t length = std::min(text.size(), size - 1);
  // Only a cut text is backed off: while the byte at the cut is a UTF-8 continuation byte
  // (10xxxxxx), the cut moves left. E.g. "abcé" (é = 0xC3 0xA9) into 5 bytes: length starts at 4,
  // text[4] is 0xA9, so length becomes 3 and "abc" is copied.
  if (length < text.size())
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  std::memcpy(buffer, text.data(), length);
}

// The virtual back end when PortAudio cannot open or finds no device at all.
std::unique_ptr<AudioDeviceBackend> ChooseDefaultBackend() {
  // PortAudio is opened here only to probe it: it is initialised, counted and terminated again, so
  // the module's own Init opens it afresh later.
  auto portAudio = std::make_unique<PortAudioBackend>();
  if (portAudio->Init()) {
    // A device in either direction is enough, so a host with only speakers or only microphones
    // still gets PortAudio.
    const bool any = portAudio->RecordingDevices() > 0 || portAudio->PlayoutDevices() > 0;
    portAudio->Terminate();
    if (any) return portAudio;
    DEVICE_TRACE(kTraceWarning, "PortAudio lists no device; using the virtual audio device");
  } else {
    DEVICE_TRACE(kTraceWarning, "PortAudio is not available; using the virtual audio device");
  }
  // The failed-open case and the empty-list case both end here.
  return std::make_unique<VirtualAudioBackend>(VirtualAudioOptions::FromEnvironment());
}

}  // namespace

// Returns a module with no reference taken, null for an unknown layer, or whatever a set hook
// returns.
AudioDeviceModule* AudioDeviceModuleImpl::Create(int32_t id, AudioLayer layer) {
  {
    // A set hook replaces all of the choice below. The lock is held while the hook runs, so the
    // hook must not call SetCreateHookForTesting.
    std::lock_guard<std::mutex> guard(HookMutex());
    if (Hook()) return Hook()(id, layer);
  }
  if (layer == kPlatformDefaultAudio) {
    // Only the default layer looks at NQAUDIODEVICE, and its value is lower-cased, so "Virtual"
    // also selects the virtual device. An unset variable reads as empty and, like an unknown
    // value, leaves the layer at the default.
    const std::string choice = ToLower(nq::platform::GetEnvironmentVariable("NQAUDIODEVICE").value_or(""));
    if (choice == "virtual") {
      layer = kVirtualAudio;
    } else if (choice == "portaudio") {
      layer = kPortAudio;
    } else if (!choice.empty()) {
      DEVICE_TRACE(kTraceWarning, "Unknown NQAUDIODEVICE = " << choice << "; using the default audio device");
    }
  }
  std::unique_ptr<AudioDeviceBackend> backend;
  switch (layer) {
    case kPortAudio:
      backend = std::make_unique<PortAudioBackend>();
      break;
    case kVirtualAudio:
      backend = std::make_unique<VirtualAudioBackend>(VirtualAudioOptions::FromEnvironment());
      break;
    // Reached for an unset or unknown variable: PortAudio when it lists a device, else the virtual
    // device.
    case kPlatformDefaultAudio:
      backend = ChooseDefaultBackend();
      break;
    // Any other value, such as a layer cast from an unchecked integer, creates nothing.
    default:
      DEVICE_TRACE(kTraceError, "Unknown audio layer " << static_cast<int32_t>(layer));
      return nullptr;
  }
  return new AudioDeviceModuleImpl(id, std::move(backend));
}

// Takes the same lock as Create, so a hook change waits for any Create in progress.
void AudioDeviceModuleImpl::SetCreateHookForTesting(CreateHook hook) {
  std::lock_guard<std::mutex> guard(HookMutex());
  Hook() = std::move(hook);
}

// The module starts uninitialised with no device selected on either side. Init, then a device
// selection and InitRecording or InitPlayout, must come before any start.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t id, std::unique_ptr<AudioDeviceBackend> backend)
    : id_(id), backend_(std::move(backend)) {
  // Full volume until the owner says otherwise: the samples pass unchanged.
  capture_.volume = backend_->MaxVolume();
  playout_.volume = backend_->MaxVolume();
  DEVICE_TRACE(kTraceMemory, "Audio device module " << id_ << " created");
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  // Terminate closes any open stream and the back end, so the final Release leaves no device
  // running.
  if (initialized_) Terminate();
  DEVICE_TRACE(kTraceMemory, "Audio device module " << id_ << " destroyed");
}

int32_t AudioDeviceModuleImpl::AddRef() {
  // When Fault yields a value for a call, that value is returned in place of the real result; the
  // same check heads every public operation below.
  if (auto fault = Fault(AudioDeviceCall::kAddRef)) return *fault;
  // Returns the new count, e.g. 1 after the first AddRef.
  return ++references_;
}

// A module that never got a reference goes at its first Release too, so an owner that stopped before AddRef
// does not leak it.
int32_t AudioDeviceModuleImpl::Release() {
  const int32_t remaining = --references_;
  if (remaining > 0) return remaining;
  delete this;
  return 0;
}

int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer* audioLayer) const {
  if (auto fault = Fault(AudioDeviceCall::kActiveAudioLayer)) return *fault;
  // Reports the back end actually chosen, so a module created with kPlatformDefaultAudio answers
  // kPortAudio or kVirtualAudio.
  return Answer(audioLayer, backend_->Layer());
}

int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* audioCallback) {
  if (auto fault = Fault(AudioDeviceCall::kRegisterAudioCallback)) return *fault;
  // Holding both transport mutexes makes the swap wait until neither the capture thread nor the
  // playout thread is inside the old transport. scoped_lock takes the two mutexes without deadlock
  // whatever order the stream threads use.
  std::scoped_lock lock(capture_.transportMutex, playout_.transportMutex);
  transport_ = audioCallback;
  return 0;
}

int32_t AudioDeviceModuleImpl::Init() {
  if (auto fault = Fault(AudioDeviceCall::kInit)) return *fault;
  // A second Init is a no-op that reports success.
  if (initialized_) return 0;
  if (!backend_->Init()) {
    DEVICE_TRACE(kTraceError, "Unable to initialize the audio back end");
    return -1;
  }
  initialized_ = true;
  DEVICE_TRACE(kTraceStateInfo, "Audio device module " << id_ << " initialized");
  return 0;
}

int32_t AudioDeviceModuleImpl::Terminate() {
  if (auto fault = Fault(AudioDeviceCall::kTerminate)) return *fault;
  if (!initialized_) return 0;
  // Both streams are closed before the back end goes, and the selections are dropped too. After a
  // new Init, a device must be selected again before InitRecording or InitPlayout can succeed.
  StopStream(capture_);
  StopStream(playout_);
  capture_.device.reset();
  playout_.device.reset();
  backend_->Terminate();
  initialized_ = false;
  DEVICE_TRACE(kTraceStateInfo, "Audio device module " << id_ << " terminated");
  return 0;
}

bool AudioDeviceModuleImpl::Initialized() const {
  if (auto fault = Fault(AudioDeviceCall::kInitialized)) return *fault != 0;
  return initialized_;
}

int16_t AudioDeviceModuleImpl::DeviceCount(const Stream& stream) {
  if (!initialized_) return -1;
  const int count = stream.capture ? backend_->RecordingDevices() : backend_->PlayoutDevices();
  // The back end's int count is clamped into the int16_t range before the cast so it cannot wrap:
  // 40000 becomes 32767 and -5 becomes -1.
  return static_cast<int16_t>(std::clamp(count, -1, 32767));
}

int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  if (auto fault = Fault(AudioDeviceCall::kPlayoutDevices)) return static_cast<int16_t>(*fault);
  return DeviceCount(playout_);
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  if (auto fault = Fault(AudioDeviceCall::kRecordingDevices)) return static_cast<int16_t>(*fault);
  return DeviceCount(capture_);
}

int32_t AudioDeviceModuleImpl::DeviceName(const Stream& stream, uint16_t index, char* name, char* guid) {
  // An uninitialised module or a null buffer fails before the back end is asked.
  if (!initialized_ || name == nullptr || guid == nullptr) return -1;
  std::string deviceName, deviceGuid;
  const bool found = stream.capture ? backend_->RecordingDeviceName(index, deviceName, deviceGuid)
                                    : backend_->PlayoutDeviceName(index, deviceName, deviceGuid);
  if (!found) return -1;
  // CopyText cuts both strings to their 128-byte buffers, never in the middle of a character.
  CopyText(deviceName, name, kAdmMaxDeviceNameSize);
  CopyText(deviceGuid, guid, kAdmMaxGuidSize);
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                 char guid[kAdmMaxGuidSize]) {
  if (auto fault = Fault(AudioDeviceCall::kPlayoutDeviceName)) return *fault;
  return DeviceName(playout_, index, name, guid);
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                   char guid[kAdmMaxGuidSize]) {
  if (auto fault = Fault(AudioDeviceCall::kRecordingDeviceName)) return *fault;
  return DeviceName(capture_, index, name, guid);
}

int32_t AudioDeviceModuleImpl::SetDevice(Stream& stream, uint16_t index) {
  if (!initialized_) return -1;
  // A running stream keeps its device, so the caller must stop it first.
  if (stream.started) {
    DEVICE_TRACE(kTraceError, "Unable to select a " << Direction(stream.capture) << " device while it runs");
    return -1;
  }
  std::string name, guid;
  // The name lookup also serves as an existence check: an index the back end does not know is
  // refused and the current selection is left as it was.
  const bool exists = stream.capture ? backend_->RecordingDeviceName(index, name, guid)
                                     : backend_->PlayoutDeviceName(index, name, guid);
  if (!exists) {
    DEVICE_TRACE(kTraceError, "No " << Direction(stream.capture) << " device at index " << index);
    return -1;
  }
  // A stream left initialised by a failed start would otherwise pin the old device for good.
  if (stream.initialized) StopStream(stream);
  // Only the selection is stored here; InitStream opens the device later.
  stream.device = index;
  DEVICE_TRACE(kTraceStateInfo, Direction(stream.capture) << " device " << index << " selected: " << name);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  if (auto fault = Fault(AudioDeviceCall::kSetPlayoutDevice)) return *fault;
  return SetDevice(playout_, index);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  if (auto fault = Fault(AudioDeviceCall::kSetRecordingDevice)) return *fault;
  return SetDevice(capture_, index);
}

int32_t AudioDeviceModuleImpl::InitStream(Stream& stream) {
  if (!initialized_) return -1;
  if (stream.initialized) return 0;
  // stream.device stays empty until SetDevice succeeds, and it is empty again after Terminate.
  if (!stream.device) {
    DEVICE_TRACE(kTraceError, "No " << Direction(stream.capture) << " device is selected");
    return -1;
  }
  DeviceStreamFormat format;
  const bool opened = stream.capture ? backend_->OpenRecording(*stream.device, format)
                                     : backend_->OpenPlayout(*stream.device, format);
  if (!opened) {
    DEVICE_TRACE(kTraceError, "Unable to open the " << Direction(stream.capture) << " device " << *stream.device);
    return -1;
  }
  // Only mono or stereo with at least one frame per 10 ms block is accepted. The device just
  // opened is closed again, so a refused format leaves nothing open.
  if (format.channels < 1 || format.channels > 2 || format.FramesPerBlock() == 0) {
    DEVICE_TRACE(kTraceError, "Unusable " << Direction(stream.capture) << " format: " << format.sampleRate
                                          << " Hz, " << format.channels << " channels");
    stream.capture ? backend_->CloseRecording() : backend_->ClosePlayout();
    return -1;
  }
  stream.format = format;
  // Sized here so that the stream thread does not allocate.
  stream.block.assign(static_cast<size_t>(format.FramesPerBlock()) * format.channels, 0);
  stream.initialized = true;
  return 0;
}

int32_t AudioDeviceModuleImpl::InitPlayout() {
  if (auto fault = Fault(AudioDeviceCall::kInitPlayout)) return *fault;
  return InitStream(playout_);
}

int32_t AudioDeviceModuleImpl::InitRecording() {
  if (auto fault = Fault(AudioDeviceCall::kInitRecording)) return *fault;
  return InitStream(capture_);
}

bool AudioDeviceModuleImpl::PlayoutIsInitialized() const {
  if (auto fault = Fault(AudioDeviceCall::kPlayoutIsInitialized)) return *fault != 0;
  return playout_.initialized;
}

bool AudioDeviceModuleImpl::RecordingIsInitialized() const {
  if (auto fault = Fault(AudioDeviceCall::kRecordingIsInitialized)) return *fault != 0;
  return capture_.initialized;
}

int32_t AudioDeviceModuleImpl::StartStream(Stream& stream) {
  if (!stream.initialized) {
    DEVICE_TRACE(kTraceError, "Unable to start " << Direction(stream.capture) << ": not initialized");
    return -1;
  }
  if (stream.started) return 0;
  // The playout latency is published before the back end starts, so capture blocks can add it to
  // their delay as soon as playout runs. A failed start puts it back to 0.
  if (!stream.capture) playoutLatencyMs_ = stream.format.latencyMs;
  // The back end is handed this module as the receiver of its blocks.
  const bool started = stream.capture ? backend_->StartRecording(this) : backend_->StartPlayout(this);
  if (!started) {
    if (!stream.capture) playoutLatencyMs_ = 0;
    DEVICE_TRACE(kTraceError, "Unable to start " << Direction(stream.capture));
    return -1;
  }
  stream.started = true;
  return 0;
}

int32_t AudioDeviceModuleImpl::StartPlayout() {
  if (auto fault = Fault(AudioDeviceCall::kStartPlayout)) return *fault;
  return StartStream(playout_);
}

int32_t AudioDeviceModuleImpl::StartRecording() {
  if (auto fault = Fault(AudioDeviceCall::kStartRecording)) return *fault;
  return StartStream(capture_);
}

// Always succeeds, and may be called on a stopped or never-initialised stream. The back end is
// closed only for a stream that was opened, and the selected device is kept.
int32_t AudioDeviceModuleImpl::StopStream(Stream& stream) {
  if (stream.initialized) stream.capture ? backend_->CloseRecording() : backend_->ClosePlayout();
  if (!stream.capture) playoutLatencyMs_ = 0;
  stream.started = false;
  stream.initialized = false;
  return 0;
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  if (auto fault = Fault(AudioDeviceCall::kStopPlayout)) return *fault;
  return StopStream(playout_);
}

int32_t AudioDeviceModuleImpl::StopRecording() {
  if (auto fault = Fault(AudioDeviceCall::kStopRecording)) return *fault;
  return StopStream(capture_);
}

bool AudioDeviceModuleImpl::Playing() const {
  if (auto fault = Fault(AudioDeviceCall::kPlaying)) return *fault != 0;
  return playout_.started;
}

bool AudioDeviceModuleImpl::Recording() const {
  if (auto fault = Fault(AudioDeviceCall::kRecording)) return *fault != 0;
  return capture_.started;
}

int32_t AudioDeviceModuleImpl::SetVolume(Stream& stream, uint32_t volume) {
  // A volume outside the back end's range is refused, not clamped, and the stored volume stays as
  // it was.
  if (volume < backend_->MinVolume() || volume > backend_->MaxVolume()) {
    DEVICE_TRACE(kTraceError, Direction(stream.capture) << " volume " << volume << " is out of range");
    return -1;
  }
  // The value is only stored here; it takes effect on the next block, when Scale reads it.
  stream.volume = volume;
  return 0;
}

// The volume operations answer from the back end's range whether or not a device is open: the layer scales
// samples itself, so the range is the same for every device.
int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(uint16_t* stepSize) const {
  if (auto fault = Fault(AudioDeviceCall::kSpeakerVolumeStepSize)) return *fault;
  return Answer(stepSize, 1);
}

int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
  if (auto fault = Fault(AudioDeviceCall::kSetSpeakerVolume)) return *fault;
  return SetVolume(playout_, volume);
}

int32_t AudioDeviceModuleImpl::SpeakerVolume(uint32_t* volume) const {
  if (auto fault = Fault(AudioDeviceCall::kSpeakerVolume)) return *fault;
  // volume is read with load because the stream threads also use it, and the capture thread may
  // write it.
  return Answer(volume, playout_.volume.load());
}

int32_t AudioDeviceModuleImpl::MaxSpeakerVolume(uint32_t* maxVolume) const {
  if (auto fault = Fault(AudioDeviceCall::kMaxSpeakerVolume)) return *fault;
  return Answer(maxVolume, backend_->MaxVolume());
}

int32_t AudioDeviceModuleImpl::MinSpeakerVolume(uint32_t* minVolume) const {
  if (auto fault = Fault(AudioDeviceCall::kMinSpeakerVolume)) return *fault;
  return Answer(minVolume, backend_->MinVolume());
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeStepSize(uint16_t* stepSize) const {
  if (auto fault = Fault(AudioDeviceCall::kMicrophoneVolumeStepSize)) return *fault;
  return Answer(stepSize, 1);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
  if (auto fault = Fault(AudioDeviceCall::kSetMicrophoneVolume)) return *fault;
  return SetVolume(capture_, volume);
}

int32_t AudioDeviceModuleImpl::MicrophoneVolume(uint32_t* volume) const {
  if (auto fault = Fault(AudioDeviceCall::kMicrophoneVolume)) return *fault;
  return Answer(volume, capture_.volume.load());
}

int32_t AudioDeviceModuleImpl::MaxMicrophoneVolume(uint32_t* maxVolume) const {
  if (auto fault = Fault(AudioDeviceCall::kMaxMicrophoneVolume)) return *fault;
  return Answer(maxVolume, backend_->MaxVolume());
}

int32_t AudioDeviceModuleImpl::MinMicrophoneVolume(uint32_t* minVolume) const {
  if (auto fault = Fault(AudioDeviceCall::kMinMicrophoneVolume)) return *fault;
  return Answer(minVolume, backend_->MinVolume());
}

int32_t AudioDeviceModuleImpl::NativeFormat(const Stream& stream, DeviceStreamFormat& format) const {
  if (!initialized_) return -1;
  // An open stream reports the format it was opened with instead of asking the back end again.
  if (stream.initialized) {
    format = stream.format;
    return 0;
  }
  // A stream with no selected device reports the format of the system's default device.
  const uint16_t index = stream.device.value_or(kDefaultDeviceIndex);
  const bool known = stream.capture ? backend_->RecordingFormat(index, format) : backend_->PlayoutFormat(index, format);
  return known ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::StereoPlayout(bool* enabled) const {
  if (auto fault = Fault(AudioDeviceCall::kStereoPlayout)) return *fault;
  DeviceStreamFormat format;
  if (NativeFormat(playout_, format) != 0) return -1;
  return Answer(enabled, format.channels == 2);
}

int32_t AudioDeviceModuleImpl::StereoRecording(bool* enabled) const {
  if (auto fault = Fault(AudioDeviceCall::kStereoRecording)) return *fault;
  DeviceStreamFormat format;
  if (NativeFormat(capture_, format) != 0) return -1;
  return Answer(enabled, format.channels == 2);
}

int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t* samplesPerSec) const {
  if (auto fault = Fault(AudioDeviceCall::kPlayoutSampleRate)) return *fault;
  DeviceStreamFormat format;
  if (NativeFormat(playout_, format) != 0) return -1;
  return Answer(samplesPerSec, format.sampleRate);
}

int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t* samplesPerSec) const {
  if (auto fault = Fault(AudioDeviceCall::kRecordingSampleRate)) return *fault;
  DeviceStreamFormat format;
  if (NativeFormat(capture_, format) != 0) return -1;
  return Answer(samplesPerSec, format.sampleRate);
}

void AudioDeviceModuleImpl::Scale(const int16_t* source, int16_t* destination, uint32_t count,
                                  uint32_t volume) const {
  // Volume maps linearly onto the back end's range: level is the distance above the minimum,
  // clamped into 0..range.
  const int64_t range = static_cast<int64_t>(backend_->MaxVolume()) - backend_->MinVolume();
  const int64_t level = std::clamp<int64_t>(static_cast<int64_t>(volume) - backend_->MinVolume(), 0, range);
  // At full level, or with an empty range, the samples pass unchanged, and the copy is skipped
  // when scaling in place.
  if (range <= 0 || level == range) {
    if (destination != source) std::memcpy(destination, source, count * sizeof(int16_t));
    return;
  }
  // The product is computed in int64_t and the division truncates toward zero: with a range of
  // 0..100 and volume 50, a sample of 1001 becomes 500 and -1001 becomes -500.
  for (uint32_t i = 0; i < count; ++i) destination[i] = static_cast<int16_t>(source[i] * level / range);
}

void AudioDeviceModuleImpl::OnCapture(const int16_t* samples, uint32_t frames) {
  Stream& stream = capture_;
  // The mutex is held through the whole transport call, which is what lets RegisterAudioCallback
  // wait for a block to finish.
  std::lock_guard<std::mutex> guard(stream.transportMutex);
  if (transport_ == nullptr) return;
  const uint32_t channels = stream.format.channels;
  const size_t count = static_cast<size_t>(frames) * channels;
  // The buffer only grows, so a larger block from the back end costs one allocation and later
  // blocks reuse it.
  if (stream.block.size() < count) stream.block.resize(count);  // only for a back end that sends larger blocks
  const uint32_t level = stream.volume;
  // The samples are scaled into the stream's own buffer, so the back end's samples stay untouched.
  Scale(samples, stream.block.data(), static_cast<uint32_t>(count), level);
  uint32_t newLevel = level;
  // Bytes per frame are 2 × channels, for 16-bit samples. The reported delay is capture latency
  // plus playout latency, which is 0 while playout is stopped. Clock drift is always 0 and key
  // press always false.
  transport_->RecordedDataIsAvailable(stream.block.data(), frames, static_cast<uint8_t>(2 * channels),
                                      static_cast<uint8_t>(channels), stream.format.sampleRate,
                                      stream.format.latencyMs + playoutLatencyMs_, 0, level, false, newLevel);
  // A level the transport asks for is clamped into the back end's range rather than refused,
  // unlike SetMicrophoneVolume.
  if (newLevel != level)
    stream.volume = std::clamp(newLevel, backend_->MinVolume(), backend_->MaxVolume());
}

void AudioDeviceModuleImpl::OnPlayout(int16_t* samples, uint32_t frames) {
  Stream& stream = playout_;
  const uint32_t channels = stream.format.channels;
  const size_t count = static_cast<size_t>(frames) * channels;
  // The buffer is cleared before the lock is taken, so silence goes out when no transport is
  // registered.
  std::memset(samples, 0, count * sizeof(int16_t));
  std::lock_guard<std::mutex> guard(stream.transportMutex);
  if (transport_ == nullptr) return;
  uint32_t delivered = 0;
  int64_t elapsedTimeMs = -1;
  int64_t ntpTimeMs = -1;
  transport_->NeedMorePlayData(frames, static_cast<uint8_t>(2 * channels), static_cast<uint8_t>(channels),
                               stream.format.sampleRate, samples, delivered, &elapsedTimeMs, &ntpTimeMs);
  // Frames past delivered are silenced again. For example, 480 stereo frames (count 960) with 400
  // delivered clears the last 960 - 800 = 160 samples.
  if (delivered < frames)
    std::memset(samples + static_cast<size_t>(delivered) * channels, 0, (count - delivered * channels) * sizeof(int16_t));
  // Volume is applied in place after the transport has filled the buffer, still under the lock.
  Scale(samples, samples, static_cast<uint32_t>(count), stream.volume);
}

}  // namespace nq::audio::device
