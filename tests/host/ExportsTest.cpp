// The exported functions in this process, with a fake engine behind the event loop: states, refusals,
// buffers, the last error, the set-root time-out and fatal state, callbacks, trace levels, the credential.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeEventLoop.h"
#include "HostTestSupport.h"
#include "audio/pktfile/PacketWriter.h"
#include "common/TestSupport.h"
#include "host/nqaudDll.h"
#include "nqaudio.h"

namespace {

using hosttest::FakeProtocol;
using hosttest::Script;

bool Connect(const char* credential = "credential") {
  return AudioConnect("rtsp://127.0.0.1:1/meeting", "udp", "", "Site A", "a@example.org", credential, "", 0, false);
}

std::string LastError(uint32_t length = 8192) {
  std::vector<char> buffer(length, 'Z');
  EXPECT_TRUE(AudioGetLastError(buffer.data(), length));
  return std::string(buffer.data());
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Script().Reset();
    nq::host::SetEventLoopFactory(&hosttest::MakeFakeEventLoop);
    AudioSetCallback(nullptr);
  }
  void TearDown() override {
    Script().Hold(false);
    while (AudioDisconnect()) {
    }
    nq::host::SetEventLoopFactory(nullptr);
    AudioSetCallback(nullptr);
    EXPECT_EQ(Script().alive.load(), 0);
  }
};

TEST_F(ExportsTest, RefusalsWithoutAnEventLoop) {
  nqtest::TraceCapture trace;
  char buffer[64];
  EXPECT_FALSE(AudioGetRoot(buffer, sizeof buffer));
  EXPECT_FALSE(AudioSetRoot("<audio/>"));
  EXPECT_FALSE(AudioDisconnect());
  EXPECT_TRUE(trace.Contains("AudioGetRoot: Event loop is not running yet!"));
  EXPECT_TRUE(trace.Contains("AudioSetRoot: Event loop is not running yet!"));
  EXPECT_TRUE(trace.Contains(" Event loop is already stopped!"));
}

TEST_F(ExportsTest, ConnectDisconnectAndTheRootBuffer) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(Script().alive.load(), 1);
  {
    nqtest::TraceCapture trace;
    EXPECT_FALSE(Connect());
    EXPECT_TRUE(trace.Contains(" Event loop is already running!"));
  }
  EXPECT_EQ(Script().alive.load(), 1);

  // The fake's root document is "<audio/>": 8 characters.
  struct {
    uint32_t length;
    bool result;
    const char* text;
  } sizes[] = {{64, true, "<audio/>"}, {9, true, "<audio/>"}, {8, false, "<audio/"}, {1, false, ""}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.length);
    std::vector<char> buffer(s.length + 4, 'Z');
    EXPECT_EQ(AudioGetRoot(buffer.data(), s.length), s.result);
    EXPECT_STREQ(buffer.data(), s.text);
    for (uint32_t i = std::strlen(s.text); i < s.length; ++i) EXPECT_EQ(buffer[i], '\0');
    EXPECT_EQ(buffer[s.length], 'Z');  // nothing written past the given length
  }
  char one = 'Z';
  EXPECT_FALSE(AudioGetRoot(nullptr, 64));
  EXPECT_FALSE(AudioGetRoot(&one, 0));
  EXPECT_EQ(one, 'Z');

  EXPECT_TRUE(AudioSetRoot("<audio><tones enabled=\"true\"/></audio>"));
  EXPECT_FALSE(AudioSetRoot("<video/>"));
  EXPECT_FALSE(AudioSetRoot(nullptr));  // counts as an empty document

  EXPECT_TRUE(AudioDisconnect());
  EXPECT_EQ(Script().alive.load(), 0);
  EXPECT_EQ(LastError(), "OK");
  EXPECT_FALSE(AudioDisconnect());
  // Null texts count as empty.
  EXPECT_TRUE(AudioConnect(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, true));
}

