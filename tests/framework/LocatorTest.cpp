// Locator: longest-prefix resolution, the "any" scheme, catch-all registrations, ownership, children,
// the answer cache and the per-thread current node; the request tables and redirect rules.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "framework/Locator.h"
#include "framework/RequestTables.h"
#include "framework/Sink.h"
#include "runtime/Allocator.h"

namespace {

using nq::protocol::Url;

// Counts every match, overlapping ones too, because each search restarts one character past the
// last hit: "aaa" holds "aa" twice, at 0 and 1.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A sink that notes its own destruction.
class CountedSink : public nq::Sink {
 public:
  // The counter is held by pointer and raised in the destructor, so it must outlive the sink;
  // tests read it to see when the locator destroyed an owned sink.
  explicit CountedSink(int* destroyed) : destroyed_(destroyed) {}
  ~CountedSink() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Registrations cover a short and a deep prefix under one authority, plus an "any" and an rtsp
// rule under /b. Each case names the sink and remainder expected.
TEST(Locator, ResolvesByLongestPrefix) {
  nq::Sink a, anyB, rtspB, deep, all;
  nq::Locator locator;
  ASSERT_TRUE(locator.Register(Url("nq://h:1/a"), &a, false));
  ASSERT_TRUE(locator.Register(Url("nq://h:1/a/b/c/d"), &deep, false));
  ASSERT_TRUE(locator.Register(Url("any://h:1/b"), &anyB, false));
  ASSERT_TRUE(locator.Register(Url("rtsp://h:1/b"), &rtspB, false));
  // Refused, so the sink named all is never in this locator and can only come from catchAll.
  EXPECT_FALSE(locator.Register(Url("nq://h:1/a"), &all, false)) << "a URL is registered once";

  // A locator of its own, because an empty URL would otherwise catch the other cases too.
  nq::Locator catchAll;
  ASSERT_TRUE(catchAll.Register(Url(), &all, false));

  struct Case {
    nq::Locator* locator;
    std::string url;
    nq::Sink* sink;
    std::string remainder;
  };
  const std::vector<Case> cases = {
      {&locator, "nq://h:1/a/b/c", &a, "b/c"},
      {&locator, "nq://h:1/a", &a, ""},
      {&locator, "nq://h:1/a/b/c?x=1", &a, "b/c?x=1"},
      {&locator, "nq://h:1/a/b/c/d/e", &deep, "e"},
      {&locator, "nq://h:1/b/x", &anyB, "x"},      // only the "any" registration fits
      {&locator, "rtsp://h:1/b/x", &rtspB, "x"},   // the own scheme is tried before "any"
      {&locator, "http://h:1/b", &anyB, ""},
      {&catchAll, "nq://h:1/zzz", &all, "nq://h:1/zzz"},  // the empty URL catches everything
      {&catchAll, "x/y", &all, "x/y"},
  };
  for (const Case& c : cases) {
    nq::Sink* sink = nullptr;
    // Starts as "junk" so an empty expected remainder proves GetLocation overwrote it.
    Url remainder("junk");
    ASSERT_TRUE(c.locator->GetLocation(Url(c.url), sink, remainder)) << c.url;
    EXPECT_EQ(sink, c.sink) << c.url;
    EXPECT_EQ(remainder.ToString(), c.remainder) << c.url;
    // Asked again, the cached answer is the same.
    nq::Sink* again = nullptr;
    Url remainderAgain;
    // The second lookup of the same URL is expected to be served from the answer cache with an
    // identical result.
    ASSERT_TRUE(c.locator->GetLocation(Url(c.url), again, remainderAgain));
    EXPECT_EQ(again, c.sink);
    EXPECT_EQ(remainderAgain.ToString(), c.remainder);
  }
}

TEST(Locator, NoRegistrationAndNoNodeIsTracedOnce) {
  nqtest::TraceCapture trace;
  // Cleared first: another test on this thread may have left a current node, which would take the
  // unregistered URL instead of failing.
  nq::Locator::SetCurrentNode(nullptr);
  nq::Sink sink;
  nq::Locator locator;
  ASSERT_TRUE(locator.Register(Url("nq://h:1/a"), &sink, false));
  // Preset to a real sink so a failed lookup can be seen to leave it alone.
  nq::Sink* found = &sink;
  EXPECT_FALSE(locator.GetLocation(Url("nq://other:2/x"), found));
  EXPECT_EQ(found, &sink) << "the out-argument stays as passed";
  // This miss is answered from the cache, so the trace hint still appears only once.
  EXPECT_FALSE(locator.GetLocation(Url("nq://other:2/x"), found));
  EXPECT_EQ(CountOf(trace.Text(), "Did you forget to call NodeSink::Initialize()?"), 1);
  // A change of the table empties the cache: the question is asked afresh.
  ASSERT_TRUE(locator.Register(Url("nq://h:1/b"), &sink, false));
  EXPECT_FALSE(locator.GetLocation(Url("nq://other:2/x"), found));
  EXPECT_EQ(CountOf(trace.Text(), "Did you forget to call NodeSink::Initialize()?"), 2);
}

TEST(Locator, CurrentNodeTakesUnregisteredUrlsOfItsThreadOnly) {
  nq::Sink node;
  nq::Locator::SetCurrentNode(&node);
  nq::Locator locator;
  nq::Sink* sink = nullptr;
  Url remainder;
  // Nothing is registered, so the thread's current node takes the URL whatever its scheme, and the
  // remainder is the whole URL, query included.
  EXPECT_TRUE(locator.GetLocation(Url("rtsp://bridge:554/conf?x=1"), sink, remainder));
  EXPECT_EQ(sink, &node);
  EXPECT_EQ(remainder.ToString(), "rtsp://bridge:554/conf?x=1");

  nq::Sink* elsewhere = &node;
  // The new thread never set a node, so it reads null; the preset value shows the variable was
  // overwritten.
  std::thread other([&elsewhere] { elsewhere = nq::Locator::GetCurrentNode(); });
  other.join();
  EXPECT_EQ(elsewhere, nullptr);

  // Reset so tests run later on this thread do not inherit the node.
  nq::Locator::SetCurrentNode(nullptr);
  EXPECT_EQ(nq::Locator::GetCurrentNode(), nullptr);
}

TEST(Locator, OwnedSinkLivesUntilItsLastUrlGoes) {
  int destroyed = 0;
  {
    nq::Locator locator;
    CountedSink* sink = NQ_ALLOCATOR.New<CountedSink>(&destroyed);
    // Only the first registration is owned, yet the sink is expected to survive until its last
    // URL, even an unowned one, is removed.
    ASSERT_TRUE(locator.Register(Url("nq://h:1/one"), sink, true));
    ASSERT_TRUE(locator.Register(Url("nq://h:1/two"), sink, false));
    EXPECT_TRUE(locator.Unregister(Url("nq://h:1/one")));
    EXPECT_EQ(destroyed, 0);
    // The URL is already gone, so removing it again fails and destroys nothing.
    EXPECT_FALSE(locator.Unregister(Url("nq://h:1/one")));
    EXPECT_TRUE(locator.Unregister(Url("nq://h:1/two")));
    EXPECT_EQ(destroyed, 1);

    CountedSink* second = NQ_ALLOCATOR.New<CountedSink>(&destroyed);
    ASSERT_TRUE(locator.Register(Url("nq://h:1/one"), second, true));
    ASSERT_TRUE(locator.Register(Url("nq://h:1/two"), second, true));
    // Owned under two URLs but destroyed once: the counter goes from 1 to 2, and the return value
    // counts the URLs removed.
    EXPECT_EQ(locator.UnregisterAll(second), 2);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(locator.LocationCount(), 0u);
    EXPECT_EQ(locator.UnregisterAll(second), 0);

    // Not owned: never deleted; owned: deleted with the locator.
    CountedSink borrowed(&destroyed);
    ASSERT_TRUE(locator.Register(Url("nq://h:1/b"), &borrowed, false));
    // A borrowed sink is unregistered without being destroyed, so the count stays at 2.
    EXPECT_EQ(locator.UnregisterAll(&borrowed), 1);
    // Left registered and owned, so the locator destroys it when the block ends.
    ASSERT_TRUE(locator.Register(Url("nq://h:1/c"), NQ_ALLOCATOR.New<CountedSink>(&destroyed), true));
    EXPECT_EQ(destroyed, 2);
  }
  // Two sinks destroyed above, one with the locator, one by the stack object leaving scope.
  EXPECT_EQ(destroyed, 4);  // the locator's own sink, then the borrowed one going out of scope
}

TEST(Locator, ListsChildrenBelowAPrefix) {
  nq::Sink sink;
  nq::Locator locator;
  ASSERT_TRUE(locator.Register(Url("nq://h:1/a/b/x"), &sink, false));
  ASSERT_TRUE(locator.Register(Url("nq://h:1/a/c"), &sink, false));
  ASSERT_TRUE(locator.Register(Url("any://h:1/a/d"), &sink, false));  // takes the prefix's scheme
  ASSERT_TRUE(locator.Register(Url("nq://k:1/a/e"), &sink, false));
  nq::UrlSet children;
  EXPECT_TRUE(locator.ListChildren(Url("nq://h:1/a"), &children));
  std::vector<std::string> names;
  for (const Url& child : children) names.push_back(child.ToString());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d"}));
  // A null set is accepted; the call then only reports whether children exist.
  EXPECT_TRUE(locator.ListChildren(Url("nq://h:1/a"), nullptr));
  // No registration under that authority: false.
  EXPECT_FALSE(locator.ListChildren(Url("nq://z:1/a"), &children));
}

TEST(Locator, CacheCapacityGrowsWithTheLogarithmOfTheTable) {
  // Muted because the 200 misses below would each trace the missing-node hint.
  nqtest::TraceCapture quiet(0);
  // Pairs of table size and expected cache capacity, checked both directly and by filling a real
  // locator.
  const std::vector<std::pair<int, size_t>> capacities = {{0, 5}, {1, 8}, {4, 14}, {10, 19}, {100, 36}};
  for (const auto& [registered, capacity] : capacities) {
    EXPECT_EQ(nq::ResolutionCacheCapacity(static_cast<size_t>(registered)), capacity);
    nq::Sink sink;
    nq::Locator locator;
    for (int i = 0; i < registered; ++i)
      ASSERT_TRUE(locator.Register(Url("nq://h:1/r" + std::to_string(i)), &sink, false));
    nq::Sink* found = nullptr;
    // 200 distinct unresolvable URLs; misses are cached too, so they fill the cache past any
    // capacity listed and CacheSize shows the cap.
    for (int i = 0; i < 200; ++i) locator.GetLocation(Url("nq://q:1/x" + std::to_string(i)), found);
    EXPECT_EQ(locator.CacheSize(), capacity) << registered << " registered URLs";
  }
}

TEST(RequestTables, AddRemoveFindList) {
  // Keyed by request pointer: a second Add of the same request is refused, and Remove hands back
  // the sink once, then null.
  nq::SinkTable table;
  nq::Sink sink;
  nq::protocol::Request first, second;
  EXPECT_TRUE(table.Add(&first, &sink));
  EXPECT_FALSE(table.Add(&first, &sink));
  EXPECT_TRUE(table.Add(&second, &sink));
  EXPECT_EQ(table.Find(&first), &sink);
  EXPECT_EQ(table.List().size(), 2u);
  EXPECT_EQ(table.Remove(&first), &sink);
  EXPECT_EQ(table.Remove(&first), nullptr);
  EXPECT_EQ(table.Find(&first), nullptr);
  EXPECT_EQ(table.Count(), 1u);
}

TEST(RedirectTable, RewritesByTheLongestRule) {
  nq::RedirectTable table;
  table.Add(Url("nq://a:1/old"), Url("nq://b:2/new"));
  // One "any" target shared by an nq rule, an rtsp rule and a scheme-less rule; it takes the
  // scheme of the request it rewrites.
  Url anyTarget("any://b");
  table.Add(Url("nq://a:1/r"), anyTarget);
  table.Add(Url("rtsp://a:1/r"), anyTarget);
  table.Add(Url("rel"), anyTarget);

  struct Case {
    std::string url;
    std::string target;  // empty: no rule
  };
  const std::vector<Case> cases = {
      {"nq://a:1/old/x/y", "nq://b:2/new/x/y"},
      {"nq://a:1/old", "nq://b:2/new"},
      {"nq://a:1/old/x?q=1", "nq://b:2/new/x"},  // the query is not carried over
      {"rtsp://a:1/r/z", "rtsp://b:554/z"},      // "any" takes the request's scheme and its default port
      {"rel/z", "rtsp://b:554/z"},               // no scheme: rtsp
      {"nq://a:1/other", ""},
  };
  for (const Case& c : cases) {
    Url target;
    // The two-argument Lookup reports whether a rule fit; the target is only checked when one did.
    EXPECT_EQ(table.Lookup(Url(c.url), target), !c.target.empty()) << c.url;
    if (!c.target.empty()) {
      EXPECT_EQ(target.ToString(), c.target) << c.url;
    }
    // The one-argument form returns the target, an empty URL on a miss, so a miss compares equal
    // to "".
    EXPECT_EQ(table.Lookup(Url(c.url)).ToString(), c.target) << c.url << " (cached)";
  }
}

TEST(RedirectTable, EmptyRuleWithBarePathKeepsTheRequestsPlace) {
  nq::RedirectTable table;
  nq::protocol::Path base;
  base.PushBack("base");
  Url barePath;
  barePath.SetPath(base);
  table.Add(Url(), barePath);
  table.Add(Url("nq://h:9/keep"), Url("nq://k:1/kept"));
  EXPECT_EQ(table.Lookup(Url("nq://h:9/p/q")).ToString(), "nq://h:9/base/p/q");
  // The longer /keep rule beats the empty rule and moves the request to another host.
  EXPECT_EQ(table.Lookup(Url("nq://h:9/keep/q")).ToString(), "nq://k:1/kept/q");
  nq::UrlSet children;
  EXPECT_TRUE(table.ListChildren(Url("nq://h:9"), &children));
  table.Remove(Url());
  // With the empty rule removed nothing fits, so the lookup fails.
  EXPECT_FALSE(table.Lookup(Url("nq://h:9/p/q"), barePath));
  table.Clear();
  EXPECT_TRUE(table.Rules().empty());
}

}  // namespace
