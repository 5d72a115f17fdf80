// RTP session start-up against the fake bridge: NAT mapping over UDP and TCP, failures, local ports,
// the locator options, reconnection give-up and Destroy during start-up.
#include <gtest/gtest.h>

#include <netinet/ip.h>

#include <memory>

#include "SessionTestSupport.h"

using nq::platform::ScopedManualClock;
using sessiontest::ClockDriver;
using sessiontest::DestroyOnClock;
using sessiontest::FakeBridge;
using sessiontest::Parameters;
using sessiontest::Recorder;
using sessiontest::TestSession;
using sessiontest::Trace;

namespace {

// Checks how a TestSession starts its RTP transport against a FakeBridge, or against a
// FullListener for TCP, under a ScopedManualClock, so that session time moves only through
// clock->AdvanceMs or a ClockDriver. Each start-up test calls InitializeSockets first, sets
// connect_callback and callback to a Recorder, and then calls Start; the locator tests call
// ResolveAndConnect directly. The Recorder's event list shows which reports came and in what
// order, and Trace captures the session's log lines. Each session is ended through Destroy,
// DestroyOnClock or its destructor while the clock still exists. ErrorText renders a socket error
// code the way the connect-failure log line does.
std::string ErrorText(int error) {
  std::ostringstream out;
  Socket::ErrorText(out, error);
  return out.str();
}

}  // namespace

TEST(SessionStart, NatMappingReachesOnConnected) {
  struct Case {
    bool tcp;
    bool uniport;
    const char* success;
  };
  // TCP runs only as uniport, so UDP is tried both with separate data and control ports and as
  // uniport; the success label also names the Recorder event to wait for.
  for (const Case& c : {Case{false, false, "UdpSuccess"}, Case{false, true, "UdpSuccess"}, Case{true, true, "TcpSuccess"}}) {
    SCOPED_TRACE(std::string(c.success) + (c.uniport ? " uniport" : ""));
    ScopedManualClock clock;
    Trace trace;
    // The second argument is true here and false in WithoutNatRepliesStartUpFails, so this bridge
    // answers the MAP requests and mapping can complete.
    FakeBridge bridge(c.tcp, true);
    Recorder recorder;
    TestSession session;
    LocalPorts ports;
    // The first argument is the DSCP value (DscpOptionMarksBothSockets passes 46 and reads it
    // back), so -1 leaves the marking unset.
    ASSERT_TRUE(session.InitializeSockets(-1, c.tcp ? 1 : 2, c.tcp ? "tcp$" : "udp$", &ports));
    session.connect_callback = &recorder;
    session.callback = &recorder;
    // The last argument is the rtsp session id, so 4711 must show up both in the log and in every
    // MAP packet the bridge sees.
    ASSERT_TRUE(session.Start(Parameters(bridge.Locator(), c.tcp, c.uniport, "4711")));

    ASSERT_TRUE(recorder.WaitFor(c.success));
    EXPECT_TRUE(trace.Has("Initialized NAT mapping, rtsp_session_id = 4711"));
    EXPECT_TRUE(trace.Has("Completed initialization!"));
    // The owner learns the session before the race hears of the success; the NAT replies measured the
    // data round trip on the way.
    const std::vector<std::string> events = recorder.Events();
    const auto setSession = std::find(events.begin(), events.end(), "SetSession");
    const auto success = std::find(events.begin(), events.end(), c.success);
    ASSERT_NE(setSession, events.end());
    // A distance of exactly 1 means SetSession is the event directly before the success, with
    // nothing reported in between.
    EXPECT_EQ(success - setSession, 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), c.success), 1);
    // The manual clock did not move between a MAP request and its reply, so the measured round
    // trip comes out as 0.
    EXPECT_NE(std::find(events.begin(), events.end(), "Latency 0"), events.end());
    EXPECT_GE(bridge.Count(sessiontest::IsDataMap), 1u);
    EXPECT_GE(bridge.Count(sessiontest::IsCtrlMap), 1u);
    // Every packet, data or control, carries MAP 4711 after the kNatHeaderLength header, so no
    // heartbeat or other command was sent before destruction.
    for (const FakeBridge::Packet& packet : bridge.Packets()) {
      const std::string text(packet.bytes.begin() + kNatHeaderLength, packet.bytes.end());
      EXPECT_EQ(text.substr(0, 8), "MAP 4711");
    }
    // DestroyOnClock runs while the ScopedManualClock is still in scope; after it the data socket
    // is closed and the mappers are released.
    DestroyOnClock(session, clock);
    EXPECT_TRUE(session.IsTerminated());
    EXPECT_TRUE(session.data_socket.IsClosed());
    EXPECT_FALSE(session.HasMappers());
  }
}

