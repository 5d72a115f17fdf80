// Sources and sinks: synchronous and asynchronous requests, the framework's own statuses, time-outs on
// the manual clock, redirects, cancellation, the sink's default answers and its destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "framework/Sink.h"
#include "framework/Source.h"
#include "FrameworkTestSupport.h"
#include "platform/Clock.h"

namespace {

using fwtest::AnsweringSink;
using fwtest::HoldingSink;
using fwtest::Later;
using fwtest::MakeRequest;
using fwtest::MakeResponse;
using fwtest::RecordingSource;
using fwtest::Req;
using nq::protocol::Response;
using nq::protocol::Url;
namespace Methods = nq::protocol::Methods;

// Every test starts without a current node, so unregistered URLs reach the source's fallback sink.
class SourceTest : public ::testing::Test {
 protected:
  // Clearing the current node routes every request without a matching registration to the source's
  // fallback sink.
  void SetUp() override { nq::Locator::SetCurrentNode(nullptr); }
};

TEST_F(SourceTest, SynchronousSuccessLeavesTheStatusAlone) {
  AnsweringSink sink(MakeResponse(200));
  nq::Source source;
  ASSERT_TRUE(source.Register(Url("nq://h:1/a"), &sink, false));
  // An earlier status set by hand must survive a successful synchronous request.
  source.SetStatus(nq::protocol::Status(302), nq::protocol::Reason(std::string("Earlier")));
  Req request = MakeRequest(Methods::GET, "nq://h:1/a/b");
  EXPECT_TRUE(source.SendRequest(&request, -1));
  EXPECT_EQ(source.GetStatus().Get(), 302);
  EXPECT_EQ(source.GetReason().Text(), "Earlier");
  EXPECT_TRUE(source.GetResponse(&request).status_.IsSuccess());
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].url_.ToString(), "b") << "the sink sees what its registration did not consume";
  EXPECT_EQ(request.url_.ToString(), "nq://h:1/a/b") << "the caller gets its URL back";
  EXPECT_TRUE(request.targets_.empty());
  // A Source starts asynchronous; SendRequest switches to synchronous only for the duration of its
  // wait.
  EXPECT_TRUE(source.IsAsynchronous()) << "SendRequest restores the mode";
}

TEST_F(SourceTest, SynchronousFailureReportsStatusAndReason) {
  struct Case {
    int status;
    std::string reason;
    std::string expected;
  };
  // An empty reason is replaced by the standard phrase for the status, while a given reason is
  // kept as is.
  for (const Case& c : std::vector<Case>{{404, "", "Not Found"}, {404, "No such room", "No such room"},
                                         {500, "", "Internal Server Error"}}) {
    AnsweringSink sink(MakeResponse(c.status, c.reason));
    nq::Source source;
    ASSERT_TRUE(source.Register(Url(), &sink, false));
    Req request = MakeRequest(Methods::GET, "nq://h:1/x");
    EXPECT_FALSE(source.SendRequest(&request, -1));
    EXPECT_EQ(source.GetStatus().Get(), c.status);
    EXPECT_EQ(source.GetReason().Text(), c.expected);
    EXPECT_TRUE(source.GetErrorEvent().IsSignalled());
  }
}

// Unregistered URLs reach the fallback sink. A URL with a path gets 404, while one with no path or
// just "/" gets 501. The answer's version follows the request's scheme.
TEST_F(SourceTest, FallbackSinkAnswersWithTheRequestsVersion) {
  nqtest::TraceCapture quiet(0);
  nq::Source source;
  struct Case {
    std::string url;
    int status;
    std::string version;
  };
  for (const Case& c : std::vector<Case>{{"nq://h:1", 501, "NQ"}, {"nq://h:1/x", 404, "NQ"},
                                         {"rtsp://h:1/x", 404, "RTSP"}, {"http://h:1/", 501, "HTTP"}}) {
    Req request = MakeRequest(Methods::GET, c.url);
    EXPECT_FALSE(source.SendRequest(&request, -1)) << c.url;
    EXPECT_EQ(source.GetStatus().Get(), c.status) << c.url;
    EXPECT_EQ(source.GetResponse(&request).version_.Name(), c.version) << c.url;
  }
}

