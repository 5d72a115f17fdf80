// The XPath subset: reading and writing paths, predicates, and selecting nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolFuzz.h"
#include "protocol/XPath.h"
#include "protocol/Xml.h"

namespace nq::protocol {
namespace {

// What a path selects, each node written as its name, "=" and its value.
std::vector<std::string> SelectFrom(Xml& context, const std::string& text) {
  XPath path;
  path.FromString(text);
  std::vector<std::string> result;
  for (const Xml::Iterator& it : path.Select(context)) result.push_back(it->Name() + "=" + it->Value());
  return result;
}

using V = std::vector<std::string>;

TEST(XPath, SelectOnTwoDevices) {
  Xml doc("<audio><output><device id=\"a\">x</device><device id=\"b\">10</device></output>"
          "<input><device id=\"c\">9</device></input></audio>");
  struct Case {
    std::string path;
    V selected;
  } cases[] = {
      {"/audio/output/device", {"device=x", "device=10"}},
      {"/audio/output/device[2]/@id", {"id=b"}},
      {"/audio/output/device[last()]", {"device=10"}},
      {"/audio/output/device[last()-1]", {"device=x"}},
      {"//device[@id='b']", {"device=10"}},
      {"//device[@id=\"c\"]/@id", {"id=c"}},
      {"//device[.='x']", {"device=x"}},
      {"//device[@id>'a']", {"device=10", "device=9"}},
      {"//device[.<'9']", {"device=10"}},  // values compare as text: "10" is before "9"
      {"//device[position()>=2]", {"device=10", "device=9"}},
      {"//device[position()!=2]", {"device=x", "device=9"}},
      {"//device[@id]", {"device=x", "device=10", "device=9"}},
      {"//device[@name]", {}},
      {"/audio/output/device[@id='a'][1]", {"device=x"}},
      {"/audio/output/device[3]", {}},
      {"/audio/*", {"output=", "input="}},
      {"/audio/output/@*", {}},
      {"/audio/output/device/attribute(id)", {"id=a", "id=b"}},
      {"/audio/output/device/@id", {"id=a", "id=b"}},
      {"/audio/output/device/text()", {}},  // a device's text is its value, not a text child
      {"/audio/output/child::device[fn:last()]", {"device=10"}},
      {"/audio/input/device/ancestor::*", {"input=", "audio=", "="}},  // up to the document node
      {"/audio/input/device/..", {"input="}},
      {"/audio/output/device/..", {"output=", "output="}},  // no de-duplication
      {"/", {"="}},
      {"/nothing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectFrom(doc, c.path), c.selected) << c.path;
}

// Selections are not de-duplicated, so every "//" or "*" step multiplies the nodes the next step starts
// from: a path that would look at too many nodes selects nothing, at once, instead of running for ages.
TEST(XPath, SelectionsThatExplodeSelectNothing) {
  Xml doc("<r><a><b>1</b><b>2</b></a><a><b>3</b><b k=\"v\">4</b></a></r>");
  std::string slashes(100, '/');
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "//*";
  for (const std::string& text : {slashes + "b", stars, "//*[.='x']" + stars}) {
    XPath path;
    path.FromString(text);
    EXPECT_TRUE(path.Select(doc).empty()) << text;
  }
  // Below the limit repeated steps work as before: each b twice, once from r and once from its a.
  EXPECT_EQ(SelectFrom(doc, "//b[@k]"), (V{"b=4"}));
  EXPECT_EQ(SelectFrom(doc, "//*//b").size(), 8u);
}

TEST(XPath, PositionsCountAcrossTheWholeStep) {
  Xml doc("<r><a><b>1</b><b>2</b></a><a><b>3</b></a></r>");
  EXPECT_EQ(SelectFrom(doc, "/r/a/b[1]"), (V{"b=1"}));
  EXPECT_EQ(SelectFrom(doc, "/r/a/b[3]"), (V{"b=3"}));
  EXPECT_EQ(SelectFrom(doc, "/r/a/b[last()]"), (V{"b=3"}));
}

TEST(XPath, RelativePathsAndKinds) {
  Xml doc("<r k=\"v\">t<a/><!--c--></r>");
  Xml& r = *doc.FirstChild();
  EXPECT_EQ(SelectFrom(r, "@k"), (V{"k=v"}));
  // Any kind of child but attributes: the element and the comment (the text "t" is r's value).
  EXPECT_EQ(SelectFrom(r, "child::*"), (V{"a=", "c="}));
  EXPECT_EQ(SelectFrom(r, "*"), (V{"a=", "c="}));
  EXPECT_EQ(SelectFrom(r, "node()"), (V{"a=", "c="}));
  EXPECT_EQ(SelectFrom(r, "element()"), (V{"a="}));
  EXPECT_EQ(SelectFrom(r, "comment()"), (V{"c="}));
  EXPECT_EQ(SelectFrom(r, "@*"), (V{"k=v"}));
  EXPECT_EQ(SelectFrom(r, "."), (V{"r=t"}));
  EXPECT_EQ(SelectFrom(r, ""), (V{"r=t"}));       // an unparsable path selects the context itself
  EXPECT_EQ(SelectFrom(r, "a b"), (V{"a="}));     // reading stops at the blank
  EXPECT_EQ(SelectFrom(r, "bogus::a"), (V{"r=t"}));
}

TEST(XPath, FindAndGetValue) {
  Xml doc("<audio><output><device id=\"a\"/><device id=\"b\"/></output></audio>");
  auto found = doc.Find("/audio/output/device");
  ASSERT_FALSE(found.AtEnd());
  EXPECT_EQ(found->Name(), "device");
  EXPECT_EQ(found.GetAxis(), Xml::ChildAxis);
  ++found;  // moves along the last step's axis from its context
  EXPECT_EQ(found->Name(), "device");
  EXPECT_EQ(doc.GetValue("/audio/output/device[2]/@id", ""), "b");
  Xml& device = *doc.Find("/audio/output/device");
  EXPECT_EQ(device.GetValue("@id", "?"), "a");
  EXPECT_EQ(device.GetValue("@guid", "?"), "?");
  EXPECT_TRUE(doc.Find("/audio/none").AtEnd());
  EXPECT_EQ(&*doc.Find(""), &doc);
}

TEST(XPath, ReadAndWriteBack) {
  struct Case {
    std::string text;
    bool ok;
    bool valid;
    std::string written;
  } cases[] = {
      {"//device[@id='b']", true, true, "//device[@id=\"b\"]"},
      {"/audio/output/device", true, true, "/audio/output/device"},
      {"/", true, true, "/"},
      {"", false, false, ""},
      {"a//", true, true, "a/descendant-or-self::"},
      {"/a//b", true, true, "/a//b"},
      {"../@id", true, true, "../@id"},
      {"self::node()", true, true, "."},
      {"attribute(id)", true, true, "@attribute(id)"},
      {"child::text()", true, true, "text()"},
      {"x[position() <= 2]", true, true, "x[position()<=2]"},
      {"x[last()]", true, true, "x[last()-0]"},
      {"x[last()-2]", true, true, "x[last()-2]"},
      {"x[0]", true, false, ""},
      {"x[position()!2]", false, false, ""},
      {"x[@id=b]", false, false, ""},
      {"x[@id", false, false, ""},
      {"x[99999999999]", false, false, ""},
      {"x[last()-2147483647]", false, false, ""},
      {"bogus::x", false, false, ""},
      {"bogus()", false, false, ""},
      {"element(a", false, false, ""},
      {"element(a, b)", true, true, "element(a)"},
      {"a:b", true, true, "a:b"},
      // A node test's name that would not read back bare keeps its "node(...)" form.
      {"node(x)", true, true, "x"},
      {"node( or ).", true, true, "node( or )"},
      {"a/node(b[1])/node(.c)/node(d::e)", true, true, "a/node(b[1])/child::.c/child::d::e"},
      {"x[node(@y)='1']", true, true, "x[child::@y=\"1\"]"},
      {"child::@a)b", true, true, "child::@a)b"},
      // In a predicate a name of digits would read as a position, and a leading "fn:" would be dropped.
      {"x[0\r]/y[fn:fn:z]/fn:w", true, true, "x[child::0]/y[child::fn:z]/child::fn:w"},
      {"@a::b/following::.c/@.d", true, true, "@a::b/following::.c/@.d"},  // after an axis they read back bare
      {"x[node(a'b)'c]", false, false, ""},  // an unpaired quote in a predicate's name would hide its "]"
      {"x[node(a'b')]", true, true, "x[a'b']"},
      {"@", false, false, ""},
  };
  for (const Case& c : cases) {
    XPath path;
    IStream in(c.text);
    EXPECT_EQ(path.Read(in), c.ok) << c.text;
    EXPECT_EQ(path.IsValid(), c.valid) << c.text;
    EXPECT_EQ(path.ToString(), c.written) << c.text;
    if (c.valid) {
      XPath again;
      again.FromString(path.ToString());
      EXPECT_TRUE(again.Equals(path)) << c.text;
      EXPECT_EQ(nq::fuzz::RereadFault(path), "") << c.text;
    }
  }
}

TEST(XPath, PredicateFields) {
  XPredicate p;
  p.FromString("[position()>=2]");
  EXPECT_EQ(p.op_, XPredicate::PositionGe);
  EXPECT_EQ(p.number_, 2);
  p.FromString("[last()-3]");
  EXPECT_EQ(p.number_, -4);
  EXPECT_TRUE(p.Test(nullptr, 2, 5));
  EXPECT_FALSE(p.Test(nullptr, 1, 5));
  EXPECT_FALSE(p.Test(nullptr, 1, 2));  // last()-3 of two nodes is before the first
  p.FromString("[@id!='x']");
  EXPECT_EQ(p.op_, XPredicate::ValueNe);
  EXPECT_EQ(p.axis_, Xml::AttributeAxis);
  EXPECT_EQ(p.name_, "id");
  EXPECT_EQ(p.value_, "x");
  p.FromString("[a='x]y']");  // a quoted "]" does not end the predicate
  EXPECT_EQ(p.value_, "x]y");
  p.FromString("junk");
  EXPECT_TRUE(p.Equals(XPredicate()));
  EXPECT_EQ(AxisName(99), "unknown");
  EXPECT_EQ(KindName(99), "node");
  EXPECT_EQ(ParseAxisName("preceding-sibling"), Xml::PrecedingSiblingAxis);
}

}  // namespace
}  // namespace nq::protocol
