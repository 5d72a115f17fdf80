// Control documents against a fake controller: the fixed section order, device memory and "@reset",
// booleans, numbers, local recording commands, and the first failure stopping the rest.
#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "common/TestSupport.h"
#include "host/HostDocuments.h"

namespace {

using hosttest::FakeController;
using nq::host::ControlDocumentHandler;
using nq::protocol::Xml;

struct Case {
  const char* what;
  const char* document;
  bool result;
  const char* calls;  // the fake's log, calls separated by blanks
};

const Case kCases[] = {
    {"empty audio applies nothing", "<audio/>", true, ""},
    {"another root element", "<video><output><device id=\"a\"/></output></video>", false, ""},
    {"not XML", "<audio><output>", false, ""},
    {"empty text", "", false, ""},
    {"output device with its children",
     "<audio><output><device id=\"Speakers\" guid=\"{g1}\"><volume>40</volume><profile>SPEEX-16K-MONO</profile>"
     "<enable>true</enable><stop/><play loop=\"true\" offset=\"500\">/tmp/a.wav</play></device></output></audio>",
     true,
     "SetOutputDevice(Speakers,{g1}) SetOutputVolume(40) SetRxEncoding(SPEEX-16K-MONO) EnableRx(1) DisableConfig() "
     "StartLocalPlayback(/tmp/a.wav,500,1)"},
    {"default output device and an empty play", "<audio><output><device id=\"Default device\"><play/></device></output></audio>",
     true, "SetPreferredOutputDevice() PlayFromQueue(0)"},
    {"input device with its children",
     "<audio><input><device id=\"Mic\"><volume> 70x</volume><profile>L16</profile><enable>false</enable>"
     "<record maxlen=\"3000\">/tmp/r.wav</record></device></input></audio>",
     true, "SetInputDevice(Mic,) SetInputVolume(70) SetTxEncoding(L16) EnableTx(0) StartLocalRecording(/tmp/r.wav,3000,)"},
    {"empty record records to the queue", "<audio><input><device id=\"Default device\"><record/></device></input></audio>",
     true, "SetPreferredInputDevice() RecordToQueue(0)"},
    {"output enable other than true/false changes nothing; input enable other than true turns sending off",
     "<audio><output><device id=\"S\"><enable>yes</enable></device></output>"
     "<input><device id=\"M\"><enable>yes</enable></device></input></audio>",
     true, "SetOutputDevice(S,) SetInputDevice(M,) EnableTx(0)"},
    {"device booleans are exact, the switches ignore case",
     "<audio><output><device id=\"S\"><enable>True</enable></device></output><tones enabled=\"TRUE\"/>"
     "<aec enabled=\"False\"/></audio>",
     true, "SetOutputDevice(S,) EnableTones(1) EnableAec(0)"},
    {"switch values other than true/false do nothing", "<audio><tones enabled=\"on\"/><aec enabled=\"\"/></audio>", true,
     ""},
    {"sections in the fixed order whatever the document order",
     "<audio><local_recording><command>record_stop</command></local_recording><aec enabled=\"true\"/>"
     "<tones enabled=\"false\"/><streams><stream id=\"7\"><volume>30</volume></stream></streams>"
     "<input><device id=\"M\"/></input><output><device id=\"S\"/></output></audio>",
     true,
     "SetOutputDevice(S,) SetInputDevice(M,) SetVolume(7,30) EnableTones(0) EnableAec(1) StopLocalRecording()"},
    {"streams: incomplete ones and other children skipped, numbers parsed",
     "<audio><streams><stream id=\"5\"/><other id=\"6\"><volume>1</volume></other><stream><volume>2</volume></stream>"
     "<stream id=\"4294967295\"><volume>-3</volume></stream><stream id=\"x\"><volume>y</volume></stream></streams></audio>",
     true, "SetVolume(4294967295,-3) SetVolume(0,0)"},
    {"only the first output device counts",
     "<audio><output><device id=\"A\"/><device id=\"B\"/></output></audio>", true, "SetOutputDevice(A,)"},
    {"input without id after a valid output: output applied, the rest not",
     "<audio><output><device id=\"S\"><volume>10</volume></device></output><input><device><volume>5</volume></device>"
     "</input><tones enabled=\"true\"/></audio>",
     false, "SetOutputDevice(S,) SetOutputVolume(10)"},
    {"output without id fails first", "<audio><output><device><volume>10</volume></device></output></audio>", false,
     ""},
    {"record_start with directory and central file pointer",
     "<audio><local_recording><command>record_start</command><directory>/tmp/rec</directory>"
     "<central_file_ptr>NULL</central_file_ptr></local_recording></audio>",
     true, "StartLocalRecording(/tmp/rec,0,NULL)"},
    {"record_start without directory does nothing",
     "<audio><local_recording><command>record_start</command></local_recording></audio>", true, ""},
    {"commands match by containment, with blanks and line breaks around",
     "<audio><local_recording><command>\n  record_stop \n</command></local_recording></audio>", true,
     "StopLocalRecording()"},
    {"record_convert", "<audio><local_recording><command>record_convert</command><directory>d</directory></local_recording></audio>",
     true, "ConvertLocalRecording(d)"},
    {"playback_start", "<audio><local_recording><command>playback_start</command><directory>p.pkt</directory></local_recording></audio>",
     true, "StartLocalPlayback(p.pkt,0,0)"},
    {"playback_stop", "<audio><local_recording><command>playback_stop</command></local_recording></audio>", true,
     "StopLocalPlayback()"},
    {"playback_mute", "<audio><local_recording><command>playback_mute</command></local_recording></audio>", true,
     "EnableLocalPlayback(0)"},
    {"playback_unmute", "<audio><local_recording><command>playback_unmute</command></local_recording></audio>", true,
     "EnableLocalPlayback(1)"},
    {"playback_offset is in seconds",
     "<audio><local_recording><command>playback_offset</command><command_value>12</command_value></local_recording></audio>",
     true, "SeekLocalPlayback(12000)"},
    {"playback_offset without a value does nothing",
     "<audio><local_recording><command>playback_offset</command></local_recording></audio>", true, ""},
    {"playback_volume", "<audio><local_recording><command>playback_volume</command><command_value>80</command_value></local_recording></audio>",
     true, "SetLocalPlaybackVolume(80)"},
    {"negative playback_volume is ignored",
     "<audio><local_recording><command>playback_volume</command><command_value>-5</command_value></local_recording></audio>",
     true, ""},
    {"unknown command fails", "<audio><local_recording><command>rewind</command></local_recording></audio>", false, ""},
    {"missing command fails", "<audio><local_recording/></audio>", false, ""},
};

TEST(ControlDocumentTest, AppliesEachDocumentAsTheTableSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeController controller;
    ControlDocumentHandler<FakeController> handler(&controller);
    Xml document{std::string(c.document)};
    EXPECT_EQ(handler.Apply(document), c.result);
    EXPECT_EQ(controller.Log(), c.calls);
  }
}

