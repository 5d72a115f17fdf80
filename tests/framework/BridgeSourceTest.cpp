// The bridge client against a bridge sink registered in its own locator: the SETUP it writes, what it
// reads from the reply, the keepalive, the bound on unanswered requests, the parameter bodies and
// TEARDOWN. Every scenario runs on a thread of its own, so it has a dispatcher of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "framework/BridgeClientSupport.h"
#include "framework/BridgeSource.h"
#include "framework/Sink.h"
#include "platform/Clock.h"
#include "protocol/Authorization.h"
#include "protocol/Vocabulary.h"
#include "runtime/Dispatch.h"

namespace {

using Req = nq::protocol::Request;
using nq::protocol::Response;
using nq::protocol::Url;
namespace Fields = nq::protocol::HeaderFieldNames;

// The session id and the client port pairs are what the following tests compare against.
const char kBridgeUrl[] = "rtsp://bridge.test:5540/meeting/7";
const char kTransportReply[] = "RTP/AVP/UDP;unicast;source=192.0.2.7;server_port=46010-46011;ttl=16, "
                               "RTP/AVP/TCP;unicast;source=192.0.2.7;server_port=46020-46021";

// The bridge's side: records every request, answers at once unless its method is held.
class FakeBridge : public nq::Sink {
 public:
  // One entry per request as the bridge saw it. atMs is the monotonic time at arrival, which reads
  // the scenario's manual clock, so the keepalive tests can compare exact intervals.
  struct Received {
    std::string method;
    nq::protocol::Fields fields;
    std::string body;
    int64_t atMs;
  };

  // Every request in arrival order, held ones included.
  std::vector<Received> received;
  std::set<std::string> hold;  // methods left unanswered until Release
  // Used for every request that is not held. A non-200 answer carries no body and, for SETUP, no
  // Session or Transport header.
  int status = 200;
  // When empty, the response's reason is left as the Response constructor set it.
  std::string reason;
  // The Transport header of a 200 SETUP answer. An empty string leaves the header out, which the
  // client reports as 461.
  std::string transport = kTransportReply;
  // The Session header of a 200 SETUP answer.
  std::string session = "1234567890;timeout=60";
  std::string body;  // of every 2xx answer

  // Method names in arrival order, used to compare whole request sequences at once.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const Received& r : received) methods.push_back(r.method);
    return methods;
  }
  // Each bool comparison adds 0 or 1.
  size_t Count(const std::string& method) const {
    size_t n = 0;
    for (const Received& r : received) n += r.method == method;
    return n;
  }
  // Answers every held request 200.
  void Release() {
    // Works on a copy and empties held_ first, so the vector being walked is not the one OnCancel
    // erases from.
    const std::vector<Req*> held = held_;
    held_.clear();
    for (Req* request : held) Answer(request, 200, "");
  }

 protected:
  // Records the request before deciding on it. A held method stays pending until Release or until
  // the client cancels it.
  void OnRequest(nq::Source*, Req* request) override {
    received.push_back({request->method_.ToString(), request->fields_, request->body_, nq::platform::MonotonicMs()});
    if (hold.count(request->method_.ToString()) != 0) {
      held_.push_back(request);
      return;
    }
    Answer(request, status, reason);
  }
  // Once the client withdraws a held request (on its time-out or its destruction), Release must
  // not answer it.
  void OnCancel(nq::Source*, Req* request) override { std::erase(held_, request); }

 private:
  // Only a 200 answer gets the body. A SETUP 200 also gets Session and, when set, Transport.
  void Answer(Req* request, int code, const std::string& text) {
    Response response(request->version_, nq::protocol::Status(code));
    if (!text.empty()) response.reason_ = nq::protocol::Reason(text);
    if (code == 200) response.body_ = body;
    if (request->method_ == nq::protocol::Methods::SETUP && code == 200) {
      response.fields_.Set(Fields::Session, session, true);
      if (!transport.empty()) response.fields_.Set(Fields::Transport, transport, true);
    }
    Respond(request, &response);
  }

  // Requests issued by the client and held here, in arrival order.
  std::vector<Req*> held_;
};

