// Session identifiers, "Session" values, text/parameters bodies, times and dates.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/Clock.h"
#include "protocol/Date.h"
#include "protocol/Session.h"

namespace nq::protocol {
namespace {

// Draws 200 generated identifiers, 2000 characters in all, and requires each to be exactly ten
// characters, all digits from '1' to '9', so a zero or a letter fails at once.
TEST(SessionId, GeneratedIdentifiers) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const SessionId id;
    ASSERT_EQ(id.Text().size(), 10u);
    for (char c : id.Text()) {
      ASSERT_GE(c, '1');
      ASSERT_LE(c, '9');
      seen.insert(c);
    }
  }
  // Collecting every character into one set catches a generator that can never produce some digit;
  // each of the nine must appear somewhere in the 2000 drawn.
  EXPECT_EQ(seen.size(), 9u);  // every digit 1-9 turns up
  // Two identifiers made one after the other must differ, so default construction generates rather
  // than returning a fixed text.
  EXPECT_NE(SessionId().Text(), SessionId().Text());
}

// Each case gives the input, the decoded identifier, what stays unread and the written form. In
// the second case, "a%2Fb c" decodes to "a/b", the blank ends it leaving " c", and the write
// escapes the slash back as "%2F".
TEST(SessionId, ReadAndWrite) {
  struct Case {
    const char* text;
    const char* id;
    const char* rest;
    const char* written;
  } cases[] = {
      {"abc-1.2_3$+;x", "abc-1.2_3$+", ";x", "abc-1.2_3$+"},
      {"a%2Fb c", "a/b", " c", "a%2Fb"},
      {"ab%zz", "ab", "%zz", "ab"},  // a broken escape ends the identifier and stays unread
      {"ab%4", "ab", "%4", "ab"},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    IStream in(text);
    // Built from an empty text rather than default-constructed, because the default constructor
    // generates a random identifier.
    SessionId id{std::string()};
    ASSERT_TRUE(id.Read(in)) << c.text;
    EXPECT_EQ(id.Text(), c.id) << c.text;
    EXPECT_EQ(in.Rest(), c.rest) << c.text;
    EXPECT_EQ(id.ToString(), c.written) << c.text;
  }
  // A leading ';' gives an empty identifier, which does not count as valid.
  EXPECT_FALSE(SessionId(";x").IsValid());
  // An escape that decodes to a zero byte is stored as '_' rather than a NUL.
  EXPECT_EQ(SessionId("%00").Text(), "_");
}

TEST(Session, ReadAndWrite) {
  const Session timed("12345678;timeout=60");
  ASSERT_TRUE(timed.IsValid());
  EXPECT_EQ(timed.id_.Text(), "12345678");
  EXPECT_EQ(timed.timeout_.Get(), 60);
  EXPECT_EQ(timed.ToString(), "12345678;timeout=60");

  // The blank ends the identifier, so " 5678" is not part of the session and no timeout is set.
  const Session plain("1234 5678");
  EXPECT_EQ(plain.id_.Text(), "1234");
  EXPECT_FALSE(plain.timeout_.IsValid());
  EXPECT_EQ(plain.ToString(), "1234");

  // An unknown parameter, "timeout" with no '=', an empty or non-numeric value, an empty
  // identifier, or a number too large to hold each make the whole value invalid. Nothing is kept:
  // the timeout stays unset and the write is empty.
  for (const char* bad : {"12345678;foo=1", "12345678;timeout", "12345678;timeout=", "12345678;timeout=x", ";1",
                          "1;timeout=99999999999"}) {
    const Session session(bad);
    EXPECT_FALSE(session.IsValid()) << bad;
    EXPECT_FALSE(session.timeout_.IsValid()) << bad;
    EXPECT_EQ(session.ToString(), "") << bad;
  }
  EXPECT_EQ(Session().ToString(), "");
}

// Each line is "name: value". A line without a colon becomes a pair with an empty value, and the
// write reproduces the original text exactly.
TEST(TextParameters, ReadAndWrite) {
  const std::string body = "repeat_mode: off\r\ncreate_stream\r\n";
  TextParameters parameters;
  parameters.FromString(body);
  ASSERT_EQ(parameters.pairs_.size(), 2u);
  EXPECT_EQ(parameters.pairs_[0], TextParameters::Pair("repeat_mode", "off"));
  EXPECT_EQ(parameters.pairs_[1], TextParameters::Pair("create_stream", ""));
  EXPECT_EQ(parameters.ToString(), body);

  EXPECT_EQ(TextParameters("repeat_mode", "off").ToString(), "repeat_mode: off\r\n");

  // Blank lines, bare LF, tabs after the colon, repeats and a value without a name.
  parameters.FromString("\r\n\na:\t 1\nb:2:3\r\r\na: again\n: orphan");
  // Blank lines give no pair. The tab and space after the first colon are dropped, the value keeps
  // any later colons, a repeated name stays a separate pair, and ": orphan" gives an empty name.
  ASSERT_EQ(parameters.pairs_.size(), 4u);
  EXPECT_EQ(parameters.pairs_[1], TextParameters::Pair("b", "2:3"));
  EXPECT_EQ(parameters.pairs_[2], TextParameters::Pair("a", "again"));
  EXPECT_EQ(parameters.pairs_[3], TextParameters::Pair("", "orphan"));
  // The write uses ": " and CRLF throughout, whatever separators were read. The pair with the
  // empty name is left out.
  EXPECT_EQ(parameters.ToString(), "a: 1\r\nb: 2:3\r\na: again\r\n");

  // Input holding no named pair is invalid, and it also clears the four pairs left by the previous
  // read.
  for (const char* empty : {"", "\r\n\r\n", ":"}) {
    EXPECT_FALSE(parameters.FromString(empty).IsValid()) << empty;
    EXPECT_TRUE(parameters.pairs_.empty());
  }
}

