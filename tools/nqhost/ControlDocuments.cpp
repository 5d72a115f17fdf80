// Control documents for the engine, built from the command line's call settings.
#include "ControlDocuments.h"

#include <sstream>

#include "EventModel.h"

namespace nqhost {

// Replaces each of the five XML special characters with its entity and copies every other byte
// unchanged, so the result fits both element text and double-quoted attribute values; for example,
// a<"b" becomes a&lt;&quot;b&quot;. The reserve is only a lower bound, since each entity is longer
// than its character.
std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Only the value is escaped, so callers pass fixed literal names.
void Element(std::ostringstream& out, const char* name, const std::string& value) {
  out << "<" << name << ">" << XmlEscape(value) << "</" << name << ">";
}

// Leaves the device element open for the caller to fill and close with "</device>". The guid
// attribute is written only when a guid is known.
void DeviceStart(std::ostringstream& out, const DeviceChoice& device) {
  out << "<device id=\"" << XmlEscape(device.id) << "\"";
  if (!device.guid.empty()) out << " guid=\"" << XmlEscape(device.guid) << "\"";
  out << ">";
}

}  // namespace

// Volumes and profiles are left out when unset or empty, while enable is always written as true or
// false. Tones and aec are written only when their optional holds a value.
std::string CallDocument(const CallSettings& settings) {
  std::ostringstream out;
  out << "<audio><output>";
  DeviceStart(out, settings.output);
  if (settings.outputVolume) Element(out, "volume", std::to_string(*settings.outputVolume));
  if (!settings.receiveProfile.empty()) Element(out, "profile", settings.receiveProfile);
  Element(out, "enable", settings.receive ? "true" : "false");
  out << "</device></output><input>";
  DeviceStart(out, settings.input);
  if (settings.inputVolume) Element(out, "volume", std::to_string(*settings.inputVolume));
  if (!settings.sendProfile.empty()) Element(out, "profile", settings.sendProfile);
  Element(out, "enable", settings.send ? "true" : "false");
  if (!settings.recordWav.empty()) {
    // The maximum length goes in the attribute and the escaped file path in the element text.
    out << "<record maxlen=\"" << settings.recordWavMaxMs << "\">" << XmlEscape(settings.recordWav) << "</record>";
  }
  out << "</device></input>";
  if (settings.tones) out << "<tones enabled=\"" << (*settings.tones ? "true" : "false") << "\"/>";
  if (settings.aec) out << "<aec enabled=\"" << (*settings.aec ? "true" : "false") << "\"/>";
  out << "</audio>";
  return out.str();
}

std::string CommandDocument(const std::string& command, const std::string& directory, const std::string& value,
                            const std::string& centralFile) {
  std::ostringstream out;
  out << "<audio><local_recording>";
  Element(out, "command", command);
  if (!directory.empty()) Element(out, "directory", directory);
  // The command element is always written, even when empty; the other three appear only when
  // non-empty.
  if (!value.empty()) Element(out, "command_value", value);
  if (!centralFile.empty()) Element(out, "central_file_ptr", centralFile);
  out << "</local_recording></audio>";
  return out.str();
}

std::vector<DeviceEntry> DevicesFromRoot(const std::string& rootDocument) {
  std::vector<DeviceEntry> devices;
  const std::optional<XmlElement> root = ParseXml(rootDocument);
  // Input that does not parse gives an empty list rather than an error.
  if (!root) return devices;
  for (const char* side : {"inputs", "outputs"}) {
    const XmlElement* list = root->Child(side);
    if (!list) continue;
    for (const XmlElement& device : list->children) {
      if (device.name != "device") continue;
      DeviceEntry entry;
      entry.input = std::string(side) == "inputs";
      entry.name = device.Attribute("id");
      entry.guid = device.Attribute("guid");
      // Anything other than the exact text "true", including a missing child, counts as false.
      entry.inUse = device.ChildText("enable") == "true";
      entry.preferred = device.ChildText("preferred") == "true";
      devices.push_back(entry);
    }
  }
  return devices;
}

// Matches the value against the guids of devices on the same side only, and an empty guid never
// matches. For example, the value "{g1}" against an input device with id "Mic" and guid "{g1}"
// gives {"Mic", "{g1}"}. When nothing matches, the result is {"{g1}", ""}, so the value is used as
// the id and no guid attribute is written.
DeviceChoice ChooseDevice(const std::string& value, bool input, const std::vector<DeviceEntry>& devices) {
  for (const DeviceEntry& device : devices) {
    if (device.input == input && !device.guid.empty() && device.guid == value) return {device.name, device.guid};
  }
  return {value, ""};
}

}  // namespace nqhost
