// The host's XML documents: the root document, the control-document handler and the event documents, over any controller with the engine's operations.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Xml.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

// The document code is written against the controller's operations by name, so that tests and the fuzz
// target can drive it with a fake controller; the engine's XmlAudioProtocol uses it with NQAudioController.

namespace nq::host {

using nq::protocol::Xml;

// A device entry as the controller lists it: (name, GUID), in device index order.
using DeviceEntry = std::pair<std::string, std::string>;

// Reads an unsigned 32-bit decimal number from the start of text as stream extraction does (leading white
// space skipped, the rest ignored, a leading minus wraps); fallback when nothing can be read.
uint32_t StringToNumber(const std::string& text, uint32_t fallback);
std::string NumberToString(uint64_t value);

// Text that every XML reader accepts: characters XML 1.0 forbids (control characters other than tab,
// line feed and carriage return) and bytes that are not UTF-8 become '?'. Device and site names come
// from the sound system and from peers, and the host parses what it gets.
std::string XmlSafeText(const std::string& text);

// Element and attribute nodes with safe texts.
Xml Element(const std::string& name, const std::string& value = std::string());
Xml Attribute(const std::string& name, const std::string& value);
// The root of every event document: "event" with its "name" attribute.
Xml EventRoot(const std::string& name);

// ----- Root document -----

namespace detail {
inline void AppendDevices(Xml& holder, const std::vector<DeviceEntry>& devices, const std::string& inUse,
                          const std::string& preferred) {
  for (const DeviceEntry& device : devices) {
    Xml entry = Element("device");
    entry.Append(Attribute("id", device.first));
    entry.Append(Attribute("guid", device.second));
    entry.Append(Element("enable", device.first == inUse ? "true" : "false"));
    entry.Append(Element("preferred", device.first == preferred ? "true" : "false"));
    holder.Append(entry);
  }
}
}  // namespace detail

// Appends the declaration and the "audio" element listing the input and output devices to document.
template <class Controller>
bool BuildRootDocument(Controller& controller, Xml& document) {
  document.Append(Xml(Xml::DeclarationNode, "1.0", "encoding=\"UTF-8\""));
  Xml audio = Element("audio");

  std::vector<DeviceEntry> devices;
  controller.InputDevices(devices);
  const std::string inputInUse = controller.InputDevice();
  const std::string inputPreferred = controller.PreferredInputDevice();
  Xml inputs = Element("inputs");
  detail::AppendDevices(inputs, devices, inputInUse, inputPreferred);
  audio.Append(inputs);

  devices.clear();
  controller.OutputDevices(devices);
  const std::string outputInUse = controller.OutputDevice();
  const std::string outputPreferred = controller.PreferredOutputDevice();
  Xml outputs = Element("outputs");
  detail::AppendDevices(outputs, devices, outputInUse, outputPreferred);
  audio.Append(outputs);

  document.Append(audio);
  TRACE_LOG(TRACE_DEBUG2, "Get Root: " << document.ToString());
  return true;
}

// ----- Control documents -----

namespace detail {
// The first node the path selects from node, or null.
inline Xml* FindNode(Xml& node, const std::string& path) {
  Xml::Iterator it = node.Find(path);
  return it.AtEnd() ? nullptr : it.Current();
}
inline std::string TextOf(Xml& node, const std::string& path, const std::string& fallback = std::string()) {
  Xml* found = FindNode(node, path);
  return found == nullptr ? fallback : found->Value();
}
inline bool EqualsNoCase(const std::string& a, const char* b) { return ToLower(a) == ToLower(std::string(b)); }
}  // namespace detail

// Applies control documents to a controller, remembering the device last selected in each direction.
// Every step's result counts: a refused setting does not keep the rest of the document from applying, the
// document answers false, and LastError names the first step that failed and the controller's reason for
// it. A document that cannot be read as meant (no "/audio", a device section without "@id", an unknown
// local recording command) or whose device selection or tones or echo switch is refused ends there.
template <class Controller>
class ControlDocumentHandler {
 public:
  // The controller must outlive the handler; it need not be constructed yet.
  explicit ControlDocumentHandler(Controller* controller) : controller_(*controller) {}

  // Applies document in the fixed section order; false when any step failed. What was applied stays.
  bool Apply(Xml& document) {
    TRACE_LOG(TRACE_DEBUG2, "SetRoot : " << document.ToString());
    lastError_.clear();
    failed_ = false;
    Xml* audio = detail::FindNode(document, "/audio");
    if (audio == nullptr) return Fail("Unable to find path: /audio");
    // Each section answers false only where the document ends; refusals it went on after are in failed_.
    (void)(ApplyOutput(document) && ApplyInput(document) && ApplyStreams(document) &&
           ApplySwitch(document, "/audio/tones/@enabled", &Controller::EnableTones,
                       "Unable to enable join/leave tones", "Unable to disable join/leave tones") &&
           ApplySwitch(document, "/audio/aec/@enabled", &Controller::EnableAec, "Unable to enable AEC",
                       "Unable to disable AEC") &&
           ApplyLocalRecording(document));
    if (failed_) return false;
    TRACE_LOG(TRACE_DEBUG2, "SetRoot succeeded!");
    return true;
  }