// One scenario: a manual clock, the bridge sink and the client wired to it, on a thread of its own.
void Scenario(const std::function<void(nq::platform::ManualClock&, FakeBridge&, nq::AudioBridgeSource&)>& body) {
  // A thread of its own gives the scenario its own Dispatch, so timers and answers from one
  // scenario cannot reach another.
  nqtest::RunOnOwnThread([&] {
    // While this lives, monotonic time is the manual clock, moved only by AdvanceMs or a driver.
    nq::platform::ScopedManualClock clock;
    FakeBridge bridge;
    {
      nq::AudioBridgeSource client;
      client.Register(Url("rtsp://bridge.test:5540"), &bridge, false);
      body(clock.clock(), bridge, client);
    }
  });
}

// Synchronous, so Setup returns only after the reply. The offer covers loopback ports 5004-5005
// for UDP and 5006-5007 for TCP.
bool Connect(nq::AudioBridgeSource& client, const std::string& credential = "", bool singleport = false) {
  client.SetAsynchronous(false);
  const nq::LocalPorts udp = nqtest::LoopbackPorts(5004);
  const nq::LocalPorts tcp = nqtest::LoopbackPorts(5006);
  return client.Setup(Url(kBridgeUrl), &udp, &tcp, credential, singleport);
}

// Runs one pass of the calling thread's dispatcher, delivering what is due now.
void Pass() { Dispatch::Instance()->Run(0); }

TEST(BridgeSource, SetupWritesOfferAndReadsReply) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    // Before any setup the client does not composite; a successful SETUP turns it on (checked at
    // the end).
    EXPECT_FALSE(client.IsCompositing());
    ASSERT_TRUE(Connect(client));
    // Exactly one request: a synchronous Setup sends nothing but the SETUP itself.
    ASSERT_EQ(bridge.received.size(), 1u);
    const FakeBridge::Received& setup = bridge.received[0];
    EXPECT_EQ(setup.method, "SETUP");
    EXPECT_EQ(setup.fields.GetOr(Fields::Transport, ""),
              "RTP/AVP/UDP;unicast;destination=127.0.0.1;client_port=5004-5005, "
              "RTP/AVP/TCP;unicast;destination=127.0.0.1;uniport;client_port=5006-5007");
    // No credential means no Nq header, no singleport means no UdpSingleport header, and a first
    // SETUP has no session to name.
    EXPECT_FALSE(setup.fields.Has(Fields::Nq));
    EXPECT_FALSE(setup.fields.Has(Fields::UdpSingleport));
    EXPECT_FALSE(setup.fields.Has(Fields::Session));

    EXPECT_TRUE(client.IsSetUp());
    EXPECT_TRUE(client.SetupEvent().IsSignalled());
    EXPECT_EQ(client.GetSession(), "1234567890");
    EXPECT_EQ(client.GetUdpLocator(), "udp$192.0.2.7:46010(ttl=16)");
    EXPECT_EQ(client.GetTcpLocator(), "tcp$192.0.2.7:46020");
    // The reply carries no uniport, so no single port is granted even though TCP was offered with
    // uniport.
    EXPECT_FALSE(client.IsSinglePortGranted());
    EXPECT_TRUE(client.IsCompositing());
  });
}

// Each case runs in a fresh scenario. The bridge always grants UDP uniport here, so every case
// expects port 46000 and a granted single port, whatever was asked.
TEST(BridgeSource, SetupHeadersFollowCredentialAndSingleport) {
  const std::string descriptor = nq::protocol::Bridge("room42", "k3y").ToString();
  struct Case {
    const char* name;
    std::string credential;
    bool singleport;
    bool nq;
    std::string meeting;
    std::string key;
  } cases[] = {
      {"nothing", "", false, false, "", ""},
      {"descriptor", descriptor, false, true, "room42", "k3y"},
      {"bare key", "hunter2", false, true, "", "hunter2"},
      {"single port", "", true, false, "", ""},
  };
  for (const Case& c : cases) {
    Scenario([&](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
      bridge.transport = "RTP/AVP/UDP;unicast;source=192.0.2.7;uniport;server_port=5000-5001";
      // Collects trace output, so the test can check that neither the bare key nor the descriptor
      // is ever logged.
      nqtest::TraceCapture trace;
      ASSERT_TRUE(Connect(client, c.credential, c.singleport)) << c.name;
      const nq::protocol::Fields& fields = bridge.received.at(0).fields;
      EXPECT_EQ(fields.Has(Fields::Nq), c.nq) << c.name;
      if (c.nq) {
        const nq::protocol::Bridge sent(fields.GetOr(Fields::Nq, ""));
        EXPECT_EQ(sent.Meeting(), c.meeting) << c.name;
        EXPECT_EQ(sent.Key(), c.key) << c.name;
        // A bare key goes out only inside the descriptor, never verbatim in the header.
        EXPECT_EQ(fields.GetOr(Fields::Nq, "").find("hunter2"), std::string::npos) << c.name;
      }
      // The header is "true" when singleport is asked and absent otherwise.
      EXPECT_EQ(fields.GetOr(Fields::UdpSingleport, ""), c.singleport ? "true" : "") << c.name;
      // With singleport the UDP entry carries "uniport" before client_port; without it,
      // client_port follows "destination" directly.
      EXPECT_NE(fields.GetOr(Fields::Transport, "").find(c.singleport ? "UDP;unicast;destination=127.0.0.1;uniport"
                                                                        : "UDP;unicast;destination=127.0.0.1;client"),
                std::string::npos)
          << c.name;
      EXPECT_EQ(client.GetUdpLocator(), "udp$192.0.2.7:46000") << c.name;
      EXPECT_TRUE(client.IsSinglePortGranted()) << c.name;
      EXPECT_FALSE(trace.Contains("hunter2")) << c.name;
      EXPECT_FALSE(trace.Contains(descriptor)) << c.name;
    });
  }
}