// Each refusal the documents test stops the document there.
TEST(ControlDocumentTest, RefusalStopsTheRestOfTheDocument) {
  const char* document =
      "<audio><output><device id=\"S\"/></output><input><device id=\"M\"/></input>"
      "<tones enabled=\"true\"/><aec enabled=\"true\"/><local_recording><command>record_stop</command></local_recording></audio>";
  struct Refusal {
    const char* what;
    void (*configure)(FakeController&);
    const char* calls;
    const char* trace;
  } refusals[] = {
      {"output device", [](FakeController& f) { f.deviceResult = false; }, "SetOutputDevice(S,)", "Unable to set output device"},
      {"tones", [](FakeController& f) { f.tonesResult = false; },
       "SetOutputDevice(S,) SetInputDevice(M,) EnableTones(1)", "Unable to enable join/leave tones"},
      {"aec", [](FakeController& f) { f.aecResult = false; },
       "SetOutputDevice(S,) SetInputDevice(M,) EnableTones(1) EnableAec(1)", "Unable to enable AEC"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    nqtest::TraceCapture trace;
    FakeController controller;
    r.configure(controller);
    ControlDocumentHandler<FakeController> handler(&controller);
    Xml parsed{std::string(document)};
    EXPECT_FALSE(handler.Apply(parsed));
    EXPECT_EQ(controller.Log(), r.calls);
    EXPECT_TRUE(trace.Contains(r.trace));
  }
}

TEST(ControlDocumentTest, UnknownCommandTraceNamesTheCommandText) {
  nqtest::TraceCapture trace;
  FakeController controller;
  ControlDocumentHandler<FakeController> handler(&controller);
  Xml document{std::string("<audio><local_recording><command/></local_recording></audio>")};
  EXPECT_FALSE(handler.Apply(document));
  EXPECT_TRUE(trace.Contains("Unable to process  command"));
}

// The device last applied is remembered per direction: the same "@id" is not selected again unless
// "@reset" is "true", and a refused selection is not retried without it.
TEST(ControlDocumentTest, DeviceSelectionRemembersTheLastIdPerDirection) {
  FakeController controller;
  ControlDocumentHandler<FakeController> handler(&controller);
  struct Step {
    const char* document;
    bool refuse;
    bool result;
    const char* calls;
  } steps[] = {
      {"<audio><output><device id=\"S\"/></output></audio>", false, true, "SetOutputDevice(S,)"},
      {"<audio><output><device id=\"S\"><volume>20</volume></device></output></audio>", false, true, "SetOutputVolume(20)"},
      {"<audio><output><device id=\"S\" reset=\"TRUE\"/></output></audio>", false, true, ""},
      {"<audio><output><device id=\"S\" reset=\"true\"/></output></audio>", false, true, "SetOutputDevice(S,)"},
      {"<audio><input><device id=\"S\"/></input></audio>", false, true, "SetInputDevice(S,)"},
      {"<audio><output><device id=\"T\"/></output></audio>", true, false, "SetOutputDevice(T,)"},
      {"<audio><output><device id=\"T\"/></output></audio>", false, true, ""},
      {"<audio><output><device id=\"T\" reset=\"true\"/></output></audio>", false, true, "SetOutputDevice(T,)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.document);
    controller.calls.clear();
    controller.deviceResult = !s.refuse;
    Xml document{std::string(s.document)};
    EXPECT_EQ(handler.Apply(document), s.result);
    EXPECT_EQ(controller.Log(), s.calls);
  }
}

TEST(ControlDocumentTest, NumberTexts) {
  struct {
    const char* text;
    uint32_t value;
  } numbers[] = {{"12", 12}, {"  7abc", 7}, {"", 0}, {"x", 0}, {"-1", 4294967295u}, {"4294967296", 0}};
  for (const auto& n : numbers) EXPECT_EQ(nq::host::StringToNumber(n.text, 0), n.value) << n.text;
  EXPECT_EQ(nq::host::NumberToString(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