// A held request leaves Request returning false with 418, which stands for still pending. A second
// issue of the same request is refused with 498. The reason text tells a repeat from the same
// source apart from a repeat to the same sink through another source.
TEST_F(SourceTest, RequestIssuedTwiceIsRefusedWith498) {
  HoldingSink sink;
  nq::Source first, second;
  ASSERT_TRUE(first.Register(Url(), &sink, false));
  ASSERT_TRUE(second.Register(Url(), &sink, false));
  Req request = MakeRequest(Methods::GET, "nq://h:1/x");
  EXPECT_FALSE(first.Request(&request, -1));
  EXPECT_EQ(first.GetStatus().Get(), 418);
  EXPECT_FALSE(first.Request(&request, -1));
  EXPECT_EQ(first.GetStatus().Get(), 498);
  EXPECT_EQ(first.GetReason().Text(), "A request was issued from the same source multiple times");
  EXPECT_FALSE(second.Request(&request, -1));
  EXPECT_EQ(second.GetStatus().Get(), 498);
  EXPECT_EQ(second.GetReason().Text(), "A request was issued to the same sink multiple times");
  // Only the first issue reached the sink, and only the first source considers the request
  // pending.
  EXPECT_EQ(sink.received.size(), 1u);
  EXPECT_TRUE(first.IsPending(&request));
  EXPECT_FALSE(second.IsPending(&request));
}

TEST_F(SourceTest, AsynchronousAnswerArrivesLater) {
  HoldingSink sink;
  RecordingSource source;
  ASSERT_TRUE(source.Register(Url(), &sink, false));
  Req request = MakeRequest(Methods::GET, "nq://h:1/x");
  // 418 with reason "Client Error" marks the request as pending. The response stays at status -1
  // until an answer arrives.
  EXPECT_FALSE(source.Request(&request, -1));
  EXPECT_EQ(source.GetStatus().Get(), 418);
  EXPECT_EQ(source.GetReason().Text(), "Client Error");
  EXPECT_FALSE(source.GetErrorEvent().IsSignalled()) << "418 is not an error";
  EXPECT_EQ(source.GetResponse(&request).status_.Get(), -1);

  ASSERT_EQ(sink.received.size(), 1u);
  Response provisional = MakeResponse(100);
  // A provisional 100 goes to the source's update path. The final 503 goes to its response path,
  // sets the source status and signals the error event.
  EXPECT_TRUE(sink.Update(&request, &provisional));
  EXPECT_TRUE(sink.Answer(&request, 503));
  // Once answered, the request is no longer held, so a second Answer is refused.
  EXPECT_FALSE(sink.Answer(&request, 200)) << "answered once only";
  EXPECT_EQ(source.updates, (std::vector<int>{100}));
  EXPECT_EQ(source.responses, (std::vector<int>{503}));
  EXPECT_EQ(source.GetStatus().Get(), 503);
  EXPECT_TRUE(source.GetErrorEvent().IsSignalled());
  EXPECT_EQ(source.GetResponse(&request).status_.Get(), 503);
  EXPECT_FALSE(source.IsPending(&request));
  EXPECT_EQ(request.url_.ToString(), "nq://h:1/x");
}

TEST_F(SourceTest, KeepaliveAndCancelReachTheSink) {
  nqtest::TraceCapture quiet(0);
  HoldingSink sink;
  RecordingSource source;
  ASSERT_TRUE(source.Register(Url("nq://h:1"), &sink, false));
  Req request = MakeRequest(Methods::GET, "nq://h:1/x");
  source.Request(&request, -1);
  // Keepalive and Cancel each reach the sink once. After Cancel the request is gone on both sides,
  // so a repeat of either returns false.
  EXPECT_TRUE(source.Keepalive(&request));
  EXPECT_EQ(sink.keepalives, 1);
  EXPECT_TRUE(source.Cancel(&request));
  EXPECT_EQ(sink.cancels, 1);
  // Cancel restores the caller's URL as well.
  EXPECT_EQ(request.url_.ToString(), "nq://h:1/x");
  EXPECT_FALSE(sink.Answer(&request, 200)) << "a cancelled request can no longer be answered";
  EXPECT_TRUE(source.responses.empty());
  EXPECT_FALSE(source.Cancel(&request));
  EXPECT_FALSE(source.Keepalive(&request));
}

TEST_F(SourceTest, DestroyedRequestIsWithdrawn) {
  HoldingSink sink;
  nq::Source source;
  ASSERT_TRUE(source.Register(Url(), &sink, false));
  {
    Req request = MakeRequest(Methods::GET, "nq://h:1/x");
    // A 5-second timeout is used here, but the request goes out of scope long before it could
    // fire.
    source.Request(&request, 5);
  }
  // Destroying a pending request cancels it at the sink and removes it from both the sink and the
  // source's list.
  EXPECT_EQ(sink.cancels, 1);
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_TRUE(source.List().empty());
}

// A synchronous request times out after its time-out in whole seconds, and never at once. Time moves by
// the clock driver, which may overshoot on a busy machine: the bounds tell whole seconds apart only.
TEST_F(SourceTest, SynchronousTimeoutsCountWholeSeconds) {
  // Time is driven only through the manual clock, so the elapsed values below are manual-clock
  // milliseconds.
  nq::platform::ScopedManualClock clock;
  nqtest::ClockDriver driver(clock.clock(), 5);
  struct Case {
    int timeoutMs;
    int expectedMs;  // when the 408 arrives
  };
  // Worked cases: 2999 ms drops its fraction and times out at 2000. Both 300 and 0 round up to a
  // full second, giving 1000.
  for (const Case& c : std::vector<Case>{{2000, 2000}, {2999, 2000}, {300, 1000}, {0, 1000}}) {
    HoldingSink sink;
    RecordingSource source;
    ASSERT_TRUE(source.Register(Url(), &sink, false));
    Req request = MakeRequest(Methods::GET, "nq://h:1/x");
    const int64_t start = nq::platform::MonotonicMs();
    EXPECT_FALSE(source.SendRequest(&request, c.timeoutMs));
    const int64_t elapsed = nq::platform::MonotonicMs() - start;
    EXPECT_EQ(source.GetStatus().Get(), 408) << c.timeoutMs;
    EXPECT_EQ(source.GetReason().Text(), "Request Timeout");
    EXPECT_GE(elapsed, c.expectedMs) << c.timeoutMs;
    // The 900 ms slack allows for the driver overshooting while still telling whole seconds apart.
    EXPECT_LT(elapsed, c.expectedMs + 900) << c.timeoutMs;
    // A timeout cancels the request at the sink and reports 408 exactly once through the response
    // path.
    EXPECT_EQ(sink.cancels, 1);
    EXPECT_EQ(source.responses, (std::vector<int>{408}));
    EXPECT_FALSE(source.IsPending(&request));
  }
}