  // Why the last document failed: its first failed step, then the controller's reason when it gave one
  // ("Unable to start local recording: folder does not exist"); empty after a document that applied.
  const std::string& LastError() const { return lastError_; }

  const std::string& LastOutputDeviceId() const { return lastOutputDeviceId_; }
  const std::string& LastInputDeviceId() const { return lastInputDeviceId_; }

 private:
  // Marks the document failed, with text as its error unless an earlier step already failed; false.
  bool Fail(std::string text) {
    TRACE_LOG(TRACE_DEBUG2, text);
    if (!failed_) lastError_ = std::move(text);
    failed_ = true;
    return false;
  }

  // Runs one controller operation; false after a refusal, which fails the document with the step and the
  // controller's reason. Whether the document goes on is the caller's choice.
  template <class Call>
  bool Step(const std::string& step, Call&& call) {
    (void)controller_.TakeRefusal();  // a reason left from an earlier call is not this step's
    if (call()) return true;
    const std::string reason = controller_.TakeRefusal();
    return Fail(reason.empty() ? step : step + ": " + reason);
  }

  // Selects the section's device when its "@id" is new or "@reset" is "true"; false when the section has
  // no "@id" or the controller refuses. A device name the sound system does not know is not a refusal:
  // the audio path is rebuilt at the next tick with the device the system then offers.
  bool SelectDevice(Xml& device, const std::string& direction, std::string& lastId, bool (Controller::*setPreferred)(),
                    bool (Controller::*setDevice)(std::string, std::string)) {
    Xml* id = detail::FindNode(device, "@id");
    if (id == nullptr) return Fail("Unable to find " + direction + " device id");
    const std::string idText = id->Value();
    if (idText == lastId && detail::TextOf(device, "@reset") != "true") return true;
    // Remembered before the attempt: a refused device is not tried again without "@reset".
    lastId = idText;
    if (idText == "Default device")
      return Step("Unable to set preferred " + direction + " device", [&] { return (controller_.*setPreferred)(); });
    return Step("Unable to set " + direction + " device",
                [&] { return (controller_.*setDevice)(idText, detail::TextOf(device, "@guid")); });
  }

  bool ApplyOutput(Xml& document) {
    Xml* device = detail::FindNode(document, "/audio/output/device");
    if (device == nullptr) return true;
    if (!SelectDevice(*device, "output", lastOutputDeviceId_, &Controller::SetPreferredOutputDevice,
                      &Controller::SetOutputDevice))
      return false;
    if (Xml* volume = detail::FindNode(*device, "volume")) {
      const int32_t value = nq::protocol::StringToInt(volume->Value(), 0);
      Step("Unable to set output volume", [&] { return controller_.SetOutputVolume(value); });
    }
    if (Xml* profile = detail::FindNode(*device, "profile"))
      Step("Unable to set receive encoding " + profile->Value(),
           [&] { return controller_.SetRxEncoding(profile->Value()); });
    if (Xml* enable = detail::FindNode(*device, "enable")) {
      const std::string value = enable->Value();
      if (value == "true" || value == "false")
        Step("Unable to switch receiving", [&] { return controller_.EnableRx(value == "true"); });
    }
    if (detail::FindNode(*device, "stop") != nullptr)
      Step("Unable to stop local sources", [&] { return controller_.DisableConfig(); });
    if (Xml* play = detail::FindNode(*device, "play")) {
      const std::string location = play->Value();
      const bool loop = detail::TextOf(*play, "@loop") == "true";
      if (location.empty()) {
        Step("Unable to play the recorded queue", [&] { return controller_.PlayFromQueue(loop); });
      } else {
        const auto offset = static_cast<int32_t>(StringToNumber(detail::TextOf(*play, "@offset", "0"), 0));
        Step("Unable to start local playback", [&] { return controller_.StartLocalPlayback(location, offset, loop); });
      }
    }
    return true;
  }

