// Tests of the message endpoint over a loopback connection: parsing, relaying both ways, limits, sessions, dumps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndpointTestSupport.h"
#include "framework/EndpointSession.h"
#include "framework/SocketSourceSink.h"
#include "protocol/Vocabulary.h"

namespace {

using namespace nq::protocol;
using nq::Source;
using nq::SocketSourceSink;
using nqtest::Peer;
using nqtest::Pump;
using nqtest::RecordingSink;
using nqtest::RunOnOwnThread;

// One accepted connection: the test's peer on one side, an endpoint issuing into a recording node on the other.
struct Connection {
  Peer peer;
  RecordingSink node;
  std::unique_ptr<SocketSourceSink> endpoint;

  explicit Connection(int32_t mode = SocketSourceSink::Raw) {
    Socket server;
    EXPECT_TRUE(nqtest::TcpPair(peer.socket, server));
    endpoint = std::make_unique<SocketSourceSink>(server, false, mode);
    endpoint->Register(Url(), &node, false);
    EXPECT_TRUE(endpoint->Start());
  }
  bool NodeHolds(size_t n) {
    return Pump([&] { return node.texts.size() >= n; });
  }
};

std::string RtspRequest(const std::string& method, const std::string& url, const std::string& cseq,
                        const std::string& extra = "") {
  return method + " " + url + " RTSP/1.0\r\nCSeq: " + cseq + "\r\n" + extra + "\r\n";
}

TEST(SocketSourceSink, MessagesInOneReadInOrderAndHalfMessageKept) {
  RunOnOwnThread([] {
    Connection c;
    const std::string third = RtspRequest("PLAY", "/c", "3");
    c.peer.Send(RtspRequest("SETUP", "/a", "1") + RtspRequest("PING", "/b", "2") + third.substr(0, 20));
    ASSERT_TRUE(c.NodeHolds(2));
    EXPECT_NE(c.node.texts[0].find("SETUP /a"), std::string::npos);
    EXPECT_NE(c.node.texts[1].find("PING /b"), std::string::npos);
    EXPECT_EQ(c.endpoint->GetInputSize(), 20u);
    c.peer.Send(third.substr(20));
    ASSERT_TRUE(c.NodeHolds(3));
    EXPECT_NE(c.node.texts[2].find("PLAY /c"), std::string::npos);
    EXPECT_TRUE(c.endpoint->IsInputEmpty());
  });
}

TEST(SocketSourceSink, InputLimitRaisesErrorSixWithoutReading) {
  RunOnOwnThread([] {
    Connection c;
    EXPECT_EQ(c.endpoint->GetInputLimit(), SocketSourceSink::kDefaultInputLimit);
    c.endpoint->SetInputLimit(1000);
    // A header that never ends: the endpoint may hold 1000 bytes of it and no more.
    c.peer.Send("SETUP /a RTSP/1.0\r\nX-Long: " + std::string(3000, 'a'));
    ASSERT_TRUE(Pump([&] { return c.endpoint->GetError() != nq::NoError; }));
    EXPECT_EQ(c.endpoint->GetError(), nq::InputOverflowed);
    EXPECT_EQ(c.endpoint->GetErrorText(), "Input buffer full");
    EXPECT_EQ(c.endpoint->GetInputSize(), 1000u);
    EXPECT_TRUE(c.endpoint->GetErrorEvent()->IsSignalled());
    EXPECT_TRUE(c.node.texts.empty());
  });
}

TEST(SocketSourceSink, PeerRequestIsRelayedAndAnsweredUnderItsCSeq) {
  RunOnOwnThread([] {
    Connection c;
    c.peer.Send(RtspRequest("DESCRIBE", "rtsp://h:1/x", "5", "Client-Addr: 10.0.0.9\r\nTransfer-Encoding: chunked\r\n") +
                "0\r\n\r\n");
    ASSERT_TRUE(c.NodeHolds(1));
    Request* issued = c.node.held.at(0);
    EXPECT_EQ(issued->url_.Authority(), "");
    EXPECT_EQ(issued->fields_.GetOr("Host", ""), "h:1");
    EXPECT_EQ(issued->fields_.GetOr("Remote-Addr", ""), "127.0.0.1");
    EXPECT_EQ(issued->fields_.GetOr("Client-Addr", ""), "10.0.0.9");  // the peer's own stays
    EXPECT_FALSE(issued->fields_.GetOr("Remote-Port", "").empty());
    EXPECT_EQ(issued->fields_.GetOr("Local-Path", "?"), issued->fields_.GetOr("Server-Path", "!"));
    EXPECT_FALSE(issued->fields_.Has("Transfer-Encoding"));
    EXPECT_EQ(issued->receiver_, c.endpoint.get());
    c.node.Answer(issued, 404);
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.received.rfind("RTSP/1.0 404", 0), 0u);
    EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"5"});
  });
}

