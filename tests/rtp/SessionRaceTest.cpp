// The UDP/TCP connection race: kinds from the protocol setting, locator options, the race table driven
// through the handlers, and a real race on loopback in which UDP gets no NAT replies and TCP wins.
#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "rtp/RtpConnect.h"

using nq::RtpConnect;
using nq::platform::ScopedManualClock;
using sessiontest::ClockDriver;
using sessiontest::FakeBridge;
using sessiontest::Recorder;
using sessiontest::Trace;

TEST(SessionRace, LocatorOptions) {
  struct Case {
    std::string locator;
    int dscp;
    std::string expected;
  };
  const Case cases[] = {
      {"udp$127.0.0.1:5004", 0, "udp$127.0.0.1:5004"},
      {"udp$127.0.0.1:5004", 46, "udp$127.0.0.1:5004(ttl=255,dscp=46)"},
      {"tcp$127.0.0.1:5004(dscp=EF)", 10, "tcp$127.0.0.1:5004(dscp=EF,ttl=255,dscp=10)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RtpConnect::AddOptions(c.locator, c.dscp), c.expected) << c.locator;
}

TEST(SessionRace, ProtocolSettingChoosesTheKinds) {
  struct Case {
    std::string protocol;
    bool ok;
    bool udp;
    bool tcp;
    std::string trace;
  };
  const Case cases[] = {
      {"", true, true, true, ""},
      {"auto", true, true, true, ""},
      {"udp", true, true, false, ""},
      {"tcp", true, false, true, ""},
      {"udp$127.0.0.1:0", true, true, false, ""},
      {"tcp$127.0.0.1", true, false, true, ""},
      // The keywords are exact; anything else is a socket parameter, which needs a type.
      {"UDP", false, false, false, "Invalid type = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Trace trace;
    RtpConnect race;
    EXPECT_EQ(race.Initialize(c.protocol, 0), c.ok);
    EXPECT_EQ(race.GetUdpSession() != nullptr, c.udp);
    EXPECT_EQ(race.GetTcpSession() != nullptr, c.tcp);
    EXPECT_EQ(race.udp_ports.set, c.udp);
    EXPECT_EQ(race.tcp_ports.set, c.tcp);
    if (!c.trace.empty()) {
      EXPECT_TRUE(trace.Has(c.trace));
    }
  }
}

namespace {

enum Report { kUdpSuccess, kUdpFail, kTcpSuccess, kTcpFail };

void Deliver(RtpConnect& race, Report report) {
  switch (report) {
    case kUdpSuccess:
      race.OnUdpSuccess(race.GetUdpSession());
      break;
    case kUdpFail:
      race.OnUdpFail(race.GetUdpSession());
      break;
    case kTcpSuccess:
      race.OnTcpSuccess(race.GetTcpSession());
      break;
    case kTcpFail:
      race.OnTcpFail(race.GetTcpSession());
      break;
  }
}

}  // namespace

TEST(SessionRace, RaceTable) {
  struct Case {
    const char* name;
    std::string protocol;
    std::vector<Report> reports;
    std::vector<bool> decidedAfter;  // connected_point after each report
    bool success;
    bool tcpWins;
  };
  const Case cases[] = {
      {"UDP wins, TCP later ignored", "auto", {kUdpSuccess, kTcpSuccess}, {true, true}, true, false},
      {"UDP fails, then TCP wins", "auto", {kUdpFail, kTcpSuccess}, {false, true}, true, true},
      {"TCP first", "auto", {kTcpSuccess, kUdpFail}, {true, true}, true, true},
      {"both fail", "auto", {kTcpFail, kUdpFail}, {false, true}, false, false},
      {"UDP alone fails", "udp", {kUdpFail}, {true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    Trace trace;
    // Bridges that never answer: the sessions stay in their NAT rounds while the clock stands still, so
    // only the reports of the table decide.
    FakeBridge udp(false, false);
    FakeBridge tcp(true, false);
    std::unique_ptr<RtpConnect, sessiontest::DrivenDelete> race(new RtpConnect);
    ASSERT_TRUE(race->Initialize(c.protocol, 0));
    {
      ClockDriver driver(clock.clock(), 1);
      race->Connect(race->GetTcpSession() ? tcp.Locator() : "", udp.Locator(), "auto", "", "", "1", false, 0, 0,
                    nullptr);
    }
    for (size_t i = 0; i < c.reports.size(); ++i) {
      Deliver(*race, c.reports[i]);
      EXPECT_EQ(race->connected_point.Wait(0), c.decidedAfter[i]) << "after report " << i;
    }
    rtp_Session* udpSession = race->GetUdpSession();
    rtp_Session* tcpSession = race->GetTcpSession();
    {
      SingleLock lock(&race->state_mutex);
      EXPECT_EQ(race->success, c.success);
    }
    // Sessions are stopped while the clock runs: their threads wait on it.
    ClockDriver driver(clock.clock(), 5);
    rtp_Session* winner = race->GetSession();
    if (!c.success) {
      EXPECT_EQ(winner, nullptr);
      EXPECT_TRUE(trace.Has(" No connection! "));
    } else {
      EXPECT_EQ(winner, c.tcpWins ? tcpSession : udpSession);
      // The loser is gone; the winner stays with the race until the race goes.
      EXPECT_EQ(race->GetUdpSession(), c.tcpWins ? nullptr : udpSession);
      EXPECT_EQ(race->GetTcpSession(), c.tcpWins ? tcpSession : nullptr);
    }
    race.reset();
  }
}

TEST(SessionRace, TcpWinsWhenUdpGetsNoReplies) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge udp(false, false);
  FakeBridge tcp(true, true);
  Recorder recorder;
  std::unique_ptr<RtpConnect, sessiontest::DrivenDelete> race(new RtpConnect);
  ASSERT_TRUE(race->Initialize("auto", 0));
  {
    ClockDriver driver(clock.clock(), 5);
    race->Connect(tcp.Locator(), udp.Locator(), "", "", "", "77", false, 46, 2, &recorder);
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return race->connected_point.Wait(0); }, 10000));
    {
      SingleLock lock(&race->state_mutex);
      EXPECT_TRUE(race->success);
    }
    // The UDP session asked for its mapping while the race ran (taking the winner deletes it); the bridge
    // thread may see the request some time after it was sent.
    EXPECT_TRUE(udp.WaitFor(sessiontest::IsDataMap));
    rtp_Session* winner = race->GetSession();
    ASSERT_NE(winner, nullptr);
    EXPECT_TRUE(winner->IsTcp());
    EXPECT_TRUE(recorder.Has("SetSession"));
    winner->Destroy();
    race.reset();
  }
  EXPECT_TRUE(trace.Has(" TCP connected! "));
  EXPECT_TRUE(trace.Has(" UDP Host = " + udp.Locator() + "(ttl=255,dscp=46)"));
}

// UDP wins while the TCP session still waits for its connect: handing over the winner deletes the loser,
// whose wait ends at once, so the caller is not held up with the clock standing still.
TEST(SessionRace, HandOverDoesNotWaitForTheLosersConnect) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge udp(false, true);
  sessiontest::FullListener tcp;
  ASSERT_TRUE(tcp.full());
  std::unique_ptr<RtpConnect, sessiontest::DrivenDelete> race(new RtpConnect);
  ASSERT_TRUE(race->Initialize("auto", 0));
  {
    ClockDriver driver(clock.clock(), 1);
    race->Connect(tcp.Locator(), udp.Locator(), "", "", "", "", false, 0, 0, nullptr);
  }
  ASSERT_TRUE(sessiontest::WaitUntil([&] { return race->connected_point.Wait(0); }));
  ASSERT_TRUE(sessiontest::WaitUntil([&] { return trace.Has("Connecting ctrl_socket to"); }));
  rtp_Session* winner = nullptr;
  EXPECT_TRUE(sessiontest::ReturnsWithin(3000, [&] { winner = race->GetSession(); }));
  ASSERT_NE(winner, nullptr);
  EXPECT_FALSE(winner->IsTcp());
  EXPECT_EQ(race->GetTcpSession(), nullptr);
  race.reset();
}