  bool ApplyInput(Xml& document) {
    Xml* device = detail::FindNode(document, "/audio/input/device");
    if (device == nullptr) return true;
    if (!SelectDevice(*device, "input", lastInputDeviceId_, &Controller::SetPreferredInputDevice,
                      &Controller::SetInputDevice))
      return false;
    if (Xml* volume = detail::FindNode(*device, "volume")) {
      const int32_t value = nq::protocol::StringToInt(volume->Value(), 0);
      Step("Unable to set input volume", [&] { return controller_.SetInputVolume(value); });
    }
    if (Xml* profile = detail::FindNode(*device, "profile"))
      Step("Unable to set send encoding " + profile->Value(),
           [&] { return controller_.SetTxEncoding(profile->Value()); });
    if (Xml* enable = detail::FindNode(*device, "enable")) {
      const bool on = enable->Value() == "true";
      Step("Unable to switch sending", [&] { return controller_.EnableTx(on); });
    }
    if (detail::FindNode(*device, "stop") != nullptr)
      Step("Unable to stop local sources", [&] { return controller_.DisableConfig(); });
    if (Xml* record = detail::FindNode(*device, "record")) {
      const std::string location = record->Value();
      const auto maxlen = static_cast<int32_t>(StringToNumber(detail::TextOf(*record, "@maxlen", "0"), 0));
      if (location.empty())
        Step("Unable to record to the queue", [&] { return controller_.RecordToQueue(maxlen); });
      else
        Step("Unable to start local recording",
             [&] { return controller_.StartLocalRecording(location, maxlen, std::string()); });
    }
    return true;
  }

  bool ApplyStreams(Xml& document) {
    Xml* streams = detail::FindNode(document, "/audio/streams");
    if (streams == nullptr) return true;
    for (Xml* child = streams->FirstChild(); child != nullptr; child = child->Next()) {
      if (child->GetKind() != Xml::ElementNode || child->Name() != "stream") continue;
      const std::string id = detail::TextOf(*child, "@id");
      const std::string volume = detail::TextOf(*child, "volume");
      if (id.empty() || volume.empty()) continue;
      const uint32_t stream = StringToNumber(id, 0);
      Step("Unable to set the volume of stream " + NumberToString(stream),
           [&] { return controller_.SetVolume(stream, nq::protocol::StringToInt(volume, 0)); });
    }
    return true;
  }

  bool ApplySwitch(Xml& document, const std::string& path, bool (Controller::*enable)(bool), const char* enableFailed,
                   const char* disableFailed) {
    Xml* attribute = detail::FindNode(document, path);
    if (attribute == nullptr) return true;
    if (detail::EqualsNoCase(attribute->Value(), "true"))
      return Step(enableFailed, [&] { return (controller_.*enable)(true); });
    if (detail::EqualsNoCase(attribute->Value(), "false"))
      return Step(disableFailed, [&] { return (controller_.*enable)(false); });
    return true;
  }

  bool ApplyLocalRecording(Xml& document) {
    Xml* holder = detail::FindNode(document, "/audio/local_recording");
    if (holder == nullptr) return true;
    const std::string command = detail::TextOf(*holder, "command");
    Xml* directory = detail::FindNode(*holder, "directory");
    Xml* value = detail::FindNode(*holder, "command_value");
    const std::string location = directory == nullptr ? std::string() : directory->Value();
    // Matched by containment, in this order: the first name found anywhere in the text decides. A command
    // without the directory or value it needs does nothing.
    auto names = [&](const char* name) { return command.find(name) != std::string::npos; };
    if (names("record_start")) {
      const std::string cfp = detail::TextOf(*holder, "central_file_ptr");
      return directory == nullptr || Step("Unable to start local recording", [&] {
               return controller_.StartLocalRecording(location, 0, cfp);
             });
    }
    if (names("record_stop"))
      return Step("Unable to stop local recording", [&] { return controller_.StopLocalRecording(); });
    if (names("record_convert")) {
      return directory == nullptr ||
             Step("Unable to convert local recording", [&] { return controller_.ConvertLocalRecording(location); });
    }
    if (names("playback_start")) {
      return directory == nullptr || Step("Unable to start local playback", [&] {
               return controller_.StartLocalPlayback(location, 0, false);
             });
    }
    if (names("playback_stop"))
      return Step("Unable to stop local playback", [&] { return controller_.StopLocalPlayback(); });
    if (names("playback_mute"))
      return Step("Unable to mute local playback", [&] { return controller_.EnableLocalPlayback(false); });
    if (names("playback_unmute"))
      return Step("Unable to unmute local playback", [&] { return controller_.EnableLocalPlayback(true); });
    if (names("playback_offset")) {
      if (value == nullptr) return true;
      // Seconds in the document, milliseconds at the controller (modulo 2^32).
      const auto offset = static_cast<int32_t>(StringToNumber(value->Value(), 0) * 1000u);
      return Step("Unable to seek local playback", [&] { return controller_.SeekLocalPlayback(offset); });
    }
    if (names("playback_volume")) {
      if (value == nullptr) return true;
      const int volume = nq::protocol::StringToInt(value->Value(), 0);
      return volume < 0 ||
             Step("Unable to set local playback volume", [&] { return controller_.SetLocalPlaybackVolume(volume); });
    }
    return Fail("Unable to process " + command + " command");
  }

  Controller& controller_;
  bool failed_ = false;             // a step of the document being applied failed; event-loop thread only
  std::string lastError_;           // why the last document failed; event-loop thread only
  std::string lastOutputDeviceId_;  // the "@id" last applied; event-loop thread only
  std::string lastInputDeviceId_;
};

}  // namespace nq::host