// Asynchronous time-outs, stepped by hand: 100 ms at a time, one dispatcher pass after each step. A
// provisional response restarts the time-out; a sink that answers only "100 Continue", again and again,
// still sees its request end after six time-outs in all, or at the source's deadline when that comes first.
TEST_F(SourceTest, ProvisionalResponseRestartsTheTimeoutWithinItsBound) {
  nq::platform::ScopedManualClock clock;
  struct Case {
    int timeoutS;
    int updateAtMs;     // -1: no provisional response at a given time
    int updateEveryMs;  // 0: no repeated provisional responses
    int deadlineMs;     // after the issue; -1 none
    int expectedMs;     // when the 408 is delivered
  };
  // Worked cases. A 2 s timeout with an update at 1500 restarts and ends at 3500. An update at 0
  // restarts immediately, so 3 s ends at 3000. Updates every 2000 ms against 10 s are capped at
  // six timeouts, giving 60000. Updates every 500 ms against 1 s give 6000. A 15000 deadline wins
  // over both, even with no timeout (-1).
  for (const Case& c : std::vector<Case>{{2, -1, 0, -1, 2000},
                                         {2, 1500, 0, -1, 3500},
                                         {1, 900, 0, -1, 1900},
                                         {3, 0, 0, -1, 3000},
                                         {10, -1, 2000, -1, 60000},
                                         {1, -1, 500, -1, 6000},
                                         {10, -1, 2000, 15000, 15000},
                                         {-1, -1, 2000, 15000, 15000}}) {
    HoldingSink sink;
    RecordingSource source;
    ASSERT_TRUE(source.Register(Url(), &sink, false));
    // The deadline is an absolute monotonic time, so it is set relative to the clock before the
    // issue.
    if (c.deadlineMs >= 0) source.SetDeadline(nq::platform::MonotonicMs() + c.deadlineMs);
    Req request = MakeRequest(Methods::GET, "nq://h:1/x");
    // Request's timeout is in seconds here, unlike SendRequest's milliseconds above; 2 gives 2000
    // ms.
    EXPECT_FALSE(source.Request(&request, c.timeoutS));
    int deliveredAtMs = -1;
    // Stepping stops at twice the expected time, so a missing 408 fails the check instead of
    // looping forever.
    for (int t = 0; t <= 2 * c.expectedMs && deliveredAtMs < 0; t += 100) {
      // The repeating update skips t == 0, so only updateAtMs can send one at the moment of issue.
      if (t == c.updateAtMs || (c.updateEveryMs > 0 && t > 0 && t % c.updateEveryMs == 0)) {
        Response provisional = MakeResponse(100);
        EXPECT_TRUE(sink.Update(&request, &provisional));
      }
      clock->AdvanceMs(100);
      Dispatch::Instance()->Run(0);
      // The clock has already moved past t, so delivery is recorded at t + 100.
      if (!source.responses.empty()) deliveredAtMs = t + 100;
    }
    const std::string name = std::to_string(c.timeoutS) + " s, update at " + std::to_string(c.updateAtMs) +
                             ", every " + std::to_string(c.updateEveryMs) + ", deadline " +
                             std::to_string(c.deadlineMs);
    EXPECT_EQ(deliveredAtMs, c.expectedMs) << name;
    EXPECT_EQ(source.responses, (std::vector<int>{408})) << name;
    EXPECT_EQ(source.GetStatus().Get(), 408) << name;
    EXPECT_EQ(source.GetReason().ToString(), "Request Timeout") << name;
    EXPECT_EQ(sink.cancels, 1) << name;
  }
}

// What ends a synchronous wait, each arriving from another handler of the thread while it waits.
TEST_F(SourceTest, SynchronousWaitEnds) {
  nqtest::TraceCapture quiet(0);
  nq::platform::ScopedManualClock clock;
  nqtest::ClockDriver driver(clock.clock(), 5);
  // Each case ends the wait from a handler that fires 250 ms after the wait begins, on the same
  // thread.
  enum class End { kAnswer, kCancel, kStop, kRequestDestroyed };
  struct Case {
    End end;
    bool ok;
    int status;
  };
  // A stopped dispatcher ends the wait with 418 and leaves the request pending. Both a cancel and
  // a destroyed request end it with 410.
  const std::vector<Case> cases = {
      {End::kAnswer, true, 201},
      {End::kCancel, false, 410},  // no answer will come: ends with a local status instead of hanging
      {End::kStop, false, 418},    // the dispatcher was stopped: still pending
      {End::kRequestDestroyed, false, 410},
  };
  for (const Case& c : cases) {
    HoldingSink sink;
    nq::Source source;
    ASSERT_TRUE(source.Register(Url(), &sink, false));
    auto request = std::make_unique<Req>(MakeRequest(Methods::GET, "nq://h:1/x"));
    Req* issued = request.get();
    Later later(250, [&] {
      switch (c.end) {
        case End::kAnswer: sink.Answer(issued, 201); break;
        case End::kCancel: EXPECT_TRUE(source.Cancel(issued)); break;
        case End::kStop: Dispatch::Instance()->Stop(); break;
        // Resetting request destroys the Req while SendRequest still holds a pointer to it. issued
        // must not be dereferenced afterwards, which is why the checks below test request first.
        case End::kRequestDestroyed: request.reset(); break;
      }
    });
    EXPECT_EQ(source.SendRequest(issued, -1), c.ok);
    EXPECT_TRUE(later.fired);
    // On success the status is read from the request's response. On failure it comes from the
    // source, since no answer may exist.
    EXPECT_EQ(c.ok ? source.GetResponse(issued).status_.Get() : source.GetStatus().Get(), c.status);
    if (request) {
      EXPECT_EQ(source.IsPending(issued), c.end == End::kStop);
      if (c.end != End::kStop) {
        EXPECT_EQ(issued->url_.ToString(), "nq://h:1/x");
      }
    } else {
      EXPECT_EQ(sink.cancels, 1);
    }
  }
}

