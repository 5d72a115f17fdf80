// The generic separated list and the number range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/Fields.h"
#include "protocol/List.h"
#include "protocol/MediaType.h"

namespace nq::protocol {
namespace {

// Collects the item names so a whole list can be compared in one expectation.
std::vector<std::string> Names(const MethodList& list) {
  std::vector<std::string> names;
  for (const Method& m : list) names.push_back(m.Name());
  return names;
}

TEST(List, ReadSeparated) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> names;
    std::string rest;
    bool valid;
  } cases[] = {
      {"GET,  PUT ,POST", true, {"GET", "PUT"}, " ,POST", true},
      {",GET", true, {"", "GET"}, "", false},
      {"GET,", true, {"GET", ""}, "", false},
      {"GET", true, {"GET"}, "", true},
      {"GET,,PUT", true, {"GET", "", "PUT"}, "", false},
      {"", false, {"OLD"}, "", true},
      {"(x", false, {"OLD"}, "(x", true},
      {"GET, (", false, {"OLD"}, "(", true},
  };
  // The list starts with "OLD" and keeps it only on failure. White space may follow a comma but
  // not precede one: "PUT ," stops before that space. Empty items from leading, trailing or
  // doubled commas are read, so the read succeeds, but the list is invalid and writes nothing. A
  // bad item after a comma fails with "GET, " already consumed.
  for (const Case& c : cases) {
    MethodList list;
    list.PushBack(Method("OLD"));
    IStream in(c.text);
    EXPECT_EQ(list.Read(in), c.ok) << c.text;
    EXPECT_EQ(Names(list), c.names) << c.text;
    EXPECT_EQ(in.Rest(), c.rest) << c.text;
    EXPECT_EQ(list.IsValid(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(list.ToString(), "") << c.text;
    }
  }
}

TEST(List, Write) {
  MethodList methods;
  for (const char* m : {"GET", "PUT", "POST", "DELETE"}) methods.PushBack(Method(m));
  // MethodList writes its items separated by ", ".
  EXPECT_EQ(methods.ToString(), "GET, PUT, POST, DELETE");
  MethodList empty;
  EXPECT_FALSE(empty.IsValid());
  // An empty list is invalid and writes nothing.
  EXPECT_EQ(empty.ToString(), "");
  methods.FromString("");
  EXPECT_TRUE(methods.Empty());

  UserAgent agent;
  agent.PushBack(UserAgentEntry(Product("a", "1"), Comment()));
  agent.PushBack(UserAgentEntry(Product("b", ""), Comment()));
  // UserAgent separates entries with one space. A product with an empty version writes only its
  // name.
  EXPECT_EQ(agent.ToString(), "a/1 b");

  List<Token, ' ', false> adjacent;  // items written with nothing between them
  adjacent.PushBack(Token("x"));
  adjacent.PushBack(Token("y"));
  EXPECT_EQ(adjacent.ToString(), "xy");
}

TEST(List, EqualsAndSortAndEdit) {
  MethodList a, b;
  a.FromString("GET, PUT");
  b.FromString("GET,PUT");
  // Both lists hold the same items, so Equals holds despite different spacing in the source text.
  EXPECT_TRUE(a.Equals(b));
  b.PushFront(Method("POST"));
  EXPECT_FALSE(a.Equals(b));
  // POST, GET, PUT sorts to GET, POST, PUT.
  b.Sort();
  EXPECT_EQ(b.ToString(), "GET, POST, PUT");
  auto it = b.Insert(b.Begin(), Method("A"));
  EXPECT_EQ(b.Front().Name(), "A");
  // After removing "A" the list is GET, POST, PUT. The two pops leave only POST.
  b.Erase(it);
  b.PopBack();
  b.PopFront();
  EXPECT_EQ(b.Size(), 1);
  EXPECT_EQ(b.Back().Name(), "POST");
}

TEST(Range, ReadTable) {
  using PortRange = Range<Digits, '-'>;
  struct Case {
    std::string text;
    bool ok;
    int low, high;
    std::string written;
  } cases[] = {
      {"5000-5001", true, 5000, 5001, "5000-5001"},
      {"5000", true, 5000, -1, "5000"},
      {"5000-x", false, 1, 2, "1-2"},
      {"x", false, 1, 2, "1-2"},
      {"99999999999-1", false, 1, 2, "1-2"},
  };
  // A single number leaves High at -1 and writes only the low end. Every failed read, including an
  // overflowing low end, keeps the old range 1-2.
  for (const Case& c : cases) {
    PortRange r(1, 2);
    IStream in(c.text);
    EXPECT_EQ(r.Read(in), c.ok) << c.text;
    EXPECT_EQ(r.Low().Get(), c.low) << c.text;
    EXPECT_EQ(r.High().Get(), c.high) << c.text;
    EXPECT_EQ(r.ToString(), c.written) << c.text;
  }
  PortRange r(1, 2);
  // Unlike a failed Read, FromString does not keep the old high end. High becomes -1 and the range
  // is invalid.
  r.FromString("x");
  EXPECT_FALSE(r.IsValid());
  EXPECT_EQ(r.High().Get(), -1);
}

}  // namespace
}  // namespace nq::protocol
