// The bridge client and the node against the test bridge on loopback: every request travels from the
// client through the thread's node and its connection sink over TCP, and back. Each scenario runs on a
// thread of its own (its own dispatcher and node) with the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestBridge.h"
#include "common/TestSupport.h"
#include "framework/BridgeClientSupport.h"
#include "framework/BridgeSource.h"
#include "framework/NodeSink.h"
#include "framework/SocketSink.h"
#include "platform/Clock.h"
#include "protocol/Authorization.h"
#include "protocol/Vocabulary.h"
#include "runtime/Dispatch.h"

namespace {

namespace Methods = nq::protocol::Methods;
using nq::protocol::Url;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

// Runs body on a thread of its own with a node and the manual clock. With driveStepMs, a clock driver
// moves time by that step whenever the thread waits (synchronous requests); with 0, time moves only when
// the test says.
// The manual clock is the test's: it must outlive the test bridge, whose thread reads it too.
// The thread is waited for within a bound: one that never ends (a wait whose time never comes, when time
// cannot settle) fails the test, and moving the clock far then ends its waits.
void OnNodeThread(nq::platform::ScopedManualClock& clock, int driveStepMs,
                  const std::function<void(nq::platform::ManualClock&, nq::NodeSink&)>& body) {
  nqtest::TestThread node(
      [&] {
        nq::NodeSink::Initialize();
        {
          std::unique_ptr<nqtest::ClockDriver> driver;
          if (driveStepMs > 0) driver = std::make_unique<nqtest::ClockDriver>(clock.clock(), driveStepMs);
          body(clock.clock(), *nq::NodeSink::GetCurrent());
        }
        nq::NodeSink::Uninitialize();
      },
      [&] { clock->AdvanceMs(1000000); });
  ASSERT_TRUE(node.Join(120000)) << "the node thread did not end: " << clock->DescribeWaiters();
}

// Delivers the thread's events until condition holds (real time, bounded); time stands still.
bool PumpUntil(const std::function<bool()>& condition) {
  return nqtest::WaitUntil([&] {
    Dispatch::Instance()->Run(0);
    return condition();
  });
}

bool ConnectTo(nq::AudioBridgeSource& client, const std::string& url, const std::string& credential,
               bool singleport = false) {
  client.SetAsynchronous(false);
  const nq::LocalPorts udp = nqtest::LoopbackPorts(5004);
  const nq::LocalPorts tcp = nqtest::LoopbackPorts(5006);
  return client.Setup(Url(url), &udp, &tcp, credential, singleport);
}

bool Connect(nq::AudioBridgeSource& client, const TestBridge& bridge, const std::string& credential,
             bool singleport = false) {
  return ConnectTo(client, bridge.Url(), credential, singleport);
}

TEST(BridgeEndToEnd, SessionWithTheTestBridge) {
  nq::platform::ScopedManualClock clock;
  const std::string descriptor = nq::protocol::Bridge("42", "k3y").ToString();
  for (const std::string& credential : {descriptor, std::string("hunter2")}) {
    Options options;
    options.credential = credential;
    options.transportTtl = 16;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
      nqtest::TraceCapture trace;
      nq::AudioBridgeSource client;
      ASSERT_TRUE(Connect(client, bridge, credential)) << client.GetStatus() << " " << client.GetReason();
      const Snapshot setUp = bridge.GetSnapshot();
      const nq::testbridge::RecordedRequest* setup = setUp.LastRequest("SETUP");
      ASSERT_NE(setup, nullptr);
      EXPECT_EQ(setup->status, 200);
      EXPECT_EQ(setup->Header("Transport"),
                "RTP/AVP/UDP;unicast;destination=127.0.0.1;client_port=5004-5005, "
                "RTP/AVP/TCP;unicast;destination=127.0.0.1;uniport;client_port=5006-5007");
      // Read from the wire, "Nq" is spelt "NQ".
      const std::string sentDescriptor = setup->Header("NQ");
      ASSERT_FALSE(sentDescriptor.empty());
      EXPECT_EQ(sentDescriptor.find("hunter2"), std::string::npos);
      EXPECT_EQ(client.GetSession(), setUp.lastSessionId);
      EXPECT_EQ(client.GetUdpLocator(), "udp$127.0.0.1:" + std::to_string(bridge.UdpPort()) + "(ttl=16)");
      EXPECT_EQ(client.GetTcpLocator(), "tcp$127.0.0.1:" + std::to_string(bridge.TcpPort()) + "(ttl=16)");

      EXPECT_TRUE(client.SetRepeatModeOff());
      EXPECT_TRUE(client.CreateStream());
      EXPECT_TRUE(client.ModifyStream(42, 512));
      EXPECT_TRUE(client.SetEncoding("SPEEX-16K-MONO"));
      EXPECT_TRUE(client.Teardown(false));
      const Snapshot done = bridge.GetSnapshot();
      EXPECT_EQ(done.parameters.at("repeat_mode"), "off");
      EXPECT_EQ(done.parameters.at("create_stream"), "0");
      EXPECT_EQ(done.parameters.at("modify_stream"), "0 42 512");
      EXPECT_EQ(done.parameters.at("set_encoding"), "0 SPEEX-16K-MONO");
      ASSERT_EQ(done.CountRequests("TEARDOWN"), 1u);
      EXPECT_EQ(done.LastRequest("TEARDOWN")->Header("Session"), setUp.lastSessionId);
      EXPECT_EQ(done.LastRequest("TEARDOWN")->status, 200);
      EXPECT_EQ(done.sessions, 0);
      // One connection carried the whole session.
      EXPECT_EQ(done.signallingConnections, 1);
      // Not even the most verbose trace shows the credential or the descriptor made of it.
      EXPECT_TRUE(trace.Contains("SETUP"));
      EXPECT_FALSE(trace.Contains(credential));
      EXPECT_FALSE(trace.Contains(sentDescriptor));
    });
  }
}