TEST(BridgeSource, SetupWithoutPortsSendsNoTransport) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    client.SetAsynchronous(false);
    // With no ports Setup fails, but the SETUP still goes out (received.at(0) exists), with no
    // Transport header.
    EXPECT_FALSE(client.Setup(Url(kBridgeUrl), nullptr, nullptr, "", false));
    EXPECT_FALSE(bridge.received.at(0).fields.Has(Fields::Transport));
  });
}

// A refusal passes the bridge's status and reason through. A 200 whose Transport yields no usable
// locator for what was offered is turned into a local 461. "kind not offered" answers TCP to a
// UDP-only offer.
TEST(BridgeSource, RefusedOrUnusableSetupFails) {
  struct Case {
    const char* name;
    int status;
    const char* reason;
    const char* transport;
    int expectStatus;
    const char* expectReason;
  } cases[] = {
      {"meeting full", 503, "Meeting size limit of 10 reached", kTransportReply, 503, "Meeting size limit of 10 reached"},
      {"no transport", 200, "", "", 461, "No usable transport in SETUP reply"},
      {"no port", 200, "", "RTP/AVP/UDP;unicast;source=192.0.2.7", 461, "No usable transport in SETUP reply"},
      {"kind not offered", 200, "", "RTP/AVP/TCP;source=192.0.2.7;server_port=1", 461,
       "No usable transport in SETUP reply"},
  };
  for (const Case& c : cases) {
    Scenario([&](nq::platform::ManualClock& clock, FakeBridge& bridge, nq::AudioBridgeSource& client) {
      bridge.status = c.status;
      bridge.reason = c.reason;
      bridge.transport = c.transport;
      client.SetAsynchronous(false);
      const nq::LocalPorts udp = nqtest::LoopbackPorts(5004);
      EXPECT_FALSE(client.Setup(Url(kBridgeUrl), &udp, nullptr, "", false)) << c.name;
      EXPECT_FALSE(client.IsSetUp()) << c.name;
      EXPECT_EQ(client.GetUdpLocator(), "") << c.name;
      EXPECT_EQ(client.GetStatus(), c.expectStatus) << c.name;
      EXPECT_EQ(client.GetReason().ToString(), c.expectReason) << c.name;
      EXPECT_TRUE(client.GetErrorEvent().IsSignalled()) << c.name;
      // Nothing keeps a session that never came up alive.
      clock.AdvanceMs(60000);
      Pass();
      EXPECT_EQ(bridge.Count("PING"), 0u) << c.name;
    });
  }
}

