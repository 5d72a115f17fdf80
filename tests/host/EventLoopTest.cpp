// The event loop with a fake protocol object: a failed start releases what it built, and root requests
// after the stop message fail at once instead of running into the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "FakeEventLoop.h"
#include "common/TestSupport.h"

namespace {

using hosttest::Script;

EventLoopStartInfo StartInfo() {
  return EventLoopStartInfo{"", "", "", "Site", "e@example.org", "credential", "", 0, false, nullptr};
}

TEST(EventLoopTest, FailedStartReleasesTheProtocolObjectAndKeepsItsError) {
  Script().Reset();
  Script().connect = false;
  Script().error = "Service Unavailable";
  hosttest::FakeEventLoop loop;
  const EventLoopStartInfo info = StartInfo();
  EXPECT_FALSE(loop.Start(&info));
  EXPECT_EQ(Script().alive.load(), 0);
  EXPECT_EQ(loop.GetLastError(), "Service Unavailable");
  std::string text;
  EXPECT_FALSE(loop.GetRoot(text));
}

TEST(EventLoopTest, RootRequestsAfterStopFailAtOnce) {
  Script().Reset();
  nq::platform::ScopedManualClock clock;  // time stands still: a waiting request would never end by itself
  hosttest::FakeEventLoop loop;
  const EventLoopStartInfo info = StartInfo();
  ASSERT_TRUE(loop.Start(&info));
  std::string text;
  EXPECT_TRUE(loop.GetRoot(text));
  EXPECT_EQ(text, "<audio/>");
  EXPECT_TRUE(loop.StopLoop());
  EXPECT_EQ(Script().alive.load(), 0);

  nqtest::TraceCapture trace;
  EXPECT_FALSE(loop.GetRoot(text));
  EXPECT_TRUE(trace.Contains(" Unable to get audio root "));
  std::atomic<bool> done{false};
  bool result = true;
  // A request that waits after all ends at its limit: once the host thread and the loop thread both wait,
  // time moves past it.
  const auto pastTheLimit = [&] {
    return nqtest::AdvanceWhenSettled(clock.clock(), nqaudDllEventLoop::kSetRootLimitMs + 100, 2);
  };
  nqtest::TestThread host(
      [&] {
        result = loop.PostMessageWithMaxWaitTime("<audio/>");
        done = true;
      },
      [&] {
        if (!pastTheLimit()) clock->AdvanceMs(1000000);
      });
  const bool answered = nqtest::WaitUntil([&] { return done.load(); });
  EXPECT_TRUE(answered);
  if (!answered) {
    EXPECT_TRUE(pastTheLimit());  // let the test end
  }
  ASSERT_TRUE(host.Join());
  EXPECT_FALSE(result);
  EXPECT_FALSE(loop.IsFatal());
  EXPECT_TRUE(trace.Contains(" Unable to set audio root "));
}

}  // namespace