TEST(BridgeEndToEnd, BridgeRefusals) {
  nq::platform::ScopedManualClock clock;
  struct Case {
    const char* name;
    int meetingLimit;
    std::string bridgeCredential;
    int status;
    std::string reason;
  } cases[] = {
      {"meeting full", 0, "", 503, "Meeting size limit of 0 reached"},
      {"wrong credential", -1, "another", 401, "Unauthorized"},
  };
  for (const Case& c : cases) {
    Options options;
    options.meetingLimit = c.meetingLimit;
    options.credential = c.bridgeCredential;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
      nq::AudioBridgeSource client;
      EXPECT_FALSE(Connect(client, bridge, "hunter2")) << c.name;
      EXPECT_EQ(client.GetStatus(), c.status) << c.name;
      EXPECT_EQ(client.GetReason().ToString(), c.reason) << c.name;
      EXPECT_TRUE(client.GetErrorEvent().IsSignalled()) << c.name;
      EXPECT_FALSE(client.IsSetUp()) << c.name;
    });
  }
}

TEST(BridgeEndToEnd, SilentBridgeFailsAfterTheBound) {
  nq::platform::ScopedManualClock clock;
  Options options;
  options.neverAnswer = true;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
    nq::AudioBridgeSource client;
    const int64_t start = nq::platform::MonotonicMs();
    EXPECT_FALSE(Connect(client, bridge, ""));
    EXPECT_EQ(client.GetStatus(), 408);
    EXPECT_GE(nq::platform::MonotonicMs() - start, 10000);
    EXPECT_EQ(bridge.GetSnapshot().CountRequests("SETUP"), 1u);
  });
}

// A bridge that answers SETUP with redirects: a loop ends after the bound with 508, and a redirect is
// followed only to another bridge, never into the node's local sinks (with the "Nq" credential).
TEST(BridgeEndToEnd, SetupRedirects) {
  nq::platform::ScopedManualClock clock;
  const std::string localFile = (std::filesystem::path(testing::TempDir()) / "redirected-setup").string();
  struct Case {
    std::string location;
    int status;
    std::string reason;
    size_t setups;  // SETUPs the bridge received
  };
  const Case cases[] = {
      {"self", 508, "Too many redirects", 1 + nq::Source::kMaxRedirects},
      {"file://" + localFile, 502, "Redirect refused", 1},
      {"web://127.0.0.1/redirected-setup", 502, "Redirect refused", 1},
      {"cgi:///bin/true", 502, "Redirect refused", 1},
      {"http://127.0.0.1:9/audio", 502, "Redirect refused", 1},
  };
  for (const Case& c : cases) {
    Options options;
    options.setupRedirect = c.location;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
      nq::AudioBridgeSource client;
      EXPECT_FALSE(Connect(client, bridge, "hunter2")) << c.location;
      EXPECT_EQ(client.GetStatus(), c.status) << c.location;
      EXPECT_EQ(client.GetReason().ToString(), c.reason) << c.location;
      EXPECT_FALSE(client.IsSetUp());
      EXPECT_EQ(bridge.GetSnapshot().CountRequests("SETUP"), c.setups) << c.location;
      EXPECT_FALSE(std::filesystem::exists(localFile)) << c.location;
    });
  }
}