TEST_F(ExportsTest, RefusedStartLeavesNothingAndKeepsTheReason) {
  Script().connect = false;
  Script().error = "Forbidden by the bridge";
  EXPECT_FALSE(Connect());
  EXPECT_EQ(Script().alive.load(), 0);  // released by the failed start, after the reason was read
  EXPECT_EQ(LastError(), "Forbidden by the bridge");
  EXPECT_EQ(LastError(10), "Forbidden");  // cut and terminated, still true

  Script().error = std::string(5000, 'x');
  EXPECT_FALSE(Connect());
  EXPECT_EQ(LastError(), std::string(nq::host::kMaxErrorLength, 'x'));

  Script().connect = true;
  Script().error = "OK";
  EXPECT_TRUE(Connect());
  EXPECT_EQ(LastError(), "OK");
  char buffer[4] = "ZZZ";
  EXPECT_FALSE(AudioGetLastError(nullptr, 10));
  EXPECT_FALSE(AudioGetLastError(buffer, 0));
  EXPECT_STREQ(buffer, "ZZZ");
}

// The 15000 ms limit on the manual clock, the fatal state, and its end by a disconnect once the late
// document has been applied. The host frees its text as soon as AudioSetRoot returns.
TEST_F(ExportsTest, SetRootTimeOutAndTheFatalState) {
  nq::platform::ScopedManualClock clock;
  nqtest::ClockDriver driver(clock.clock(), 10);
  ASSERT_TRUE(Connect());
  Script().Hold(true);
  const int64_t startMs = nq::platform::MonotonicMs();
  {
    nqtest::TraceCapture trace;
    std::string* text = new std::string("<audio><late/></audio>");
    EXPECT_FALSE(AudioSetRoot(text->c_str()));
    delete text;
    EXPECT_GE(nq::platform::MonotonicMs() - startMs, nqaudDllEventLoop::kSetRootLimitMs);
    EXPECT_TRUE(trace.Contains("PostMessageWithMaxWaitTime timed out processing message type:3"));
  }
  EXPECT_EQ(LastError(), "Fatal Error");
  char buffer[64];
  {
    nqtest::TraceCapture trace;
    EXPECT_FALSE(AudioGetRoot(buffer, sizeof buffer));
    EXPECT_FALSE(AudioSetRoot("<audio/>"));
    EXPECT_FALSE(Connect());
    EXPECT_FALSE(AudioDisconnect());
    EXPECT_TRUE(trace.Contains("Fatal error present. Aborting AudioGetRoot()."));
    EXPECT_TRUE(trace.Contains("Fatal error present. Aborting AudioSetRoot()."));
    EXPECT_TRUE(trace.Contains("Fatal error present. Aborting AudioConnect()."));
    EXPECT_TRUE(trace.Contains("Fatal error present. Aborting AudioDisconnect()."));
  }
  Script().Hold(false);
  EXPECT_TRUE(nqtest::WaitUntil([] { return !Script().inSetRoot.load() && Script().Documents().size() == 1; }));
  // The late document finishing does not clear the state by itself.
  EXPECT_FALSE(AudioGetRoot(buffer, sizeof buffer));
  EXPECT_TRUE(AudioDisconnect());
  EXPECT_EQ(Script().Documents(), std::vector<std::string>{"<audio><late/></audio>"});
  EXPECT_TRUE(Connect());
  EXPECT_TRUE(AudioSetRoot("<audio/>"));
  // The loop's threads wait on the manual clock: they end before it does.
  EXPECT_TRUE(AudioDisconnect());
}

nqaudDllEventLoop* ExhaustedMemory() { throw std::bad_alloc(); }

// An exception inside an export (here: out of memory while building the loop) is answered with false
// and the last error; it never reaches the host.
TEST_F(ExportsTest, ExceptionsStayInsideTheLibrary) {
  nq::host::SetEventLoopFactory(&ExhaustedMemory);
  EXPECT_FALSE(Connect());
  EXPECT_EQ(LastError(), "Out of memory");
  nq::host::SetEventLoopFactory(&hosttest::MakeFakeEventLoop);
  EXPECT_TRUE(Connect());
}

