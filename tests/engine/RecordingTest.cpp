// The controller's local recording: which kind a location records as and into what (files, the host's write
// callback with its stream handle, the WebM stream), without a connection, and conversion to one WAV file
// read back by sox, refused while the files are still being written; a call recorded and converted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "OperationsTestSupport.h"
#include "RecordingFiles.h"
#include "audio/pktfile/HostCallbacks.h"
#include "rtp/ByteOrder.h"
#include "runtime/Timer.h"

using opstest::ConnectedEngine;
using opstest::Count;
using opstest::Engine;
using opstest::Pumped;
using recfiles::Stream;
using nq::audio::device::VirtualAudioOptions;

namespace {

constexpr int64_t kFirstEt = 1700000000000LL;

// What the host's write callback received: the SSRC of each record and the stream argument.
struct HostWrites {
  std::mutex mutex;
  std::vector<uint32_t> ssrcs;
  std::vector<FILE*> streams;
};
HostWrites* hostWrites = nullptr;

size_t CaptureWrite(const void* data, size_t /*size*/, size_t count, FILE* stream) {
  const auto* record = static_cast<const uint8_t*>(data);  // the SSRC field of the record header, little-endian
  std::lock_guard<std::mutex> lock(hostWrites->mutex);
  hostWrites->ssrcs.push_back(record[8] | record[9] << 8 | record[10] << 16 | static_cast<uint32_t>(record[11]) << 24);
  hostWrites->streams.push_back(stream);
  return count;
}

// The WebM chunks the host received; the codec-private chunk of a stream carries the time stamp 0.
struct WebmChunks {
  std::mutex mutex;
  int chunks = 0;
  int headers = 0;
};

int CaptureWebm(void* object, const uint8_t* data, int length) {
  auto* chunks = static_cast<WebmChunks*>(object);
  std::lock_guard<std::mutex> lock(chunks->mutex);
  ++chunks->chunks;
  int64_t timestamp = 0;
  if (length >= 16) std::memcpy(&timestamp, data + 8, sizeof timestamp);
  if (timestamp == 0) ++chunks->headers;
  return 1;
}

// The host's callbacks for as long as it lives.
struct HostCallbacks {
  HostCallbacks() {
    hostWrites = &writes;
    SetAudioWriteCallback(&CaptureWrite);
  }
  ~HostCallbacks() {
    SetAudioWriteCallback(nullptr);
    SetAudioWebmCallback(nullptr, nullptr);
    hostWrites = nullptr;
  }
  void EnableWebm() { SetAudioWebmCallback(&CaptureWebm, &webm); }
  size_t Writes() {
    std::lock_guard<std::mutex> lock(writes.mutex);
    return writes.ssrcs.size();
  }
  int Headers() {
    std::lock_guard<std::mutex> lock(webm.mutex);
    return webm.headers;
  }
  int Chunks() {
    std::lock_guard<std::mutex> lock(webm.mutex);
    return webm.chunks;
  }

  HostWrites writes;
  WebmChunks webm;
};

// The SSRCs of the records of a plain packet file.
std::vector<uint32_t> PktSsrcs(const std::string& path) {
  const pkttest::Bytes file = pkttest::ReadFile(path);
  std::vector<uint32_t> ssrcs;
  size_t at = 0;
  while (at + 16 <= file.size()) {
    const uint32_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    if (at + 16 + size > file.size() || size < 12) break;
    ssrcs.push_back(nq::rtp::Get32(file.data() + at + 16 + 8));
    at += 16 + size;
  }
  return ssrcs;
}

// The SSRCs of the records of a composite packet file, from the record headers.
std::vector<uint32_t> NqmSsrcs(const std::string& path) {
  const pkttest::Bytes file = pkttest::ReadFile(path);
  auto le32 = [&](size_t at) { return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24; };
  std::vector<uint32_t> ssrcs;
  size_t at = 0;
  while (at + 32 <= file.size()) {
    const uint32_t size = le32(at);
    if (at + 32 + size > file.size()) break;
    ssrcs.push_back(le32(at + 8));
    at += 32 + size;
  }
  return ssrcs;
}

bool AllEqual(const std::vector<uint32_t>& values, uint32_t value) {
  for (uint32_t v : values)
    if (v != value) return false;
  return !values.empty();
}

// The packet readers take a recording whose last record is not before now for one still being written:
// a conversion right after stopping waits for the clock to move past the stop.
void ClockPassesTheLastRecord() {
  const int64_t stopped = GetTimeMs();
  ASSERT_TRUE(nqtest::WaitUntil([&] { return GetTimeMs() > stopped; }));
}

// Runs the clock until the ticks have opened the path again twice: every tick before the first reopening
// has run to its end, its WebM export included.
void LetTicksPass(Engine& e) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(e.controller->EnableAec(false));
    ASSERT_TRUE(e.WaitForReopen(false));
  }
}

}  // namespace

