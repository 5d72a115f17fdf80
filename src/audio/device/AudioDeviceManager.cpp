// AudioDeviceManager: module life cycle, forwarding, trace bridge, volumes, formats and device selection.
#include "audio/device/AudioDeviceManager.h"

#include <cstring>

#include "audio/device/AudioDeviceModuleImpl.h"
#include "audio/device/AudioDeviceName.h"
#include "audio/mixer/VolumeQuantizer.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::PCM_AudioFormat;
using nq::audio::device::AudioDeviceModule;
using nq::audio::device::AudioDeviceModuleImpl;
using nq::audio::device::AudioLayer;
using nq::audio::device::DeviceTrace;
using nq::audio::device::kAdmMaxDeviceNameSize;
using nq::audio::device::kAdmMaxGuidSize;

// What differs between the two directions of the device operations: module calls, stored name, texts.
struct AudioDeviceManager::DirectionOps {
  const char* word;   // in texts: "recording" or "playout"
  const char* title;  // at the start of texts: "Recording" or "Playout"
  char side;          // first letter of the list traces: 'i' or 'o'
  // The remaining members are called as (module_->*field)(...) on the manager's module, so one
  // code path serves both directions. Each table below fills them with that direction's methods.
  int16_t (AudioDeviceModule::*count)();
  int32_t (AudioDeviceModule::*name)(uint16_t, char*, char*);
  bool (AudioDeviceModule::*running)() const;
  int32_t (AudioDeviceModule::*stop)();
  int32_t (AudioDeviceModule::*select)(uint16_t);
  bool (AudioDeviceModule::*initialized)() const;
  int32_t (AudioDeviceModule::*init)();
  int32_t (AudioDeviceModule::*start)();
  // A pointer to the manager's own string member, which SetDevice overwrites with the found
  // device's name.
  std::string AudioDeviceManager::*stored;
};

struct AudioDeviceManager::VolumeOps {
  const char* word;  // "microphone" or "speaker"
  // The same pattern for volumes: VolumeRange calls max, min and step, SetVolume calls set, and
  // Volume calls get.
  int32_t (AudioDeviceModule::*max)(uint32_t*) const;
  int32_t (AudioDeviceModule::*min)(uint32_t*) const;
  int32_t (AudioDeviceModule::*step)(uint16_t*) const;
  int32_t (AudioDeviceModule::*set)(uint32_t);
  int32_t (AudioDeviceModule::*get)(uint32_t*) const;
};

struct AudioDeviceManager::FormatOps {
  const char* word;  // "recording" or "playout"
  // Read by DeviceFormat, which answers an invalid format when either call fails.
  int32_t (AudioDeviceModule::*rate)(uint32_t*) const;
  int32_t (AudioDeviceModule::*stereo)(bool*) const;
};

// Aggregate initialization binds by position. stop, init and start share one type, so swapping
// them would still compile and call the wrong method.
const AudioDeviceManager::DirectionOps AudioDeviceManager::kRecordingOps{
    "recording", "Recording", 'i',
    &AudioDeviceModule::RecordingDevices, &AudioDeviceModule::RecordingDeviceName,
    &AudioDeviceModule::Recording, &AudioDeviceModule::StopRecording,
    &AudioDeviceModule::SetRecordingDevice, &AudioDeviceModule::RecordingIsInitialized,
    &AudioDeviceModule::InitRecording, &AudioDeviceModule::StartRecording,
    &AudioDeviceManager::recordingDeviceName_};

// Mirrors kRecordingOps with the playout methods and playoutDeviceName_.
const AudioDeviceManager::DirectionOps AudioDeviceManager::kPlayoutOps{
    "playout", "Playout", 'o',
    &AudioDeviceModule::PlayoutDevices, &AudioDeviceModule::PlayoutDeviceName,
    &AudioDeviceModule::Playing, &AudioDeviceModule::StopPlayout,
    &AudioDeviceModule::SetPlayoutDevice, &AudioDeviceModule::PlayoutIsInitialized,
    &AudioDeviceModule::InitPlayout, &AudioDeviceModule::StartPlayout,
    &AudioDeviceManager::playoutDeviceName_};

// The words "microphone" and "speaker" only feed trace texts.
const AudioDeviceManager::VolumeOps AudioDeviceManager::kMicrophoneOps{
    "microphone", &AudioDeviceModule::MaxMicrophoneVolume, &AudioDeviceModule::MinMicrophoneVolume,
    &AudioDeviceModule::MicrophoneVolumeStepSize, &AudioDeviceModule::SetMicrophoneVolume,
    &AudioDeviceModule::MicrophoneVolume};

