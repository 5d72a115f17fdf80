// Every reader of peer input survives arbitrary bytes: no crash, no overrun, no unbounded recursion.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/Authorization.h"
#include "protocol/Fields.h"
#include "protocol/MediaType.h"
#include "protocol/Version.h"
#include "protocol/XPath.h"
#include "protocol/Xml.h"

namespace nq::protocol {
namespace {

// Bytes weighted towards the grammar's own punctuation, so that the readers get deep into their paths.
std::string RandomText(std::mt19937& engine) {
  static const char kAlphabet[] = "()<>@,;:\\\"/[]?={} \t\r\n%&=#*+-.0123456789aAzZ";
  std::uniform_int_distribution<int> length(0, 64), pick(0, 3), any(0, 255),
      alphabet(0, sizeof(kAlphabet) - 2);
  std::string text;
  for (int i = length(engine); i > 0; --i)
    text += static_cast<char>(pick(engine) == 0 ? any(engine) : kAlphabet[alphabet(engine)]);
  return text;
}

template <typename T>
void ReadAndWrite(const std::string& text) {
  T element;
  IStream in(text);
  element.Read(in);
  EXPECT_LE(in.Position(), text.size());
  element.ToString();
  T again;
  again.FromString(text);
}

TEST(Robustness, RandomBytesIntoEveryReader) {
  std::mt19937 engine(12345);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(engine);
    ReadAndWrite<Whitespace>(text);
    ReadAndWrite<Digits>(text);
    ReadAndWrite<Token>(text);
    ReadAndWrite<Escape>(text);
    ReadAndWrite<QuotedString>(text);
    ReadAndWrite<Line>(text);
    ReadAndWrite<Fields>(text);
    ReadAndWrite<Parameter>(text);
    ReadAndWrite<MethodList>(text);
    ReadAndWrite<Version>(text);
    ReadAndWrite<Reason>(text);
    ReadAndWrite<MediaTypeList>(text);
    ReadAndWrite<UserAgent>(text);
    ReadAndWrite<Authorization>(text);
    ReadAndWrite<ProxyAuthenticate>(text);
    ReadAndWrite<Bridge>(text);
    ReadAndWrite<XPath>(text);
  }
}

// XML-shaped noise: fragments of markup glued at random, then queried with random paths.
TEST(Robustness, RandomMarkupIntoTheXmlParser) {
  static const char* const kPieces[] = {"<a", "<b", ">", "/>", "</a>", "</b>", " x=\"1\"", "=", "\"", "'",
                                        "<?xml version=\"1.0\"?>", "<?", "?>", "<!--", "-->", "<![CDATA[",
                                        "]]>", "<!DOCTYPE a [", "]", "&lt;", "&#6", ";", "&x4", " ", "\n", "t"};
  static const char* const kPaths[] = {"/a", "//b", "a/@x", "..", "//*[1]", "//b[@x='1']", "*[last()]",
                                       "ancestor-or-self::node()", "preceding::*", "following::*[2]"};
  std::mt19937 engine(777);
  std::uniform_int_distribution<int> count(1, 40), piece(0, std::size(kPieces) - 1), path(0, std::size(kPaths) - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = count(engine); n > 0; --n) text += kPieces[piece(engine)];
    Xml doc(text);
    Xml reread(doc.ToString());
    if (doc.GetKind() == Xml::DocumentNode) {
      EXPECT_TRUE(reread.IsValid()) << text;
    }
    XPath xpath;
    xpath.FromString(kPaths[path(engine)]);
    for (const Xml::Iterator& it : xpath.Select(doc)) it.Get().ToString();
  }
}

}  // namespace
}  // namespace nq::protocol