TEST(SessionStart, WithoutNatRepliesStartUpFails) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    ScopedManualClock clock;
    Trace trace;
    // The bridge never answers, so each mapper keeps asking until its 10 s limit ends the
    // start-up.
    FakeBridge bridge(tcp, false);
    Recorder recorder;
    TestSession session;
    LocalPorts ports;
    ASSERT_TRUE(session.InitializeSockets(-1, tcp ? 1 : 2, tcp ? "tcp$" : "udp$", &ports));
    session.connect_callback = &recorder;
    session.callback = &recorder;
    ASSERT_TRUE(session.Start(Parameters(bridge.Locator(), tcp, true, "99")));
    {
      // The mapper's deadline runs on the manual clock, so the driver must keep it moving while
      // the test waits; 20000 bounds the wait for the failure report.
      ClockDriver driver(clock.clock(), 20);
      ASSERT_TRUE(recorder.WaitFor(tcp ? "TcpFail" : "UdpFail", 20000));
      // The failed session ends its own thread.
      ASSERT_TRUE(sessiontest::WaitUntil([&] { return session.IsTerminated(); }));
    }
    EXPECT_TRUE(trace.Has("NAT mapping failed, rtsp_session_id = 99"));
    // Only the failure is reported: no SetSession and no latency, because no reply ever arrived.
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{tcp ? "TcpFail" : "UdpFail"});
    // Both transports ask only when the mapper says a request is due: every 500 ms while nothing answers,
    // until the mapper dies at 10 s.
    // The fake bridge reads on its own real-time thread, which a loaded machine may hold back: waited for.
    EXPECT_TRUE(bridge.WaitFor(sessiontest::IsDataMap, 2)) << bridge.Count(sessiontest::IsDataMap);
    // Upper bound: 10 s at one request per 500 ms gives 20 data requests; 25 leaves slack for the
    // driver's coarse steps.
    EXPECT_LE(bridge.Count(sessiontest::IsDataMap), 25u);
    // A failed start-up leaves both sockets closed, not just the data socket.
    EXPECT_TRUE(session.data_socket.IsClosed());
    EXPECT_TRUE(session.ctrl_socket.IsClosed());
  }
}

TEST(SessionStart, WithoutSessionIdUdpSendsKeepalivesAndConnects) {
  ScopedManualClock clock;
  FakeBridge bridge(false, false);
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  session.connect_callback = &recorder;
  // With an empty session id no mappers are created (checked below), so UDP reports success even
  // though this bridge never answers, and it sends heartbeats instead.
  ASSERT_TRUE(session.Start(Parameters(bridge.Locator(), false, false, "")));
  ASSERT_TRUE(recorder.WaitFor("UdpSuccess"));
  // Builds a matcher for heartbeats on the data side (true) or the control side (false), and
  // checks each side with its own command parser.
  auto heartbeat = [](bool data) {
    return [data](const FakeBridge::Packet& p) {
      return p.data == data && (data ? MatchDataNatCommand(p.bytes.data(), p.bytes.size(), kNatHeartbeat)
                                     : MatchCtrlNatCommand(p.bytes.data(), p.bytes.size(), kNatHeartbeat)) != 0;
    };
  };
  EXPECT_TRUE(bridge.WaitFor(heartbeat(true)));
  EXPECT_TRUE(bridge.WaitFor(heartbeat(false)));
  EXPECT_FALSE(session.HasMappers());
  // Without a callback nothing but the race hears of the success.
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"UdpSuccess"});
  DestroyOnClock(session, clock);
}