const AudioDeviceManager::VolumeOps AudioDeviceManager::kSpeakerOps{
    "speaker", &AudioDeviceModule::MaxSpeakerVolume, &AudioDeviceModule::MinSpeakerVolume,
    &AudioDeviceModule::SpeakerVolumeStepSize, &AudioDeviceModule::SetSpeakerVolume,
    &AudioDeviceModule::SpeakerVolume};

const AudioDeviceManager::FormatOps AudioDeviceManager::kRecordingFormatOps{
    "recording", &AudioDeviceModule::RecordingSampleRate, &AudioDeviceModule::StereoRecording};

const AudioDeviceManager::FormatOps AudioDeviceManager::kPlayoutFormatOps{
    "playout", &AudioDeviceModule::PlayoutSampleRate, &AudioDeviceModule::StereoPlayout};

namespace {

// Device name substrings that mark a headset, most wanted first.
const char* const kHeadsetNames[] = {
    "Plantronics", "Headphone", "Headset", "USB Hea", "AK4571",
    "Phnx ", "Chat ", "M-Audio Transit USB", "iMic USB audio system", "USB Audio CODEC",
};

}  // namespace

// Construction stops at the first failing step and leaves the manager invalid (no default indices); whatever
// module was created stays for the destructor to release.
AudioDeviceManager::AudioDeviceManager() {
  TRACE_LOG(TRACE_DEBUG2, "Creating audio device module");
  // Every level passes the layer's filter, so MapTraceLevel and Print do the selecting. The trace
  // callback is set before the module is created.
  DeviceTrace::CreateTrace();
  DeviceTrace::set_level_filter(nq::audio::device::kTraceAll);
  DeviceTrace::SetTraceCallback(this);

  // Without a module, the methods below answer empty, zero, false or an invalid format.
  module_ = AudioDeviceModuleImpl::Create(0, nq::audio::device::kPlatformDefaultAudio);
  if (module_ == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to create audio device module");
    return;
  }
  TRACE_LOG(TRACE_DEBUG2, "About to RegisterAudioCallback(" << static_cast<const void*>(this) << ")");
  // The manager itself receives the module's recorded and playout data and forwards it to
  // callback_.
  if (module_->RegisterAudioCallback(this) != 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to register audio callback");
    return;
  }
  AudioLayer layer = nq::audio::device::kPlatformDefaultAudio;
  if (module_->ActiveAudioLayer(&layer) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to query for active audio layer");
    return;
  }
  TRACE_LOG(TRACE_DEBUG2, "audioLayer = " << static_cast<int32_t>(layer));
  // The count must be exactly 1 after this AddRef, so this manager holds the only reference. The
  // destructor's Release expects it back at 0.
  const int32_t references = module_->AddRef();
  if (references != 1) {
    TRACE_LOG(TRACE_DEBUG2, "Invalid audio device module reference count = " << references);
    return;
  }
  // An already initialized module is accepted as it is, without calling Init.
  if (module_->Initialized()) {
    TRACE_LOG(TRACE_DEBUG2, "audio device module is already initialized");
  } else if (module_->Init() < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to initialize WEBRTC audio device module");
    return;
  } else {
    TRACE_LOG(TRACE_DEBUG2, "audio device module is initialized");
  }
  headsetNames_.assign(std::begin(kHeadsetNames), std::end(kHeadsetNames));
  // Set only on full success. PreferredDevice tries -1 first, then 0; -1 reaches the module as
  // 65535 through DeviceName's uint16_t cast.
  defaultDeviceIndices_ = {-1, 0};
}

// Every step runs whatever the one before answered; results are only traced.
AudioDeviceManager::~AudioDeviceManager() {
  // Without a module, only the trace callback is reset.
  if (module_ != nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "About to StopRecording");
    // Both streams are stopped before Terminate, recording first.
    StopDevice(kRecordingOps);
    TRACE_LOG(TRACE_DEBUG2, "About to StopPlayout");
    StopDevice(kPlayoutOps);
    TRACE_LOG(TRACE_DEBUG2, "About to Terminate");
    if (!module_->Initialized()) {
      TRACE_LOG(TRACE_DEBUG2, "audio device module is already terminated");
    } else if (module_->Terminate() < 0) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to terminate audio device module");
    } else {
      TRACE_LOG(TRACE_DEBUG2, "audio device module is terminated");
    }
    TRACE_LOG(TRACE_DEBUG2, "About to RegisterAudioCallback(NULL)");
    // Unregistered before Release, so the module no longer holds a pointer to this object.
    module_->RegisterAudioCallback(nullptr);
    TRACE_LOG(TRACE_DEBUG2, "Destroying audio device module");
    const int32_t references = module_->Release();
    if (references != 0) TRACE_LOG(TRACE_DEBUG2, "Invalid audio device module reference count = " << references);
    module_ = nullptr;
  }
  // The layer's trace facility outlives the manager: it must not call it any more.
  DeviceTrace::SetTraceCallback(nullptr);
}