// Seconds up to 61 are accepted, but hour 24, minute 60 and second 62 are not. A single-digit
// field is written padded to two digits, and a missing field, a wrong separator or an overlong
// number fails.
TEST(Time, ReadTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* written;
  } cases[] = {
      {"08:49:37", true, "08:49:37"}, {"23:59:61", true, "23:59:61"}, {"0:0:0", true, "00:00:00"},
      {"24:00:00", false, ""},        {"23:60:00", false, ""},        {"23:59:62", false, ""},
      {"23:59", false, ""},           {"23-59-00", false, ""},        {"99999999999:00:00", false, ""},
  };
  for (const Case& c : cases) {
    Time time;
    time.FromString(c.text);
    EXPECT_EQ(time.IsValid(), c.ok) << c.text;
    EXPECT_EQ(time.ToString(), c.written) << c.text;
    // A failed read leaves hour_ at -1, and the time then writes as an empty text.
    if (!c.ok) {
      EXPECT_EQ(time.hour_, -1) << c.text;
    }
  }
}

// Three input forms are read: "Sun, 06 Nov 1994", "Sunday, 06-Nov-94" and "Sun Nov 6 ... 1994".
// Every date is written in the first form, and a two-digit year is placed in the 2000s (94 becomes
// 2094). The zone must be GMT, the month a three-letter name, the day between 1 and 31, and the
// year not 1850 or an overlong number.
TEST(Date, ReadTable) {
  struct Case {
    const char* text;
    const char* written;  // empty: the read fails
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 2094 08:49:37 GMT"},
      {"Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sun Nov 6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"SUN, 6 nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Mon, 06 Nov 1994 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 GMT"},  // weekday kept unchecked
      {"Sun, 06 Nov 1994 08:49:37 UTC", ""},
      {"Sun, 06 January 1994 08:49:37 GMT", ""},
      {"Sun, 06 Nov 1994 08:49:37", ""},
      {"Sun, 06 Nov 1994 24:00:00 GMT", ""},
      {"Sun, 32 Nov 1994 08:49:37 GMT", ""},
      {"Sun, 00 Nov 1994 08:49:37 GMT", ""},
      {"Sun, 06 Nov 1850 08:49:37 GMT", ""},
      {"Sun, 06 Nov 99999999999 08:49:37 GMT", ""},
      {"Sun Nov 6 08:49:37", ""},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Date date;
    date.FromString(c.text);
    EXPECT_EQ(date.ToString(), c.written) << c.text;
    // An empty expected text marks a case whose read must fail, so validity is checked from the
    // same column.
    EXPECT_EQ(date.IsValid(), *c.written != '\0') << c.text;
  }
  // The asctime form and the first form must yield the same fields. tm_year counts from 1900,
  // tm_mon counts from zero (10 is November), and tm_wday 0 is Sunday. tm_yday stays 0, so the
  // reader does not compute the day of the year.
  Date a, b;
  a.FromString("Sun Nov  6 08:49:37 1994");
  b.FromString("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(a.tm_.tm_year, 94);
  EXPECT_EQ(a.tm_.tm_mon, 10);
  EXPECT_EQ(a.tm_.tm_mday, 6);
  EXPECT_EQ(a.tm_.tm_wday, 0);
  EXPECT_EQ(a.tm_.tm_yday, 0);
  EXPECT_EQ(a.ToString(), b.ToString());
}

// The zone check fails only after the rest has been parsed, yet the date read earlier must survive
// the failed Read untouched.
TEST(Date, FailedReadLeavesTheDateUnchanged) {
  Date date;
  date.FromString("Sun, 06 Nov 1994 08:49:37 GMT");
  const std::string text = "Sun, 06 Nov 1994 08:49:37 UTC";
  IStream in(text);
  EXPECT_FALSE(date.Read(in));
  EXPECT_EQ(date.ToString(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// With the manual clock in place, a default Date takes the clock's current time and writes it in
// GMT.
TEST(Date, CurrentTimeInUtc) {
  // 2026-01-01 00:00:00 UTC was a Thursday.
  platform::ScopedManualClock clock;
  // 25 h 2 min 3 s is (90000 + 120 + 3) s, i.e. 90123000 ms. That is one day and 01:02:03 past the
  // clock's start, so the weekday moves on by one.
  clock->AdvanceMs((25 * 3600 + 2 * 60 + 3) * 1000);
  EXPECT_EQ(Date().ToString(), "Fri, 02 Jan 2026 01:02:03 GMT");
}

// Weekday names are matched on their first three letters regardless of case, so "SUNDAE" still
// reads as Sun, while two letters fail. A month, in contrast, rejects its full name.
TEST(WeekdayAndMonth, Names) {
  Weekday day;
  for (const char* text : {"sun", "Sunday", "SUNDAE"}) {
    day.FromString(text);
    EXPECT_EQ(day.ToString(), "Sun") << text;
  }
  EXPECT_FALSE(Weekday().FromString("su").IsValid());
  Month month;
  EXPECT_EQ(month.FromString("DEC").ToString(), "Dec");
  EXPECT_FALSE(Month().FromString("December").IsValid());
}

}  // namespace
}  // namespace nq::protocol
