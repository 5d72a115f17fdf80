// The controller's local playback: which kind a location plays as and on which side, what is not a regular
// file (refused for recording too), the skip clamp and the progress reports, seeking, volume, stopping, the
// test-sound fallback and the loopback buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OperationsTestSupport.h"
#include "RecordingFiles.h"
#include "audio/MediaTestFiles.h"
#include "runtime/Text.h"
#include "runtime/Timer.h"

using opstest::ConnectedEngine;
using opstest::Count;
using opstest::Engine;
using opstest::Pumped;
using recfiles::Stream;

namespace {

constexpr int64_t kFirstEt = 1700000000000LL;
constexpr int64_t kDurationMs = 980;  // 50 records 20 ms apart

// The recordings every playback test may play.
struct Recordings {
  Recordings() {
    recfiles::WriteToneWav(File("tone.wav"), 440);
    recfiles::WriteToneWav(File("tone.WAV"), 440);
    recfiles::WritePkt(File("tx.pkt"), {0x1111, 1000, 0, 1000}, kFirstEt);
    recfiles::WriteNqm(File("conf.nqm"), {{0x1111, 1000, 0, 1000}, {0, 2500, 0, 1000}}, kFirstEt);
    std::filesystem::create_directory(File("folder"));
    recfiles::WritePkt(File("folder/audioTxCodec.pkt"), {0x1111, 1000, 0, 1000}, kFirstEt);
    recfiles::WritePkt(File("folder/audioRxCodec.pkt"), {0, 2500, 0, 1000}, kFirstEt);
    std::filesystem::create_directory(File("half"));
    recfiles::WritePkt(File("half/audioRxCodec.pkt"), {0, 2500, 0, 1000}, kFirstEt);
    haveMedia = mediatest::HaveFfmpeg() &&
                mediatest::MakeMediaFile("-f lavfi -i sine=frequency=600:duration=1 -c:a libvorbis", File("clip.mkv"));
    mkfifo(File("pipe.mp4").c_str(), 0600);
  }
  std::string File(const std::string& name) const { return dir.File(name); }

  pkttest::TempDir dir;
  bool haveMedia = false;
};

// The test sound in the "sounds" folder beside the running executable, for as long as it lives. Other copies
// of this test program may use it at the same time: each holds a shared lock on the folder while it does, and
// the last one out removes the sound if a test made it (one that was there before is left alone).
struct SoundsFolderTestSound {
  SoundsFolderTestSound()
      : folder(GetSoundsFolder()), path(folder + "audio_test.wav"), marker(folder + ".audio_test.wav.made-by-test") {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      flock(fd, LOCK_EX);
      // The last user may have removed the folder between the open and the lock: then start again.
      struct stat held {};
      struct stat current {};
      if (fstat(fd, &held) != 0 || stat(folder.c_str(), &current) != 0 || held.st_ino != current.st_ino ||
          held.st_dev != current.st_dev) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0) return;
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
      // Written under another name and renamed, so that no reader sees half a file (the writer takes only
      // names ending ".wav").
      const std::string part = folder + ".audio_test." + std::to_string(getpid()) + ".wav";
      recfiles::WriteToneWav(part, 440);
      std::ofstream(marker).put('\n');
      std::error_code error;
      std::filesystem::rename(part, path, error);
    }
    flock(fd, LOCK_SH);
  }
  ~SoundsFolderTestSound() {
    if (fd < 0) return;
    std::error_code error;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && std::filesystem::exists(marker, error)) {
      std::filesystem::remove(path, error);
      std::filesystem::remove(marker, error);
      std::filesystem::remove(folder, error);  // only when empty
    }
    close(fd);
  }
  std::string folder;
  std::string path;
  std::string marker;
  int fd = -1;
};

// The trace written since it was made.
struct TraceSince {
  explicit TraceSince(nqtest::TraceCapture& trace) : trace_(trace), from_(trace.Text().size()) {}
  std::string Text() { return trace_.Text().substr(from_); }
  bool Has(const std::string& text) { return Text().find(text) != std::string::npos; }
  int Count(const std::string& text) {
    const std::string all = Text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  nqtest::TraceCapture& trace_;
  size_t from_;
};

}  // namespace