// Used by the destructor (with its "About to" line) and by selection step 6.
void AudioDeviceManager::StopDevice(const DirectionOps& ops) {
  if (!(module_->*ops.running)()) {
    TRACE_LOG(TRACE_DEBUG2, ops.title << " is already stopped");
  } else if ((module_->*ops.stop)() < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to stop " << ops.word);
  } else {
    TRACE_LOG(TRACE_DEBUG2, ops.title << " is stopped");
  }
}

int32_t AudioDeviceManager::RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples,
                                                    uint8_t nBytesPerSample, uint8_t nChannels,
                                                    uint32_t samplesPerSec, uint32_t totalDelayMS,
                                                    int32_t clockDrift, uint32_t currentMicLevel, bool,
                                                    uint32_t& newMicLevel) {
  // Taken for each block on the capture thread. SetCallback holds the same mutex, so callback_
  // cannot change during a call.
  SingleLock lock(&recordingMutex_);
  if (callback_ != nullptr)
    callback_->RecordedDataIsAvailable(audioSamples, nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                       totalDelayMS, clockDrift, currentMicLevel);
  // The level is answered unchanged, so this path never adjusts the microphone.
  newMicLevel = currentMicLevel;
  return 0;
}

int32_t AudioDeviceManager::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                             uint32_t samplesPerSec, void* audioSamples, uint32_t& nSamplesOut,
                                             int64_t*, int64_t*) {
  // The same rule as for recording, with playoutMutex_ on the playout thread.
  SingleLock lock(&playoutMutex_);
  if (callback_ != nullptr)
    callback_->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec, audioSamples);
  // Every requested sample is reported as delivered, even without a callback, in which case
  // audioSamples stays as the module passed it.
  nSamplesOut = nSamples;
  return 0;
}

void AudioDeviceManager::SetCallback(Callback* callback) {
  // Taking both mutexes, recording then playout, waits out any block being forwarded in either
  // direction, so after return the old callback is not entered again. The data callbacks each take
  // only one mutex, so this order cannot deadlock with them.
  SingleLock recording(&recordingMutex_);
  SingleLock playout(&playoutMutex_);
  callback_ = callback;
}

int AudioDeviceManager::MapTraceLevel(int32_t level) {
  using namespace nq::audio::device;
  // Example: kTraceError and kTraceCritical both become TRACE_ERROR. The informational kinds
  // become 7, which Print drops below verbosity 6, and unknown levels become TRACE_NONE.
  switch (level) {
    case kTraceWarning:
      return TRACE_WARNING;
    case kTraceError:
    case kTraceCritical:
      return TRACE_ERROR;
    case kTraceApiCall:
    case kTraceMemory:
      return TRACE_DEBUG2;
    case kTraceStateInfo:
    case kTraceModuleCall:
    case kTraceTimer:
    case kTraceStream:
    case kTraceDebug:
    case kTraceInfo:
      return 7;
    default:
      return TRACE_NONE;
  }
}

void AudioDeviceManager::Print(int32_t level, const char* message, int32_t) {
  if (message == nullptr) return;
  const int mapped = MapTraceLevel(level);
  // The guard is held across both the verbosity check and the statement.
  TraceLockGuard guard;
  // The module's chattiest messages cost nothing unless the log asks for nearly everything.
  if (mapped == 7 && TraceGetVerboseLevel() < 6) return;
  TraceStatement(mapped, __FILE__, __LINE__, message);
}