// A SETUP redirected to a path under its own ("/audio" to "/audio/sub") goes there as the Location says,
// and the later requests of the session follow the rule it left.
TEST(BridgeEndToEnd, SetupRedirectedUnderItsOwnPathConnects) {
  nq::platform::ScopedManualClock clock;
  Options options;
  options.setupRedirect = "/audio/sub";
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
    nq::AudioBridgeSource client;
    ASSERT_TRUE(Connect(client, bridge, "")) << client.GetStatus() << " " << client.GetReason();
    EXPECT_TRUE(client.SetRepeatModeOff()) << client.GetStatus() << " " << client.GetReason();
    std::vector<std::string> urls;
    for (const nq::testbridge::RecordedRequest& request : bridge.GetSnapshot().requests)
      urls.push_back(request.method + " " + request.url);
    const std::string sub = bridge.Url() + "/sub";
    EXPECT_EQ(urls, (std::vector<std::string>{"SETUP " + bridge.Url(), "SETUP " + sub, "SET_PARAMETER " + sub}));
  });
}

// The redirects of one connect steer none of the next: it asks the bridge it was given again.
TEST(BridgeEndToEnd, EachConnectStartsWithoutTheRedirectsOfTheLast) {
  nq::platform::ScopedManualClock clock;
  TestBridge target;
  ASSERT_TRUE(target.Start()) << target.Error();
  Options options;
  options.setupRedirect = target.Url();
  TestBridge redirecting(options);
  ASSERT_TRUE(redirecting.Start()) << redirecting.Error();
  OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
    nq::AudioBridgeSource client;
    for (int connect = 0; connect < 2; ++connect) {
      ASSERT_TRUE(Connect(client, redirecting, "")) << client.GetStatus() << " " << client.GetReason();
      EXPECT_TRUE(client.Teardown(false));
    }
  });
  EXPECT_EQ(redirecting.GetSnapshot().CountRequests("SETUP"), 2u);
  EXPECT_EQ(target.GetSnapshot().CountRequests("SETUP"), 2u);
}

// A port above 65535 names no port: neither the client's URL nor a redirect's Location with one is
// connected to (the number cut to 16 bits would be another bridge's port), and the reason says why.
TEST(BridgeEndToEnd, PortAboveTheRangeIsRefused) {
  nq::platform::ScopedManualClock clock;
  TestBridge wrappedTo;
  ASSERT_TRUE(wrappedTo.Start()) << wrappedTo.Error();
  const std::string port = std::to_string(wrappedTo.SignallingPort() + 65536);
  const std::string wrapped = "rtsp://127.0.0.1:" + port + "/audio";
  Options options;
  options.setupRedirect = wrapped;
  TestBridge redirecting(options);
  ASSERT_TRUE(redirecting.Start()) << redirecting.Error();
  struct Case {
    std::string url;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {wrapped, 400, "Invalid port " + port + " (above 65535)"},
      {redirecting.Url(), 502, "Redirect refused: invalid port " + port + " (above 65535)"},
  };
  for (const Case& c : cases) {
    OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
      nq::AudioBridgeSource client;
      EXPECT_FALSE(ConnectTo(client, c.url, "")) << c.url;
      EXPECT_EQ(client.GetStatus(), c.status) << c.url;
      EXPECT_EQ(client.GetReason().ToString(), c.reason) << c.url;
    });
  }
  EXPECT_EQ(wrappedTo.GetSnapshot().signallingConnections, 0);
  EXPECT_EQ(redirecting.GetSnapshot().CountRequests("SETUP"), 1u);
}