TEST(SessionStart, TcpServerThatNeverAnswersFailsAfterTheConnectWait) {
  ScopedManualClock clock;
  Trace trace;
  sessiontest::FullListener listener;
  // The test goes on only if the listener reports itself full, so the connect attempt hangs rather
  // than being refused and only the connect wait can end it.
  ASSERT_TRUE(listener.full());
  const uint16_t port = listener.port();

  Recorder recorder;
  {
    TestSession session;
    ASSERT_TRUE(session.InitializeSockets(-1, 1, "tcp$", nullptr));
    session.connect_callback = &recorder;
    ASSERT_TRUE(session.Start(Parameters(listener.Locator(), true, true, "1")));
    ClockDriver driver(clock.clock(), 25);
    ASSERT_TRUE(recorder.WaitFor("TcpFail", 20000));
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return session.IsTerminated(); }));
  }
  // The log line names the peer address and port and ends with the text of SOCKET_TIMED_OUT, as
  // rendered by ErrorText.
  EXPECT_TRUE(trace.Has("Unable to connect to 127.0.0.1 " + std::to_string(port) + ": " + ErrorText(SOCKET_TIMED_OUT)))
      << trace.Text();
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"TcpFail"});
}

// Destroying a session in its TCP connect wait ends the wait at once, with the clock standing still, and
// makes no report.
TEST(SessionStart, DestroyEndsTheConnectWaitAtOnce) {
  ScopedManualClock clock;
  Trace trace;
  sessiontest::FullListener listener;
  ASSERT_TRUE(listener.full());
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 1, "tcp$", nullptr));
  session.connect_callback = &recorder;
  ASSERT_TRUE(session.Start(Parameters(listener.Locator(), true, true, "1")));
  // Destroy is called only once the thread has logged that it entered the connect wait.
  ASSERT_TRUE(sessiontest::WaitUntil([&] { return trace.Has("Connecting ctrl_socket to"); }));
  // Nothing advances the manual clock here, so the wait cannot time out; only Destroy can end it
  // within the 3000 limit.
  EXPECT_TRUE(sessiontest::ReturnsWithin(3000, [&] { session.Destroy(); }));
  EXPECT_TRUE(session.IsTerminated());
  EXPECT_TRUE(recorder.Events().empty());
  // The connect failure is not logged when Destroy ends the wait.
  EXPECT_FALSE(trace.Has("Unable to connect to"));
}

TEST(SessionStart, DestroyDuringNatRoundsEndsWithoutReport) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, false);
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  session.connect_callback = &recorder;
  session.callback = &recorder;
  ASSERT_TRUE(session.Start(Parameters(bridge.Locator(), false, false, "5")));
  // Waiting for the first data MAP puts the thread inside its NAT rounds when Destroy comes.
  ASSERT_TRUE(bridge.WaitFor(sessiontest::IsDataMap));
  DestroyOnClock(session, clock);
  EXPECT_TRUE(session.IsTerminated());
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_FALSE(trace.Has("NAT mapping failed"));
  EXPECT_FALSE(trace.Has("Completed initialization!"));
  // OnDestroy still runs and is traced, even though start-up never completed.
  EXPECT_TRUE(trace.Has("rtp_Session::OnDestroy()"));
}

TEST(SessionStart, StartTwiceIsRefused) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, true);
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  ASSERT_TRUE(session.Start(Parameters(bridge.Locator(), false, false, "")));
  // The second Start is refused and traced, and the first thread keeps running until
  // DestroyOnClock.
  EXPECT_FALSE(session.Start(Parameters(bridge.Locator(), false, false, "")));
  EXPECT_TRUE(trace.Has("Thread is already created"));
  DestroyOnClock(session, clock);
}

TEST(SessionStart, DestroyJoinsTheThreadBeforeTheSessionGoes) {
  ScopedManualClock clock;
  FakeBridge bridge(true, false);
  Recorder recorder;
  // Owned, so that a failed check still stops and joins the session thread before the clock goes.
  std::unique_ptr<TestSession> session(new TestSession);
  ASSERT_TRUE(session->InitializeSockets(-1, 1, "tcp$", nullptr));
  session->connect_callback = &recorder;
  ASSERT_TRUE(session->Start(Parameters(bridge.Locator(), true, true, "7")));
  // This bridge never answers, so the session thread is still mapping when the session is deleted.
  ASSERT_TRUE(bridge.WaitFor(sessiontest::IsDataMap));
  {
    // Deleting the session while its thread still maps must stop and join that thread first.
    ClockDriver driver(clock.clock(), 10);
    session.reset();
  }
  // A session deleted during mapping reports neither success nor failure.
  EXPECT_TRUE(recorder.Events().empty());
}

