// Filters: forwarding and relaying both ways, "%path" rewriting, the tie rules between redirect and
// forwarding rules, a request forwarded twice, and destruction.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "framework/Filter.h"
#include "framework/ForwardTable.h"
#include "FrameworkTestSupport.h"

namespace {

using fwtest::AnsweringSink;
using fwtest::HoldingSink;
using fwtest::MakeRequest;
using fwtest::MakeResponse;
using fwtest::RecordingSource;
using fwtest::Req;
using nq::protocol::Response;
using nq::protocol::Url;
namespace Methods = nq::protocol::Methods;

// A URL whose path holds "%path" markers (the URL reader would take "%pa" for a broken escape).
Url RewriteTarget(const std::string& authority, const std::vector<std::string>& segments) {
  // The URL starts from the authority alone, and the path is set segment by segment so "%path"
  // texts are stored as written. SetRelative(false) makes the path absolute.
  Url url("nq://" + authority);
  nq::protocol::Path path;
  for (const std::string& segment : segments) path.PushBack(segment);
  path.SetRelative(false);
  url.SetPath(path);
  return url;
}

// A filter that holds what matches no rule.
class HoldingFilter : public nq::Filter {
 public:
  // Requests that no rule routes end up here, in arrival order.
  std::vector<Req*> held;

 protected:
  void OnRequest(nq::Source*, Req* request) override { held.push_back(request); }
};

class FilterTest : public ::testing::Test {
 protected:
  // Each test starts with no current node set.
  void SetUp() override {
    nq::Locator::SetCurrentNode(nullptr);
    // An empty URL registers the filter as the client's target for every request.
    ASSERT_TRUE(client.Register(Url(), &filter, false));
  }

