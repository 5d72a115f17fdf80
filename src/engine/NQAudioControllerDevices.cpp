// NQAudioController: the sound devices — lists, preferred devices, selection and the configuration dump.
#include "audio/device/AudioDeviceName.h"
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

bool NQAudioController::DumpConfig(std::string /*fileName*/) { return false; }

void NQAudioController::InputDevices(DeviceList& /*devices*/) {}

void NQAudioController::OutputDevices(DeviceList& /*devices*/) {}

std::string NQAudioController::PreferredInputDevice() { return std::string(); }

std::string NQAudioController::PreferredOutputDevice() { return std::string(); }

bool NQAudioController::SetPreferredInputDevice() { return false; }

bool NQAudioController::SetPreferredOutputDevice() { return false; }

bool NQAudioController::SetInputDevice(std::string name, std::string guid) {
  TRACE_LOG(TRACE_DEBUG2, "SetInputDevice(name = " << name << ", guid = " << guid << ")");
  {
    SingleLock lock(&deviceMutex_);
    if (!deviceManager_) {
      TRACE_LOG(TRACE_WARNING, "Uninitialized audio device manager");
      return false;
    }
    const AudioDeviceName device(name);
    if (device.IsEmpty()) {
      TRACE_LOG(TRACE_WARNING, "Unable to handle empty audio input device name");
      return false;
    }
    TRACE_LOG(TRACE_DEBUG2, "Audio input device = " << device.Trimmed());
    deviceManager_->SetRecordingDevice(device.Trimmed(), guid);
    ClearEchoCanceller();
  }
  DropRxCodec();
  return true;
}

bool NQAudioController::SetOutputDevice(std::string name, std::string guid) {
  TRACE_LOG(TRACE_DEBUG2, "SetOutputDevice(name = " << name << ", guid = " << guid << ")");
  {
    SingleLock lock(&deviceMutex_);
    if (!deviceManager_) {
      TRACE_LOG(TRACE_WARNING, "Uninitialized audio device manager");
      return false;
    }
    const AudioDeviceName device(name);
    if (device.IsEmpty()) {
      TRACE_LOG(TRACE_WARNING, "Unable to handle empty audio output device name");
      return false;
    }
    TRACE_LOG(TRACE_DEBUG2, "Audio output device = " << device.Trimmed());
    deviceManager_->SetPlayoutDevice(device.Trimmed(), guid);
    ClearEchoCanceller();
  }
  DropRxCodec();
  return true;
}

std::string NQAudioController::InputDevice() { return std::string(); }

std::string NQAudioController::OutputDevice() { return std::string(); }