TEST(BridgeSource, KeepalivePingEvery30SecondsAfterEachAnswer) {
  Scenario([](nq::platform::ManualClock& clock, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    ASSERT_TRUE(Connect(client));
    // Asynchronous from here, so a PING does not block the test and a held PING can stay pending.
    client.SetAsynchronous(true);
    // The first keepalive interval is counted from the moment the SETUP answer came back.
    const int64_t setupAt = nq::platform::MonotonicMs();
    // Holding PINGs lets the test choose when each one is answered.
    bridge.hold.insert("PING");

    // One millisecond short of 30000 ms nothing goes out; the next millisecond sends the first
    // PING.
    clock.AdvanceMs(29999);
    Pass();
    EXPECT_EQ(bridge.Count("PING"), 0u);
    clock.AdvanceMs(1);
    Pass();
    ASSERT_EQ(bridge.Count("PING"), 1u);
    EXPECT_EQ(bridge.received.back().atMs - setupAt, 30000);
    EXPECT_EQ(bridge.received.back().fields.GetOr(Fields::Session, ""), "1234567890");

    // The next PING counts from the answer, not from the previous PING.
    clock.AdvanceMs(4000);
    bridge.Release();
    const int64_t answeredAt = nq::platform::MonotonicMs();
    clock.AdvanceMs(29999);
    Pass();
    EXPECT_EQ(bridge.Count("PING"), 1u);
    clock.AdvanceMs(1);
    Pass();
    ASSERT_EQ(bridge.Count("PING"), 2u);
    EXPECT_EQ(bridge.received.back().atMs - answeredAt, 30000);

    // A PING the bridge never answers fails after its time-out, and the keepalive goes on.
    clock.AdvanceMs(60000);
    Pass();
    EXPECT_EQ(client.GetStatus(), 408);
    EXPECT_TRUE(client.GetErrorEvent().IsSignalled());
    clock.AdvanceMs(30000);
    Pass();
    EXPECT_EQ(bridge.Count("PING"), 3u);
  });
}

TEST(BridgeSource, NeverAnsweringBridgeFailsAfterTheBound) {
  for (const char* method : {"SETUP", "SET_PARAMETER", "TEARDOWN"}) {
    Scenario([&](nq::platform::ManualClock& clock, FakeBridge& bridge, nq::AudioBridgeSource& client) {
      // Synchronous, so each call waits for its answer and can only return once the bound expires.
      client.SetAsynchronous(false);
      // SET_PARAMETER and TEARDOWN need a session first, so those runs set up before the hold goes
      // on.
      if (std::string(method) != "SETUP") {
        ASSERT_TRUE(Connect(client));
      }
      bridge.hold.insert(method);
      // Moves the manual clock forward in 50 ms steps while the synchronous call waits, otherwise
      // time would stand still and the bound would never expire.
      nqtest::ClockDriver driver(clock, 50);
      const int64_t start = nq::platform::MonotonicMs();
      bool result = true;
      if (std::string(method) == "SETUP") result = Connect(client);
      if (std::string(method) == "SET_PARAMETER") result = client.CreateStream();
      if (std::string(method) == "TEARDOWN") result = client.Teardown(false);
      const int64_t waited = nq::platform::MonotonicMs() - start;
      EXPECT_FALSE(result) << method;
      EXPECT_EQ(client.GetStatus(), 408) << method;
      EXPECT_EQ(client.GetReason().ToString(), "Request Timeout") << method;
      // The bound is at least 10000 ms; waited measures manual-clock time, not real time.
      EXPECT_GE(waited, 10000) << method;
      // Well short of any other time-out (a loaded machine lets the driver run ahead a little).
      EXPECT_LT(waited, 30000) << method;
    });
  }
}

TEST(BridgeSource, AudioParameterBodies) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    ASSERT_TRUE(Connect(client));
    EXPECT_TRUE(client.SetRepeatModeOff());
    EXPECT_TRUE(client.CreateStream());
    EXPECT_TRUE(client.ModifyStream(42, 512));
    EXPECT_TRUE(client.SetEncoding("SPEEX-16K-MONO"));
    // Each body is one "name: value" line ending in CRLF, and stream-related bodies name stream 0
    // first, as in "modify_stream: 0 42 512".
    const std::vector<std::string> bodies = {"repeat_mode: off\r\n", "create_stream: 0\r\n",
                                             "modify_stream: 0 42 512\r\n", "set_encoding: 0 SPEEX-16K-MONO\r\n"};
    // The SETUP plus one SET_PARAMETER per call.
    ASSERT_EQ(bridge.received.size(), 1 + bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
      const FakeBridge::Received& r = bridge.received[1 + i];
      EXPECT_EQ(r.method, "SET_PARAMETER");
      EXPECT_EQ(r.body, bodies[i]);
      EXPECT_EQ(r.fields.GetOr(Fields::ContentType, ""), "text/parameters");
      EXPECT_EQ(r.fields.GetOr(Fields::Session, ""), "1234567890");
    }
    EXPECT_TRUE(client.SetParameterEvent().IsSignalled());
    // After "repeat_mode: off" the client is not repeating and keeps compositing.
    EXPECT_FALSE(client.IsRepeatMode());
    EXPECT_TRUE(client.IsCompositing());

    // Names that are not audio formats never reach a body.
    for (const char* bad : {"", "SPEEX-16K-MONO\r\nrepeat_mode: on", "nonsense"}) EXPECT_FALSE(client.SetEncoding(bad));
    EXPECT_EQ(bridge.received.size(), 1 + bodies.size());

    // A refused parameter reports the bridge's answer.
    bridge.status = 454;
    bridge.reason = "Session Not Found";
    EXPECT_FALSE(client.CreateStream());
    EXPECT_EQ(client.GetStatus(), 454);
    EXPECT_EQ(client.GetReason().ToString(), "Session Not Found");
  });
}

