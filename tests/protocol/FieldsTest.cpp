// Header fields, the header table, parameters and methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/Fields.h"

namespace nq::protocol {
namespace {

// Each case pairs a name as read with the spelling CanonicalFieldName must return.
// Hyphen-separated words get a capital first letter and lowercase for the rest, as
// "content-LENGTH" shows. Names such as CSeq, Call-ID or RTP-Info keep a fixed mixed case instead.
// Empty words between hyphens survive, so "-a--b" keeps all its hyphens.
TEST(FieldName, CanonicalSpelling) {
  struct Case {
    const char* read;
    const char* stored;
  } cases[] = {
      {"cseq", "CSeq"},
      {"www-authenticate", "WWW-Authenticate"},
      {"nq", "NQ"},
      {"Nq", "NQ"},
      {"x-my-field", "X-My-Field"},
      {"content-LENGTH", "Content-Length"},
      {"ETAG", "ETag"},
      {"call-id", "Call-ID"},
      {"content-md5", "Content-MD5"},
      {"mime-version", "MIME-Version"},
      {"rtp-info", "RTP-Info"},
      {"te", "TE"},
      {"udp-singleport", "Udp-Singleport"},
      {"-a--b", "-A--B"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalFieldName(c.read), c.stored) << c.read;
}

// Parses one header block and asserts that the read succeeded. When rest is given, it receives the
// unread remainder, so callers can see exactly where reading stopped.
Fields ReadHeader(const std::string& text, std::string* rest = nullptr) {
  IStream in(text);
  Fields fields;
  EXPECT_TRUE(fields.Read(in));
  if (rest != nullptr) *rest = in.Rest();
  return fields;
}

TEST(Fields, ReadRepeatsAndFolding) {
  std::string rest;
  const Fields fields = ReadHeader(
      "content-type: text/html\r\n"
      "cseq: 5\r\n"
      "Set-Cookie: a=1\r\n"
      "set-cookie: b=2\r\n"
      "Via: one\r\n"
      "VIA: two\r\n"
      "A: one\r\n two\r\n"
      "Empty:\r\n"
      "Bare\r\n"
      "\r\nbody",
      &rest);
  EXPECT_EQ(fields.GetOr("Content-Type", ""), "text/html");
  EXPECT_EQ(fields.GetOr("CSeq", ""), "5");
  EXPECT_EQ(fields.GetAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // A repeated Set-Cookie keeps both values in order, but the second Via line leaves only "two".
  EXPECT_EQ(fields.GetAll("Via"), (std::vector<std::string>{"two"}));
  // The continuation line " two" is joined to the previous value with a single space.
  EXPECT_EQ(fields.GetOr("A", ""), "one two");
  EXPECT_TRUE(fields.Has("Empty"));
  // A line with no colon at all still yields a field, and its value is empty, not the default.
  EXPECT_EQ(fields.GetOr("Bare", "x"), "");
  // Reading stops before the blank line, so the blank line and the body stay unread.
  EXPECT_EQ(rest, "\r\nbody");
  Field folded;
  folded.FromString("A: one\r\n two");
  EXPECT_EQ(folded.ToString(), "A: one two");
}

// A space inside a name ends the header. Only "X" is kept, and the stream stays at the space after
// "A". A space before the colon likewise yields no field at all.
TEST(Fields, ReadStopsAtBadName) {
  std::string rest;
  const Fields fields = ReadHeader("X: 1\r\nA B: c\r\nY: 2\r\n", &rest);
  EXPECT_EQ(fields.Size(), 1);
  EXPECT_EQ(rest, " B: c\r\nY: 2\r\n");
  const Fields colon = ReadHeader("Name : value\r\n", &rest);
  EXPECT_TRUE(colon.Empty());
}

TEST(Fields, WriteSortedAndSafe) {
  Fields fields;
  fields.Set("Content-Length", "3", true);
  fields.Set("CSeq", "1", true);
  fields.Set("Site", "evil\r\nInjected: 1", true);
  fields.Set("Mail", "a\nb\rc", true);
  // Fields are written in byte order of their names, so "CSeq" ('S' is 0x53) precedes
  // "Content-Length" ('o' is 0x6F). Each CR or LF inside a value becomes a space.
  EXPECT_EQ(fields.ToString(),
            "CSeq: 1\r\n"
            "Content-Length: 3\r\n"
            "Mail: a b c\r\n"
            "Site: evil Injected: 1\r\n");
  // A value can never carry a line of its own, however it is written.
  Field field("Site", "x\ry\nz\r\n\tw");
  // The run CR LF TAB between "z" and "w" collapses into one space, not three.
  EXPECT_EQ(field.ToString(), "Site: x y z w");
  Field name("Bad: name\r\n", "v");
  // The colon, the space and the line break are dropped from the name, not replaced.
  EXPECT_EQ(name.ToString(), "Badname: v");
}

TEST(Fields, SetGetRemove) {
  Fields fields;
  fields.Set("X", "1", false);
  fields.Set("X", "1b", false);
  fields.Set("X", "2", true);
  // Set with false appends ("1", then "1b"). Set with true replaced the first value in place,
  // giving {"2", "1b"}.
  EXPECT_EQ(fields.GetAll("X"), (std::vector<std::string>{"2", "1b"}));
  fields.Set("X", "3", false);
  EXPECT_EQ(fields.GetAll("X"), (std::vector<std::string>{"2", "1b", "3"}));
  fields.Add("Y", {"a", "b"});
  // Three X values plus the two Y values that Add appended.
  EXPECT_EQ(fields.Size(), 5);
  std::string value;
  EXPECT_TRUE(fields.Get("Y", value));
  EXPECT_EQ(value, "a");
  EXPECT_FALSE(fields.Get("y", value));  // lookups do not fold case
  fields.Remove("X");
  EXPECT_FALSE(fields.Has("X"));
  EXPECT_EQ(fields.GetOr("Z", "d"), "d");
  // After X is removed, Begin is Y "a". Erase returns the following element, Y "b".
  auto it = fields.Erase(fields.Begin());
  EXPECT_EQ(it->second, "b");
  EXPECT_EQ(fields.Size(), 1);
}

TEST(Parameter, ReadAndWrite) {
  struct Case {
    std::string text;
    bool ok;
    std::string name, value, written;
  } cases[] = {
      {"q=0.5", true, "q", "0.5", "q=0.5"},
      {"realm=\"a b\"", true, "realm", "a b", "realm=\"a b\""},
      {"q", false, "", "", ""},
      {"q=", false, "", "", ""},
      {"=x", false, "", "", ""},
  };
  for (const Case& c : cases) {
    Parameter p;
    IStream in(c.text);
    EXPECT_EQ(p.Read(in), c.ok) << c.text;
    EXPECT_EQ(p.Name(), c.name) << c.text;
    EXPECT_EQ(p.Value(), c.value) << c.text;
    EXPECT_EQ(p.ToString(), c.written) << c.text;
  }
}

TEST(Method, ReadWriteEquals) {
  Method m;
  m.FromString("SETUP rtsp://x");
  EXPECT_EQ(m.Name(), "SETUP");
  EXPECT_TRUE(m.Equals(Method("SETUP")));
  EXPECT_EQ(Method("BAD NAME").ToString(), "");
  EXPECT_EQ(Method("PLAY").ToString(), "PLAY");
}

}  // namespace
}  // namespace nq::protocol
