// libnqaudio.so loaded with dlopen, as a host loads it: its export table, the exports' edge cases, and a
// whole call against the test bridge on the virtual sound devices.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "TestBridge.h"
#include "audio/CodecTestSignals.h"
#include "common/TestSupport.h"
#include "nqaudio.h"

namespace {

// The library's functions, looked up by name.
struct Library {
  void* handle = nullptr;
  decltype(&AudioConnect) Connect = nullptr;
  decltype(&AudioDisconnect) Disconnect = nullptr;
  decltype(&AudioGetRoot) GetRoot = nullptr;
  decltype(&AudioSetRoot) SetRoot = nullptr;
  decltype(&AudioSetCallback) SetCallback = nullptr;
  decltype(&AudioSetWriteCallback) SetWriteCallback = nullptr;
  decltype(&AudioSetWebmCallback) SetWebmCallback = nullptr;
  decltype(&AudioGetLastError) GetLastError = nullptr;
  decltype(&AudioVersion) Version = nullptr;
  decltype(&AudioSetTraceLevel) SetTraceLevel = nullptr;
  decltype(&AudioGetTraceLevel) GetTraceLevel = nullptr;
  decltype(&TraceOutputHistory) OutputHistory = nullptr;

  std::string LastError() {
    char buffer[8192];
    EXPECT_TRUE(GetLastError(buffer, sizeof buffer));
    return buffer;
  }
  // The library's trace history (emptied).
  std::string History() { return hosttest::HistoryThrough(OutputHistory); }
};

std::string TempDir() {
  static const std::string dir = [] {
    char path[] = "/tmp/nqhost_lib_XXXXXX";
    return std::string(::mkdtemp(path) != nullptr ? path : "/tmp");
  }();
  return dir;
}

// Loaded once per process: the virtual devices are chosen before the library first looks, capturing a
// 1 kHz tone and playing into a WAV file.
Library& Lib() {
  static Library lib = [] {
    Library l;
    const std::string tone = TempDir() + "/tone.wav";
    const std::string command = "sox -q -n -r 48000 -c 1 -b 16 " + tone + " synth 2 sine 1000 vol 0.5";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox could not write " << tone;
    ::setenv("NQAUDIODEVICE", "virtual", 1);
    ::setenv("NQVIRTUALINPUT", tone.c_str(), 1);
    ::setenv("NQVIRTUALOUTPUT", (TempDir() + "/out.wav").c_str(), 1);
    l.handle = ::dlopen(NQ_LIBNQAUDIO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      ADD_FAILURE() << ::dlerror();
      return l;
    }
    auto find = [&](auto& fn, const char* name) { fn = reinterpret_cast<std::decay_t<decltype(fn)>>(::dlsym(l.handle, name)); };
    find(l.Connect, "AudioConnect");
    find(l.Disconnect, "AudioDisconnect");
    find(l.GetRoot, "AudioGetRoot");
    find(l.SetRoot, "AudioSetRoot");
    find(l.SetCallback, "AudioSetCallback");
    find(l.SetWriteCallback, "AudioSetWriteCallback");
    find(l.SetWebmCallback, "AudioSetWebmCallback");
    find(l.GetLastError, "AudioGetLastError");
    find(l.Version, "AudioVersion");
    find(l.SetTraceLevel, "AudioSetTraceLevel");
    find(l.GetTraceLevel, "AudioGetTraceLevel");
    find(l.OutputHistory, "TraceOutputHistory");
    return l;
  }();
  return lib;
}

bool Loaded() {
  Library& l = Lib();
  return l.handle != nullptr && l.Connect && l.Disconnect && l.GetRoot && l.SetRoot && l.SetCallback &&
         l.SetWriteCallback && l.SetWebmCallback && l.GetLastError && l.Version && l.SetTraceLevel &&
         l.GetTraceLevel && l.OutputHistory;
}

// Exactly the twelve functions leave the library (checked with nm, which we did not write).
TEST(LibraryTest, ExportsExactlyTheTwelveFunctions) {
  FILE* pipe = ::popen("nm -D --defined-only " NQ_LIBNQAUDIO_PATH " 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) exported.insert(name);
  }
  ASSERT_EQ(::pclose(pipe), 0);
  const std::set<std::string> twelve = {"AudioConnect",      "AudioDisconnect",     "AudioGetRoot",
                                        "AudioSetRoot",      "AudioSetCallback",    "AudioSetWriteCallback",
                                        "AudioSetWebmCallback", "AudioGetLastError", "AudioVersion",
                                        "AudioSetTraceLevel", "AudioGetTraceLevel", "TraceOutputHistory"};
  EXPECT_EQ(exported, twelve);
}

// A fresh library: the edge cases of the export table before, around and after a refused connect.
TEST(LibraryTest, ExportTableAsAHostSeesIt) {
  ASSERT_TRUE(Loaded());
  Library& lib = Lib();
  char buffer[64] = "ZZ";
  EXPECT_TRUE(lib.GetLastError(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");  // nothing has failed yet
  EXPECT_FALSE(lib.GetRoot(buffer, sizeof buffer));
  EXPECT_FALSE(lib.SetRoot("<audio/>"));
  EXPECT_FALSE(lib.Disconnect());
  EXPECT_TRUE(lib.Version(buffer, 10));
  EXPECT_STREQ(buffer, "17.6.14.1");
  EXPECT_FALSE(lib.Version(nullptr, 10));
  EXPECT_TRUE(lib.SetTraceLevel(7));
  EXPECT_FALSE(lib.SetTraceLevel(8));
  EXPECT_FALSE(lib.SetTraceLevel(static_cast<uint32_t>(-1)));
  EXPECT_EQ(lib.GetTraceLevel(), 7);
  EXPECT_TRUE(lib.SetTraceLevel(6));

  // A bridge that refuses the SETUP: false, no engine left, its reason as the last error.
  nq::testbridge::Options options;
  options.meetingLimit = 0;
  nq::testbridge::TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  EXPECT_FALSE(lib.Connect(bridge.Url().c_str(), "udp", nullptr, "Site", "site@example.org", "k", nullptr, 0, false));
  EXPECT_EQ(lib.LastError(), "Meeting size limit of 0 reached");
  EXPECT_FALSE(lib.Disconnect());
  EXPECT_EQ(bridge.GetSnapshot().CountRequests("SETUP"), 1u);
}

std::mutex eventsMutex;
std::vector<std::pair<std::string, std::string>> events;  // guarded by eventsMutex

void OnStatus(const char* name, const char* xml) {
  std::lock_guard<std::mutex> lock(eventsMutex);
  events.emplace_back(name, xml);
}

bool SawEvent(const std::string& name, const std::string& part = "") {
  std::lock_guard<std::mutex> lock(eventsMutex);
  return std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.first == name && e.second.find(part) != std::string::npos;
  });
}

// The highest level the meter events of that name reported, -1 before any.
int HighestMeter(const std::string& name) {
  std::lock_guard<std::mutex> lock(eventsMutex);
  int highest = -1;
  for (const auto& e : events) {
    const size_t at = e.second.find("<meter>");
    if (e.first == name && at != std::string::npos) highest = std::max(highest, std::atoi(e.second.c_str() + at + 7));
  }
  return highest;
}

// The 16-bit samples of a WAV file's data chunk.
std::vector<int16_t> ReadWav(const std::string& path, uint32_t& channels, uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(&bytes[at], 4);
    const uint32_t size = u32(at + 4);
    if (id == "fmt " && at + 16 <= bytes.size()) {
      channels = static_cast<uint8_t>(bytes[at + 10]);
      rate = u32(at + 12);
    } else if (id == "data") {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      samples.resize(n);
      std::memcpy(samples.data(), &bytes[at + 8], n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// A whole call: connect, select the virtual devices with a send profile, audio both ways, events,
// the root document, disconnect with TEARDOWN, and the credential nowhere in the trace history.
TEST(LibraryTest, WholeCallOnTheVirtualDevices) {
  ASSERT_TRUE(Loaded());
  Library& lib = Lib();
  const char* credential = "hunter2-pass";
  nq::testbridge::Options options;
  options.credential = credential;
  options.source = nq::testbridge::MediaSource::Echo;
  options.reportIntervalMs = 500;
  options.participants = 1;  // a further member, SSRC 5, announced by its reports
  nq::testbridge::TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  lib.OutputHistory("/dev/null");

  lib.SetCallback(&OnStatus);
  ASSERT_TRUE(lib.Connect(bridge.Url().c_str(), "udp", "", "Host Test", "host@example.org", credential, "AES128", 0, false))
      << lib.LastError();

  std::vector<char> root(65536);
  ASSERT_TRUE(lib.GetRoot(root.data(), static_cast<uint32_t>(root.size())));
  const std::string rootText(root.data());
  EXPECT_NE(rootText.find("<inputs><device id=\"Virtual Input\""), std::string::npos) << rootText;
  EXPECT_NE(rootText.find("<outputs><device id=\"Virtual Output\""), std::string::npos) << rootText;
  if (hosttest::HaveXmllint()) {
    EXPECT_TRUE(hosttest::XmllintAccepts(rootText));
  }

  ASSERT_TRUE(lib.SetRoot(
      "<audio><output><device id=\"Virtual Output\"><enable>true</enable></device></output>"
      "<input><device id=\"Virtual Input\"><profile>PCMU-8K-MONO</profile><enable>true</enable></device></input>"
      "</audio>"));

  // Audio up: the bridge receives the client's stream and echoes it back as the mixed stream.
  EXPECT_TRUE(bridge.WaitFor(
      [](const nq::testbridge::Snapshot& s) {
        for (uint32_t ssrc : s.ClientSsrcs())
          if (s.rtp.at(ssrc).packets >= 150 && s.rtp.at(ssrc).payloadTypes.count(0) != 0) return true;
        return false;
      },
      15000));
  // The captured tone shows on the input meter, and what comes back on the output meter.
  EXPECT_TRUE(nqtest::WaitUntil([] { return HighestMeter("input_meter") > 50; }, 10000));
  EXPECT_TRUE(nqtest::WaitUntil([] { return HighestMeter("output_meter") > 50; }, 10000));
  EXPECT_TRUE(nqtest::WaitUntil([] { return SawEvent("audio_stream_added", "<stream id=\"5\"/>"); }, 10000));
  EXPECT_TRUE(nqtest::WaitUntil([] { return SawEvent("audio_site_changed", "<stream id=\"5\"><site>"); }, 10000));
  EXPECT_TRUE(nqtest::WaitUntil([] { return SawEvent("audio_update_conditions", "<protocol>udp</protocol>"); }, 15000));

  // A document whose step the engine refuses answers false, and the last error names the step and why;
  // the next document that applies gives the bridge's reason back.
  const std::string bridgeReason = lib.LastError();
  const std::string notAudio = TempDir() + "/not-audio.wav";
  {
    std::ofstream(notAudio) << "plain text";
  }
  const std::string output = "<audio><output><device id=\"Virtual Output\">";
  const std::string input = "<audio><input><device id=\"Virtual Input\">";
  const std::string command = "<audio><local_recording><command>";
  const struct {
    std::string document;
    std::string error;
  } refused[] = {
      {input + "<record>" + TempDir() + "/no-such-folder/r.wav</record></device></input></audio>",
       "Unable to start local recording: folder does not exist"},
      {output + "<play>" + TempDir() + "/missing.wav</play></device></output></audio>",
       "Unable to start local playback: file does not exist"},
      {output + "<play>" + notAudio + "</play></device></output></audio>",
       "Unable to start local playback: not a file that can be played"},
      {input + "<profile>NO-SUCH-CODEC</profile></device></input></audio>",
       "Unable to set send encoding NO-SUCH-CODEC: no such encoding"},
      {command + "record_convert</command><directory>" + TempDir() + "/no-such-folder</directory></local_recording></audio>",
       "Unable to convert local recording: folder does not exist"},
      {command + "playback_offset</command><command_value>2</command_value></local_recording></audio>",
       "Unable to seek local playback: nothing is playing"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(lib.SetRoot(r.document.c_str())) << r.document;
    EXPECT_EQ(lib.LastError(), r.error) << r.document;
  }
  EXPECT_TRUE(lib.SetRoot("<audio/>"));
  EXPECT_EQ(lib.LastError(), bridgeReason);

  EXPECT_TRUE(lib.Disconnect());
  EXPECT_TRUE(bridge.WaitFor([](const nq::testbridge::Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }));

  {
    std::lock_guard<std::mutex> lock(eventsMutex);
    for (const auto& e : events) {
      EXPECT_EQ(e.second.rfind("<event name=\"" + e.first + "\">", 0), 0u) << e.second;
      if (hosttest::HaveXmllint() && e.first != "input_meter" && e.first != "output_meter") {
        EXPECT_TRUE(hosttest::XmllintAccepts(e.second)) << e.second;
      }
    }
    events.clear();
  }

  // What was played out carries the tone that went round through the bridge: its cleanest 100 ms (the largest
  // share of the tone in the energy). The device threads run in real time, so on a loaded machine the echo
  // may break up now and then; one clean stretch is asked for.
  uint32_t channels = 0, rate = 0;
  const std::vector<int16_t> out = ReadWav(TempDir() + "/out.wav", channels, rate);
  ASSERT_GT(channels, 0u);
  ASSERT_GT(out.size(), static_cast<size_t>(rate * channels));
  const std::vector<double> left = codec_test::Channel(out, channels, 0);
  double bestPower = 0;
  double bestEnergy = 0;
  for (size_t at = 0; at + rate / 10 <= left.size(); at += rate / 10) {
    const std::vector<double> window(left.begin() + static_cast<long>(at),
                                     left.begin() + static_cast<long>(at + rate / 10));
    const double energy = codec_test::Energy(window);
    const double power = codec_test::PowerAt(window, rate, 1000);
    if (energy > 1000.0 && (bestEnergy == 0 || power / energy > bestPower / bestEnergy)) {
      bestPower = power;
      bestEnergy = energy;
    }
  }
  EXPECT_GT(bestEnergy, 1000.0);
  EXPECT_GT(bestPower, 0.5 * bestEnergy);

  const std::string history = lib.History();
  EXPECT_EQ(history.find("hunter2-pass"), std::string::npos);
  EXPECT_NE(history.find("No memory leaks detected"), std::string::npos);
  lib.SetCallback(nullptr);
}

}  // namespace