// A bridge that answers the SETUP only "100 Continue", every 2 s, for ever: each answer restarts the
// request's time-out, yet the SETUP ends with 408 at the request's bound (six time-outs), neither before it
// (as a client whose time-out the answers did not restart would end, after one time-out) nor long after it.
// The clock driver moves time in 100 ms steps, only while the client and the bridge both wait and have looked
// at their sockets since anything happened. Far past the bound the bridge closes the connection, so that a
// client without the bound fails here rather than waiting for ever.
TEST(BridgeEndToEnd, ProvisionalAnswersForEverEndTheSetup) {
  nq::platform::ScopedManualClock clock;
  Options options;
  options.provisionalEverySeconds = 2;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  const int64_t timeoutMs = nq::BridgeSource::kRequestTimeoutSeconds * 1000;
  const int64_t boundMs = nq::Source::kTimeoutLimitFactor * timeoutMs;
  const int64_t startMs = nq::platform::MonotonicMs();
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop.load() && nq::platform::MonotonicMs() - startMs <= 3 * boundMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stop.load()) bridge.CloseSignalling();
  });
  OnNodeThread(clock, 100, [&](nq::platform::ManualClock&, nq::NodeSink&) {
    nq::AudioBridgeSource client;
    const bool connected = Connect(client, bridge, "");
    const int64_t endMs = nq::platform::MonotonicMs();
    EXPECT_FALSE(connected);
    EXPECT_EQ(client.GetStatus(), 408);
    EXPECT_EQ(client.GetReason().ToString(), "Request Timeout");
    // The SETUP leaves after the start and reaches the bridge after it leaves: counted from the start, it lasted
    // at least as long as it really did; counted from its arrival at the bridge, at most.
    const Snapshot s = bridge.GetSnapshot();
    const nq::testbridge::RecordedRequest* setup = s.LastRequest("SETUP");
    ASSERT_NE(setup, nullptr);
    EXPECT_GE(endMs - startMs, boundMs);
    EXPECT_LE(endMs - setup->receivedMs, boundMs + 1000);
    EXPECT_GE(s.provisionalSent, 10u);
  });
  stop.store(true);
  closer.join();
}

// A bridge that answers a SET_PARAMETER a second time, late: every request has a CSeq of its own for
// the whole connection, so the stale answer is dropped and the next request gets its own.
TEST(BridgeEndToEnd, LateDuplicateAnswerIsNotTakenForTheNextRequest) {
  nq::platform::ScopedManualClock clock;
  Options options;
  options.lateDuplicateAnswer = true;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
    nqtest::TraceCapture trace(4);
    nq::AudioBridgeSource client;
    ASSERT_TRUE(Connect(client, bridge, ""));
    EXPECT_TRUE(client.SetRepeatModeOff());
    EXPECT_TRUE(client.CreateStream()) << client.GetStatus() << " " << client.GetReason();
    EXPECT_TRUE(client.Teardown(false)) << client.GetStatus() << " " << client.GetReason();
    EXPECT_TRUE(trace.Contains("Discarding response (request not found)"));
    std::vector<std::string> cseqs;
    for (const nq::testbridge::RecordedRequest& request : bridge.GetSnapshot().requests)
      cseqs.push_back(request.Header("CSeq"));
    EXPECT_EQ(cseqs, (std::vector<std::string>{"1", "2", "3", "4"}));
  });
}

TEST(BridgeEndToEnd, KeepalivePingsOverTheConnection) {
  nq::platform::ScopedManualClock clock;
  TestBridge bridge;
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  OnNodeThread(clock, 0, [&](nq::platform::ManualClock& manual, nq::NodeSink&) {
    nq::AudioBridgeSource client;
    {
      nqtest::ClockDriver driver(manual, 50);
      ASSERT_TRUE(Connect(client, bridge, ""));
    }
    client.SetAsynchronous(true);
    const int64_t start = nq::platform::MonotonicMs();
    // The driver moves time while the thread waits for its events. Two pings are a minute of clock: steps of
    // half a second keep the steps few, each of which every waiting thread has to see on a loaded machine.
    nqtest::ClockDriver driver(manual, 500);
    ASSERT_TRUE(nqtest::WaitUntil([&] {
      Dispatch::Instance()->Run(500);
      return bridge.GetSnapshot().CountRequests("PING") >= 2 && client.PingEvent().IsSignalled();
    }, 20000));
    EXPECT_GE(nq::platform::MonotonicMs() - start, 60000);
    const Snapshot snapshot = bridge.GetSnapshot();
    EXPECT_EQ(snapshot.LastRequest("PING")->Header("Session"), snapshot.lastSessionId);
    EXPECT_EQ(snapshot.LastRequest("PING")->status, 200);
    EXPECT_FALSE(client.GetErrorEvent().IsSignalled());
  });
}

