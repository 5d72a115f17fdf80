// Every reader of peer input survives arbitrary bytes (no crash, no overrun, no unbounded recursion), and
// what it accepts it writes in a form that reads back to the same element: the oracle the fuzz targets
// apply (fuzz/ProtocolFuzz.h), here over two generators of grammar-shaped noise.
#include <gtest/gtest.h>

#include <random>
#include <typeinfo>
#include <string>

#include "ProtocolFuzz.h"
#include "protocol/Authorization.h"
#include "protocol/Body.h"
#include "protocol/Date.h"
#include "protocol/Fields.h"
#include "protocol/MediaType.h"
#include "protocol/Message.h"
#include "protocol/Session.h"
#include "protocol/Transport.h"
#include "protocol/Url.h"
#include "protocol/UrlForm.h"
#include "protocol/Version.h"
#include "protocol/XPath.h"
#include "protocol/Xml.h"

namespace nq::protocol {
namespace {

// Bytes weighted towards the header grammar's own punctuation, so that the readers get deep into their paths.
std::string RandomPunctuation(std::mt19937& engine) {
  static const char kAlphabet[] = "()<>@,;:\\\"/[]?={} \t\r\n%&=#*+-.0123456789aAzZ";
  std::uniform_int_distribution<int> length(0, 64), pick(0, 3), any(0, 255), alphabet(0, sizeof(kAlphabet) - 2);
  std::string text;
  for (int i = length(engine); i > 0; --i)
    text += static_cast<char>(pick(engine) == 0 ? any(engine) : kAlphabet[alphabet(engine)]);
  return text;
}

// Pieces of URLs, dates, transports and messages glued at random, with a random byte now and then.
std::string RandomPieces(std::mt19937& engine) {
  static const char* const kPieces[] = {
      "rtsp://", "file:", "//", "/", "?", "%", "%4", "%41", "=", "&", ";", ":", ",", "\"", " ", "\t", "\r\n", "\n",
      "-",       "+",     ".",  "0", "7", "a", "F",   "ff", "GMT", "Sun", "Nov", "12:00:00", "RTP/AVP", "timeout=",
      "ttl=",    "ssrc=", "mode=", "client_port=", "Content-Length: ", "Transfer-Encoding: chunked", "RTSP/1.0 ",
      "SETUP ",  "200 ",  "..."};
  std::uniform_int_distribution<int> count(0, 24), pick(0, static_cast<int>(std::size(kPieces))), any(0, 255);
  std::string text;
  for (int i = count(engine); i > 0; --i) {
    const int p = pick(engine);
    if (p == static_cast<int>(std::size(kPieces)))
      text += static_cast<char>(any(engine));
    else
      text += kPieces[p];
  }
  return text;
}

template <typename T>
void ExpectRoundTrip(const std::string& text) {
  EXPECT_EQ(nq::fuzz::RoundTripFault<T>(text), "") << typeid(T).name() << " of \"" << text << "\"";
}

template <typename... T>
void ExpectRoundTrips(const std::string& text) {
  (ExpectRoundTrip<T>(text), ...);
}

TEST(Robustness, HeaderReadersRoundTrip) {
  std::mt19937 engine(12345);
  for (int i = 0; i < 3000; ++i)
    ExpectRoundTrips<Whitespace, Digits, Token, Escape, QuotedString, Line, Fields, Parameter, MethodList, Version,
                     Reason, MediaTypeList, UserAgent, Authorization, ProxyAuthenticate, Bridge, XPath>(
        RandomPunctuation(engine));
}

TEST(Robustness, UrlDateTransportAndMessageReadersRoundTrip) {
  std::mt19937 engine(2026);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomPieces(engine);
    ExpectRoundTrips<Segment, Path, Query, Host, Url, Session, TextParameters, Time, Date, Chunk, Message, Request,
                     Response, TransportList, UrlFormData>(text);
    Url(text).Normalize();
    UrlDecode(text);
    IStream in(text);
    Body body(0, TransferEncoding("chunked"));
    body.Read(in);
    EXPECT_LE(in.Position(), text.size());
  }
}

// Inputs on which a reader once wrote a text that read back differently, each with the reader that failed.
TEST(Robustness, FoundInputsRoundTrip) {
  using nq::fuzz::RoundTripFault;
  const struct {
    std::string (*fault)(const std::string&);
    std::string text;
  } cases[] = {
      // A chunked body written plainly under its chunked header.
      {RoundTripFault<Response>, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      {RoundTripFault<Message>, "X\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {RoundTripFault<Request>, "PUT /x RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      // Media type parameter lists with empty entries, or an entry that cannot be written.
      {RoundTripFault<MediaType>, "a/b;;"},
      {RoundTripFault<MediaType>, "a/b; x=1;"},
      {RoundTripFault<MediaTypeList>, "a/b;x=\"\", c/d"},
      // A "%" decoded from an escape written bare, where it starts an escape or none.
      {RoundTripFault<Segment>, "%2541"},
      {RoundTripFault<Path>, "/50%25/x%"},
      {RoundTripFault<Url>, "rtsp://h/%2541?%41"},
      // A network type of no scheme characters, written as nothing.
      {RoundTripFault<Request>, "ST http://$$=1 HTTP/1.1\r\n\r\n"},
      {RoundTripFault<Url>, "//;=x.y"},
      // An authority holding "=" after an empty network type; a host ending in ":" without a port.
      {RoundTripFault<Url>, "//=PLAY=/"},
      {RoundTripFault<Request>, "SETUP x://15::::/ RTSP/1.0\r\n\r\n"},
      // XPath name tests that do not read back bare.
      {RoundTripFault<XPath>, "node( or )."},
      {RoundTripFault<XPath>, "@a::b)c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fault(c.text), "") << c.text;
}

// A folded field value keeps no blanks before its first character, so that what is written reads back
// the same: the case the round trip found.
TEST(Robustness, FoldedFieldValueBeginsAtItsFirstCharacter) {
  Fields fields;
  const std::string text = "Name:\r\n\tvalue\r\nOther: a\r\n b\r\n";
  IStream in(text);
  ASSERT_TRUE(fields.Read(in));
  std::string value;
  ASSERT_TRUE(fields.Get("Name", value));
  EXPECT_EQ(value, "value");
  ASSERT_TRUE(fields.Get("Other", value));
  EXPECT_EQ(value, "a b");
  EXPECT_EQ(nq::fuzz::RoundTripFault<Fields>(text), "");
}

// A backslash in a quoted string is written as a quoted pair, so that it reads back as itself.
TEST(Robustness, QuotedStringsKeepTheirBackslashes) {
  for (const char* text : {"\"a\\\\b\"", "\"\\\"quoted\\\"\"", "\"D\\RAN\""}) {
    EXPECT_EQ(nq::fuzz::RoundTripFault<QuotedString>(text), "") << text;
  }
  QuotedString value;
  value.FromString("\"a\\\\b\"");
  EXPECT_EQ(value.ToString(), "\"a\\\\b\"");
  // Runs of blanks and control characters, which a reader would fold or refuse bare, travel as quoted pairs.
  for (const std::string& text : {std::string("a  b"), std::string("a \t b"), std::string("x\r\ny"),
                                 std::string("\x01 \x7f"), std::string("  lead")}) {
    QuotedString quoted(text);
    QuotedString back;
    back.FromString(quoted.ToString());
    EXPECT_EQ(back.Text(), text) << quoted.ToString();
  }
  EXPECT_EQ(QuotedString("a  b").ToString(), "\"a \\ b\"");
  // The same for a challenge's realm (the case the fuzzer found).
  EXPECT_EQ(nq::fuzz::RoundTripFault<ProxyAuthenticate>("Basic realm=\"D\\\\RAN\", charset=UTF-8"), "");
  ProxyAuthenticate challenge;
  challenge.FromString("Basic realm=\"a\\\"b\"");
  EXPECT_EQ(challenge.ToString(), "Basic realm=\"a\\\"b\"");
}

// XML-shaped noise: fragments of markup glued at random, then queried with random paths. What parses as a
// document writes a text that parses again.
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

// A message that claims a body far larger than the input fails without allocating what it claims.
TEST(Robustness, HugeClaimedLengthsFailCheaply) {
  for (const char* text : {"RTSP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc",
                           "RTSP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc",
                           "RTSP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n7ffffffff\r\nabc"}) {
    Response response;
    const std::string input = text;
    IStream in(input);
    EXPECT_FALSE(response.Read(in)) << text;
  }
}

}  // namespace
}  // namespace nq::protocol