// Each kind records into its own place: the microphone recorder, a send-side packet file, a composite
// file through the host's callback (the stream handle passed through untouched), or a folder's two files.
TEST(ControllerRecording, RecordingKinds) {
  pkttest::TempDir dir;
  HostCallbacks host;
  ConnectedEngine e;
  ASSERT_TRUE(e.connected) << e.trace.Text();
  ASSERT_TRUE(nqtest::WaitUntil([&] {
    e.Pump(5);
    return e.LocalSsrc() != 0;
  }));
  const uint32_t local = e.LocalSsrc();

  // Microphone: the recorder alone; a file that cannot be created is refused.
  EXPECT_TRUE(e.controller->StartLocalRecording(dir.File("mic.wav"), 0, ""));
  EXPECT_TRUE(e.controller->DisableConfig());
  EXPECT_TRUE(std::filesystem::exists(dir.File("mic.wav")));
  EXPECT_FALSE(e.controller->StartLocalRecording(dir.File("missing/mic.wav"), 0, ""));
  EXPECT_TRUE(e.trace.Has("Unable to initialize recorder"));

  // A packet file: the sent stream only, under the local SSRC.
  ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("tx.pkt"), 0, ""));
  ASSERT_TRUE(nqtest::WaitUntil([&] {
    e.Pump(5);
    return PktSsrcs(dir.File("tx.pkt")).size() >= 10;
  }));
  ASSERT_TRUE(e.controller->StopLocalRecording());
  EXPECT_TRUE(AllEqual(PktSsrcs(dir.File("tx.pkt")), local));
  EXPECT_TRUE(e.trace.Has("Started tx recording to " + dir.File("tx.pkt")));
  EXPECT_FALSE(e.trace.Has("Started rx recording"));

  // A folder (the host's, existing): the sent stream and the received composite stream (SSRC 0) in two files.
  std::filesystem::create_directory(dir.File("call"));
  ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("call"), 0, ""));
  ASSERT_TRUE(nqtest::WaitUntil([&] {
    e.Pump(5);
    return PktSsrcs(dir.File("call/audioRxCodec.pkt")).size() >= 10;
  }));
  ASSERT_TRUE(e.controller->StopLocalRecording());
  EXPECT_TRUE(AllEqual(PktSsrcs(dir.File("call/audioTxCodec.pkt")), local));
  EXPECT_TRUE(AllEqual(PktSsrcs(dir.File("call/audioRxCodec.pkt")), 0));

  // A composite file through the host's callback, with and without the host's stream handle: both sides'
  // records, each with its SSRC.
  for (const std::string cfp : {"0x1234", ""}) {
    SCOPED_TRACE(cfp);
    {
      std::lock_guard<std::mutex> lock(host.writes.mutex);
      host.writes.ssrcs.clear();
      host.writes.streams.clear();
    }
    ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("conf.nqm"), 0, cfp));
    ASSERT_TRUE(nqtest::WaitUntil([&] {
      e.Pump(5);
      std::lock_guard<std::mutex> lock(host.writes.mutex);
      return std::count(host.writes.ssrcs.begin(), host.writes.ssrcs.end(), 0u) >= 5 &&
             std::count(host.writes.ssrcs.begin(), host.writes.ssrcs.end(), local) >= 5;
    }));
    ASSERT_TRUE(e.controller->StopLocalRecording());
    std::lock_guard<std::mutex> lock(host.writes.mutex);
    for (FILE* stream : host.writes.streams) EXPECT_EQ(stream, cfp.empty() ? nullptr : reinterpret_cast<FILE*>(0x1234));
  }

  // A name that is a packet file and a composite file: the send side only, into a composite writer.
  const size_t writes = host.Writes();
  ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("both.pkt.nqm"), 0, ""));
  ASSERT_TRUE(nqtest::WaitUntil([&] {
    e.Pump(5);
    return host.Writes() >= writes + 5;
  }));
  ASSERT_TRUE(e.controller->StopLocalRecording());
  {
    std::lock_guard<std::mutex> lock(host.writes.mutex);
    EXPECT_TRUE(AllEqual(std::vector<uint32_t>(host.writes.ssrcs.begin() + static_cast<long>(writes),
                                               host.writes.ssrcs.end()),
                         local));
  }

  // Without the host's write callback a stream handle has nowhere to go: refused, with the reason.
  SetAudioWriteCallback(nullptr);
  EXPECT_FALSE(e.controller->StartLocalRecording(dir.File("refused.nqm"), 0, "0x1234"));
  EXPECT_TRUE(e.trace.Has("needs the host's write callback, and none is set"));
  EXPECT_TRUE(e.trace.Has("Unable to start tx recording to " + dir.File("refused.nqm")));
  EXPECT_TRUE(e.trace.Has("Unable to start rx recording to " + dir.File("refused.nqm")));
}