TEST(SessionStart, InitializeSocketsReportsLocalPorts) {
  // Two free neighbouring ports for the named-port case.
  int probe = -1;
  int probeNext = -1;
  uint16_t named = 0;
  // Up to 50 tries: let the system pick a port, then try to bind the one above it; on a miss the
  // first socket is closed and the loop tries again.
  for (int attempt = 0; attempt < 50 && probeNext < 0; ++attempt) {
    probe = sessiontest::BoundUdp(0);
    named = sessiontest::LocalPort(probe);
    // Port 65535 has no neighbour, so it counts as a miss.
    probeNext = named < 65535 ? sessiontest::BoundUdp(static_cast<uint16_t>(named + 1)) : -1;
    if (probeNext < 0) close(probe);
  }
  ASSERT_GE(probeNext, 0);
  // Both probes are closed so that InitializeSockets can bind the same two ports.
  close(probe);
  close(probeNext);

  struct Case {
    std::string iface;
    int dataPort;  // 0: any
    int ctrlPort;  // 0: any
  };
  // A named port N binds data to N and control to N+1; with named = 40000, for example, the checks
  // expect 40000 and 40001.
  const Case cases[] = {
      {"udp$", 0, 0},
      {"udp$0.0.0.0", 0, 0},
      // Without a named port the control socket is also given a port by the system, never port 1.
      {"udp$127.0.0.1", 0, 0},
      {"udp$127.0.0.1:0", 0, 0},
      {"udp$127.0.0.1:" + std::to_string(named), named, named + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface);
    TestSession session;
    LocalPorts ports;
    ASSERT_TRUE(session.InitializeSockets(-1, 2, c.iface, &ports));
    EXPECT_TRUE(ports.set);
    // The reported ports must match what the sockets are really bound to, not the ports that were
    // asked for.
    EXPECT_EQ(ports.dataPort, sessiontest::LocalPort(session.data_socket.GetFd()));
    EXPECT_EQ(ports.ctrlPort, sessiontest::LocalPort(session.ctrl_socket.GetFd()));
    EXPECT_GT(ports.dataPort, 1);
    EXPECT_GT(ports.ctrlPort, 1);
    EXPECT_NE(ports.dataPort, ports.ctrlPort);
    if (c.dataPort != 0) {
      EXPECT_EQ(ports.dataPort, c.dataPort);
    }
    if (c.ctrlPort != 0) {
      EXPECT_EQ(ports.ctrlPort, c.ctrlPort);
    }
  }
  {
    TestSession session;
    LocalPorts ports;
    // TCP uses one stream socket, yet it still reports distinct data and control ports.
    ASSERT_TRUE(session.InitializeSockets(-1, 1, "tcp$", &ports));
    EXPECT_TRUE(session.data_socket.IsStream());
    EXPECT_NE(ports.dataPort, ports.ctrlPort);
  }
}