TEST(BridgeSource, SessionStateRequests) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    ASSERT_TRUE(Connect(client));
    // Each state request sets its own state. Record clears both playing and paused, as the checks
    // below show.
    EXPECT_TRUE(client.Play());
    EXPECT_TRUE(client.IsPlaying());
    EXPECT_TRUE(client.PlayEvent().IsSignalled());
    EXPECT_TRUE(client.Pause());
    EXPECT_TRUE(client.IsPaused());
    EXPECT_TRUE(client.Record());
    EXPECT_TRUE(client.IsRecording());
    EXPECT_FALSE(client.IsPlaying());
    EXPECT_FALSE(client.IsPaused());
    EXPECT_EQ(bridge.Methods(), (std::vector<std::string>{"SETUP", "PLAY", "PAUSE", "RECORD"}));
    for (size_t i = 1; i < bridge.received.size(); ++i)
      EXPECT_EQ(bridge.received[i].fields.GetOr(Fields::Session, ""), "1234567890");

    // A parameter read back from the bridge: a repeating bridge does not mix.
    bridge.body = "repeat_mode: on\r\n";
    std::string value;
    nq::protocol::Fields fields;
    EXPECT_TRUE(client.GetParameter("repeat_mode", value, fields, true));
    EXPECT_EQ(value, "on");
    EXPECT_EQ(bridge.received.back().method, "GET_PARAMETER");
    // The request body is just the name and CRLF, with an Accept header asking for
    // text/parameters.
    EXPECT_EQ(bridge.received.back().body, "repeat_mode\r\n");
    EXPECT_EQ(bridge.received.back().fields.GetOr(Fields::Accept, ""), "text/parameters");
    EXPECT_TRUE(client.IsRepeatMode());
    EXPECT_FALSE(client.IsCompositing());
    bridge.body.clear();

    // A line end in a name or value would add lines of its own to the body: refused, nothing sent.
    const size_t sent = bridge.received.size();
    EXPECT_FALSE(client.SetParameter("create_stream", "0\r\nrepeat_mode: on"));
    EXPECT_FALSE(client.SetParameter("a\nb", "0"));
    EXPECT_FALSE(client.GetParameter("a\r\nb", value, fields, true));
    EXPECT_EQ(bridge.received.size(), sent);
  });
}

TEST(BridgeSource, SetupFromOneLocalAddress) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    client.SetAsynchronous(false);
    bridge.transport = "RTP/AVP/UDP;unicast;source=192.0.2.7;server_port=5000";
    EXPECT_TRUE(client.ParseAddress(Url(kBridgeUrl), "udp$127.0.0.1:6000", "", false));
    EXPECT_EQ(bridge.received.at(0).fields.GetOr(Fields::Transport, ""),
              "RTP/AVP/UDP;unicast;destination=127.0.0.1;client_port=6000-6001");
    EXPECT_EQ(client.GetUdpLocator(), "udp$192.0.2.7:5000");
    // A malformed locator makes ParseAddress fail.
    EXPECT_FALSE(client.ParseAddress(Url(kBridgeUrl), "bad(", "", false));
  });
}