// Without a connection there are no codecs: every kind but the microphone recording fails on both sides.
TEST(ControllerRecording, NotConnectedOnlyWavRecords) {
  pkttest::TempDir dir;
  HostCallbacks host;
  host.EnableWebm();
  Engine e(Pumped(1000));
  ASSERT_TRUE(e.Open());
  for (const char* name : {"x.pkt", "x.nqm", "folder", "x.webm"}) {
    SCOPED_TRACE(name);
    const int tx = Count(e.trace, "Unable to start tx recording");
    const int rx = Count(e.trace, "Unable to start rx recording");
    EXPECT_FALSE(e.controller->StartLocalRecording(dir.File(name), 0, ""));
    EXPECT_EQ(Count(e.trace, "Unable to start tx recording"), tx + 1);
    EXPECT_EQ(Count(e.trace, "Unable to start rx recording"), rx + 1);
  }
  // The microphone recorder takes the capture blocks, up to its limit, and keeps running through
  // StopLocalRecording until DisableConfig completes the file.
  ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("mic.wav"), 300, ""));
  e.Pump(50);
  EXPECT_TRUE(e.controller->StopLocalRecording());
  e.Pump(10);
  ASSERT_TRUE(e.controller->DisableConfig());
  const std::vector<double> samples = recfiles::SoxSamples(dir.File("mic.wav"));
  EXPECT_NEAR(samples.size(), 300 * 16, 16 * 10);  // 300 ms, as sox reads it at 16 kHz
  EXPECT_GT(recfiles::PowerBetween(samples, 1000, 0, 300), 1e6);
  EXPECT_EQ(host.Chunks(), 0);
}