bool AudioDeviceManager::VolumeRange(const VolumeOps& ops, int32_t& min, int32_t& max) {
  uint32_t maxVolume = 0;
  uint32_t minVolume = 0;
  uint16_t step = 0;
  // Each query must succeed, in this order; the first failure is traced and ends the call.
  if ((module_->*ops.max)(&maxVolume) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to query for max " << ops.word << " volume");
    return false;
  }
  if ((module_->*ops.min)(&minVolume) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to query for min " << ops.word << " volume");
    return false;
  }
  if ((module_->*ops.step)(&step) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to query for " << ops.word << " volume step size");
    return false;
  }
  // Ranges beyond 31 bits come out negative here, which the quantizer refuses.
  min = static_cast<int32_t>(minVolume);
  max = static_cast<int32_t>(maxVolume);
  // A throwaway quantizer checks the range here, so SetVolume and Volume can build their own
  // without checking again.
  if (LinearVolumeQuantizer(min, max).IsInvalid()) {
    TRACE_LOG(TRACE_DEBUG2, "Invalid " << ops.word << " volume quantizer");
    return false;
  }
  return true;
}

bool AudioDeviceManager::SetVolume(const VolumeOps& ops, int percent) {
  int32_t min = 0;
  int32_t max = 0;
  if (module_ == nullptr || !VolumeRange(ops, min, max)) return false;
  const LinearVolumeQuantizer quantizer(min, max);
  // The device level comes from a quantizer on the same range VolumeRange just checked.
  if ((module_->*ops.set)(static_cast<uint32_t>(quantizer.FromPercent(percent))) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to set " << ops.word << " volume");
    return false;
  }
  return true;
}

int AudioDeviceManager::Volume(const VolumeOps& ops) {
  // No module answers 0, while a failed query answers -1.
  if (module_ == nullptr) return 0;
  int32_t min = 0;
  int32_t max = 0;
  if (!VolumeRange(ops, min, max)) return -1;
  uint32_t volume = 0;
  if ((module_->*ops.get)(&volume) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to query for " << ops.word << " volume");
    return -1;
  }
  // The device level is read back as a percentage of the same range.
  return LinearVolumeQuantizer(min, max).ToPercent(static_cast<int32_t>(volume));
}

bool AudioDeviceManager::SetMicrophoneVolume(int percent) { return SetVolume(kMicrophoneOps, percent); }
bool AudioDeviceManager::SetSpeakerVolume(int percent) { return SetVolume(kSpeakerOps, percent); }
int AudioDeviceManager::MicrophoneVolume() { return Volume(kMicrophoneOps); }
int AudioDeviceManager::SpeakerVolume() { return Volume(kSpeakerOps); }

PCM_AudioFormat AudioDeviceManager::DeviceFormat(const FormatOps& ops) {
  // L16 at rate 0 with 0 channels is the failure answer.
  const PCM_AudioFormat invalid(AUDIO_L16, 0, 0);
  if (module_ == nullptr) return invalid;
  uint32_t rate = 0;
  // Here any nonzero result counts as failure, not only a negative one as in the other calls.
  if ((module_->*ops.rate)(&rate) != 0) {
    TRACE_LOG(TRACE_WARNING, "Unable to get " << ops.word << " sample rate");
    return invalid;
  }
  bool stereo = false;
  if ((module_->*ops.stereo)(&stereo) != 0) {
    TRACE_LOG(TRACE_WARNING, "Unable to get " << ops.word << " format");
    return invalid;
  }
  // Only mono or stereo comes out: a false stereo flag means 1 channel.
  return PCM_AudioFormat(AUDIO_L16, rate, stereo ? 2 : 1);
}

PCM_AudioFormat AudioDeviceManager::RecordingFormat() { return DeviceFormat(kRecordingFormatOps); }
PCM_AudioFormat AudioDeviceManager::PlayoutFormat() { return DeviceFormat(kPlayoutFormatOps); }

int AudioDeviceManager::RecordingDevices() { return module_ == nullptr ? 0 : module_->RecordingDevices(); }
int AudioDeviceManager::PlayoutDevices() { return module_ == nullptr ? 0 : module_->PlayoutDevices(); }

std::string AudioDeviceManager::DeviceName(const DirectionOps& ops, int index) {
  if (module_ == nullptr) return std::string();
  char name[kAdmMaxDeviceNameSize];
  char guid[kAdmMaxGuidSize];
  // Zeroed buffers keep the text terminated when a module writes less than the whole buffer.
  std::memset(name, 0, sizeof name);
  std::memset(guid, 0, sizeof guid);
  if ((module_->*ops.name)(static_cast<uint16_t>(index), name, guid) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to get " << ops.word << " device name, index = " << index);
    return std::string();
  }
  // A module that fills the whole buffer leaves no terminator: the text ends at the buffer's end.
  const std::string raw(name, strnlen(name, sizeof name));
  TRACE_LOG(TRACE_DEBUG2, ops.word << " device name = " << raw);
  // The raw name is traced and the trimmed one returned, so SetDevice compares and stores trimmed
  // names.
  return AudioDeviceName(raw).Trimmed();
}