std::atomic<int> callsToA{0};
std::atomic<int> callsToB{0};
std::atomic<int> refusedInCallback{0};
std::atomic<bool> versionInCallback{false};

void CallbackA(const char*, const char*) { ++callsToA; }
void CallbackB(const char*, const char*) { ++callsToB; }

// A host whose callback tries to disconnect: refused instead of deadlocking.
void DisconnectingCallback(const char*, const char*) {
  char buffer[32];
  int refused = 0;
  refused += AudioDisconnect() ? 0 : 1;
  refused += AudioGetRoot(buffer, sizeof buffer) ? 0 : 1;
  refused += AudioSetRoot("<audio/>") ? 0 : 1;
  refused += Connect() ? 0 : 1;
  refused += AudioGetLastError(buffer, sizeof buffer) ? 0 : 1;
  versionInCallback = AudioVersion(buffer, sizeof buffer) && std::string(buffer) == "17.6.14.1";
  refusedInCallback = refused;
}

TEST_F(ExportsTest, CallbackIsTakenAtConnect) {
  callsToA = 0;
  callsToB = 0;
  AudioSetCallback(&CallbackA);
  ASSERT_TRUE(Connect());
  AudioSetCallback(&CallbackB);
  FakeProtocol::Current().load()->Notify("audio_stream_added", "<event name=\"audio_stream_added\"/>");
  EXPECT_TRUE(nqtest::WaitUntil([] { return callsToA.load() == 1; }));
  EXPECT_EQ(callsToB.load(), 0);
  EXPECT_TRUE(AudioDisconnect());
  // The next connect takes the new one.
  ASSERT_TRUE(Connect());
  FakeProtocol::Current().load()->Notify("audio_stream_added", "<event name=\"audio_stream_added\"/>");
  EXPECT_TRUE(nqtest::WaitUntil([] { return callsToB.load() == 1; }));
  EXPECT_EQ(callsToA.load(), 1);
}

TEST_F(ExportsTest, ExportsThatWaitForTheEngineAreRefusedInTheStatusCallback) {
  refusedInCallback = -1;
  versionInCallback = false;
  AudioSetCallback(&DisconnectingCallback);
  ASSERT_TRUE(Connect());
  FakeProtocol::Current().load()->Notify("input_meter", "<event name=\"input_meter\"/>");
  EXPECT_TRUE(nqtest::WaitUntil([] { return refusedInCallback.load() >= 0; }));
  EXPECT_EQ(refusedInCallback.load(), 5);
  EXPECT_TRUE(versionInCallback.load());
  EXPECT_TRUE(AudioDisconnect());
}

TEST_F(ExportsTest, VersionAndTraceLevels) {
  struct {
    int32_t length;
    bool result;
    const char* text;
  } versions[] = {{32, true, "17.6.14.1"}, {10, true, "17.6.14.1"}, {9, true, "17.6.14."}, {1, true, ""},
                  {0, false, "ZZ"}, {-1, false, "ZZ"}};
  for (const auto& v : versions) {
    char buffer[40] = "ZZ";
    EXPECT_EQ(AudioVersion(buffer, v.length), v.result) << v.length;
    EXPECT_STREQ(buffer, v.text) << v.length;
  }
  EXPECT_FALSE(AudioVersion(nullptr, 10));

  const int32_t before = AudioGetTraceLevel();
  EXPECT_TRUE(AudioSetTraceLevel(7));
  EXPECT_FALSE(AudioSetTraceLevel(8));
  EXPECT_FALSE(AudioSetTraceLevel(static_cast<uint32_t>(-1)));
  EXPECT_EQ(AudioGetTraceLevel(), 7);
  EXPECT_TRUE(AudioSetTraceLevel(static_cast<uint32_t>(before)));
}