// WebM: refused without the host's WebM callback; a second recording replaces the first writer; a
// recording answered false (here: no receive codec, no output device) leaves no writer streaming.
TEST(ControllerRecording, WebmStream) {
  pkttest::TempDir dir;
  HostCallbacks host;
  {
    ConnectedEngine e;
    ASSERT_TRUE(e.connected);
    EXPECT_FALSE(e.controller->StartLocalRecording(dir.File("a.webm"), 0, ""));
    EXPECT_TRUE(e.trace.Has("Unable to start recording to " + dir.File("a.webm")));

    host.EnableWebm();
    ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("a.webm"), 0, ""));
    ASSERT_TRUE(nqtest::WaitUntil([&] {
      e.Pump(2);
      return host.Chunks() >= 3;
    }));
    EXPECT_EQ(host.Headers(), 1);
    ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("b.webm"), 0, ""));
    ASSERT_TRUE(nqtest::WaitUntil([&] { return host.Headers() == 2; }));
    ASSERT_TRUE(e.controller->StopLocalRecording());
    LetTicksPass(e);
    const int chunks = host.Chunks();
    e.Pump(20);
    LetTicksPass(e);
    EXPECT_EQ(host.Chunks(), chunks);
  }
  {
    VirtualAudioOptions options = Pumped(1000);
    options.outputs.clear();
    ConnectedEngine e(options);
    ASSERT_TRUE(e.connected) << e.trace.Text();
    const int chunks = host.Chunks();
    EXPECT_FALSE(e.controller->StartLocalRecording(dir.File("c.webm"), 0, ""));
    EXPECT_TRUE(e.trace.Has("Unable to start rx recording"));
    e.Pump(20);
    LetTicksPass(e);
    EXPECT_EQ(host.Chunks(), chunks);
  }
}

// A composite file converts to "<name>.wav" and a folder to "folder/audioCodec.wav": 16 kHz mono, with
// each direction's tone at its time.
TEST(ControllerRecording, ConversionToWav) {
  pkttest::TempDir dir;
  recfiles::WriteNqm(dir.File("conf.nqm"), {{0x1111, 1000, 0, 1000}, {0, 2500, 1000, 1000}}, kFirstEt);
  std::filesystem::create_directory(dir.File("call"));
  recfiles::WritePkt(dir.File("call/audioTxCodec.pkt"), {0x1111, 1000, 0, 1000}, kFirstEt);
  recfiles::WritePkt(dir.File("call/audioRxCodec.pkt"), {0, 2500, 1000, 1000}, kFirstEt);
  Engine e;
  const std::pair<std::string, std::string> rows[] = {{"conf.nqm", "conf.nqm.wav"}, {"call", "call/audioCodec.wav"}};
  for (const auto& [location, wav] : rows) {
    SCOPED_TRACE(location);
    ASSERT_TRUE(e.controller->ConvertLocalRecording(dir.File(location)));
    const std::string info =
        mediatest::CommandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of default=nw=1 '" +
                                 dir.File(wav) + "'");
    EXPECT_NE(info.find("sample_rate=16000"), std::string::npos) << info;
    EXPECT_NE(info.find("channels=1"), std::string::npos) << info;
    const std::vector<double> samples = recfiles::SoxSamples(dir.File(wav));
    EXPECT_NEAR(samples.size(), 1980 * 16, 16 * 40);
    EXPECT_GT(recfiles::PowerBetween(samples, 1000, 100, 900), 1e6);
    EXPECT_LT(recfiles::PowerBetween(samples, 2500, 100, 900), 1e4);
    EXPECT_GT(recfiles::PowerBetween(samples, 2500, 1100, 1900), 1e6);
    EXPECT_LT(recfiles::PowerBetween(samples, 1000, 1100, 1900), 1e4);
  }
  EXPECT_FALSE(e.controller->ConvertLocalRecording(dir.File("nothing")));
  EXPECT_TRUE(e.trace.Has("Unable to convert local recording, location = " + dir.File("nothing")));
  // A media location that is no regular file is refused before the media reader opens it (a pipe would
  // block this thread).
  ASSERT_EQ(mkfifo(dir.File("pipe.mkv").c_str(), 0600), 0);
  EXPECT_FALSE(e.controller->ConvertLocalRecording(dir.File("pipe.mkv")));
}

