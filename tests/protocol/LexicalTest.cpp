// Lexical elements: white space, numbers, tokens, escapes, quoted strings and lines.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Lexical.h"

namespace nq::protocol {
namespace {

// Reads one element from text; returns the result, the written element and the unread rest.
template <typename T>
struct ReadResult {
  bool ok;
  std::string written;
  std::string rest;
};

// Calls the element's own Read, then takes ToString even when the read failed. Rest shows how far
// the read advanced.
template <typename T>
ReadResult<T> ReadFrom(T& element, const std::string& text) {
  IStream in(text);
  const bool ok = element.Read(in);
  return {ok, element.ToString(), in.Rest()};
}

TEST(Whitespace, Read) {
  struct Case {
    std::string text;
    bool ok;
    std::string rest;
  } cases[] = {
      {"\r\n x", true, "x"}, {"\r\nx", false, "x"}, {"", false, ""},
      {" \t x", true, "x"},  {"x", false, "x"},     {"\n\ty", true, "y"},
  };
  // A line break counts only when space or tab follows it, so "\r\nx" fails yet still consumes the
  // break. Whatever was read, the element writes a single space.
  for (const Case& c : cases) {
    Whitespace w;
    const auto r = ReadFrom(w, c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.rest, c.rest) << c.text;
    EXPECT_EQ(r.written, " ");
  }
}

TEST(Digits, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    int value;
    std::string rest;
  } cases[] = {
      {"0042;", true, 42, ";"},
      {";", false, 9, ";"},
      {"0", true, 0, ""},
      {"2147483647", true, 2147483647, ""},
      {"2147483648", false, 9, ""},  // one past the largest int: refused, not wrapped
      {"99999999999999999999x", false, 9, "x"},
      {"12 3", true, 12, " 3"},
  };
  // Each Digits starts at 9, and every failed case still shows 9, so a failed read leaves the
  // value unchanged. Leading zeros are accepted. Overflowing digits are all consumed before the
  // read is refused, which is why their rest is "" or "x".
  for (const Case& c : cases) {
    Digits d(9);
    const auto r = ReadFrom(d, c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(d.Get(), c.value) << c.text;
    EXPECT_EQ(r.rest, c.rest) << c.text;
  }
  Digits d(5);
  d.FromString("abc");
  // FromString on text with no digits stores -1, and a negative value writes nothing.
  EXPECT_EQ(d.Get(), -1);
  EXPECT_EQ(d.ToString(), "");
  EXPECT_EQ(Digits(0).ToString(), "0");
  EXPECT_TRUE(Digits(3) <= 3 && Digits(3) > 2 && Digits(3) != 4);
}

TEST(Token, Read) {
  Token t;
  auto r = ReadFrom(t, "GET /");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(t.Text(), "GET");
  EXPECT_EQ(r.rest, " /");
  Token u("keep");
  r = ReadFrom(u, "(x");
  // A token cannot start with "(". The old text is kept and nothing is consumed.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(u.Text(), "keep");
  EXPECT_EQ(r.rest, "(x");
  Token high;
  EXPECT_TRUE(ReadFrom(high, "caf\xc3\xa9;").ok);  // bytes from 0x80 up are token characters
  EXPECT_EQ(high.Text(), "caf\xc3\xa9");
  // A space makes a token invalid, and an invalid token writes an empty string.
  Token bad("a b");
  EXPECT_FALSE(bad.IsValid());
  EXPECT_EQ(bad.ToString(), "");
  u.FromString("");
  EXPECT_EQ(u.Text(), "");
}

TEST(Escape, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    int value;
    std::string rest;
  } cases[] = {
      {"%41", true, 65, ""},   {"%00", true, 95, ""}, {"%4G", false, -1, "G"},
      {"41", false, -1, "41"}, {"%", false, -1, ""},  {"%2f/", true, 47, "/"},
  };
  // "%00" yields 95, not 0. "%4G" consumes "%4" before failing and leaves -1, so a failed escape
  // does not keep its old value. Lowercase hex digits are accepted.
  for (const Case& c : cases) {
    Escape e;
    const auto r = ReadFrom(e, c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(e.Get(), c.value) << c.text;
    EXPECT_EQ(r.rest, c.rest) << c.text;
  }
  EXPECT_EQ(Escape(47).ToString(), "%2F");
  // Only the low eight bits are written: 0x1FF gives "FF".
  EXPECT_EQ(Escape(0x1FF).ToString(), "%FF");
  EXPECT_EQ(Hex(11).ToString(), "B");
  // Hex writes one digit only, so 16 has no form and writes "".
  EXPECT_EQ(Hex(16).ToString(), "");
}

TEST(QuotedPair, Read) {
  QuotedPair p;
  EXPECT_TRUE(ReadFrom(p, "\\\"").ok);
  EXPECT_EQ(p.Get(), '"');
  EXPECT_EQ(p.ToString(), "\\\"");
  QuotedPair high;
  // A byte from 0x80 up cannot follow the backslash. The backslash is consumed anyway, so the byte
  // stays unread.
  const auto r = ReadFrom(high, "\\\xe9");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.rest, "\xe9");
  QuotedPair none;
  EXPECT_FALSE(ReadFrom(none, "").ok);
  none.FromString("x");
  // Text without a leading backslash makes the pair invalid.
  EXPECT_FALSE(none.IsValid());
}

TEST(QuotedString, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string value;
    std::string rest;
  } cases[] = {
      {"\"a\\\"b\"", true, "a\"b", ""},
      {"\"a\r\nb\"", false, "old", "b\""},
      {"\"a\r\n b\"", true, "a b", ""},
      {"\"a \t b\"x", true, "a b", "x"},
      {"\"open", false, "old", ""},
      {"\"a\x01\"", false, "old", "\x01\""},
      {"\"\xe9t\xe9\"", true, "\xe9t\xe9", ""},
      {"x\"", false, "old", "x\""},
  };
  // On failure the text stays "old", but the stream has still advanced. For an unfolded line
  // break, the rest starts after the break ("b\""). A control byte fails and is left unread.
  // Folded breaks and runs of spaces or tabs become one space. Bytes from 0x80 up are kept as they
  // are.
  for (const Case& c : cases) {
    QuotedString q("old");
    const auto r = ReadFrom(q, c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(q.Text(), c.value) << c.text;
    EXPECT_EQ(r.rest, c.rest) << c.text;
  }
  QuotedString q;
  q.FromString("\"a\\\"b\"");
  EXPECT_EQ(q.ToString(), "\"a\\\"b\"");
}

TEST(Line, ReadAndWrite) {
  const std::string text = "abc";
  IStream in(text);
  Line line;
  // Input with no line terminator still reads as one line. The stream then reports both End and
  // Fail.
  EXPECT_TRUE(line.Read(in));
  EXPECT_EQ(line.Text().str(), "abc");
  EXPECT_EQ(in.State(), IStream::End | IStream::Fail);
  // A second Read on the exhausted stream still returns true and leaves the text as it was.
  EXPECT_TRUE(line.Read(in));
  EXPECT_EQ(line.Text().str(), "abc");

  const std::string two = "one\r\ntwo\nthree\rfour";
  IStream lines(two);
  const char* expected[] = {"one", "two", "three", "four"};
  // CRLF, a lone LF and a lone CR each end a line.
  for (const char* e : expected) {
    Line l;
    EXPECT_TRUE(l.Read(lines));
    EXPECT_EQ(l.Text().str(), e);
  }

  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"", "\r\n"},
      {"a\r\nb", "a b\r\n"},
      {"a\n\nb", "a  b\r\n"},
      {"a\rb", "a b\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\n\n", "a\r\n"},
  };
  // Interior CR, LF or CRLF each become one space, so two LFs give two spaces. Trailing breaks are
  // dropped, and exactly one CRLF is appended.
  for (const Case& c : cases) EXPECT_EQ(Line(c.text).ToString(), c.written) << c.text;
}

}  // namespace
}  // namespace nq::protocol