// A FIFO or a folder where a file is meant is refused at once, for playback and for recording, with its reason.
// Each call runs on a thread of its own: one that still waits after the bound fails the test, and is then let
// go by opening the FIFO's other end (with a few bytes in it, held until the test ends).
TEST(ControllerPlayback, NotARegularFileIsRefusedAtOnce) {
  Recordings rec;
  ConnectedEngine e;
  ASSERT_TRUE(e.connected) << e.trace.Text();
  for (const char* fifo : {"pipe.wav", "pipe.nqm", "record.wav", "record.pkt"}) {
    ASSERT_EQ(mkfifo(rec.File(fifo).c_str(), 0600), 0) << fifo;
  }
  std::filesystem::create_directory(rec.File("folder.wav"));
  std::vector<int> released;  // the other ends opened to let a waiting call go
  const struct {
    const char* name;
    bool record;
  } rows[] = {{"pipe.wav", false}, {"pipe.nqm", false}, {"folder.wav", false},
              {"record.wav", true}, {"record.pkt", true}, {"folder.wav", true}};
  for (const auto& row : rows) {
    const std::string path = rec.File(row.name);
    SCOPED_TRACE(std::string(row.record ? "record " : "play ") + row.name);
    auto letGo = [&] {
      const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) released.push_back(fd);
      if (fd >= 0 && write(fd, "not audio", 9) != 9) ADD_FAILURE() << "could not fill " << path;
    };
    bool result = true;
    std::string reason;
    nqtest::TestThread call(
        [&] {
          result = row.record ? e.controller->StartLocalRecording(path, 0, "")
                              : e.controller->StartLocalPlayback(path, 0, false);
          reason = e.controller->TakeRefusal();
        },
        letGo);
    if (!call.Join()) {
      ADD_FAILURE() << "still waiting on " << path;
      for (int i = 0; i < 100 && !call.Join(100); ++i) letGo();
    }
    ASSERT_TRUE(call.Join()) << "still waiting on " << path << " with its other end open";
    EXPECT_FALSE(result);
    EXPECT_EQ(reason, "not a regular file");
    EXPECT_TRUE(e.controller->DisableConfig());  // ends a recording that started anyway
    EXPECT_TRUE(e.controller->StopLocalRecording());
  }
  for (int fd : released) close(fd);
}

