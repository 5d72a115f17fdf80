// NQAudioController: the sound devices — lists, preferred devices, selection and the configuration dump.
#include <fstream>

#include "audio/device/AudioDeviceName.h"
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

namespace {

constexpr char kNoDeviceManager[] = "Uninitialized audio device manager";

// What tells the input operations from their output twins: the device manager's side and the trace words.
struct DeviceSide {
  int (AudioDeviceManager::*count)();
  std::string (AudioDeviceManager::*name)(int);
  std::string (AudioDeviceManager::*guid)(int);
  void (AudioDeviceManager::*select)(std::string, std::string);
  std::string (AudioDeviceManager::*current)() const;
  std::string (AudioDeviceManager::*preferred)(const std::vector<std::string>&, const std::vector<std::string>&);
  const char* word;   // "input" / "output"
  const char* title;  // "Input" / "Output"
  const char* list;   // "idev" / "odev"
};

const DeviceSide kInput{&AudioDeviceManager::RecordingDevices, &AudioDeviceManager::RecordingDeviceName,
                        &AudioDeviceManager::RecordingDeviceGuid, &AudioDeviceManager::SetRecordingDevice,
                        &AudioDeviceManager::RecordingDevice, &AudioDeviceManager::PreferredRecordingDevice, "input",
                        "Input", "idev"};
const DeviceSide kOutput{&AudioDeviceManager::PlayoutDevices, &AudioDeviceManager::PlayoutDeviceName,
                         &AudioDeviceManager::PlayoutDeviceGuid, &AudioDeviceManager::SetPlayoutDevice,
                         &AudioDeviceManager::PlayoutDevice, &AudioDeviceManager::PreferredPlayoutDevice, "output",
                         "Output", "odev"};

// A negative count (the module reports an error) lists nothing.
int DeviceCount(AudioDeviceManager& manager, const DeviceSide& side) {
  const int count = (manager.*side.count)();
  return count < 0 ? 0 : count;
}

void ListDevices(AudioDeviceManager& manager, const DeviceSide& side, NQAudioController::DeviceList& devices) {
  const int count = DeviceCount(manager, side);
  for (int i = 0; i < count; ++i) devices.emplace_back((manager.*side.name)(i), (manager.*side.guid)(i));
  TRACE_LOG(TRACE_DEBUG2, side.title << "Devices() returning " << devices.size()
                                     << (devices.size() == 1 ? " device" : " devices"));
}

std::vector<std::string> DeviceNames(AudioDeviceManager& manager, const DeviceSide& side) {
  std::vector<std::string> names;
  const int count = DeviceCount(manager, side);
  for (int i = 0; i < count; ++i) {
    names.push_back((manager.*side.name)(i));
    TRACE_LOG(TRACE_DEBUG2, side.list << "[" << i << "] = " << names.back());
  }
  return names;
}

// The manager's preferred device of the side, from the names of both sides (the inputs listed first
// whichever side asks).
std::string PreferredDevice(AudioDeviceManager& manager, const DeviceSide& side) {
  const std::vector<std::string> inputs = DeviceNames(manager, kInput);
  const std::vector<std::string> outputs = DeviceNames(manager, kOutput);
  std::string name = (manager.*side.preferred)(inputs, outputs);
  TRACE_LOG(TRACE_DEBUG2, "Preferred" << side.title << "Device() returning " << name);
  return name;
}

// The name of the side's current device, trimmed as the listing shows it.
std::string CurrentDevice(AudioDeviceManager& manager, const DeviceSide& side) {
  std::string name = AudioDeviceName((manager.*side.current)()).Trimmed();
  TRACE_LOG(TRACE_DEBUG2, side.title << "Device() returning <name = " << name << ">");
  return name;
}

// Whether the manager's selection rule finds a device for (name, guid): by exact GUID when one is given,
// else by trimmed name; both empty select the first device.
bool DeviceExists(AudioDeviceManager& manager, const DeviceSide& side, const std::string& name,
                  const std::string& guid) {
  const int count = DeviceCount(manager, side);
  if (guid.empty() && AudioDeviceName(name).IsEmpty()) return count > 0;
  for (int i = 0; i < count; ++i) {
    if (!guid.empty() ? (manager.*side.guid)(i) == guid
                      : AudioDeviceName((manager.*side.name)(i)) == AudioDeviceName(name))
      return true;
  }
  return false;
}

// Hands the selection to the manager; a device it will not find leaves the device as it was, which the
// host can only learn from this warning (the operation still answers true and rebuilds the path).
void SelectOnManager(AudioDeviceManager& manager, const DeviceSide& side, const std::string& name,
                  const std::string& guid) {
  if (!DeviceExists(manager, side, name, guid))
    TRACE_LOG(TRACE_WARNING, "No audio " << side.word << " device named \"" << name << "\"" << ", guid = "
                                          << guid << "; the device stays as it was and the audio path is rebuilt");
  (manager.*side.select)(name, guid);
}

}  // namespace

