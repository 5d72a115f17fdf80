// Control documents for the engine, built from the command line's call settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nqhost {

struct DeviceChoice {
  std::string id;    // device name, or "Default device" for the preferred one
  std::string guid;  // empty when chosen by name
};

struct CallSettings {
  DeviceChoice input{"Default device", ""};
  DeviceChoice output{"Default device", ""};
  std::string sendProfile = "SPEEX-16K-MONO";  // the engine sends nothing until it has a send encoding
  std::string receiveProfile;             // empty: not asked of the bridge
  bool send = true;
  bool receive = true;
  std::optional<int> inputVolume;         // percent
  std::optional<int> outputVolume;        // percent
  std::optional<bool> tones;
  std::optional<bool> aec;
  std::string recordWav;                  // microphone recording
  int recordWavMaxMs = 0;
};

// Text and attribute values with the five XML special characters escaped.
std::string XmlEscape(const std::string& text);

// The document that selects the devices and sets profiles, switches, volumes and the microphone recording.
std::string CallDocument(const CallSettings& settings);

// One "local_recording" command ("record_start", "record_stop", "record_convert", "playback_start", ...).
// centralFile: the host's stream handle text for "record_start" (handed back to the host's write callback).
std::string CommandDocument(const std::string& command, const std::string& directory = {},
                            const std::string& value = {}, const std::string& centralFile = {});

// The devices of the root document: name, GUID, in use, preferred.
struct DeviceEntry {
  bool input = true;
  std::string name;
  std::string guid;
  bool inUse = false;
  bool preferred = false;
};
std::vector<DeviceEntry> DevicesFromRoot(const std::string& rootDocument);

// A --input/--output value: a GUID of a listed device selects it by GUID, anything else is a name.
DeviceChoice ChooseDevice(const std::string& value, bool input, const std::vector<DeviceEntry>& devices);

}  // namespace nqhost
