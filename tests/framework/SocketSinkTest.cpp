// Tests of the outgoing connection sink over loopback: connecting, queueing, the proxy, failures and 410s.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "EndpointTestSupport.h"
#include "framework/SocketSink.h"
#include "protocol/Vocabulary.h"

namespace {

using namespace nq::protocol;
using nq::SocketSink;
using nq::Source;
using nqtest::Peer;
using nqtest::Pump;
using nqtest::RunOnOwnThread;

// A source whose every request goes to one socket sink.
struct Client {
  Source source;
  std::unique_ptr<SocketSink> sink = std::make_unique<SocketSink>();
  Client() { source.Register(Url(), sink.get(), false); }
  ~Client() {
    source.Unregister(Url());
    source.CancelAll();
  }
  bool Finished(Request& request) {
    return Pump([&] { return !source.IsPending(&request); });
  }
};

std::string Answer(const std::string& cseq, int status = 404) {
  return "RTSP/1.0 " + std::to_string(status) + " X\r\nCSeq: " + cseq + "\r\n\r\n";
}

TEST(SocketSink, RequestsQueuedWhileConnectingGoOutInArrivalOrder) {
  RunOnOwnThread([] {
    Socket listener;
    std::string port;
    ASSERT_TRUE(nqtest::Listen(listener, port));
    Client client;
    // Issued from the highest address down, so arrival order is not address order.
    std::array<Request, 3> requests;
    const char* paths[] = {"c", "b", "a"};
    for (int i = 2; i >= 0; --i) {
      requests[i] = Request(Methods::SETUP, Url("rtsp://127.0.0.1:" + port + "/" + paths[i]), Versions::RTSP);
      client.source.Request(&requests[i], -1);
    }
    EXPECT_TRUE(client.sink->IsConnecting() || client.sink->IsConnected());
    Peer peer;
    ASSERT_TRUE(listener.Accept(peer.socket));
    ASSERT_TRUE(peer.ReadUntil("CSeq: 3"));
    EXPECT_EQ(peer.Values("CSeq"), (std::vector<std::string>{"1", "2", "3"}));
    const size_t a = peer.received.find("/a "), b = peer.received.find("/b "), c = peer.received.find("/c ");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(peer.Values("Host"), std::vector<std::string>(3, "127.0.0.1:" + port));
    peer.Send(Answer("2", 405) + Answer("1", 404) + Answer("3", 406));
    for (Request& request : requests) ASSERT_TRUE(client.Finished(request));
    EXPECT_EQ(client.source.GetResponse(&requests[2]).status_.Get(), 404);  // "a", CSeq 1
    EXPECT_EQ(client.source.GetResponse(&requests[1]).status_.Get(), 405);
    EXPECT_EQ(client.source.GetResponse(&requests[0]).status_.Get(), 406);
    EXPECT_TRUE(client.sink->IsConnected());
  });
}

TEST(SocketSink, ProxyTakesEveryConnectionAndRequestsKeepTheirHost) {
  RunOnOwnThread([] {
    Socket listener;
    std::string port;
    ASSERT_TRUE(nqtest::Listen(listener, port));
    SocketSink::Proxy = "127.0.0.1:" + port;
    {
      Client one, two;
      Request a(Methods::SETUP, Url("rtsp://bridge-one.invalid:554/a"), Versions::RTSP);
      Request b(Methods::SETUP, Url("rtsp://bridge-two.invalid:7000/b"), Versions::RTSP);
      one.source.Request(&a, -1);
      two.source.Request(&b, -1);
      Peer first, second;
      ASSERT_TRUE(listener.Accept(first.socket));
      ASSERT_TRUE(listener.Accept(second.socket));
      ASSERT_TRUE(first.ReadUntil("\r\n\r\n"));
      ASSERT_TRUE(second.ReadUntil("\r\n\r\n"));
      const std::string hosts = first.Values("Host").at(0) + " " + second.Values("Host").at(0);
      EXPECT_TRUE(hosts == "bridge-one.invalid:554 bridge-two.invalid:7000" ||
                  hosts == "bridge-two.invalid:7000 bridge-one.invalid:554")
          << hosts;
      EXPECT_EQ((first.received + second.received).find("Proxy-Authorization"), std::string::npos);
    }
    SocketSink::Proxy.clear();
  });
}

TEST(SocketSink, LostConnectionAnswers410WithTheEndpointsError) {
  RunOnOwnThread([] {
    Socket listener;
    std::string port;
    ASSERT_TRUE(nqtest::Listen(listener, port));
    Client client;
    Dispatch::Instance()->Register(&client.sink->GetDisconnectEvent(), nullptr, false);
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:" + port + "/a"), Versions::RTSP);
    client.source.Request(&a, -1);
    Peer peer;
    ASSERT_TRUE(listener.Accept(peer.socket));
    ASSERT_TRUE(peer.ReadUntil("SETUP"));
    peer.socket.Close();
    ASSERT_TRUE(client.Finished(a));
    EXPECT_EQ(client.source.GetResponse(&a).status_.Get(), 410);
    EXPECT_EQ(client.source.GetResponse(&a).reason_.Text(), "Disconnected");
    EXPECT_TRUE(client.sink->GetDisconnectEvent().IsSignalled());
    EXPECT_TRUE(client.sink->IsDisconnected());
    Dispatch::Instance()->Unregister(&client.sink->GetDisconnectEvent());
  });
}

TEST(SocketSink, DestructionAnswers410) {
  RunOnOwnThread([] {
    Socket listener;
    std::string port;
    ASSERT_TRUE(nqtest::Listen(listener, port));
    Client client;
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:" + port + "/a"), Versions::RTSP);
    Request b(Methods::PLAY, Url("rtsp://127.0.0.1:" + port + "/b"), Versions::RTSP);
    client.source.Request(&a, -1);
    Peer peer;
    ASSERT_TRUE(listener.Accept(peer.socket));
    ASSERT_TRUE(Pump([&] { return client.sink->IsConnected(); }));
    client.source.Request(&b, -1);
    ASSERT_TRUE(peer.ReadUntil("PLAY"));
    client.source.Unregister(Url());
    client.sink.reset();
    EXPECT_FALSE(client.source.IsPending(&a));
    EXPECT_FALSE(client.source.IsPending(&b));
    EXPECT_EQ(client.source.GetResponse(&a).status_.Get(), 410);
    EXPECT_EQ(client.source.GetResponse(&b).status_.Get(), 410);
  });
}

TEST(SocketSink, RefusedAndInvalidTargets) {
  RunOnOwnThread([] {
    std::string port;
    {
      Socket closed;
      ASSERT_TRUE(nqtest::Listen(closed, port));
    }  // nobody listens there any more
    Client client;
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:" + port + "/a"), Versions::RTSP);
    client.source.Request(&a, -1);
    ASSERT_TRUE(client.Finished(a));
    const Response& refused = client.source.GetResponse(&a);
    EXPECT_TRUE(refused.status_.Get() == 410 || refused.status_.Get() == 503) << refused.status_.Get();
    EXPECT_EQ(refused.reason_.Text(), "Connection refused");
    EXPECT_TRUE(client.sink->GetDisconnectEvent().IsSignalled());

    Client other;
    Request relative(Methods::SETUP, Url("/only/a/path"), Versions::RTSP);
    other.source.Request(&relative, -1);
    EXPECT_FALSE(other.source.IsPending(&relative));
    EXPECT_EQ(other.source.GetResponse(&relative).status_.Get(), 404);
    EXPECT_EQ(other.source.GetResponse(&relative).reason_.Text(), "Invalid URL");
  });
}

// Resolves every name to a fixed list of addresses.
class FixedAddressSink : public SocketSink {
 public:
  std::vector<std::string> addresses;