// The meeting credential is the packet-encryption pass phrase: not in the trace history the host can dump.
TEST_F(ExportsTest, CredentialNeverReachesTheHistory) {
  ASSERT_TRUE(Connect("s3cr3t-pass-phrase"));
  EXPECT_TRUE(AudioDisconnect());
  const std::string history = hosttest::HistoryThrough(&TraceOutputHistory);
  EXPECT_EQ(history.find("s3cr3t-pass-phrase"), std::string::npos);
  EXPECT_NE(history.find(" : Site A : a@example.org : <hidden> : 0 : 0 : "), std::string::npos) << history;
}

// What the write callbacks below see; the callbacks are plain functions, so it lives at namespace level.
struct WriteGate {
  std::latch entered{1};                // the old callback's first call is under way
  std::latch release{1};                // lets that call return
  std::atomic<bool> released{false};    // release has been counted down
  std::atomic<bool> swapReturned{false};
  std::atomic<bool> firstCallDone{false};
  std::atomic<int> oldCallsAfterSwap{0};
  std::atomic<int> newCalls{0};
  std::atomic<bool> swapInside{false};  // the old callback replaces itself
};
WriteGate* gate = nullptr;

size_t NewWrite(const void*, size_t, size_t count, FILE*) {
  gate->newCalls.fetch_add(1);
  return count;
}

size_t OldWrite(const void*, size_t, size_t count, FILE*) {
  if (gate->swapReturned.load()) gate->oldCallsAfterSwap.fetch_add(1);
  if (gate->swapInside.load()) {
    AudioSetWriteCallback(&NewWrite);  // returns at once: it would otherwise wait for this very call
    return count;
  }
  if (!gate->firstCallDone.load()) {
    gate->entered.count_down();
    gate->release.wait();
    gate->firstCallDone.store(true);
  }
  return count;
}

// Once AudioSetWriteCallback has returned the old callback is never called again: the swap waits for the
// call under way (a host may close its stream right after), and a callback may replace itself without
// waiting for itself.
TEST_F(ExportsTest, ReplacedWriteCallbackIsNeverCalledAfterTheSwap) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "replaced inside the callback" : "replaced by the host");
    WriteGate state;
    gate = &state;
    state.swapInside.store(inside);
    nqtest::TraceCapture trace(TRACE_DEBUG1);  // not every write's own line
    AudioSetWriteCallback(&OldWrite);
    std::atomic<bool> stop{false};
    const auto releaseFirstCall = [&] {
      if (!state.released.exchange(true)) state.release.count_down();
    };
    nqtest::TestThread recorder(
        [&] {
          compositePacketWriter writer("central.nqm", 5, true, "NULL");
          while (!stop.load()) {
            uint8_t packet[20] = {0x80, 0x00};
            writer.WriteNextPacket(packet, sizeof packet, 0, 1);
          }
        },
        [&] {
          stop.store(true);
          releaseFirstCall();
          // No later test's writes reach this test's callbacks.
          AudioSetWriteCallback(nullptr);
          gate = nullptr;
        });
    if (!inside) {
      ASSERT_TRUE(nqtest::WaitUntil([&] { return state.entered.try_wait(); }));
      std::thread releaser([&] {
        // Released once the swap waits for it; without that wait the swap returns meanwhile and the
        // checks below fail.
        nqtest::WaitUntil([&] { return trace.Contains("waiting for the calls of the old one under way"); }, 10000);
        releaseFirstCall();
      });
      AudioSetWriteCallback(&NewWrite);
      state.swapReturned.store(true);
      EXPECT_TRUE(state.firstCallDone.load());
      releaser.join();
    }
    EXPECT_TRUE(nqtest::WaitUntil([&] { return state.newCalls.load() >= 3; }));
    state.swapReturned.store(true);
    stop.store(true);
    ASSERT_TRUE(recorder.Join());
    EXPECT_EQ(state.oldCallsAfterSwap.load(), 0);
    AudioSetWriteCallback(nullptr);
    gate = nullptr;
  }
}

}  // namespace
