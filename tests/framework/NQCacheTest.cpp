// The AUTH answer cache: keys, what is stored, lifetimes on the manual clock and eviction.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "framework/NQCache.h"
#include "FrameworkTestSupport.h"
#include "platform/Clock.h"
#include "protocol/Authorization.h"

namespace {

using fwtest::MakeRequest;
using fwtest::MakeResponse;
using fwtest::Req;
using nq::protocol::Response;
namespace Fields = nq::protocol::HeaderFieldNames;
namespace Methods = nq::protocol::Methods;

Req Auth(char key) { return MakeRequest(Methods::AUTH, std::string("nq://h:1/") + key); }

// The keys a..e whose AUTH answer the cache holds.
std::string Stored(const nq::NQCache& cache) {
  std::string keys;
  for (char key = 'a'; key <= 'e'; ++key) {
    Response out;
    if (cache.Lookup(Auth(key), out)) keys += key;
  }
  return keys;
}

// Each scenario is a script: a letter stores a 200 answer to the AUTH request of that key, "+N"
// advances the clock N ms and runs the dispatcher once, "=keys" checks what is held.
TEST(NQCache, LifetimesAndEviction) {
  struct Scenario {
    uint32_t limit;
    int lifetimeMs;
    std::string script;
  };
  const std::vector<Scenario> scenarios = {
      {0, 1000, "a b ="},                       // limit 0 stores nothing
      {2, 10000, "a +10 b +10 c =bc"},          // full: the entry with the least time left goes
      {2, 10000, "a +10 b +10 a +10 c =ac"},    // a second store restarts the lifetime
      {3, 1000, "a +500 b +600 =b +300 =b +200 ="},
      {5, 1000, "a +900 a +900 =a +200 ="},
      {2, -1, "b a c =bc +100000000 =bc"},      // never expiring: the first in key order goes
      {1, 1000, "a b =b c =c"},
  };
  for (const Scenario& scenario : scenarios) {
    nq::platform::ScopedManualClock clock;
    nq::NQCache cache(scenario.limit, scenario.lifetimeMs);
    std::istringstream steps(scenario.script);
    std::string step;
    while (steps >> step) {
      if (step[0] == '+') {
        clock->AdvanceMs(std::stoi(step.substr(1)));
        Dispatch::Instance()->Run(0);
      } else if (step[0] == '=') {
        EXPECT_EQ(Stored(cache), step.substr(1)) << scenario.script << " at " << step;
      } else {
        cache.Store(Auth(step[0]), MakeResponse(200));
      }
    }
  }
}

TEST(NQCache, StoresOnlySuccessfulAuthAnswersAndKeepsTheFirst) {
  nq::NQCache cache(10, -1);
  Response first = MakeResponse(200);
  first.body_ = "first";
  Response second = MakeResponse(200);
  second.body_ = "second";
  cache.Store(Auth('a'), first);
  cache.Store(Auth('a'), second);
  Response out;
  ASSERT_TRUE(cache.Lookup(Auth('a'), out));
  EXPECT_EQ(out.body_, "first");

  cache.Store(Auth('b'), MakeResponse(401));
  cache.Store(MakeRequest(Methods::GET, "nq://h:1/c"), MakeResponse(200));
  EXPECT_EQ(cache.Size(), 1u);
  Response untouched = MakeResponse(299);
  EXPECT_FALSE(cache.Lookup(MakeRequest(Methods::GET, "nq://h:1/a"), untouched)) << "only AUTH requests hit";
  EXPECT_EQ(untouched.status_.Get(), 299);

  Req one = Auth('d');
  one.fields_.Set(Fields::NqSession, "1", true);
  Req two = Auth('d');
  two.fields_.Set(Fields::NqSession, "2", true);
  cache.Store(one, MakeResponse(200));
  cache.Store(two, MakeResponse(200));
  EXPECT_EQ(cache.Size(), 3u);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(NQCache, KeysHoldCredentialsThatAreNeverTraced) {
  nq::protocol::Authorization basic;
  basic.SetBasic("alice", "s3cret-pass");
  const std::string basicText = basic.ToString();
  struct Case {
    std::string authorization;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"", "nq://h:1/a"},
      {basicText, basicText + "nq://h:1/a"},
      {"NQToken dG9rOnh5eg==", "dG9rOnh5eg==nq://h:1/a"},
      {"Negotiate YWJj", "Negotiate YWJjnq://h:1/a"},
      {"Digest realm=x", "nq://h:1/a"},
  };
  for (const Case& c : cases) {
    Req request = Auth('a');
    if (!c.authorization.empty()) request.fields_.Set(Fields::Authorization, c.authorization, true);
    EXPECT_EQ(nq::NQCache::MakeKey(request), c.key) << c.authorization;
  }

  nqtest::TraceCapture trace(7);
  nq::platform::ScopedManualClock clock;
  nq::NQCache cache(1, 100);
  Req request = Auth('a');
  request.fields_.Set(Fields::Authorization, basicText, true);
  cache.Store(request, MakeResponse(200));
  Response out;
  EXPECT_TRUE(cache.Lookup(request, out));
  cache.Store(Auth('b'), MakeResponse(200));
  clock->AdvanceMs(200);
  Dispatch::Instance()->Run(0);
  EXPECT_EQ(cache.Size(), 0u);
  const std::string text = trace.Text();
  EXPECT_EQ(text.find(basicText.substr(6)), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace
