// RTP session loop: the reconnect gate, reconnection over TCP with NAT mapping, and the statistics
// report after each RTCP pass.
#include <gtest/gtest.h>

#include "SessionTestSupport.h"

using nq::platform::ScopedManualClock;
using sessiontest::ClockDriver;
using sessiontest::FakeBridge;
using sessiontest::Recorder;
using sessiontest::TestSession;
using sessiontest::Trace;

TEST(SessionLoop, ReconnectGateOpensOneSecondAfterTheLastAttempt) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, false);
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", false));
  session.initialized = true;
  session.CloseSockets();

  clock->AdvanceMs(999);
  // Nothing to wait on: the select over no socket fails and the step asks for 10 ms.
  EXPECT_EQ(session.DoLoop(false), 10);
  EXPECT_TRUE(session.data_socket.IsClosed());
  EXPECT_FALSE(trace.Has("Reinitializing network interface..."));

  clock->AdvanceMs(1);
  {
    ClockDriver driver(clock.clock(), 5);
    EXPECT_EQ(session.DoLoop(false), 0);
  }
  EXPECT_TRUE(trace.Has("Reinitializing network interface..."));
  EXPECT_TRUE(session.data_socket.IsOpen());
  EXPECT_TRUE(session.ctrl_socket.IsOpen());
  EXPECT_EQ(session.GetDataRemoteAddress().NextPort(), session.GetCtrlRemoteAddress());
}

TEST(SessionLoop, TcpReconnectsAndMapsAgainAfterTheBridgeDropsTheConnections) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(true, true);
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 1, "tcp$", nullptr));
  session.connect_callback = &recorder;
  session.callback = &recorder;
  ASSERT_TRUE(session.Start(sessiontest::Parameters(bridge.Locator(), true, true, "42")));
  ASSERT_TRUE(recorder.WaitFor("TcpSuccess"));
  const size_t dataMaps = bridge.Count(sessiontest::IsDataMap);
  const size_t ctrlMaps = bridge.Count(sessiontest::IsCtrlMap);

  {
    ClockDriver driver(clock.clock(), 5);
    // The first loop steps send RTCP at once and report the counters after it.
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return recorder.conditions.load() > 0; }));
    bridge.DropConnections();
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return trace.Has("Recv: Disconnected"); }));
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return trace.Has("Reinitializing network interface..."); }));
    // Each connection, once made again, carries two "MAP" requests at once.
    EXPECT_TRUE(bridge.WaitFor(sessiontest::IsDataMap, dataMaps + 2));
    EXPECT_TRUE(bridge.WaitFor(sessiontest::IsCtrlMap, ctrlMaps + 2));
    session.Destroy();
  }
  EXPECT_TRUE(trace.Has("Connected Socket(DATA) to 127.0.0.1 " + std::to_string(bridge.port())));
  // A reconnection is not a new start-up: the owner and the race hear nothing more.
  const std::vector<std::string> events = recorder.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "TcpSuccess"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "SetSession"), 1);
}