TEST(SocketSourceSink, PeerRequestsForLocalFilesAreRefused) {
  for (const std::string url : {"web://localhost/etc/passwd", "file:///etc/passwd", "cgi://h/run", "WEB://h/etc/passwd"}) {
    SCOPED_TRACE(url);
    RunOnOwnThread([&] {
      Connection c;
      c.node.answerAtOnce = 200;
      c.peer.Send(RtspRequest("GET", url, "9"));
      ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
      EXPECT_EQ(c.peer.received.rfind("RTSP/1.0 403", 0), 0u) << c.peer.received;
      EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"9"});
      EXPECT_TRUE(c.node.texts.empty());
    });
  }
  // Without a host the URL does not read at all: never issued either.
  RunOnOwnThread([] {
    Connection c;
    c.node.answerAtOnce = 200;
    c.peer.Send(RtspRequest("GET", "web:///etc/passwd", "9") + RtspRequest("GET", "/ok", "10"));
    for (int i = 0; i < 20; ++i) Dispatch::Instance()->Run(0);
    EXPECT_TRUE(c.node.texts.empty());
    EXPECT_EQ(c.peer.received.find("RTSP/1.0 2"), std::string::npos);
  });
}

TEST(SocketSourceSink, PeerCancelWithdrawsOnlyThePeersOwnRequest) {
  RunOnOwnThread([] {
    Connection c;
    // A local request goes out under CSeq 1.
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request mine(Methods::OPTIONS, Url("rtsp://127.0.0.1:1/m"), Versions::RTSP);
    local.Request(&mine, -1);
    ASSERT_TRUE(c.peer.ReadUntil("OPTIONS"));

    c.peer.Send(RtspRequest("SETUP", "/a", "3"));
    ASSERT_TRUE(c.NodeHolds(1));
    // A keepalive repeats the CSeq; a CANCEL of CSeq 1 names the local request and is ignored.
    c.peer.Send(RtspRequest("SETUP", "/a", "3") + RtspRequest("CANCEL", "/a", "1") + RtspRequest("CANCEL", "/a", "3"));
    ASSERT_TRUE(Pump([&] { return c.node.cancels == 1; }));
    EXPECT_EQ(c.node.texts.size(), 1u);
    EXPECT_TRUE(local.IsPending(&mine));
    c.peer.Send("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&mine); }));
    EXPECT_TRUE(local.GetResponse(&mine).status_.IsSuccess());
  });
}

// The peer's requests and the local ones are numbered apart: a peer request pending under CSeq 1 neither
// hides the local request sent as 1 nor takes its answer, and each answer goes where it belongs.
TEST(SocketSourceSink, PeerAndLocalRequestsUnderOneCSeqStayApart) {
  RunOnOwnThread([] {
    Connection c;
    c.peer.Send(RtspRequest("SETUP", "/a", "1"));
    ASSERT_TRUE(c.NodeHolds(1));
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request mine(Methods::OPTIONS, Url("rtsp://127.0.0.1:1/m"), Versions::RTSP);
    local.Request(&mine, -1);
    ASSERT_TRUE(c.peer.ReadUntil("OPTIONS"));
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"1"});
    c.peer.received.clear();
    c.peer.Send("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&mine); }));
    EXPECT_TRUE(local.GetResponse(&mine).status_.IsSuccess());
    c.node.Answer(c.node.held.at(0), 404);
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.received.rfind("RTSP/1.0 404", 0), 0u);
    EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"1"});
  });
}