 protected:
  std::vector<std::string> ResolveHost(const std::string&) override { return addresses; }
};

// A listener whose accept queue is full: a further connect to it stays under way.
struct FullListener {
  Socket listener;
  Socket filler;
  bool Open(const std::string& address, const std::string& port) {
    if (!listener.Listen("tcp$" + address + ":" + port, 0, true)) return false;
    filler.SetNonBlocking(true);
    filler.Connect(address + ":" + port);
    return filler.Wait(false, true, false, 2000) != 0;
  }
};

TEST(SocketSink, NextAddressAfterEachConnectTimeOut) {
  RunOnOwnThread([] {
    nq::platform::ScopedManualClock clock;
    Socket good;
    std::string port;
    ASSERT_TRUE(good.Listen("tcp$127.0.0.3:0", 5, true));
    std::string host;
    ASSERT_TRUE(good.GetLocalName(host, port, false));
    FullListener first, second;
    if (!first.Open("127.0.0.1", port) || !second.Open("127.0.0.2", port)) GTEST_SKIP() << "port taken";

    nqtest::TraceCapture trace(4);
    Source source;
    auto* sink = new FixedAddressSink;
    sink->addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    source.Register(Url(), sink, false);
    Request a(Methods::SETUP, Url("rtsp://bridge.invalid:" + port + "/a"), Versions::RTSP);
    Request b(Methods::PLAY, Url("rtsp://bridge.invalid:" + port + "/b"), Versions::RTSP);
    source.Request(&a, -1);
    source.Request(&b, -1);
    for (int i = 0; i < 10; ++i) Dispatch::Instance()->Run(0);
    ASSERT_TRUE(sink->IsConnecting()) << trace.Text();
    EXPECT_EQ(sink->GetTarget(), "127.0.0.1:" + port);
    clock->AdvanceMs(SocketSink::kConnectTimeoutMs);
    ASSERT_TRUE(Pump([&] { return sink->GetTarget() == "127.0.0.2:" + port; }));
    clock->AdvanceMs(SocketSink::kConnectTimeoutMs - 1);
    Dispatch::Instance()->Run(0);
    EXPECT_EQ(sink->GetTarget(), "127.0.0.2:" + port);
    clock->AdvanceMs(1);
    Peer peer;
    ASSERT_TRUE(Pump([&] { return sink->GetTarget() == "127.0.0.3:" + port; }));
    ASSERT_TRUE(good.Accept(peer.socket));
    ASSERT_TRUE(peer.ReadUntil("PLAY"));
    EXPECT_LT(peer.received.find("SETUP"), peer.received.find("PLAY"));
    EXPECT_EQ(peer.Values("Host"), std::vector<std::string>(2, "bridge.invalid:" + port));
    const std::string text = trace.Text();
    const size_t two = text.find("ip address count = 2"), one = text.find("ip address count = 1");
    EXPECT_NE(two, std::string::npos);
    EXPECT_NE(one, std::string::npos);
    EXPECT_LT(two, one);
    EXPECT_NE(text.find("Connected TO \"127.0.0.3:" + port + "\""), std::string::npos);
    source.Unregister(Url());
    delete sink;
    EXPECT_EQ(source.GetResponse(&a).status_.Get(), 410);
  });
}

}  // namespace