TEST(SessionStart, LocatorOptions) {
  struct Case {
    std::string server;
    bool uniport;
    bool ok;
    std::string trace;
    int ttl;  // expected IP_TTL when ok
  };
  const Case cases[] = {
      {"udp$127.0.0.1:5004", false, true, "TTL  not specified; default=255", 255},
      {"127.0.0.1:5004", true, true, "DSCP not specified", 255},
      {"udp$127.0.0.1:5004(ttl=1)", false, true, "Setting data_socket IP_TTL = 1", 1},
      // 0 is a valid option value, but this system refuses a time-to-live of 0.
      {"udp$127.0.0.1:5004(ttl=0)", false, false, "Unable to set data_socket IP_TTL: ", 0},
      {"udp$127.0.0.1:5004(ttl=64,dscp=EF)", true, true, "Setting ctrl_socket IP_TTL = 64", 64},
      {"udp$127.0.0.1:5004(ttl=256)", false, false, "\"256\": Invalid TTL", 0},
      {"udp$127.0.0.1:5004(ttl=-1)", false, false, "\"-1\": Invalid TTL", 0},
      {"udp$127.0.0.1:5004(ttl=ten)", false, false, "\"ten\": Invalid TTL", 0},
      {"udp$127.0.0.1:5004(dscp=XYZ)", false, false, "\"XYZ\": Invalid DSCP", 0},
      {"udp$224.0.0.1:5004", false, false, "Unable to connect to 224.0.0.1 5004...", 0},
      {"udp$127.0.0.1:nosuchservice", false, false, "\"nosuchservice\": Invalid service name", 0},
      {"", false, false, "Server not specified", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Trace trace;
    TestSession session;
    ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
    // The expected trace text must appear whether or not the locator is accepted; for refused
    // locators the checks end there.
    EXPECT_EQ(session.ResolveAndConnect(c.server, "", c.uniport), c.ok);
    EXPECT_TRUE(trace.Has(c.trace)) << trace.Text();
    if (!c.ok) continue;
    int ttl = -1;
    socklen_t length = sizeof(ttl);
    // Only the data socket's TTL is read back; the ttl=64 case checks through its trace that the
    // control socket is set too.
    getsockopt(session.data_socket.GetFd(), IPPROTO_IP, IP_TTL, &ttl, &length);
    EXPECT_EQ(ttl, c.ttl);
    EXPECT_TRUE(session.data_socket.IsDatagram());
    const Socket::Address data = session.GetDataRemoteAddress();
    const Socket::Address ctrl = session.GetCtrlRemoteAddress();
    EXPECT_EQ(ctrl, c.uniport ? data : data.NextPort());
  }
}

TEST(SessionStart, DscpOptionMarksBothSockets) {
  TestSession session;
  // 46 is a DSCP value; IP_TOS keeps DSCP in its upper six bits, so both sockets must read back 46
  // << 2 = 184.
  ASSERT_TRUE(session.InitializeSockets(46, 2, "udp$", nullptr));
  for (int fd : {session.data_socket.GetFd(), session.ctrl_socket.GetFd()}) {
    int tos = 0;
    socklen_t length = sizeof(tos);
    getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &length);
    EXPECT_EQ(tos, 46 << 2);
  }
}

TEST(SessionStart, ReinitializeNetworkGivesUpAfter61Seconds) {
  ScopedManualClock clock;
  Trace trace;
  TestSession session;
  session.reconnect_iface = "udp$0.0.0.0";
  session.reconnect_server = "udp$224.0.0.1:5004";  // refused: multicast
  // The first failure starts the outage and its give-up time, but the call still reports true.
  EXPECT_TRUE(session.ReinitializeNetwork());       // the outage starts
  // 60999 ms into the outage is still under 61 s, so the session keeps trying.
  clock->AdvanceMs(60999);
  EXPECT_TRUE(session.ReinitializeNetwork());
  // At exactly 61000 ms it gives up, and later calls keep returning false.
  clock->AdvanceMs(1);
  EXPECT_FALSE(session.ReinitializeNetwork());
  EXPECT_FALSE(session.ReinitializeNetwork());
  EXPECT_TRUE(trace.Has("Reinitializing network interface..."));

  // One success ends the outage: the next failure starts a new give-up time.
  session.reconnect_server = "udp$127.0.0.1:5004";
  // A successful reconnect clears giveup_timer and leaves the data socket open.
  EXPECT_TRUE(session.ReinitializeNetwork());
  EXPECT_EQ(session.giveup_timer, nullptr);
  EXPECT_TRUE(session.data_socket.IsOpen());
  // The sockets are closed so that the next call has to reconnect and can fail again.
  session.CloseSockets();
  session.reconnect_server = "udp$224.0.0.1:5004";
  EXPECT_TRUE(session.ReinitializeNetwork());
  // Only 60999 ms have passed since the new outage began, so the call still succeeds, although
  // about 122 s have passed since the first outage began.
  clock->AdvanceMs(60999);
  EXPECT_TRUE(session.ReinitializeNetwork());
}
