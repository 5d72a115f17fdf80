// The test bridge's signalling: the session requests and their answers, the refusals its options make,
// the "Nq" check, the record of every request, and input that is no request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "BridgeSignalling.h"
#include "BridgeTestSupport.h"
#include "TestBridge.h"
#include "platform/Clock.h"
#include "protocol/Authorization.h"
#include "protocol/Session.h"
#include "protocol/Transport.h"

using bridgetest::RequestText;
using bridgetest::SignallingClient;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

namespace {

const std::string kOffer =
    "Transport: RTP/AVP/UDP;unicast;client_port=5004-5005, RTP/AVP/TCP;unicast;uniport;client_port=5006-5007\r\n";

std::string SessionOf(const nq::protocol::Response& response) {
  return nq::protocol::Session(response.fields_.GetOr("Session", "")).id_.Text();
}

}  // namespace

// A whole session as the bridge client runs it: every answer echoes its CSeq, SETUP offers both media
// transports at the bridge's ports, and the record holds each request as it came.
TEST(TestBridgeSignalling, AnswersASessionAndRecordsIt) {
  Options options;
  options.credential = "meeting=77;key=" + nq::protocol::EncodeBase64(nq::protocol::Bridge::ScrambleKey("k3y"));
  options.portFile = ::testing::TempDir() + "testbridge-port-" + std::to_string(getpid());
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  {
    std::ifstream in(options.portFile);
    int port = 0;
    in >> port;
    EXPECT_EQ(port, bridge.SignallingPort());
  }
  std::remove(options.portFile.c_str());
  SignallingClient client(bridge.SignallingPort());
  ASSERT_TRUE(client.Connected());

  const std::string nq = "Nq: " + nq::protocol::Bridge("77", "k3y").ToString() + "\r\n";
  const nq::protocol::Response setup = client.Exchange(RequestText("SETUP", 1, kOffer + nq));
  ASSERT_TRUE(setup.IsValid());
  EXPECT_EQ(setup.status_.Get(), 200) << setup.ToString();
  EXPECT_EQ(setup.fields_.GetOr("CSeq", ""), "1");
  const std::string session = SessionOf(setup);
  ASSERT_FALSE(session.empty());
  nq::protocol::TransportList transports;
  transports.FromString(setup.fields_.GetOr("Transport", ""));
  ASSERT_EQ(transports.Size(), 2) << setup.ToString();
  const nq::protocol::Transport& udp = *transports.begin();
  const nq::protocol::Transport& tcp = *std::next(transports.begin());
  EXPECT_EQ(udp.lowerTransport_, "UDP");
  EXPECT_EQ(udp.source_, "127.0.0.1");
  EXPECT_EQ(udp.serverPort_.Low().Get(), bridge.UdpPort());
  EXPECT_EQ(udp.serverPort_.High().Get(), bridge.UdpPort() + 1);
  EXPECT_FALSE(udp.uniport_);
  EXPECT_EQ(tcp.lowerTransport_, "TCP");
  EXPECT_EQ(tcp.serverPort_.Low().Get(), bridge.TcpPort());

  const std::string withSession = "Session: " + session + "\r\n";
  struct Step {
    std::string method;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"SET_PARAMETER", "repeat_mode: off\r\n"}, {"SET_PARAMETER", "create_stream: 0\r\n"},
      {"SET_PARAMETER", "set_encoding: 0 SPEEX-16K-MONO\r\n"}, {"SET_PARAMETER", "modify_stream: 0 42 512\r\n"},
      {"PLAY", ""}, {"PAUSE", ""}, {"PING", ""}, {"TEARDOWN", ""}};
  int cseq = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.body);
    const nq::protocol::Response answer = client.Exchange(RequestText(step.method, cseq, withSession, step.body));
    EXPECT_EQ(answer.status_.Get(), 200) << answer.ToString();
    EXPECT_EQ(answer.fields_.GetOr("CSeq", ""), std::to_string(cseq));
    ++cseq;
  }
  // The session is gone after TEARDOWN.
  EXPECT_EQ(client.Exchange(RequestText("PING", cseq, withSession)).status_.Get(), 454);

  const Snapshot s = bridge.GetSnapshot();
  ASSERT_EQ(s.requests.size(), steps.size() + 2);
  EXPECT_EQ(s.requests[0].method, "SETUP");
  EXPECT_EQ(s.requests[0].Header("CSeq"), "1");
  EXPECT_TRUE(s.requests[0].HasHeader("NQ"));
  EXPECT_EQ(s.requests[0].status, 200);
  EXPECT_EQ(s.requests[3].body, "set_encoding: 0 SPEEX-16K-MONO\r\n");
  EXPECT_EQ(s.requests[3].Header("Session"), session);
  EXPECT_EQ(s.CountRequests("SET_PARAMETER"), 4u);
  EXPECT_EQ(s.LastRequest("PING")->status, 454);
  EXPECT_EQ(s.parameters.at("repeat_mode"), "off");
  EXPECT_EQ(s.parameters.at("modify_stream"), "0 42 512");
  EXPECT_EQ(s.sessions, 0);
  EXPECT_EQ(s.lastSessionId, session);
  EXPECT_NE(bridge.Summary().find("SET_PARAMETER: 4x200"), std::string::npos) << bridge.Summary();
}