std::string AudioDeviceManager::DeviceGuid(const DirectionOps& ops, int index) {
  if (module_ == nullptr) return std::string();
  char name[kAdmMaxDeviceNameSize];
  char guid[kAdmMaxGuidSize];
  std::memset(name, 0, sizeof name);
  std::memset(guid, 0, sizeof guid);
  // The same module call as DeviceName, but the guid is returned untrimmed, so guid matching in
  // SetDevice is exact.
  if ((module_->*ops.name)(static_cast<uint16_t>(index), name, guid) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to get " << ops.word << " device guid, index = " << index);
    return std::string();
  }
  return std::string(guid, strnlen(guid, sizeof guid));
}

std::string AudioDeviceManager::RecordingDeviceName(int index) { return DeviceName(kRecordingOps, index); }
std::string AudioDeviceManager::RecordingDeviceGuid(int index) { return DeviceGuid(kRecordingOps, index); }
std::string AudioDeviceManager::PlayoutDeviceName(int index) { return DeviceName(kPlayoutOps, index); }
std::string AudioDeviceManager::PlayoutDeviceGuid(int index) { return DeviceGuid(kPlayoutOps, index); }

std::string AudioDeviceManager::FindHeadsetDevice(int position, const std::vector<std::string>& names) const {
  // An out-of-range position answers empty, so PreferredDevice can loop over positions without its
  // own checks.
  if (position < 0 || static_cast<size_t>(position) >= headsetNames_.size()) return std::string();
  const std::string& headset = headsetNames_[static_cast<size_t>(position)];
  // The first name that contains the substring wins; the match is case-sensitive. Example: "USB
  // Headset Mic" contains both "Headset" (position 2) and "USB Hea" (position 3), so it is found
  // first at position 2.
  for (const std::string& name : names)
    if (name.find(headset) != std::string::npos) return name;
  return std::string();
}

// own: the names of the asked side; other: those of the opposite side.
std::string AudioDeviceManager::PreferredDevice(const DirectionOps& ops, const std::vector<std::string>& own,
                                                const std::vector<std::string>& other) {
  const int positions = static_cast<int>(headsetNames_.size());
  // First pass: the earliest headset entry found on both sides. The answer is the matching name on
  // the asked side, which may differ from the other side's match.
  for (int position = 0; position < positions; ++position) {
    std::string found = FindHeadsetDevice(position, own);
    if (!found.empty() && !FindHeadsetDevice(position, other).empty()) return found;
  }
  // Second pass: the earliest headset entry found on the asked side alone.
  for (int position = 0; position < positions; ++position) {
    std::string found = FindHeadsetDevice(position, own);
    if (!found.empty()) return found;
  }
  // Last, the module's name at each default index. If construction failed, both lists are empty
  // and the answer is empty.
  for (int index : defaultDeviceIndices_) {
    std::string name = DeviceName(ops, index);
    if (!name.empty()) {
      TRACE_LOG(TRACE_DEBUG2, ops.side << "default[" << index << "] = " << name);
      return name;
    }
  }
  TRACE_LOG(TRACE_DEBUG2, ops.side << "default is empty");
  return std::string();
}

std::string AudioDeviceManager::PreferredRecordingDevice(const std::vector<std::string>& inputs,
                                                         const std::vector<std::string>& outputs) {
  return PreferredDevice(kRecordingOps, inputs, outputs);
}

std::string AudioDeviceManager::PreferredPlayoutDevice(const std::vector<std::string>& inputs,
                                                       const std::vector<std::string>& outputs) {
  // The arguments swap so that the outputs are the asked side.
  return PreferredDevice(kPlayoutOps, outputs, inputs);
}