TEST(BridgeEndToEnd, ReplyHostsAndProxy) {
  nq::platform::ScopedManualClock clock;
  struct Case {
    const char* name;
    std::string transportSource;
    bool proxy;
    std::string urlHost;
    std::string expectHost;
  } cases[] = {
      {"source in reply", "127.0.0.1", false, "127.0.0.1", "127.0.0.1"},
      {"no source: URL host", "", false, "127.0.0.1", "127.0.0.1"},
      {"proxy host", "192.0.2.9", true, "bridge.invalid", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Options options;
    options.transportSource = c.transportSource;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    if (c.proxy) nq::SocketSink::Proxy = "127.0.0.1:" + std::to_string(bridge.SignallingPort());
    OnNodeThread(clock, 5, [&](nq::platform::ManualClock&, nq::NodeSink&) {
      nq::AudioBridgeSource client;
      client.SetAsynchronous(false);
      const nq::LocalPorts udp = nqtest::LoopbackPorts(5004);
      const Url url("rtsp://" + c.urlHost + ":" + std::to_string(bridge.SignallingPort()) + "/audio");
      ASSERT_TRUE(client.Setup(url, &udp, nullptr, "", false)) << c.name << ": " << client.GetReason();
      EXPECT_EQ(client.GetUdpLocator(), "udp$" + c.expectHost + ":" + std::to_string(bridge.UdpPort())) << c.name;
      EXPECT_EQ(client.GetTcpLocator(), "") << c.name;
    });
    nq::SocketSink::Proxy.clear();
  }
}

// Node routing over real connections, driven by hand: requests from a plain asynchronous source.
class NodeRouting : public ::testing::Test {
 protected:
  static nq::protocol::Request Ping(const std::string& url) {
    return nq::protocol::Request(Methods::PING, Url(url), nq::protocol::Versions::RTSP);
  }

  // A bridge that does not answer, and a PING to it that it has received and that is pending on the
  // node's connection named name.
  using PendingBody = std::function<void(TestBridge& bridge, nq::NodeSink& node, nq::Source& source,
                                         nq::protocol::Request& ping, const std::string& name)>;
  static void WithPendingPing(const PendingBody& body) {
    nq::platform::ScopedManualClock clock;
    Options options;
    options.neverAnswer = true;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    OnNodeThread(clock, 0, [&](nq::platform::ManualClock&, nq::NodeSink& node) {
      const std::string name = "127.0.0.1:" + std::to_string(bridge.SignallingPort());
      nq::Source source;
      nq::protocol::Request ping = Ping(bridge.Url());
      source.Request(&ping, -1);
      ASSERT_TRUE(PumpUntil([&] { return bridge.GetSnapshot().CountRequests("PING") == 1; }));
      ASSERT_EQ(node.RetainedCount(), 1u);
      body(bridge, node, source, ping, name);
    });
  }
};

TEST_F(NodeRouting, RequestsShareOneConnectionThatExpiresWhenIdle) {
  nq::platform::ScopedManualClock clock;
  TestBridge bridge;
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  OnNodeThread(clock, 0, [&](nq::platform::ManualClock& clock, nq::NodeSink& node) {
    const std::string name = "127.0.0.1:" + std::to_string(bridge.SignallingPort());
    nq::Source source;
    nq::protocol::Request first = Ping(bridge.Url());
    nq::protocol::Request second = Ping(bridge.Url());
    source.Request(&first, -1);
    source.Request(&second, -1);
    ASSERT_TRUE(node.HasSocket(name));
    nq::SocketSink* socket = node.FindSocket(name);
    EXPECT_EQ(node.RetainedCount(), 2u);
    EXPECT_FALSE(node.IsExpiring(name));
    ASSERT_TRUE(PumpUntil([&] { return !source.IsPending(&first) && !source.IsPending(&second); }));
    // The bridge's own answer (a PING without a session), not one the framework made up.
    EXPECT_EQ(source.GetResponse(&first).status_.Get(), 454);
    EXPECT_EQ(source.GetResponse(&second).status_.Get(), 454);
    EXPECT_EQ(bridge.GetSnapshot().signallingConnections, 1);
    EXPECT_EQ(node.FindSocket(name), socket);
    EXPECT_EQ(node.RetainedCount(), 0u);
    EXPECT_TRUE(node.IsExpiring(name));

    // A new request just before the expiry keeps the connection, and its answer starts the expiry again.
    clock.AdvanceMs(99999);
    Dispatch::Instance()->Run(0);
    ASSERT_TRUE(node.HasSocket(name));
    nq::protocol::Request third = Ping(bridge.Url());
    source.Request(&third, -1);
    EXPECT_FALSE(node.IsExpiring(name));
    clock.AdvanceMs(1);
    Dispatch::Instance()->Run(0);
    ASSERT_TRUE(PumpUntil([&] { return !source.IsPending(&third); }));
    EXPECT_EQ(node.FindSocket(name), socket);
    EXPECT_EQ(bridge.GetSnapshot().signallingConnections, 1);
    clock.AdvanceMs(99999);
    Dispatch::Instance()->Run(0);
    EXPECT_TRUE(node.HasSocket(name));
    clock.AdvanceMs(1);
    Dispatch::Instance()->Run(0);
    EXPECT_FALSE(node.HasSocket(name));

    // The next request opens a new connection.
    nq::protocol::Request fourth = Ping(bridge.Url());
    source.Request(&fourth, -1);
    ASSERT_TRUE(PumpUntil([&] { return !source.IsPending(&fourth); }));
    EXPECT_EQ(bridge.GetSnapshot().signallingConnections, 2);
  });
}

TEST_F(NodeRouting, CancellingReleasesTheBinding) {
  WithPendingPing([](TestBridge&, nq::NodeSink& node, nq::Source& source, nq::protocol::Request& request,
                     const std::string& name) {
    EXPECT_FALSE(node.IsExpiring(name));
    EXPECT_TRUE(source.Cancel(&request));
    EXPECT_EQ(node.RetainedCount(), 0u);
    EXPECT_TRUE(node.IsExpiring(name));
    // The same request may be routed again at once.
    source.Request(&request, -1);
    EXPECT_EQ(node.RetainedCount(), 1u);
    EXPECT_TRUE(source.Cancel(&request));
  });
}

TEST_F(NodeRouting, LostConnectionIsReplacedOnTheNextRequest) {
  WithPendingPing([](TestBridge& bridge, nq::NodeSink& node, nq::Source& source, nq::protocol::Request& request,
                     const std::string& name) {
    bridge.CloseSignalling();
    // The pending request fails with the connection, and the node drops the connection sink.
    ASSERT_TRUE(PumpUntil([&] { return !source.IsPending(&request) && !node.HasSocket(name); }));
    EXPECT_EQ(source.GetResponse(&request).status_.Get(), 410);
    EXPECT_EQ(node.RetainedCount(), 0u);
    bridge.SetNeverAnswer(false);
    nq::protocol::Request again = Ping(bridge.Url());
    source.Request(&again, -1);
    ASSERT_TRUE(PumpUntil([&] { return !source.IsPending(&again); }));
    EXPECT_EQ(source.GetResponse(&again).status_.Get(), 454);
    EXPECT_EQ(bridge.GetSnapshot().signallingConnections, 2);
  });
}

TEST_F(NodeRouting, DestroyedSocketLeavesNoBindingBehind) {
  WithPendingPing([](TestBridge&, nq::NodeSink& node, nq::Source& source, nq::protocol::Request& request,
                     const std::string& name) {
    EXPECT_TRUE(node.DestroySocket(name));
    EXPECT_FALSE(source.IsPending(&request));
    EXPECT_EQ(source.GetResponse(&request).status_.Get(), 410);
    EXPECT_EQ(node.RetainedCount(), 0u);
    // Routed again, the same request object is bound afresh rather than refused as routed twice.
    source.Request(&request, -1);
    EXPECT_EQ(node.RetainedCount(), 1u);
    EXPECT_NE(source.GetResponse(&request).status_.Get(), 500);
    EXPECT_TRUE(source.Cancel(&request));
  });
}

TEST_F(NodeRouting, SocketNameTakesTheSchemesDefaultPort) {
  nq::platform::ScopedManualClock clock;
  OnNodeThread(clock, 0, [&](nq::platform::ManualClock&, nq::NodeSink& node) {
    nq::Source source;
    nq::protocol::Request request = Ping("rtsp://127.0.0.1/audio");
    source.Request(&request, -1);
    EXPECT_TRUE(node.HasSocket("127.0.0.1:554"));
    // Nothing listens there (or it is not ours): whatever the answer, it comes back and frees the binding.
    ASSERT_TRUE(PumpUntil([&] { return !source.IsPending(&request); }));
    EXPECT_EQ(node.RetainedCount(), 0u);
    Dispatch::Instance()->Run(0);
  });
}

}  // namespace