TEST(SocketSourceSink, LocalRequestsNumberedAndPairedInEitherOrder) {
  RunOnOwnThread([] {
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    Request b(Methods::PLAY, Url("rtsp://127.0.0.1:1/b"), Versions::RTSP);
    local.Request(&a, -1);
    local.Request(&b, -1);
    ASSERT_TRUE(c.peer.ReadUntil("CSeq: 2"));
    EXPECT_EQ(c.peer.Values("CSeq"), (std::vector<std::string>{"1", "2"}));
    c.peer.Send("RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&a) && !local.IsPending(&b); }));
    EXPECT_TRUE(local.GetResponse(&a).status_.IsSuccess());
    EXPECT_EQ(local.GetResponse(&b).status_.Get(), 404);
    // Both answered, nothing pending: the numbering goes on for the life of the connection, so a late
    // duplicate of an earlier answer cannot be taken for this request.
    Request again(Methods::PING, Url("rtsp://127.0.0.1:1/c"), Versions::RTSP);
    c.peer.received.clear();
    local.Request(&again, -1);
    ASSERT_TRUE(c.peer.ReadUntil("PING"));
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"3"});
    nqtest::TraceCapture trace(4);
    c.peer.Send("RTSP/1.0 500 Late\r\nCSeq: 2\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&again); }));
    EXPECT_TRUE(local.GetResponse(&again).status_.IsSuccess());
    EXPECT_TRUE(trace.Contains("Discarding response (request not found)"));
  });
}

TEST(SocketSourceSink, AnswerWithoutCSeqReachesTheOnlyRequestInFlight) {
  RunOnOwnThread([] {
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request a(Methods::GET, Url("http://127.0.0.1:1/a"), Versions::HTTP10);
    local.Request(&a, -1);
    ASSERT_TRUE(c.peer.ReadUntil("GET"));
    c.peer.Send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&a); }));
    EXPECT_TRUE(local.GetResponse(&a).status_.IsSuccess());

    // With two in flight it belongs to neither.
    Request b(Methods::GET, Url("http://127.0.0.1:1/b"), Versions::HTTP10);
    Request d(Methods::GET, Url("http://127.0.0.1:1/d"), Versions::HTTP10);
    local.Request(&b, -1);
    local.Request(&d, -1);
    nqtest::TraceCapture trace(4);
    c.peer.Send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return trace.Contains("Discarding response (request not found)"); }));
    EXPECT_TRUE(local.IsPending(&b));
    EXPECT_TRUE(local.IsPending(&d));
  });
}