// The location's name decides the kind (case-sensitively) and so the sides that play.
TEST(ControllerPlayback, LocationKinds) {
  Recordings rec;
  SoundsFolderTestSound testSound;
  ConnectedEngine e;
  ASSERT_TRUE(e.connected) << e.trace.Text();
  const std::string d = rec.File("");
  struct Row {
    std::string location;
    bool result;
    std::vector<std::string> traced;
    std::vector<std::string> notTraced;
    size_t reports;  // progress reports
  } rows[] = {
      {d + "tone.wav", true, {}, {"Unable to initialize player", "Started"}, 0},
      {d + "tone.WAV", false, {"Unable to start tx playback from " + d + "tone.WAV/audioTxCodec.pkt"}, {"Started"}, 0},
      {d + "tx.pkt", true, {"Started local playback from " + d + "tx.pkt", "tx duration = 980"}, {"rx playback"}, 0},
      {d + "conf.nqm",
       true,
       {"Started tx playback from " + d + "conf.nqm", "Started rx playback from " + d + "conf.nqm"},
       {"Unable"},
       1},
      {d + "folder",
       true,
       {"Started tx playback from " + d + "folder/audioTxCodec.pkt",
        "Started tx playback from " + d + "folder/audioRxCodec.pkt",
        "Started rx playback from " + d + "folder/audioTxCodec.pkt",
        "Started rx playback from " + d + "folder/audioRxCodec.pkt"},
       {"Unable"},
       1},
      {d + "half",
       true,
       {"Unable to start tx playback from " + d + "half/audioTxCodec.pkt",
        "Started tx playback from " + d + "half/audioRxCodec.pkt",
        "Started rx playback from " + d + "half/audioRxCodec.pkt"},
       {},
       1},
      {d + "missing/audio_test.wav",
       true,
       {"Unable to initialize player, absoluteFileName = " + d + "missing/audio_test.wav"},
       {"synthesizedFileName"},
       0},
      {d + "missing/other.wav", false, {"Unable to initialize player, absoluteFileName = "}, {"synthesizedFileName"}, 0},
      // Media files reach the media reader only as local regular files.
      {"http://127.0.0.1:9/a.mp4", false, {"Unable to start tx playback from http://127.0.0.1:9/a.mp4"}, {}, 0},
      {d + "pipe.mp4", false, {"Unable to start tx playback from " + d + "pipe.mp4"}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    TraceSince trace(e.trace);
    const size_t reports = e.host.Progress().size();
    EXPECT_EQ(e.controller->StartLocalPlayback(row.location, 0, false), row.result);
    for (const std::string& text : row.traced) EXPECT_TRUE(trace.Has(text)) << text << "\n" << trace.Text();
    for (const std::string& text : row.notTraced) EXPECT_FALSE(trace.Has(text)) << text << "\n" << trace.Text();
    ASSERT_EQ(e.host.Progress().size(), reports + row.reports);
    if (row.reports != 0) {
      EXPECT_EQ(e.host.Progress().back().first, kDurationMs);
    }
  }
  if (rec.haveMedia) {
    TraceSince trace(e.trace);
    EXPECT_TRUE(e.controller->StartLocalPlayback(rec.File("clip.mkv"), 0, false));
    EXPECT_TRUE(trace.Has("Started rx playback from " + rec.File("clip.mkv")));
  }
}

// Without a connection there are no codecs: only WAV files (and the loopback buffer) play.
TEST(ControllerPlayback, NotConnectedOnlyWavPlays) {
  Recordings rec;
  Engine e;
  ASSERT_TRUE(e.Open());
  EXPECT_FALSE(e.controller->StartLocalPlayback(rec.File("tx.pkt"), 0, false));
  EXPECT_TRUE(e.trace.Has("Unable to start local playback"));
  for (const char* name : {"conf.nqm", "folder"}) {
    EXPECT_FALSE(e.controller->StartLocalPlayback(rec.File(name), 0, false)) << name;
  }
  EXPECT_EQ(Count(e.trace, "Unable to start tx playback"), 2);
  EXPECT_TRUE(e.controller->StartLocalPlayback(rec.File("tone.wav"), 0, false));
  EXPECT_FALSE(e.controller->SeekLocalPlayback(0));
  EXPECT_TRUE(e.trace.Has("Unable to seek tx playback"));
  EXPECT_TRUE(e.controller->StopLocalPlayback());
}

// The skip is the offset clamped to the recording's duration (a negative offset taken unsigned, so the end),
// and the reported shift is now - skip - the first time stamp.
TEST(ControllerPlayback, SkipIsClampedAndTheShiftReported) {
  Recordings rec;
  ConnectedEngine e;
  ASSERT_TRUE(e.connected) << e.trace.Text();
  const std::pair<int32_t, int64_t> rows[] = {{0, 0}, {500, 500}, {980, 980}, {5000, 980}, {-1, 980}, {-400, 980}};
  for (bool seek : {false, true}) {
    for (const auto& [offset, skip] : rows) {
      SCOPED_TRACE(std::to_string(offset) + (seek ? " seek" : " start"));
      if (seek) {
        ASSERT_TRUE(e.controller->StartLocalPlayback(rec.File("conf.nqm"), 0, false));
      }
      TraceSince trace(e.trace);
      const size_t reports = e.host.Progress().size();
      const int64_t before = GetTimeMs();
      ASSERT_TRUE(seek ? e.controller->SeekLocalPlayback(offset)
                       : e.controller->StartLocalPlayback(rec.File("conf.nqm"), offset, false));
      const int64_t after = GetTimeMs();
      const std::string skipText = "skip = " + std::to_string(skip);
      EXPECT_TRUE(trace.Has("tx duration = 980, tx offset = ")) << trace.Text();
      EXPECT_TRUE(trace.Has("rx duration = 980, rx offset = "));
      EXPECT_EQ(trace.Count(", " + skipText + "\n"), 2) << trace.Text();  // each side
      ASSERT_EQ(e.host.Progress().size(), reports + 1);  // once per call, the send side's values
      const auto [duration, shift] = e.host.Progress().back();
      EXPECT_EQ(duration, kDurationMs);
      EXPECT_GE(shift, before - skip - kFirstEt);
      EXPECT_LE(shift, after - skip - kFirstEt);
    }
  }
}

TEST(ControllerPlayback, ProgressOnlyWithACallback) {
  Recordings rec;
  ConnectedEngine e;
  ASSERT_TRUE(e.connected);
  e.controller->SetCallback(nullptr);
  EXPECT_TRUE(e.controller->StartLocalPlayback(rec.File("conf.nqm"), 100, false));
  EXPECT_TRUE(e.controller->SeekLocalPlayback(200));
  EXPECT_TRUE(e.host.Progress().empty());
}

// A packet file plays on the send side only and replaces only that side's playback: a seek then moves and
// reports the send side, and fails on a receive side without playback of its own.
TEST(ControllerPlayback, PacketFileIsSendSideOnly) {
  Recordings rec;
  ConnectedEngine e;
  ASSERT_TRUE(e.connected);
  ASSERT_TRUE(e.controller->StartLocalPlayback(rec.File("folder"), 0, false));
  ASSERT_TRUE(e.controller->StartLocalPlayback(rec.File("tx.pkt"), 0, true));
  EXPECT_TRUE(e.controller->SeekLocalPlayback(100));  // the folder still plays on the receive side
  EXPECT_TRUE(e.controller->SetLocalPlaybackVolume(50));

  ASSERT_TRUE(e.controller->StopLocalPlayback());
  EXPECT_FALSE(e.controller->SetLocalPlaybackVolume(50));
  EXPECT_TRUE(e.trace.Has("Unable to set tx playback volume"));
  ASSERT_TRUE(e.controller->StartLocalPlayback(rec.File("tx.pkt"), 0, false));
  const size_t reports = e.host.Progress().size();
  TraceSince trace(e.trace);
  EXPECT_FALSE(e.controller->SeekLocalPlayback(100));
  EXPECT_TRUE(trace.Has("Unable to seek rx playback"));
  EXPECT_EQ(e.host.Progress().size(), reports + 1);
  EXPECT_FALSE(e.controller->SetLocalPlaybackVolume(70));
  EXPECT_TRUE(trace.Has("tx playback volume = 70"));
  EXPECT_TRUE(trace.Has("Unable to set rx playback volume"));
}

TEST(ControllerPlayback, LocalPlaybackSwitch) {
  Engine e;
  EXPECT_TRUE(e.controller->IsLocalPlaybackEnabled());
  EXPECT_TRUE(e.controller->EnableLocalPlayback(false));
  EXPECT_FALSE(e.controller->IsLocalPlaybackEnabled());
  EXPECT_TRUE(e.trace.Has("IsLocalPlaybackEnabled() returning FALSE"));
  EXPECT_TRUE(e.controller->EnableLocalPlayback(true));
  EXPECT_TRUE(e.controller->IsLocalPlaybackEnabled());
}

// The loopback test: the microphone fills the buffer until it plays, then the speaker hears it.
TEST(ControllerPlayback, LoopbackBufferReplaysTheMicrophone) {
  auto sink = std::make_shared<enginetest::CaptureSink>();
  Engine e(Pumped(1000, sink));
  ASSERT_TRUE(e.Open());
  EXPECT_FALSE(e.controller->PlayFromQueue(false));
  EXPECT_TRUE(e.trace.Has("Uninitialized buffer"));
  ASSERT_TRUE(e.controller->RecordToQueue(0));
  e.Pump(20);
  EXPECT_FALSE(opstest::Audible(sink->Left(), 0));  // recording: nothing plays yet
  ASSERT_TRUE(e.controller->PlayFromQueue(false));
  const size_t played = sink->Left().size();
  e.Pump(10);
  const std::vector<double> out = sink->Left();
  ASSERT_GT(out.size(), played);
  const std::vector<double> replay(out.begin() + static_cast<long>(played), out.end());
  EXPECT_GT(codec_test::PowerAt(replay, 48000, 1000), 1e6);
  // Any new start of local playback ends the buffer.
  ASSERT_TRUE(e.controller->DisableConfig());
  EXPECT_FALSE(e.controller->PlayFromQueue(false));
}