bool NQAudioController::DumpConfig(std::string fileName) {
  TRACE_LOG(TRACE_DEBUG2, "DumpConfig(fileName = " << fileName << ")");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return false;
  }
  std::ofstream file(fileName, std::ios::out | std::ios::trunc);
  if (!file) {
    TRACE_LOG(TRACE_WARNING, "Unable to open " << fileName);
    return false;
  }
  file << deviceManager_->DumpConfig() << '\n';
  file.close();
  if (file.fail()) {
    TRACE_LOG(TRACE_WARNING, "Unable to write " << fileName);
    return false;
  }
  TRACE_LOG(TRACE_DEBUG1, "Dumped audio config to " << fileName);
  return true;
}

void NQAudioController::InputDevices(DeviceList& devices) {
  TRACE_LOG(TRACE_DEBUG2, "InputDevices()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return;
  }
  ListDevices(*deviceManager_, kInput, devices);
}

void NQAudioController::OutputDevices(DeviceList& devices) {
  TRACE_LOG(TRACE_DEBUG2, "OutputDevices()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return;
  }
  ListDevices(*deviceManager_, kOutput, devices);
}

std::string NQAudioController::PreferredInputDevice() {
  TRACE_LOG(TRACE_DEBUG2, "PreferredInputDevice()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return std::string();
  }
  return PreferredDevice(*deviceManager_, kInput);
}

std::string NQAudioController::PreferredOutputDevice() {
  TRACE_LOG(TRACE_DEBUG2, "PreferredOutputDevice()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return std::string();
  }
  return PreferredDevice(*deviceManager_, kOutput);
}

bool NQAudioController::SetPreferredInputDevice() {
  TRACE_LOG(TRACE_DEBUG2, "SetPreferredInputDevice()");
  return SelectDevice(true, true, std::string(), std::string());
}

bool NQAudioController::SetPreferredOutputDevice() {
  TRACE_LOG(TRACE_DEBUG2, "SetPreferredOutputDevice()");
  return SelectDevice(false, true, std::string(), std::string());
}

bool NQAudioController::SetInputDevice(std::string name, std::string guid) {
  TRACE_LOG(TRACE_DEBUG2, "SetInputDevice(name = " << name << ", guid = " << guid << ")");
  return SelectDevice(true, false, name, guid);
}

bool NQAudioController::SetOutputDevice(std::string name, std::string guid) {
  TRACE_LOG(TRACE_DEBUG2, "SetOutputDevice(name = " << name << ", guid = " << guid << ")");
  return SelectDevice(false, false, name, guid);
}

bool NQAudioController::SelectDevice(bool input, bool preferred, const std::string& name, const std::string& guid) {
  const DeviceSide& side = input ? kInput : kOutput;
  {
    SingleLock lock(&deviceMutex_);
    if (!deviceManager_) {
      TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
      return Refuse(kNoSoundSystem);
    }
    if (preferred) {
      // Takes deviceMutex_ again on this thread.
      const std::string device = input ? PreferredInputDevice() : PreferredOutputDevice();
      TRACE_LOG(TRACE_DEBUG2, "Preferred audio " << side.word << " device = " << device);
      SelectOnManager(*deviceManager_, side, device, std::string());
    } else {
      const AudioDeviceName device(name);
      if (device.IsEmpty()) {
        TRACE_LOG(TRACE_WARNING, "Unable to handle empty audio " << side.word << " device name");
        return Refuse("the device name is empty");
      }
      TRACE_LOG(TRACE_DEBUG2, "Audio " << side.word << " device = " << device.Trimmed());
      SelectOnManager(*deviceManager_, side, device.Trimmed(), guid);
    }
    // The next tick opens the path again in the formats of the devices now in use.
    ClearEchoCanceller();
  }
  // The receive codec must be gone before that tick: opening the render side stores a new one.
  DropRxCodec();
  return true;
}

std::string NQAudioController::InputDevice() {
  TRACE_LOG(TRACE_DEBUG2, "InputDevice()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return std::string();
  }
  return CurrentDevice(*deviceManager_, kInput);
}

std::string NQAudioController::OutputDevice() {
  TRACE_LOG(TRACE_DEBUG2, "OutputDevice()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return std::string();
  }
  return CurrentDevice(*deviceManager_, kOutput);
}