TEST_F(SourceTest, RedirectIsFollowedAndRemembered) {
  nqtest::TraceCapture trace;
  HoldingSink redirector;
  redirector.Add(Url("nq://h:1/a"), Url("nq://k:2/b"));
  AnsweringSink target(MakeResponse(200));
  RecordingSource source;
  ASSERT_TRUE(source.Register(Url(), &redirector, false));
  ASSERT_TRUE(source.Register(Url("nq://k:2/b"), &target, false));

  Req request = MakeRequest(Methods::GET, "nq://h:1/a/c");
  EXPECT_TRUE(source.SendRequest(&request, -1));
  EXPECT_EQ(source.redirects, (std::vector<std::string>{"nq://k:2/b/c"}));
  EXPECT_TRUE(redirector.received.empty()) << "a listed URL never reaches OnRequest";
  ASSERT_EQ(target.seen.size(), 1u);
  EXPECT_EQ(target.seen[0].url_.ToString(), "c");
  // Unlike a plain request, a redirected one keeps the URL it was redirected to.
  EXPECT_EQ(request.url_.ToString(), "nq://k:2/b/c");

  Req later = MakeRequest(Methods::GET, "nq://h:1/a/c");
  EXPECT_TRUE(source.SendRequest(&later, -1));
  // The source remembers the redirect, so the repeat goes straight to the target without another
  // redirect.
  EXPECT_TRUE(trace.Contains("RedirectTable says go here: nq://k:2/b/c"));
  EXPECT_EQ(source.redirects.size(), 1u) << "the second request went straight to the new place";
  EXPECT_EQ(target.seen.size(), 2u);
}

// A redirect loop (a sink whose own rule sends the URL back to itself) ends after kMaxRedirects
// redirects with 508, in either mode, and the synchronous one follows them without nesting its waits.
TEST_F(SourceTest, RedirectLoopEndsWith508) {
  nqtest::TraceCapture quiet(0);
  // Baseline of dispatcher registrations, used to show that neither mode leaves a timeout behind.
  const int registered = Dispatch::Instance()->Count();
  for (const bool asynchronous : {false, true}) {
    HoldingSink loop;
    // The rule maps the URL onto itself, so every attempt is redirected again until the limit.
    loop.Add(Url("nq://h:1/a"), Url("nq://h:1/a"));
    RecordingSource source;
    ASSERT_TRUE(source.Register(Url(), &loop, false));
    source.SetAsynchronous(asynchronous);
    Req request = MakeRequest(Methods::SETUP, "nq://h:1/a/c");
    // The 10-second timeout never fires here, because the redirect limit ends the request first.
    EXPECT_FALSE(source.Request(&request, 10));
    EXPECT_EQ(source.redirects.size(), static_cast<size_t>(nq::Source::kMaxRedirects)) << asynchronous;
    EXPECT_EQ(source.responses, (std::vector<int>{508})) << asynchronous;
    EXPECT_EQ(source.GetStatus().Get(), 508) << asynchronous;
    EXPECT_EQ(source.GetReason().Text(), "Too many redirects") << asynchronous;
    EXPECT_FALSE(source.IsPending(&request));
    EXPECT_EQ(Dispatch::Instance()->Count(), registered) << "no time-out left registered";
  }
}