TEST(BridgeSource, TeardownEndsTheSession) {
  Scenario([](nq::platform::ManualClock& clock, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    ASSERT_TRUE(Connect(client));
    EXPECT_TRUE(client.Teardown(false));
    ASSERT_EQ(bridge.Methods(), (std::vector<std::string>{"SETUP", "TEARDOWN"}));
    // TEARDOWN names the session it ends. Afterwards the session id and both locators are empty
    // and compositing is off.
    EXPECT_EQ(bridge.received.back().fields.GetOr(Fields::Session, ""), "1234567890");
    EXPECT_FALSE(client.IsSetUp());
    EXPECT_EQ(client.GetSession(), "");
    EXPECT_EQ(client.GetUdpLocator(), "");
    EXPECT_EQ(client.GetTcpLocator(), "");
    EXPECT_TRUE(client.TeardownEvent().IsSignalled());
    EXPECT_FALSE(client.IsCompositing());
    // 120000 ms, four keepalive intervals, pass with no PING, so teardown stopped the keepalive.
    clock.AdvanceMs(120000);
    Pass();
    EXPECT_EQ(bridge.Count("PING"), 0u);
    // Not set up: nothing to send.
    EXPECT_TRUE(client.Teardown(false));
    EXPECT_EQ(bridge.received.size(), 2u);

    // A local teardown (also what destruction does) sends nothing.
    ASSERT_TRUE(Connect(client));
    // A local teardown clears the state but adds no request, so the method list ends with the
    // second SETUP.
    EXPECT_TRUE(client.Teardown(true));
    EXPECT_FALSE(client.IsSetUp());
    EXPECT_EQ(bridge.Methods(), (std::vector<std::string>{"SETUP", "TEARDOWN", "SETUP"}));
  });
}

// The session state a media thread asks about (the engine's conditions report does, on the RTP session's
// thread) is read while the event loop sets the session up, changes "repeat_mode" both ways, sends other
// parameters and tears the session down: no reading races the event loop's writes (the sanitizers see to
// that), and the event loop's own readings follow each step.
TEST(BridgeSource, SessionStateIsReadableFromAnotherThread) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    std::atomic<bool> stop{false};
    std::atomic<int> readings{0};
    // The reader spins on three state accessors until told to stop. The sum of bools is always >=
    // 0, so readings simply counts iterations. The second lambda stops the reader.
    nqtest::TestThread reader(
        [&] {
          while (!stop.load()) {
            readings += client.IsSetUp() + client.IsRepeatMode() + client.IsCompositing() >= 0;
          }
        },
        [&] { stop.store(true); });
    // Many rounds give the reader many chances to overlap each state change on the event loop.
    for (int round = 0; round < 200; ++round) {
      ASSERT_TRUE(Connect(client));
      EXPECT_TRUE(client.SetRepeatModeOff());
      EXPECT_TRUE(client.CreateStream());
      EXPECT_TRUE(client.IsCompositing());
      for (int stream = 1; stream <= 4; ++stream) EXPECT_TRUE(client.ModifyStream(stream, 256));
      bridge.body = "repeat_mode: on\r\n";
      std::string value;
      nq::protocol::Fields fields;
      EXPECT_TRUE(client.GetParameter("repeat_mode", value, fields, true));
      bridge.body.clear();
      // Reading "repeat_mode: on" back turns compositing off in every round, before repeat mode is
      // set off again.
      EXPECT_FALSE(client.IsCompositing());
      EXPECT_TRUE(client.SetRepeatModeOff());
      EXPECT_TRUE(client.Teardown(false));
      EXPECT_FALSE(client.IsSetUp());
      EXPECT_FALSE(client.IsCompositing());
    }
    stop.store(true);
    // Join reports whether the reader finished.
    ASSERT_TRUE(reader.Join());
    // At least one reading must have happened for the run to show anything.
    EXPECT_GT(readings.load(), 0);
  });
}

TEST(BridgeSource, DestroyedWhileRequestsArePending) {
  Scenario([](nq::platform::ManualClock&, FakeBridge& bridge, nq::AudioBridgeSource& client) {
    ASSERT_TRUE(Connect(client));
    // Asynchronous, so CreateStream returns at once while the bridge holds its SET_PARAMETER.
    client.SetAsynchronous(true);
    bridge.hold.insert("SET_PARAMETER");
    EXPECT_FALSE(client.CreateStream());  // asynchronous: still pending
    // While pending, the client reports 418 and signals no error.
    EXPECT_EQ(client.GetStatus(), 418);
    EXPECT_FALSE(client.GetErrorEvent().IsSignalled());
    // The client goes first: it withdraws the request, frees it and sends nothing more.
  });
}

}  // namespace