void AudioDeviceManager::SetDevice(const DirectionOps& ops, const std::string& name, const std::string& guid) {
  if (module_ == nullptr) return;
  const int count = (module_->*ops.count)();
  // A zero or negative count ends selection before any stream is touched.
  if (count <= 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to find any " << ops.word << " devices");
    return;
  }
  const char* nameLabel = ops.side == 'i' ? ", iname = " : ", oname = ";
  int index = 0;
  // With neither given, index 0 is used and the stored name stays as it was.
  if (guid.empty() && name.empty()) {
    TRACE_LOG(TRACE_DEBUG2, "Empty " << ops.word << " device name, index = " << 0);
  } else if (guid.empty()) {
    const AudioDeviceName wanted(name);
    TRACE_LOG(TRACE_DEBUG2, " " << ops.word << " device name = " << wanted.Name());
    index = -1;
    for (int i = 0; i < count && index < 0; ++i) {
      const AudioDeviceName candidate(DeviceName(ops, i));
      TRACE_LOG(TRACE_DEBUG2, " " << ops.side << "dn[" << i << "] = " << candidate.Name());
      if (wanted == candidate) index = i;
    }
    if (index < 0) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to find " << ops.word << " device using name");
      return;
    }
    // The stored name is read again from the module rather than copied from the argument.
    this->*ops.stored = DeviceName(ops, index);
    TRACE_LOG(TRACE_DEBUG2, "Found " << ops.word << " device using name, index = " << index << nameLabel
                                     << this->*ops.stored);
  } else {
    // A guid takes precedence, and the name is then ignored.
    TRACE_LOG(TRACE_DEBUG2, " " << ops.word << " device guid = " << guid);
    index = -1;
    for (int i = 0; i < count && index < 0; ++i) {
      const std::string candidate = DeviceGuid(ops, i);
      TRACE_LOG(TRACE_DEBUG2, " " << ops.side << "guid[" << i << "] = " << candidate);
      if (candidate == guid) index = i;
    }
    if (index < 0) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to find " << ops.word << " device using guid");
      return;
    }
    this->*ops.stored = DeviceName(ops, index);
    TRACE_LOG(TRACE_DEBUG2, "Found " << ops.word << " device using guid, index = " << index << nameLabel
                                     << this->*ops.stored);
  }

  // The stream is stopped before the device changes. From here on, a failing select or init
  // returns with the stream stopped and the stored name already updated.
  StopDevice(ops);
  if ((module_->*ops.select)(static_cast<uint16_t>(index)) < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to set " << ops.word << " device");
    return;
  }
  // Init runs only when the stream is not yet initialized, and start only when it is not running.
  // A failing start is traced, but the selection stays.
  if ((module_->*ops.initialized)()) {
    TRACE_LOG(TRACE_DEBUG2, ops.title << " is already initialized");
  } else if ((module_->*ops.init)() < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to initialize " << ops.word);
    return;
  } else {
    TRACE_LOG(TRACE_DEBUG2, ops.title << " is initialized");
  }
  if ((module_->*ops.running)()) {
    TRACE_LOG(TRACE_DEBUG2, ops.title << " is already started");
  } else if ((module_->*ops.start)() < 0) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to start " << ops.word);
  } else {
    TRACE_LOG(TRACE_DEBUG2, ops.title << " is started");
  }
}

void AudioDeviceManager::SetRecordingDevice(std::string name, std::string guid) {
  SetDevice(kRecordingOps, name, guid);
}

void AudioDeviceManager::SetPlayoutDevice(std::string name, std::string guid) { SetDevice(kPlayoutOps, name, guid); }

std::vector<std::string> AudioDeviceManager::DeviceNames(const DirectionOps& ops) {
  std::vector<std::string> names;
  const int count = module_ == nullptr ? 0 : (module_->*ops.count)();
  // A failing index gives an empty name, so each position still equals its device index.
  for (int i = 0; i < count; ++i) names.push_back(DeviceName(ops, i));
  return names;
}

std::string AudioDeviceManager::DumpConfig() {
  std::string text;
  // The title framed by rules of its own length, one line per entry, an empty line.
  auto section = [&text](const std::string& title, const std::vector<std::string>& lines) {
    const std::string rule(title.size(), '#');
    text += rule + "\n" + title + "\n" + rule + "\n";
    for (const std::string& line : lines) text += line + "\n";
    text += "\n";
  };
  // An empty preferred name shows as "default".
  auto orDefault = [](const std::string& name) { return name.empty() ? std::string("default") : name; };
  section("# Preferred Devices #", headsetNames_);
  const std::vector<std::string> inputs = DeviceNames(kRecordingOps);
  section("# Input Devices #", inputs);
  const std::vector<std::string> outputs = DeviceNames(kPlayoutOps);
  section("# Output Devices #", outputs);
  // The preferred devices are chosen from the lists just dumped, so all sections rest on the same
  // reads. Choosing them also writes their traces.
  section("# Preferred Input Device #", {orDefault(PreferredRecordingDevice(inputs, outputs))});
  section("# Preferred Output Device #", {orDefault(PreferredPlayoutDevice(inputs, outputs))});
  return text;
}