// What the options and the requests make the bridge refuse, one line per case.
TEST(TestBridgeSignalling, Refusals) {
  const std::string plainKey = "Nq: " + nq::protocol::Bridge("", "secret").ToString() + "\r\n";
  const std::string wrongKey = "Nq: " + nq::protocol::Bridge("", "Secret").ToString() + "\r\n";
  struct Case {
    const char* name;
    std::function<void(Options&)> configure;
    std::string setupHeaders;
    std::string parameter;  // sent after a successful SETUP; "" for none
    int status;             // of the SETUP, or of the parameter when one is sent
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"meeting full", [](Options& o) { o.meetingLimit = 0; }, kOffer, "", 503, "Meeting size limit of 0 reached"},
      {"no Nq", [](Options& o) { o.credential = "secret"; }, kOffer, "", 401, "Unauthorized"},
      {"wrong key", [](Options& o) { o.credential = "secret"; }, kOffer + wrongKey, "", 401, "Unauthorized"},
      {"plain credential as key", [](Options& o) { o.credential = "secret"; }, kOffer + plainKey, "", 200, "OK"},
      {"no transport offered", [](Options&) {}, "", "", 461, "Unsupported Transport"},
      {"stream refused", [](Options& o) { o.refuseCreateStream = true; }, kOffer, "create_stream: 0\r\n", 500,
       "Stream creation refused"},
      {"unknown parameter", [](Options&) {}, kOffer, "volume: 3\r\n", 451, "Parameter Not Understood"},
      {"encoding without stream", [](Options&) {}, kOffer, "set_encoding: PCMU\r\n", 451, "Parameter Not Understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    c.configure(options);
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    SignallingClient client(bridge.SignallingPort());
    nq::protocol::Response answer = client.Exchange(RequestText("SETUP", 1, c.setupHeaders));
    if (!c.parameter.empty()) {
      ASSERT_EQ(answer.status_.Get(), 200);
      answer = client.Exchange(RequestText("SET_PARAMETER", 2, "Session: " + SessionOf(answer) + "\r\n", c.parameter));
    }
    EXPECT_EQ(answer.status_.Get(), c.status) << answer.ToString();
    EXPECT_EQ(answer.reason_.Text(), c.reason);
    EXPECT_EQ(answer.fields_.GetOr("CSeq", ""), c.parameter.empty() ? "1" : "2");
  }
}