// Files a running recording still writes are not converted; once it stops they are.
TEST(ControllerRecording, ConversionRefusedWhileRecording) {
  pkttest::TempDir dir;
  VirtualAudioOptions options = Pumped(1000);
  options.manualPump = false;  // paced by the clock: the records span time, as a recording's do
  ConnectedEngine e(options);
  ASSERT_TRUE(e.connected);
  std::filesystem::create_directory(dir.File("call"));
  for (const std::string location : {"call", "tx.pkt"}) {
    SCOPED_TRACE(location);
    ASSERT_TRUE(e.controller->StartLocalRecording(dir.File(location), 0, ""));
    ASSERT_TRUE(nqtest::WaitUntil([&] {
      return std::filesystem::exists(dir.File(location == "call" ? "call/audioRxCodec.pkt" : location)) &&
             std::filesystem::file_size(dir.File(location == "call" ? "call/audioRxCodec.pkt" : location)) > 2000;
    }));
    EXPECT_FALSE(e.controller->ConvertLocalRecording(dir.File(location)));
    EXPECT_TRUE(e.trace.Has("Unable to convert local recording while it is being recorded, location = " +
                            dir.File(location)));
    ASSERT_TRUE(e.controller->StopLocalRecording());
    ClockPassesTheLastRecord();
    EXPECT_TRUE(e.controller->ConvertLocalRecording(dir.File(location)));
  }
}

// A call on devices paced by the clock, recorded to a folder and to a composite file in the host's own
// stream, then converted: the microphone's tone, sent and received back, fills the WAV files.
TEST(ControllerRecording, CallRecordedAndConverted) {
  pkttest::TempDir dir;
  HostCallbacks host;
  SetAudioWriteCallback(&fwrite);  // the host wants the records in its own FILE stream
  VirtualAudioOptions options = Pumped(1000);
  options.manualPump = false;
  ConnectedEngine e(options);
  ASSERT_TRUE(e.connected) << e.trace.Text();

  std::filesystem::create_directory(dir.File("call"));
  ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("call"), 0, "")) << e.trace.Text();
  ASSERT_TRUE(nqtest::WaitUntil([&] { return PktSsrcs(dir.File("call/audioRxCodec.pkt")).size() >= 50; }, 10000));
  ASSERT_TRUE(e.controller->StopLocalRecording());

  FILE* stream = fopen(dir.File("conf.nqm").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  char handle[32];
  snprintf(handle, sizeof handle, "%p", static_cast<void*>(stream));
  ASSERT_TRUE(e.controller->StartLocalRecording(dir.File("ignored.nqm"), 0, handle));
  // Both directions in the host's one stream. Each is waited for: echoes of packets sent before the start
  // can make up the received count while a starved thread holds the sent ones back.
  const uint32_t local = e.LocalSsrc();
  EXPECT_TRUE(nqtest::WaitUntil(
      [&] {
        fflush(stream);
        const std::vector<uint32_t> ssrcs = NqmSsrcs(dir.File("conf.nqm"));
        return std::count(ssrcs.begin(), ssrcs.end(), 0u) >= 60 && std::count(ssrcs.begin(), ssrcs.end(), local) >= 50;
      },
      10000));
  ASSERT_TRUE(e.controller->StopLocalRecording());
  fclose(stream);
  const std::vector<uint32_t> ssrcs = NqmSsrcs(dir.File("conf.nqm"));
  EXPECT_GE(std::count(ssrcs.begin(), ssrcs.end(), 0u), 60);
  EXPECT_GE(std::count(ssrcs.begin(), ssrcs.end(), local), 50);
  EXPECT_FALSE(std::filesystem::exists(dir.File("ignored.nqm")));

  ClockPassesTheLastRecord();
  ASSERT_TRUE(e.controller->ConvertLocalRecording(dir.File("call")));
  ASSERT_TRUE(e.controller->ConvertLocalRecording(dir.File("conf.nqm")));
  for (const char* wav : {"call/audioCodec.wav", "conf.nqm.wav"}) {
    SCOPED_TRACE(wav);
    const std::vector<double> samples = recfiles::SoxSamples(dir.File(wav));
    ASSERT_GT(samples.size(), 16u * 800);
    const int64_t ms = static_cast<int64_t>(samples.size() / 16);
    EXPECT_GT(recfiles::PowerBetween(samples, 1000, 200, ms - 200), 1e5);
  }
}
