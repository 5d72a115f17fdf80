// Control documents against a fake controller: the fixed section order, device memory and "@reset",
// booleans, numbers, local recording commands, and the first failing step naming itself, the rest of the document
// applied after a refused setting.
#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "audio/device/VirtualAudioBackend.h"
#include "common/TestSupport.h"
#include "engine/NQAudioController.h"
#include "host/HostDocuments.h"

namespace {

using hosttest::FakeController;
using nq::host::ControlDocumentHandler;
using nq::protocol::Xml;

// Table-driven checks of ControlDocumentHandler driving a FakeController: each case hands one
// document to Apply and compares the returned flag and the fake's blank-separated call log with
// the expected text. The table test makes a fresh fake and handler per case, while the
// device-memory test reuses one handler so its remembered ids carry from step to step. The refusal
// test makes named fake operations refuse, then checks how far the document got, the text of
// LastError, the trace, and that a later clean Apply clears the error. The last two tests run the
// handler on the real engine over virtual devices and check the number helpers.
struct Case {
  const char* what;
  const char* document;
  bool result;
  const char* calls;  // the fake's log, calls separated by blanks
};

// Worked values from the table: " 70x" becomes volume 70 because leading blanks are skipped and
// reading stops at the first non-digit; stream id "4294967295" and volume "-3" pass through as
// written, while "x" and "y" read as 0; a playback_offset of 12 seconds becomes
// SeekLocalPlayback(12000). In this table false comes only from unreadable text, a wrong root or a
// missing command. A value other than true/false is skipped without failing, except that input
// enable treats anything but exact "true" as false.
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
    {"missing command fails", "<audio><local_recording/></audio>", false, ""},
};

// Each case gets a new fake and handler, so the output and input device ids remembered in one case
// cannot suppress a selection in the next.
TEST(ControlDocumentTest, AppliesEachDocumentAsTheTableSays) {
  for (const Case& c : kCases) {
    // SCOPED_TRACE attaches the case description to any failure inside this iteration, since all
    // cases run in one test.
    SCOPED_TRACE(c.what);
    FakeController controller;
    ControlDocumentHandler<FakeController> handler(&controller);
    // Unreadable text such as "" or "<audio><output>" still gives a document object, which Apply
    // then rejects.
    Xml document{std::string(c.document)};
    EXPECT_EQ(handler.Apply(document), c.result);
    // Log() joins the recorded calls with single blanks, so an expected "" means no controller
    // method was called at all.
    EXPECT_EQ(controller.Log(), c.calls);
  }
}

// Every section and child a document can carry, and the calls it makes when nothing refuses.
constexpr char kWholeDocument[] =
    "<audio><output><device id=\"S\"><volume>40</volume><profile>P1</profile><enable>true</enable><stop/>"
    "<play>a.wav</play></device></output><input><device id=\"M\"><volume>70</volume><profile>P2</profile>"
    "<enable>true</enable><record>r.wav</record></device></input><streams><stream id=\"7\"><volume>30</volume>"
    "</stream></streams><tones enabled=\"true\"/><aec enabled=\"true\"/>"
    "<local_recording><command>record_stop</command></local_recording></audio>";
// The order follows the handler's fixed sections: output device, then its volume, profile, enable,
// stop and play; the input device and its children; streams; tones; AEC; local recording last. The
// play and record elements carry no attributes, so playback gets offset 0 and loop 0, and
// recording gets length 0 and an empty last argument.
constexpr char kWholeCalls[] =
    "SetOutputDevice(S,) SetOutputVolume(40) SetRxEncoding(P1) EnableRx(1) DisableConfig() "
    "StartLocalPlayback(a.wav,0,0) SetInputDevice(M,) SetInputVolume(70) SetTxEncoding(P2) EnableTx(1) "
    "StartLocalRecording(r.wav,0,) SetVolume(7,30) EnableTones(1) EnableAec(1) StopLocalRecording()";

// The whole document's calls up to and including the first call of operation.
std::string CallsThrough(const std::string& operation) {
  // Adding "(" makes the match end exactly at the operation name, so a name that starts a longer
  // one cannot match early. Example: CallsThrough("SetInputDevice") returns the first seven calls,
  // ending with "SetInputDevice(M,)".
  const std::string all = kWholeCalls;
  const size_t at = all.find(operation + "(");
  // When the name is absent the whole list comes back; otherwise the text is cut after the first
  // ")" that follows the match.
  return at == std::string::npos ? all : all.substr(0, all.find(')', at) + 1);
}

