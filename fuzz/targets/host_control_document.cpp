// Fuzz target: control documents from arbitrary bytes applied to a fake controller, twice over one handler
// (the device memory carries across), with the controller's refusals chosen by the first byte.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "host/HostDocuments.h"

namespace {

using nq::protocol::Xml;

// Accepts or refuses as told; keeps what it was given so nothing is optimised away.
struct FuzzController {
  // Each flag is set from one bit of the input's first byte. In the methods below, Note() runs
  // first in each "&&", so a refused call is still counted before the flag makes it return false.
  bool refuseDevice = false, refusePreferred = false, refuseTones = false, refuseAec = false;
  // Both counters keep adding up over the two passes, because one controller serves the whole
  // input.
  size_t calls = 0;
  size_t bytes = 0;

  // Counts the call and adds the text's length to bytes, and always returns true, so in "Note(...)
  // && !flag" the result rests on the flag alone.
  bool Note(const std::string& text = std::string()) {
    ++calls;
    bytes += text.size();
    return true;
  }
  bool SetPreferredOutputDevice() { return Note() && !refusePreferred; }
  bool SetPreferredInputDevice() { return Note() && !refusePreferred; }
  // Name and guid are joined only so that their lengths are added to bytes.
  bool SetOutputDevice(std::string name, std::string guid) { return Note(name + guid) && !refuseDevice; }
  bool SetInputDevice(std::string name, std::string guid) { return Note(name + guid) && !refuseDevice; }
  bool SetOutputVolume(int32_t) { return Note(); }
  bool SetInputVolume(int32_t) { return Note(); }
  bool SetRxEncoding(std::string e) { return Note(e); }
  bool SetTxEncoding(std::string e) { return Note(e); }
  bool EnableRx(bool) { return Note(); }
  bool EnableTx(bool) { return Note(); }
  bool DisableConfig() { return Note(); }
  bool PlayFromQueue(bool) { return Note(); }
  bool StartLocalPlayback(std::string location, int32_t, bool) { return Note(location); }
  bool StopLocalPlayback() { return Note(); }
  bool SeekLocalPlayback(int32_t) { return Note(); }
  bool SetLocalPlaybackVolume(int32_t) { return Note(); }
  bool EnableLocalPlayback(bool) { return Note(); }
  bool RecordToQueue(int32_t) { return Note(); }
  bool StartLocalRecording(std::string location, int32_t, std::string cfp) { return Note(location + cfp); }
  bool StopLocalRecording() { return Note(); }
  bool ConvertLocalRecording(std::string location) { return Note(location); }
  bool SetVolume(uint32_t, int32_t) { return Note(); }
  bool EnableTones(bool) { return Note() && !refuseTones; }
  bool EnableAec(bool) { return Note() && !refuseAec; }
  // Always empty, whatever was refused.
  std::string TakeRefusal() { return std::string(); }
};

// One document of each section and command, as a host writes them (the first byte: no refusals).
std::vector<std::string> Seeds() {
  // The commands cover device, stream, tones, AEC and local recording and playback: a record_start
  // with "NULL" and with a hexadecimal central_file_ptr, a command padded with spaces, and a
  // device with an empty play element.
  const char* documents[] = {
      "<audio><output><device id=\"Speakers\" guid=\"{g}\" reset=\"true\"><volume>40</volume><profile>L16</profile>"
      "<enable>true</enable><stop/><play loop=\"true\" offset=\"500\">a.wav</play></device></output>"
      "<input><device id=\"Default device\"><volume>70</volume><profile>SPEEX-16K-MONO</profile><enable>yes</enable>"
      "<record maxlen=\"3000\">r.wav</record></device></input>"
      "<streams><stream id=\"7\"><volume>30</volume></stream><stream id=\"8\"/></streams>"
      "<tones enabled=\"TRUE\"/><aec enabled=\"false\"/></audio>",
      ("<audio><local_recording><command>record_start</command><directory>/tmp/rec</directory>"
       "<central_file_ptr>NULL</central_file_ptr></local_recording></audio>"),
      ("<audio><local_recording><command>record_start</command><directory>r</directory>"
       "<central_file_ptr>0x7f00a0b0</central_file_ptr></local_recording>"
       "<local_recording><command>playback_start</command><directory>p.nqm</directory></local_recording></audio>"),
      "<audio><local_recording><command>playback_offset</command><command_value>12</command_value></local_recording></audio>",
      "<audio><local_recording><command>playback_volume</command><command_value>-5</command_value></local_recording></audio>",
      "<audio><local_recording><command> record_convert </command><directory>d</directory></local_recording></audio>",
      "<audio><output><device><play/></device></output></audio>",
  };
  std::vector<std::string> seeds;
  // Each seed gets a zero first byte, so all four refusal bits are clear.
  for (const char* d : documents) seeds.push_back(std::string(1, '\0') + d);
  return seeds;
}

}  // namespace

NQ_FUZZ_TARGET(host_control_document, Seeds) {
  // An empty input has no first byte to read the refusals from.
  if (size == 0) return;
  FuzzController controller;
  // Bits 0 to 3 choose the refusals, and higher bits are ignored. For example, a first byte of
  // 0x05 sets bits 0 and 2, so device calls and tones are refused, while preferred-device calls
  // and AEC are accepted.
  controller.refuseDevice = (data[0] & 1) != 0;
  controller.refusePreferred = (data[0] & 2) != 0;
  controller.refuseTones = (data[0] & 4) != 0;
  controller.refuseAec = (data[0] & 8) != 0;
  // The handler is given the controller's address; the controller is declared first, so it
  // outlives the handler.
  nq::host::ControlDocumentHandler<FuzzController> handler(&controller);
  // The document is every byte after the refusal byte.
  const std::string text = nq::fuzz::Text(data + 1, size - 1);
  // The same handler applies the same text twice, so the second pass starts from whatever state
  // the first one left. The Xml document is built again from the text on each pass.
  for (int pass = 0; pass < 2; ++pass) {
    Xml document(text);
    (void)handler.Apply(document);
  }
}