// The time-out counts from the caller's issue: a redirect does not start it again. Stepped by hand as in
// ProvisionalResponseRestartsTheTimeout.
TEST_F(SourceTest, RedirectsCountTowardsTheTimeout) {
  nq::platform::ScopedManualClock clock;
  struct Case {
    int redirectAtMs;  // -1: none
    int expectedMs;    // when the 408 is delivered
  };
  // A redirect at any time, even at 1900, still ends in 408 at 2000, because the timeout keeps
  // counting from the original issue.
  for (const Case& c : std::vector<Case>{{-1, 2000}, {0, 2000}, {1500, 2000}, {1900, 2000}}) {
    HoldingSink first;
    HoldingSink second;
    RecordingSource source;
    ASSERT_TRUE(source.Register(Url(), &first, false));
    ASSERT_TRUE(source.Register(Url("nq://k:2"), &second, false));
    Req request = MakeRequest(Methods::GET, "nq://h:1/x");
    EXPECT_FALSE(source.Request(&request, 2));
    int deliveredAtMs = -1;
    for (int t = 0; t <= 4000 && deliveredAtMs < 0; t += 100) {
      if (t == c.redirectAtMs) {
        // The held request is redirected to the second sink, which then holds it until the
        // timeout.
        EXPECT_TRUE(first.Redirect(&request, Url("nq://k:2/y")));
      }
      clock->AdvanceMs(100);
      Dispatch::Instance()->Run(0);
      if (!source.responses.empty()) deliveredAtMs = t + 100;
    }
    EXPECT_EQ(deliveredAtMs, c.expectedMs) << "redirect at " << c.redirectAtMs;
    EXPECT_EQ(source.responses, (std::vector<int>{408}));
    // Only cases with a redirect ever reach the second sink.
    EXPECT_EQ(second.received.size(), c.redirectAtMs < 0 ? 0u : 1u);
  }
}

// The status of the last request is read on another thread (the host asks for the reason of a failure)
// while the source's own thread fails its next requests.
TEST_F(SourceTest, StatusIsReadableFromAnotherThread) {
  nq::Source source;
  std::atomic<bool> done{false};
  // This thread repeatedly fails requests with a 503 and a long reason, while the main thread
  // keeps reading the status and reason.
  std::thread loop([&] {
    AnsweringSink sink(MakeResponse(503, "Bridge busy with a rather long reason text"));
    // The sink lives on this thread's stack, so it is unregistered before the thread function
    // returns.
    source.Register(Url(), &sink, false);
    for (int i = 0; i < 200; ++i) {
      Req request = MakeRequest(Methods::GET, "nq://h:1/x");
      source.SendRequest(&request, -1);
    }
    source.Unregister(Url());
    done = true;
  });
  while (!done) {
    nq::protocol::Status status;
    std::string reason;
    // GetResult reads status and reason together; the checks below require that a reader never
    // sees an empty reason or a zero status.
    source.GetResult(status, reason);
    EXPECT_FALSE(source.GetReason().Text().empty());
    EXPECT_NE(source.GetStatus().Get(), 0);
  }
  loop.join();
  EXPECT_EQ(source.GetReason().Text(), "Bridge busy with a rather long reason text");
}

TEST_F(SourceTest, SinkAdjustsAnswersLocally) {
  // A sink that answers everything 404 itself; its redirect rules give it children.
  class NotFoundSink : public nq::Sink {
   protected:
    // Answers every request itself with a 404 whose body is "old". The adjustments seen below
    // therefore come from the Sink base class.
    void OnRequest(nq::Source*, Req* request) override {
      Response response = MakeResponse(404);
      response.body_ = "old";
      Respond(request, &response);
    }
  };
  NotFoundSink sink;
  sink.Add(Url("nq://h:1/a/b"), Url("nq://k:1/b"));
  sink.Add(Url("nq://h:1/a/c/d"), Url("nq://k:1/c"));
  nq::Source source;
  ASSERT_TRUE(source.Register(Url(), &sink, false));

  struct Case {
    const nq::protocol::Method& method;
    std::string url;
    int status;
    std::string body;
  };
  // Expected adjustments. A PING of a URL that has children becomes 200, and OPTIONS always does.
  // A LIST of such a URL becomes 200 with the child names as its body. Unknown URLs and GET keep
  // the sink's 404 and its body.
  const std::vector<Case> cases = {
      {Methods::PING, "nq://h:1/a", 200, "old"},
      {Methods::PING, "nq://h:1/z", 404, "old"},
      {Methods::OPTIONS, "nq://h:1/z", 200, "old"},
      {Methods::LIST, "nq://h:1/a", 200, "b\r\nc\r\n"},
      {Methods::LIST, "nq://h:1/z", 404, "old"},
      {Methods::GET, "nq://h:1/a", 404, "old"},
  };
  for (const Case& c : cases) {
    Req request = MakeRequest(c.method, c.url);
    source.SendRequest(&request, -1);
    const Response& response = source.GetResponse(&request);
    EXPECT_EQ(response.status_.Get(), c.status) << c.method.Name() << " " << c.url;
    EXPECT_EQ(response.body_, c.body) << c.method.Name() << " " << c.url;
  }

  Req challenged = MakeRequest(Methods::GET, "nq://h:1/z");
  // A WWW-Authenticate field on the request reappears on the response.
  challenged.fields_.Set(nq::protocol::HeaderFieldNames::WWWAuthenticate, "Basic realm=\"r\"", true);
  source.SendRequest(&challenged, -1);
  EXPECT_EQ(source.GetResponse(&challenged).fields_.GetOr(nq::protocol::HeaderFieldNames::WWWAuthenticate, ""),
            "Basic realm=\"r\"");
}