TEST(SocketSourceSink, Http10AndConnectionCloseRules) {
  RunOnOwnThread([] {
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request a(Methods::POST, Url("http://127.0.0.1:1/a"), Versions::HTTP10);
    local.Request(&a, -1);
    ASSERT_TRUE(c.peer.ReadUntil("POST"));
    c.peer.Send("HTTP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&a); }));
    Response& first = local.GetResponse(&a);
    EXPECT_EQ(first.fields_.GetOr("Connection", ""), "Close");
    EXPECT_EQ(first.fields_.GetOr("Cache-Control", ""), "no-cache");
    EXPECT_TRUE(c.endpoint->IsStarted());  // added, not obeyed

    Request b(Methods::GET, Url("http://127.0.0.1:1/b"), Versions::HTTP10);
    local.Request(&b, -1);
    ASSERT_TRUE(c.peer.ReadUntil("GET"));
    c.peer.Send("HTTP/1.1 200 OK\r\nCSeq: 2\r\nConnection: CLOSE\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&b); }));
    EXPECT_TRUE(local.GetResponse(&b).status_.IsSuccess());
    EXPECT_FALSE(c.endpoint->IsStarted());
    EXPECT_EQ(c.endpoint->GetError(), nq::Disconnected);
    EXPECT_EQ(c.endpoint->GetErrorText(), "Disconnected");
  });
}

TEST(SocketSourceSink, CredentialsNeverReachTheTrace) {
  RunOnOwnThread([] {
    nqtest::TraceCapture trace(7);
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    a.fields_.Set("Nq", "meeting=secret-descriptor", true);
    a.fields_.Set("Authorization", "Basic c2VjcmV0LXVzZXI6cGFzcw==", true);
    local.Request(&a, -1);
    ASSERT_TRUE(c.peer.ReadUntil("SETUP"));
    ASSERT_TRUE(c.peer.ReadUntil("c2VjcmV0"));  // the wire carries them
    c.peer.Send(RtspRequest("SETUP", "/b", "4", "Nq: peer-secret\r\nAuthorization: Basic cGVlcg==\r\n"));
    ASSERT_TRUE(c.NodeHolds(1));
    c.node.Answer(c.node.held.at(0), 200);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("<hidden>"), std::string::npos);
    for (const char* secret : {"secret-descriptor", "c2VjcmV0", "peer-secret", "cGVlcg=="})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  });
}

TEST(SocketSourceSink, PendingLocalRequestsGet410WhenTheEndpointGoes) {
  RunOnOwnThread([] {
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    local.Request(&a, -1);
    ASSERT_TRUE(c.peer.ReadUntil("SETUP"));
    c.peer.Send(RtspRequest("SETUP", "/peer", "8"));
    ASSERT_TRUE(c.NodeHolds(1));
    EXPECT_GE(nq::EndpointSessions::Count(), 1u);
    local.Unregister(Url());
    c.endpoint.reset();
    EXPECT_FALSE(local.IsPending(&a));
    EXPECT_EQ(local.GetResponse(&a).status_.Get(), 410);
    EXPECT_EQ(c.node.cancels, 1);  // the peer's request was withdrawn from the node
    EXPECT_EQ(nq::EndpointSessions::Count(), 0u);
  });
}

TEST(SocketSourceSink, ChannelOfAnotherConnectionDoesNotReachItsSession) {
  RunOnOwnThread([] {
    Connection a;
    Connection b;
    a.peer.Send(RtspRequest("SETUP", "/a", "1", "Channel: shared\r\n"));
    ASSERT_TRUE(a.NodeHolds(1));
    // b's peer names a's channel and a's own session: both stay a's.
    b.peer.Send(RtspRequest("SETUP", "/b", "1", "Channel: shared\r\n") +
                RtspRequest("PLAY", "/b", "2", "Channel: " + a.endpoint->GetSessionId() + "\r\n"));
    ASSERT_TRUE(b.NodeHolds(2));
    EXPECT_EQ(a.node.cancels, 0);
    a.node.Answer(a.node.held.at(0), 404);
    ASSERT_TRUE(a.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(a.peer.received.rfind("RTSP/1.0 404", 0), 0u);
    b.node.Answer(b.node.held.at(0), 201);
    b.node.Answer(b.node.held.at(0), 202);
    ASSERT_TRUE(b.peer.ReadUntil("RTSP/1.0 202"));
    EXPECT_NE(b.peer.received.find("RTSP/1.0 201"), std::string::npos);
    EXPECT_EQ(a.peer.received.find("RTSP/1.0 201"), std::string::npos);
  });
}

// A peer that floods the connection with fresh "Channel" values: answers to nothing sent and the peer's
// cancellations make no session at all; its requests make at most kMaxPeerSessions (the connection's own
// included), and the rest are refused 503 with nothing kept.
TEST(SocketSourceSink, ChannelFloodsKeepTheSessionsBounded) {
  nqtest::TraceCapture quiet(0);
  constexpr int kFlood = 200;
  // Message i of a flood: an answer, or a request of that method, under a channel of its own.
  auto message = [](const std::string& kind, int i) {
    const std::string n = std::to_string(i);
    if (kind == "answer") return "RTSP/1.0 200 OK\r\nCSeq: " + n + "\r\nChannel: c" + n + "\r\n\r\n";
    return RtspRequest(kind, "/x", n, "Channel: c" + n + "\r\n");
  };
  constexpr size_t kAccepted = nq::IOSourceSink::kMaxPeerSessions - 1;  // beside the connection's own
  struct Case {
    const char* name;
    size_t heldByNode;  // requests the node received
    int refused;        // 503 answers
  };
  const Case cases[] = {
      {"answer", 0, 0},
      {"CANCEL", 0, 0},
      {"SETUP", kAccepted, kFlood - static_cast<int>(kAccepted)},
  };
  for (const Case& c : cases) {
    RunOnOwnThread([&c, &message] {
      Connection connection;
      const size_t before = nq::EndpointSessions::Count();
      std::string flood;
      for (int i = 1; i <= kFlood; ++i) flood += message(c.name, i);
      // A request without a channel after the flood tells when the endpoint has read it all.
      flood += RtspRequest("PLAY", "/end", "99999");
      connection.peer.Send(flood);
      ASSERT_TRUE(connection.NodeHolds(c.heldByNode + 1)) << c.name;
      EXPECT_EQ(connection.node.texts.size(), c.heldByNode + 1) << c.name;
      EXPECT_LE(nq::EndpointSessions::Count() - before, nq::IOSourceSink::kMaxPeerSessions) << c.name;
      if (c.refused > 0) {
        ASSERT_TRUE(connection.peer.ReadUntil("CSeq: " + std::to_string(kFlood))) << c.name;
        size_t refusals = 0;
        for (size_t at = connection.peer.received.find(" 503 "); at != std::string::npos;
             at = connection.peer.received.find(" 503 ", at + 1))
          ++refusals;
        EXPECT_EQ(refusals, static_cast<size_t>(c.refused)) << c.name;
      } else {
        EXPECT_EQ(nq::EndpointSessions::Count(), before) << c.name;
      }
    });
  }
}

TEST(SocketSourceSink, InputTimeOutOnTheManualClock) {
  RunOnOwnThread([] {
    nq::platform::ScopedManualClock clock;
    Connection c;
    c.endpoint->SetInputTimeout(3000);
    clock->AdvanceMs(2999);
    Dispatch::Instance()->Run(0);
    EXPECT_EQ(c.endpoint->GetError(), nq::NoError);
    clock->AdvanceMs(1);
    ASSERT_TRUE(Pump([&] { return c.endpoint->GetError() != nq::NoError; }));
    EXPECT_EQ(c.endpoint->GetError(), nq::InputTimedOut);
    EXPECT_EQ(c.endpoint->GetErrorText(), "Input timed out");
  });
}

TEST(SocketSourceSink, HandshakeDetectionTable) {
  struct Case {
    std::vector<uint8_t> first;
    bool tls;
  };
  const Case cases[] = {
      {{0x16, 0x03, 0x01, 0x00}, true},  // TLS handshake record
      {{0x80, 0x2E, 0x01, 0x03}, true},  // SSL 2.0-format ClientHello offering version 3
      {{'G', 'E', 'T', ' '}, false},
      {{'O', 'P', 'T', 'I'}, false},
      {{0x16, 0x02, 0x01, 0x02}, false},
  };
  for (const Case& test : cases) EXPECT_EQ(nq::IsSslHandshake(test.first.data()), test.tls);
  EXPECT_FALSE(nq::IsSslHandshake(nullptr));
}

TEST(SocketSourceSink, DetectionWaitsForFourBytesThenReadsThemPlain) {
  RunOnOwnThread([] {
    Connection c(SocketSourceSink::Detect);
    EXPECT_EQ(c.endpoint->GetTransport(), "raw");
    c.peer.Send("GET");
    for (int i = 0; i < 20; ++i) Dispatch::Instance()->Run(0);
    EXPECT_EQ(c.endpoint->GetMode(), SocketSourceSink::Detect);
    EXPECT_EQ(c.endpoint->GetError(), nq::NoError);
    c.peer.Send(" /x HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.NodeHolds(1));
    EXPECT_EQ(c.endpoint->GetMode(), SocketSourceSink::Raw);
    EXPECT_EQ(c.node.texts[0].rfind("GET /x", 0), 0u);
  });
}

TEST(SocketSourceSink, NameAndAddressesAreNumeric) {
  RunOnOwnThread([] {
    Connection c;
    std::string address, port, local;
    ASSERT_TRUE(c.endpoint->GetRemoteAddress(address));
    ASSERT_TRUE(c.endpoint->GetRemotePort(port));
    ASSERT_TRUE(c.endpoint->GetLocalPort(local));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(c.endpoint->GetName(), "127.0.0.1:" + port + "->127.0.0.1:" + local);
    c.endpoint->Stop();
    EXPECT_EQ(c.endpoint->GetError(), nq::Disconnected);
    EXPECT_EQ(c.endpoint->GetErrorText(), "Disconnected");
  });
}

TEST(SocketSourceSink, PostCarriesItsMethodAndLocalRedirectNamesTheHost) {
  RunOnOwnThread([] {
    Connection c;
    c.peer.Send(std::string("POST /form?method=PUT HTTP/1.0\r\nCSeq: 1\r\n\r\n") +
                "POST /form?method= HTTP/1.0\r\nCSeq: 2\r\n\r\n" +
                RtspRequest("DESCRIBE", "/old/x", "3", "Host: bridge:554\r\nSet-Cookie: k=v\r\n"));
    ASSERT_TRUE(c.NodeHolds(3));
    EXPECT_EQ(c.node.held[0]->method_.Name(), "PUT");
    EXPECT_EQ(c.node.held[1]->method_.Name(), "POST");
    Request* describe = c.node.held[2];
    c.node.held.pop_back();
    c.node.Redirect(describe, Url("/new/x"));
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.received.rfind("RTSP/1.0 301", 0), 0u) << c.peer.received;
    EXPECT_EQ(c.peer.Values("Location"), std::vector<std::string>{"rtsp://bridge:554/new/x"});
    EXPECT_EQ(c.peer.Values("Set-Cookie"), std::vector<std::string>{"k=v"});
    EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"3"});
  });
}