  // Declared first, destroyed last: the filter still answers the client while it goes.
  RecordingSource client;
  HoldingFilter filter;
};

TEST_F(FilterTest, ForwardsAndReturnsTheAnswerWithoutChangingItsOwnStatus) {
  // The filter relays the answer for each status. SendRequest reports true only for 202, and the
  // filter's own status stays 200 either way.
  for (int status : {202, 404}) {
    AnsweringSink next(MakeResponse(status));
    HoldingFilter relay;
    RecordingSource requester;
    ASSERT_TRUE(requester.Register(Url(), &relay, false));
    relay.ForwardTable::Add(Url("nq://a:1/x"), Url("nq://b:2/y"), false);
    ASSERT_TRUE(relay.Register(Url("nq://b:2/y"), &next, false));
    Req request = MakeRequest(Methods::GET, "nq://a:1/x/p/q");
    EXPECT_EQ(requester.SendRequest(&request, -1), status == 202);
    ASSERT_EQ(next.seen.size(), 1u);
    // The next hop sees only the remainder after the matched prefix "/x", as the relative "p/q".
    EXPECT_EQ(next.seen[0].url_.ToString(), "p/q");
    EXPECT_EQ(requester.responses, (std::vector<int>{status}));
    EXPECT_EQ(relay.GetStatus().Get(), 200) << "relaying leaves the filter's status alone";
    // Once answered, the request is no longer marked forwarded, and its URL is back to what the
    // requester sent.
    EXPECT_FALSE(relay.IsForwarded(&request));
    EXPECT_EQ(request.url_.ToString(), "nq://a:1/x/p/q");
    EXPECT_TRUE(relay.held.empty());
  }
}

TEST_F(FilterTest, RewritesByPathMarkers) {
  // The true flag turns on marker rewriting. The remainder "p/q" gives %path1 = "p" and %path2 =
  // "q", so "/%path2/%path1" becomes "/q/p".
  filter.ForwardTable::Add(Url("nq://a:1/x"), RewriteTarget("b:2", {"%path2", "%path1"}), true);
  AnsweringSink next(MakeResponse(200));
  ASSERT_TRUE(filter.Register(Url("nq://b:2/q/p"), &next, false));
  EXPECT_EQ(filter.ForwardTable::Forward(Url("nq://a:1/x/p/q")).ToString(), "nq://b:2/q/p");
  Req request = MakeRequest(Methods::GET, "nq://a:1/x/p/q");
  EXPECT_TRUE(client.SendRequest(&request, -1));
  EXPECT_EQ(next.seen.size(), 1u);
}

// An "any" target takes the scheme of each incoming request, so one rule reaches three sinks, and
// each sink gets exactly the request sent in its own scheme.
TEST_F(FilterTest, AnyTargetTakesTheRequestsProtocol) {
  RecordingSource requester;
  ASSERT_TRUE(requester.Register(Url("any://a:1"), &filter, false));
  filter.ForwardTable::Add(Url("x"), Url("any://b:2/y"), false);
  AnsweringSink rtsp(MakeResponse(200)), http(MakeResponse(200)), nqs(MakeResponse(200));
  ASSERT_TRUE(filter.Register(Url("rtsp://b:2/y"), &rtsp, false));
  ASSERT_TRUE(filter.Register(Url("http://b:2/y"), &http, false));
  ASSERT_TRUE(filter.Register(Url("nq://b:2/y"), &nqs, false));
  for (const char* url : {"rtsp://a:1/x/p", "http://a:1/x/p", "nq://a:1/x/p"}) {
    Req request = MakeRequest(Methods::GET, url);
    EXPECT_TRUE(requester.SendRequest(&request, -1)) << url;
  }
  EXPECT_EQ(rtsp.seen.size(), 1u);
  EXPECT_EQ(http.seen.size(), 1u);
  EXPECT_EQ(nqs.seen.size(), 1u);
}

// Match reports through useRedirect which table wins. It is preset to the opposite of the expected
// value to prove Match writes it. "-" means no rule in that table, and the empty URL is a
// catch-all key.
TEST(FilterMatch, TieRulesBetweenRedirectAndForwarding) {
  struct Case {
    std::string redirectKey;  // "-": no rule; "": the empty URL
    std::string forwardKey;
    bool matches;
    bool useRedirect;
  };
  const std::vector<Case> cases = {
      {"any://h:1/a", "nq://h:1/a", true, true},  // equal length: "any" redirect over an own-scheme forward
      {"nq://h:1/a", "any://h:1/a", true, false},
      {"any://h:1/a", "any://h:1/a", true, false},
      {"nq://h:1/a", "nq://h:1/a", true, false},
      {"nq://h:1/a/b", "nq://h:1/a", true, true},  // the longer rule wins
      {"nq://h:1/a", "nq://h:1/a/b", true, false},
      {"", "nq://h:1/a", true, false},  // the empty URL loses to any real rule
      {"nq://h:1/a", "", true, true},
      {"", "", true, false},
      {"nq://h:1/a", "-", true, true},
      {"-", "nq://h:1/a", true, false},
      {"-", "-", false, false},
  };
  for (const Case& c : cases) {
    nq::Filter filter;
    if (c.redirectKey != "-") filter.RedirectTable::Add(c.redirectKey.empty() ? Url() : Url(c.redirectKey), Url("nq://r:1/r"));
    if (c.forwardKey != "-")
      filter.ForwardTable::Add(c.forwardKey.empty() ? Url() : Url(c.forwardKey), Url("nq://f:1/f"), false);
    bool useRedirect = !c.useRedirect;
    const std::string label = c.redirectKey + " | " + c.forwardKey;
    EXPECT_EQ(filter.Match(Url("nq://h:1/a/b/c"), &useRedirect), c.matches) << label;
    if (c.matches) {
      EXPECT_EQ(useRedirect, c.useRedirect) << label;
      // The route's authority shows which table served it: "r:1" for redirect, "f:1" for
      // forwarding.
      EXPECT_EQ(filter.Route(Url("nq://h:1/a/b/c")).Authority(), c.useRedirect ? "r:1" : "f:1") << label;
    } else {
      // With no rule in either table, there is no route.
      EXPECT_FALSE(filter.Route(Url("nq://h:1/a/b/c")).IsValid());
    }
  }
}

TEST_F(FilterTest, RelaysKeepaliveCancelUpdateAndRedirect) {
  nqtest::TraceCapture quiet(0);
  HoldingSink next;
  filter.ForwardTable::Add(Url("nq://a:1/x"), Url("nq://b:2/y"), false);
  ASSERT_TRUE(filter.Register(Url("nq://b:2/y"), &next, false));

  Req first = MakeRequest(Methods::GET, "nq://a:1/x/1");
  // Request returns false while the next hop still holds the request.
  EXPECT_FALSE(client.Request(&first, -1));
  ASSERT_EQ(next.received.size(), 1u);
  EXPECT_TRUE(filter.IsForwarded(&first));
  EXPECT_TRUE(client.Keepalive(&first));
  EXPECT_EQ(next.keepalives, 1);
  Response provisional = MakeResponse(100);
  // A provisional 100 from the next hop is relayed to the client as an update.
  EXPECT_TRUE(next.Update(&first, &provisional));
  EXPECT_EQ(client.updates, (std::vector<int>{100}));
  // The cancel reaches the next hop and ends the forward, so the next hop's late answer fails and
  // the client gets no response.
  EXPECT_TRUE(client.Cancel(&first));
  EXPECT_EQ(next.cancels, 1);
  EXPECT_FALSE(filter.IsForwarded(&first));
  EXPECT_FALSE(next.Answer(&first, 200));
  EXPECT_TRUE(client.responses.empty());

  // A redirect from the next hop goes back to the client, which follows it.
  AnsweringSink moved(MakeResponse(202));
  ASSERT_TRUE(client.Register(Url("nq://k:3"), &moved, false));
  Req second = MakeRequest(Methods::GET, "nq://a:1/x/2");
  client.Request(&second, -1);
  ASSERT_EQ(next.received.size(), 2u);
  // The redirect goes back through the filter. The client follows it, and the forward record is
  // dropped.
  EXPECT_TRUE(next.Redirect(&second, Url("nq://k:3/z")));
  EXPECT_EQ(client.redirects, (std::vector<std::string>{"nq://k:3/z"}));
  EXPECT_EQ(moved.seen.size(), 1u);
  EXPECT_EQ(client.responses, (std::vector<int>{202}));
  EXPECT_FALSE(filter.IsForwarded(&second));
}

TEST_F(FilterTest, RequestForwardedTwiceIsAnswered498) {
  nqtest::TraceCapture quiet(0);
  HoldingSink next;
  filter.ForwardTable::Add(Url("nq://a:1/x"), Url("nq://b:2/y"), false);
  ASSERT_TRUE(filter.Register(Url("nq://b:2/y"), &next, false));
  Req request = MakeRequest(Methods::GET, "nq://a:1/x/p");
  client.Request(&request, -1);
  ASSERT_TRUE(filter.IsForwarded(&request));
  // A second Forward of a request already forwarded fails. The requester gets 498, and the first
  // forward is cancelled at its next hop.
  EXPECT_FALSE(filter.Forward(&request, Url("nq://b:2/y/again")));
  EXPECT_EQ(client.responses, (std::vector<int>{498}));
  EXPECT_EQ(next.cancels, 1) << "the first forward is withdrawn from its next hop";
  EXPECT_FALSE(filter.IsForwarded(&request));
  EXPECT_FALSE(next.Answer(&request, 200));
  EXPECT_EQ(client.responses.size(), 1u);
  // The request's URL is back to its original after the failed forward.
  EXPECT_EQ(request.url_.ToString(), "nq://a:1/x/p");
}

TEST(FilterLifetime, DestructionCancelsIssuedAndAnswersReceived) {
  nq::Locator::SetCurrentNode(nullptr);
  HoldingSink next;
  RecordingSource client;
  auto filter = std::make_unique<HoldingFilter>();
  ASSERT_TRUE(client.Register(Url(), filter.get(), false));
  ASSERT_TRUE(filter->Register(Url(), &next, false));
  Req received = MakeRequest(Methods::GET, "nq://h:1/held");
  client.Request(&received, -1);
  ASSERT_EQ(filter->held.size(), 1u);
  Req issued = MakeRequest(Methods::GET, "nq://h:1/issued");
  // The filter issues a request of its own through its Source side, toward next.
  filter->nq::Source::Request(&issued, -1);
  ASSERT_EQ(next.received.size(), 1u);
  // The client lets go of the filter before it is destroyed.
  client.UnregisterAll(filter.get());
  // Destroying the filter answers its held request 410 and cancels its issued one, and the issued
  // request's URL is untouched.
  filter.reset();
  EXPECT_EQ(client.responses, (std::vector<int>{410}));
  EXPECT_EQ(next.cancels, 1);
  EXPECT_EQ(issued.url_.ToString(), "nq://h:1/issued");
}

TEST(FilterChildren, SourceSideListsRegistrationsAndForwardingRules) {
  nq::Filter filter;
  nq::Sink sink;
  ASSERT_TRUE(filter.Register(Url("nq://h:1/a/b"), &sink, false));
  filter.ForwardTable::Add(Url("nq://h:1/a/c"), Url("nq://f:1/"), false);
  filter.RedirectTable::Add(Url("nq://h:1/a/d"), Url("nq://r:1/"));
  nq::UrlSet children;
  // The Source side lists registered children and forwarding-rule keys below the prefix as
  // relative names ("b", "c").
  EXPECT_TRUE(filter.nq::Source::ListKnownChildren(Url("nq://h:1/a"), &children));
  std::vector<std::string> names;
  for (const Url& child : children) names.push_back(child.ToString());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  children.clear();
  // The Sink side lists only its one redirect rule.
  EXPECT_TRUE(filter.nq::Sink::ListKnownChildren(Url("nq://h:1/a"), &children));
  EXPECT_EQ(children.size(), 1u) << "the sink side knows its redirect rules";
}

TEST(ForwardTable, TargetsAndRemainders) {
  nq::ForwardTable table;
  table.Add(Url("nq://a:1/x"), Url("nq://b:2/y"), false);
  table.Add(Url(), Url("nq://c:3/base"), false);
  table.Add(Url("nq://q:1/x"), Url("nq://b:2/y?fixed=1"), false);
  table.Add(Url("nq://m:1/x"), RewriteTarget("b:2", {"%path2", "p%path1"}), true);
  struct Case {
    std::string url;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"nq://a:1/x/p/q", "nq://b:2/y/p/q"},
      {"nq://a:1/x/p?k=1", "nq://b:2/y/p?k=1"},       // the query follows when the target has none
      {"nq://q:1/x/p?k=1", "nq://b:2/y/p?fixed=1"},
      {"nq://other:9/p/q", "nq://c:3/p/q"},           // nothing consumed: the path is replaced
      {"nq://m:1/x/o'k/z", "nq://b:2/z/po''k"},  // single quotes of a value are doubled
  };
  for (const Case& c : cases) {
    Url target;
    EXPECT_TRUE(table.Forward(Url(c.url), target)) << c.url;
    EXPECT_EQ(target.ToString(), c.target) << c.url;
    // The second call, without an output argument, must give the same target.
    EXPECT_EQ(table.Forward(Url(c.url)).ToString(), c.target) << c.url << " (cached)";
  }
  table.Remove(Url());
  // Once the catch-all is removed, an unmatched URL has no target.
  EXPECT_FALSE(table.Forward(Url("nq://other:9/p/q")).IsValid());
  table.Remove(Url("nq://m:1/x"));
  table.Add(Url("nq://m:1/x"), RewriteTarget("b:2", {"%path2", "p%path1"}), false);
  // Added again without the rewrite flag, the markers stay literal and the remainder "z" is
  // appended.
  EXPECT_EQ(table.Forward(Url("nq://m:1/x/z")).ToString(), "nq://b:2/%path2/p%path1/z")
      << "the rewrite mark went with its rule";
  table.Clear();
  EXPECT_TRUE(table.Rules().empty());
}

}  // namespace