TEST_F(SourceTest, SourceTurnsPingOfKnownChildrenIntoSuccessForItsReaction) {
  AnsweringSink sink(MakeResponse(404));
  nq::Sink child;
  RecordingSource source;
  ASSERT_TRUE(source.Register(Url("nq://h:1/p"), &sink, false));
  ASSERT_TRUE(source.Register(Url("nq://h:1/p/x"), &child, false));
  Req ping = MakeRequest(Methods::PING, "nq://h:1/p");
  // The synchronous result still shows the sink's 404, while the source's response path receives
  // 200.
  EXPECT_FALSE(source.SendRequest(&ping, -1)) << "the synchronous result reads the record's copy";
  EXPECT_EQ(source.GetStatus().Get(), 404);
  EXPECT_EQ(source.responses, (std::vector<int>{200}));

  Req list = MakeRequest(Methods::LIST, "nq://h:1/p");
  // LIST of the same parent is likewise delivered as 200.
  source.SendRequest(&list, -1);
  EXPECT_EQ(source.responses.back(), 200);
}

TEST_F(SourceTest, DestroyedSinkAnswersGoneToEveryHeldRequest) {
  RecordingSource first, second;
  auto sink = std::make_unique<HoldingSink>();
  ASSERT_TRUE(first.Register(Url(), sink.get(), false));
  ASSERT_TRUE(second.Register(Url(), sink.get(), false));
  Req a = MakeRequest(Methods::GET, "nq://h:1/a");
  Req b = MakeRequest(Methods::GET, "nq://h:1/b");
  first.Request(&a, -1);
  second.Request(&b, -1);
  // Both sources drop their registrations before the sink is destroyed. Its destruction then
  // answers each request it still holds with 410 "Gone".
  first.UnregisterAll(sink.get());
  second.UnregisterAll(sink.get());
  sink.reset();
  EXPECT_EQ(first.responses, (std::vector<int>{410}));
  EXPECT_EQ(second.responses, (std::vector<int>{410}));
  EXPECT_EQ(first.GetReason().Text(), "Gone");
}

TEST_F(SourceTest, ErrorEventFollowsTheStatus) {
  nq::Source source;
  struct Step {
    int status;
    bool signalled;
  };
  // The error event is signalled for 500, 408 and -1, but not for 418 (pending) or 204.
  for (const Step& step : std::vector<Step>{{500, true}, {418, false}, {408, true}, {204, false}, {-1, true}}) {
    source.SetStatus(nq::protocol::Status(step.status), nq::protocol::Reason());
    EXPECT_EQ(source.GetErrorEvent().IsSignalled(), step.signalled) << step.status;
  }
  // The last status set, -1, came with an empty reason, which reads as "Unknown".
  EXPECT_EQ(source.GetReason().Text(), "Unknown");
  // With no request given, GetResponse returns a response whose status is -1.
  EXPECT_EQ(source.GetResponse(nullptr).status_.Get(), -1);
}

}  // namespace