TEST(SocketSourceSink, LocalCancelWritesCancelUnderTheRequestsCSeq) {
  RunOnOwnThread([] {
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    a.fields_.Set("Call-ID", "call-7", true);
    a.fields_.Set("From", "me", true);
    local.Request(&a, -1);
    ASSERT_TRUE(c.peer.ReadUntil("SETUP"));
    local.Keepalive(&a);
    local.Cancel(&a);
    ASSERT_TRUE(c.peer.ReadUntil("CANCEL"));
    ASSERT_TRUE(c.peer.ReadUntil("From: me"));
    EXPECT_EQ(c.peer.Values("CSeq"), (std::vector<std::string>{"1", "1", "1"}));  // request, keepalive, cancel
    EXPECT_EQ(c.peer.Values("Call-ID").size(), 3u);
    // The next request is numbered on: a late answer under the withdrawn CSeq (to the request or to its CANCEL)
    // is discarded and never taken for it.
    Request b(Methods::TEARDOWN, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    c.peer.received.clear();
    local.Request(&b, -1);
    ASSERT_TRUE(c.peer.ReadUntil("TEARDOWN"));
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.Values("CSeq"), std::vector<std::string>{"2"});
    nqtest::TraceCapture trace(4);
    c.peer.Send("RTSP/1.0 501 Not Implemented\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return trace.Contains("Discarding response to a withdrawn request"); }));
    EXPECT_TRUE(local.IsPending(&b));
    c.peer.Send("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return !local.IsPending(&b); }));
    EXPECT_TRUE(local.GetResponse(&b).status_.IsSuccess());
    // Once answered, that CSeq is forgotten: another answer under it finds nothing.
    c.peer.Send("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return trace.Contains("Discarding response (request not found)"); }));
  });
}

TEST(SocketSourceSink, OutputBeyondItsLimitRaisesErrorSeven) {
  RunOnOwnThread([] {
    Connection c;
    EXPECT_EQ(c.endpoint->GetOutputLimit(), SocketSourceSink::kDefaultOutputLimit);
    c.endpoint->SetOutputLimit(100);
    const std::string big(150, 'x');
    EXPECT_TRUE(c.endpoint->Send(reinterpret_cast<const uint8_t*>(big.data()), 60));
    EXPECT_FALSE(c.endpoint->Send(reinterpret_cast<const uint8_t*>(big.data()), 60));
    EXPECT_EQ(c.endpoint->GetError(), nq::OutputOverflowed);
    EXPECT_EQ(c.endpoint->GetErrorText(), "Output buffer full");
  });
}

// Requests cancelled on a busy connection: only the latest few are remembered for their late answers.
TEST(SocketSourceSink, WithdrawnRequestsAreRememberedUpToTheBound) {
  RunOnOwnThread([] {
    Connection c;
    Source local;
    local.Register(Url(), static_cast<nq::Sink*>(c.endpoint.get()), false);
    const size_t count = nq::EndpointSession::kMaxWithdrawn + 10;
    std::vector<std::unique_ptr<Request>> requests;
    for (size_t i = 0; i < count; ++i) {
      requests.push_back(std::make_unique<Request>(Methods::OPTIONS, Url("rtsp://127.0.0.1:1/m"), Versions::RTSP));
      local.Request(requests.back().get(), -1);
      EXPECT_TRUE(local.Cancel(requests.back().get()));
    }
    const nq::EndpointSession* session = nq::EndpointSessions::Find(c.endpoint.get(), Fields());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->WithdrawnCount(), nq::EndpointSession::kMaxWithdrawn);
    // The latest is still known for what it is; the first is forgotten.
    nqtest::TraceCapture trace(4);
    c.peer.Send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(count) + "\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return trace.Contains("Discarding response (request not found)"); }));
    EXPECT_TRUE(trace.Contains("Discarding response to a withdrawn request"));
  });
}

TEST(SocketSourceSink, IdleSessionTimesOutWithoutLosingTheAnswer) {
  RunOnOwnThread([] {
    nq::platform::ScopedManualClock clock;
    Connection c;
    c.peer.Send(RtspRequest("SETUP", "/a", "4", "Channel: idle\r\n"));
    ASSERT_TRUE(c.NodeHolds(1));
    const size_t sessions = nq::EndpointSessions::Count();
    clock->AdvanceMs(nq::EndpointSession::kIdleTimeoutMs);
    ASSERT_TRUE(Pump([&] { return nq::EndpointSessions::Count() < sessions; }));
    // The session forgot the request; its answer still goes out and its copy is freed.
    c.node.Answer(c.node.held.at(0), 404);
    ASSERT_TRUE(c.peer.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.peer.received.rfind("RTSP/1.0 404", 0), 0u);
  });
}

}  // namespace