// A refused setting fails the document but the rest of it still applies; a refused device selection or
// switch, or a document that cannot be read as meant, ends it where it occurs (what came before stays). Either
// way the answer is false and the error names the first failed step and the controller's reason. A document
// that applies clears the error.
TEST(ControlDocumentTest, FailingStepNamesItselfAndOnlySomeEndTheDocument) {
  // Every command document first selects output device S, so each command row's expected log
  // starts with SetOutputDevice(S,), which also shows that a failing command leaves earlier
  // sections applied.
  const std::string command = "<audio><output><device id=\"S\"/></output><local_recording><command>";
  const std::string valueEnd = "</command_value></local_recording></audio>";
  // Command adds a directory of "x", which record_start, record_convert and playback_start pass on
  // as their path argument.
  auto Command = [&](const std::string& name) {
    return command + name + "</command><directory>x</directory></local_recording></audio>";
  };
  // With an empty document the whole document is used and the expected log is either all of
  // kWholeCalls ("all": the refused setting did not stop the rest) or the calls through the
  // refused operation (device selections and switches end the document there). In the row with a
  // refused SetRxEncoding and an input device without id, the document ends at the missing id, yet
  // the error still names the earlier receive encoding. An empty command name leaves two blanks in
  // its error.
  struct Refusal {
    std::string operation;  // the fake's operation that refuses; empty: none does
    std::string reason;     // the reason it gives
    std::string document;   // empty: kWholeDocument
    std::string calls;      // with the whole document: its calls through the operation, or all when "all"
    std::string error;
  } refusals[] = {
      {"SetOutputDevice", "", "", "", "Unable to set output device"},
      {"SetOutputVolume", "the device refused it", "", "all", "Unable to set output volume: the device refused it"},
      {"SetRxEncoding", "the bridge does not mix the audio", "", "all",
       "Unable to set receive encoding P1: the bridge does not mix the audio"},
      {"EnableRx", "", "", "all", "Unable to switch receiving"},
      {"DisableConfig", "", "", "all", "Unable to stop local sources"},
      {"StartLocalPlayback", "file does not exist", "", "all", "Unable to start local playback: file does not exist"},
      {"SetInputDevice", "the device name is empty", "", "", "Unable to set input device: the device name is empty"},
      {"SetInputVolume", "no sound system", "", "all", "Unable to set input volume: no sound system"},
      {"SetTxEncoding", "no such encoding", "", "all", "Unable to set send encoding P2: no such encoding"},
      {"EnableTx", "", "", "all", "Unable to switch sending"},
      {"StartLocalRecording", "folder does not exist", "", "all",
       "Unable to start local recording: folder does not exist"},
      {"SetVolume", "the bridge does not mix the audio", "", "all",
       "Unable to set the volume of stream 7: the bridge does not mix the audio"},
      {"EnableTones", "", "", "", "Unable to enable join/leave tones"},
      {"EnableAec", "", "", "", "Unable to enable AEC"},
      {"StopLocalRecording", "", "", "all", "Unable to stop local recording"},
      {"SetPreferredOutputDevice", "no sound system",
       "<audio><output><device id=\"Default device\"><volume>1</volume></device></output></audio>",
       "SetPreferredOutputDevice()", "Unable to set preferred output device: no sound system"},
      {"PlayFromQueue", "nothing has been recorded to play",
       "<audio><output><device id=\"S\"><play/></device></output><tones enabled=\"false\"/></audio>",
       "SetOutputDevice(S,) PlayFromQueue(0) EnableTones(0)",
       "Unable to play the recorded queue: nothing has been recorded to play"},
      {"RecordToQueue", "the buffer cannot be made",
       "<audio><input><device id=\"M\"><record/></device></input><tones enabled=\"false\"/></audio>",
       "SetInputDevice(M,) RecordToQueue(0) EnableTones(0)", "Unable to record to the queue: the buffer cannot be made"},
      // Two refusals: the first one is named.
      {"SetVolume", "the bridge does not mix the audio",
       "<audio><output><device id=\"S\"><profile>P1</profile></device></output><streams><stream id=\"7\">"
       "<volume>30</volume></stream><stream id=\"8\"><volume>40</volume></stream></streams></audio>",
       "SetOutputDevice(S,) SetRxEncoding(P1) SetVolume(7,30) SetVolume(8,40)",
       "Unable to set the volume of stream 7: the bridge does not mix the audio"},
      {"SetRxEncoding", "no mixing",
       "<audio><output><device id=\"S\"><profile>P1</profile></device></output><input><device/></input>"
       "<tones enabled=\"true\"/></audio>",
       "SetOutputDevice(S,) SetRxEncoding(P1)", "Unable to set receive encoding P1: no mixing"},
      {"StartLocalRecording", "no write callback is set", Command("record_start"),
       "SetOutputDevice(S,) StartLocalRecording(x,0,)", "Unable to start local recording: no write callback is set"},
      {"ConvertLocalRecording", "folder does not exist", Command("record_convert"),
       "SetOutputDevice(S,) ConvertLocalRecording(x)", "Unable to convert local recording: folder does not exist"},
      {"StartLocalPlayback", "not a file that can be played", Command("playback_start"),
       "SetOutputDevice(S,) StartLocalPlayback(x,0,0)", "Unable to start local playback: not a file that can be played"},
      {"StopLocalPlayback", "", Command("playback_stop"), "SetOutputDevice(S,) StopLocalPlayback()",
       "Unable to stop local playback"},
      {"EnableLocalPlayback", "", Command("playback_mute"), "SetOutputDevice(S,) EnableLocalPlayback(0)",
       "Unable to mute local playback"},
      {"EnableLocalPlayback", "", Command("playback_unmute"), "SetOutputDevice(S,) EnableLocalPlayback(1)",
       "Unable to unmute local playback"},
      {"SeekLocalPlayback", "nothing is playing", command + "playback_offset</command><command_value>3" + valueEnd,
       "SetOutputDevice(S,) SeekLocalPlayback(3000)", "Unable to seek local playback: nothing is playing"},
      {"SetLocalPlaybackVolume", "nothing is playing", command + "playback_volume</command><command_value>9" + valueEnd,
       "SetOutputDevice(S,) SetLocalPlaybackVolume(9)", "Unable to set local playback volume: nothing is playing"},
      // Failures of the document itself.
      {"", "", "<video/>", "", "Unable to find path: /audio"},
      {"", "", "<audio><output><device><volume>10</volume></device></output></audio>", "",
       "Unable to find output device id"},
      {"", "", "<audio><output><device id=\"S\"/></output><input><device/></input><tones enabled=\"true\"/></audio>",
       "SetOutputDevice(S,)", "Unable to find input device id"},
      {"", "", command + "rewind</command></local_recording></audio>", "SetOutputDevice(S,)",
       "Unable to process rewind command"},
      {"", "", "<audio><local_recording><command/></local_recording></audio>", "", "Unable to process  command"},
  };
  // Each row starts from a new fake, handler and trace capture, so only this row's refusal and
  // messages are seen.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.operation + " " + r.document);
    nqtest::TraceCapture trace;
    FakeController controller;
    // The expected errors hold only the reason set for the refusing operation, which checks that
    // this leftover text is not picked up.
    controller.refusal = "left from an earlier call";  // never reported for this document's steps
    // An empty reason still refuses, since the entry's presence is what counts; the error then
    // ends at the step name with no ": reason".
    if (!r.operation.empty()) controller.refusals[r.operation] = r.reason;
    ControlDocumentHandler<FakeController> handler(&controller);
    Xml document{r.document.empty() ? std::string(kWholeDocument) : r.document};
    // Every row fails, either through a refusal or through a fault in the document itself.
    EXPECT_FALSE(handler.Apply(document));
    // "all" means the refusal did not stop the rest; an empty document with anything else means
    // the whole document cut at the refused operation; otherwise the row's own calls are expected.
    EXPECT_EQ(controller.Log(), r.calls == "all"          ? std::string(kWholeCalls)
                                : r.document.empty() ? CallsThrough(r.operation)
                                                     : r.calls);
    EXPECT_EQ(handler.LastError(), r.error);
    // The error goes to the trace as well as to LastError.
    EXPECT_TRUE(trace.Contains(r.error));

    // A following document that applies cleanly on the same handler must return true and reset
    // LastError to empty, so an old error does not linger.
    Xml empty{std::string("<audio/>")};
    EXPECT_TRUE(handler.Apply(empty));
    EXPECT_EQ(handler.LastError(), "");
  }
}