// The reply's transport entries follow the options: single port granted only when asked for, the
// source left out, a ttl, or a whole replacement.
TEST(TestBridgeSignalling, TransportReplyFollowsTheOptions) {
  struct Case {
    const char* name;
    std::function<void(Options&)> configure;
    std::string headers;
    std::string expected;  // with PORT for the UDP port
  };
  const std::vector<Case> cases = {
      {"udp only", [](Options&) {}, "Transport: RTP/AVP/UDP;unicast;client_port=5004-5005\r\n",
       "RTP/AVP/UDP;unicast;source=127.0.0.1;server_port=PORT-PORT1"},
      {"no source, ttl", [](Options& o) { o.transportSource = ""; o.transportTtl = 16; },
       "Transport: RTP/AVP/UDP;unicast;client_port=5004-5005\r\n", "RTP/AVP/UDP;unicast;ttl=16;server_port=PORT-PORT1"},
      {"single port not asked", [](Options& o) { o.grantSinglePort = true; },
       "Transport: RTP/AVP/UDP;unicast;client_port=5004-5005\r\n",
       "RTP/AVP/UDP;unicast;source=127.0.0.1;server_port=46000-46001"},
      {"single port granted", [](Options& o) { o.grantSinglePort = true; },
       "Udp-Singleport: true\r\nTransport: RTP/AVP/UDP;unicast;uniport;client_port=5004-5005\r\n",
       "RTP/AVP/UDP;unicast;source=127.0.0.1;server_port=46000-46001;uniport"},
      {"override", [](Options& o) { o.transportOverride = "RTP/AVP/UDP;unicast;source=192.0.2.7;server_port=5000"; },
       "Transport: RTP/AVP/UDP;unicast;client_port=5004-5005\r\n",
       "RTP/AVP/UDP;unicast;source=192.0.2.7;server_port=5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    c.configure(options);
    TestBridge bridge(options);
    if (!bridge.Start()) {
      // Port 46000 may be in use by another process on this machine.
      EXPECT_TRUE(options.grantSinglePort) << bridge.Error();
      continue;
    }
    SignallingClient client(bridge.SignallingPort());
    const nq::protocol::Response answer = client.Exchange(RequestText("SETUP", 1, c.headers));
    std::string expected = c.expected;
    const std::string port = std::to_string(bridge.UdpPort());
    const std::string next = std::to_string(bridge.UdpPort() + 1);
    for (size_t at; (at = expected.find("PORT1")) != std::string::npos;) expected.replace(at, 5, next);
    for (size_t at; (at = expected.find("PORT")) != std::string::npos;) expected.replace(at, 4, port);
    // Written as the landed transport value writes it.
    nq::protocol::TransportList written;
    written.FromString(expected);
    EXPECT_EQ(answer.fields_.GetOr("Transport", ""), written.ToString());
  }
}

// A silent bridge: the request is recorded and nothing comes back, until the bridge stops and the
// connection closes without a byte. Switched back on, it answers again.
TEST(TestBridgeSignalling, NeverAnswering) {
  nq::platform::ScopedManualClock clock;
  Options options;
  options.neverAnswer = true;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  SignallingClient silent(bridge.SignallingPort());
  ASSERT_TRUE(silent.Send(RequestText("SETUP", 1, kOffer)));
  ASSERT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("SETUP") == 1; }));
  bridge.SetNeverAnswer(false);
  clock->AdvanceMs(1234);
  SignallingClient answered(bridge.SignallingPort());
  EXPECT_EQ(answered.Exchange(RequestText("SETUP", 7, kOffer)).status_.Get(), 200);
  bridge.Stop();
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(silent.Unread(), "");
  const Snapshot s = bridge.GetSnapshot();
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[0].status, 0);
  EXPECT_EQ(s.requests[1].status, 200);
  EXPECT_EQ(s.requests[1].connection, 2);
  // Arrival times on the runtime's clock, which a test moves.
  EXPECT_EQ(s.requests[1].receivedMs - s.requests[0].receivedMs, 1234);
}

// Requests split anywhere or sent back to back read the same; input that can never become a request
// is answered 400 and its connection closed, and the bridge goes on serving others. Closing the
// signalling on demand ends every connection.
TEST(TestBridgeSignalling, ReadsAnyBytesSafely) {
  TestBridge bridge;
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  {
    SignallingClient client(bridge.SignallingPort());
    const std::string text = RequestText("SETUP", 1, kOffer) + RequestText("PING", 2, "Session: x\r\n", "a: b\r\n");
    for (char c : text) ASSERT_TRUE(client.Send(std::string(1, c)));
    EXPECT_EQ(client.Read().status_.Get(), 200);
    EXPECT_EQ(client.Read().status_.Get(), 454);
  }
  const std::vector<std::string> bad = {
      std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9),
      "SETUP rtsp://127.0.0.1/a RTSP/1.0\r\nContent-Length: 99999999\r\n\r\n",
      "SETUP rtsp://127.0.0.1/a RTSP/1.0\r\nContent-Length: -4\r\n\r\n",
      "SETUP rtsp://127.0.0.1/a RTSP/1.0\r\nX: " + std::string(nq::testbridge::kMaxRequestHeader, 'x'),
  };
  for (const std::string& input : bad) {
    SCOPED_TRACE(input.substr(0, 40));
    SignallingClient client(bridge.SignallingPort());
    ASSERT_TRUE(client.Send(input));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Unread().rfind("RTSP/1.0 400 Bad Request", 0), 0u) << client.Unread();
  }
  SignallingClient later(bridge.SignallingPort());
  EXPECT_EQ(later.Exchange(RequestText("SETUP", 3, kOffer)).status_.Get(), 200);
  bridge.CloseSignalling();
  EXPECT_TRUE(later.WaitClosed());
  SignallingClient again(bridge.SignallingPort());
  EXPECT_EQ(again.Exchange(RequestText("PING", 4, "Session: " + bridge.GetSnapshot().lastSessionId + "\r\n")).status_.Get(),
            200);
}