// The device last applied is remembered per direction: the same "@id" is not selected again unless
// "@reset" is "true", and a refused selection is not retried without it.
TEST(ControlDocumentTest, DeviceSelectionRemembersTheLastIdPerDirection) {
  // One fake and one handler serve all steps, so the device ids remembered by earlier steps decide
  // what later steps select.
  FakeController controller;
  ControlDocumentHandler<FakeController> handler(&controller);
  // Trace of the steps: S is selected once; a second S only sets the volume; reset "TRUE" is not
  // exactly "true" and selects nothing; reset "true" selects S again; input remembers separately,
  // so S is selected for input; T is refused and Apply fails, yet the next plain T calls nothing
  // and succeeds because the refused id was remembered; only reset "true" tries T again.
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
    // Clearing calls and refusals per step makes each expected log hold just that step's calls,
    // while the handler's memory carries over.
    controller.calls.clear();
    controller.refusals.clear();
    // Refused with an empty reason, only in the step that first selects T.
    if (s.refuse) controller.refusals["SetOutputDevice"] = "";
    Xml document{std::string(s.document)};
    EXPECT_EQ(handler.Apply(document), s.result);
    EXPECT_EQ(controller.Log(), s.calls);
  }
}

// The settings a host sends at the start of every call, on the engine without a bridge (an empty URL): the
// receive profile is refused, since nothing mixes, and everything after it still applies.
TEST(ControlDocumentTest, RefusedReceiveProfileOnTheLocalEngineLeavesTheInputEnabled) {
  // The real NQAudioController runs over scoped virtual audio devices instead of the fake; the
  // trace capture lets the test see that the tones section, which comes after input, still ran.
  nqtest::TraceCapture trace;
  nq::audio::device::VirtualAudioOptions options;
  options.manualPump = true;
  nq::audio::device::ScopedVirtualAudioDevice devices(options);
  NQAudioController controller;
  // A default ConnectionInfo connects without a bridge; ASSERT stops the test here if connecting
  // fails.
  ASSERT_TRUE(controller.Connect(ConnectionInfo{}));
  ControlDocumentHandler<NQAudioController> handler(&controller);
  Xml document{std::string(
      "<audio><output><device id=\"Virtual Output\"><profile>SPEEX-16K-MONO</profile><enable>true</enable></device>"
      "</output><input><device id=\"Virtual Input\"><profile>PCMU-8K-MONO</profile><enable>true</enable></device>"
      "</input><tones enabled=\"true\"/></audio>")};
  // Apply reports false because of the receive profile alone; the checks below show the later
  // steps still applied.
  EXPECT_FALSE(handler.Apply(document));
  EXPECT_EQ(handler.LastError(), "Unable to set receive encoding SPEEX-16K-MONO: the bridge does not mix the audio");
  // Receiving is enabled even though its profile was refused, since enable follows profile within
  // the output device.
  EXPECT_TRUE(controller.IsRxEnabled());
  // The input profile and enable come after the refused output step and both take effect.
  EXPECT_EQ(controller.TxEncoding(), "PCMU-8K-MONO");
  EXPECT_TRUE(controller.IsTxEnabled());
  EXPECT_TRUE(trace.Contains("EnableTones(enable = TRUE)"));
  // The engine is disconnected before the controller and the virtual devices leave scope.
  controller.Disconnect();
}

// StringToNumber skips leading blanks and stops at the first non-digit (" 7abc" gives 7); empty or
// non-numeric text gives 0; "-1" gives 4294967295, the 32-bit unsigned form of -1; "4294967296",
// one past the 32-bit range, gives 0.
TEST(ControlDocumentTest, NumberTexts) {
  struct {
    const char* text;
    uint32_t value;
  } numbers[] = {{"12", 12}, {"  7abc", 7}, {"", 0}, {"x", 0}, {"-1", 4294967295u}, {"4294967296", 0}};
  for (const auto& n : numbers) EXPECT_EQ(nq::host::StringToNumber(n.text, 0), n.value) << n.text;
  // NumberToString must print the largest 64-bit unsigned value in full.
  EXPECT_EQ(nq::host::NumberToString(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
