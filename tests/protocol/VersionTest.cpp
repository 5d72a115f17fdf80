// Versions, status codes and reason phrases.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Version.h"

namespace nq::protocol {
namespace {

// Each case reads a version from the start of the stream. Every refused case writes back as empty
// text. "HTTP/1.1 200" is accepted because reading stops after the version and leaves the rest of
// the status line in the stream.
TEST(Version, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string written;
  } cases[] = {
      {"RTSP/1.0", true, "RTSP/1.0"}, {"RTSP/1", false, ""},      {"RTSP 1.0", false, ""},
      {"HTTP/1.1 200", true, "HTTP/1.1"}, {"NQ/2.0", true, "NQ/2.0"}, {"X/99999999999.0", false, ""},
      {"/1.0", false, ""},
  };
  for (const Case& c : cases) {
    Version v;
    IStream in(c.text);
    EXPECT_EQ(v.Read(in), c.ok) << c.text;
    EXPECT_EQ(v.ToString(), c.written) << c.text;
  }
  // FromString on text that does not parse leaves the version invalid with Major() of -1, even
  // though it held RTSP/1.0 before.
  Version v("RTSP", 1, 0);
  v.FromString("junk");
  EXPECT_FALSE(v.IsValid());
  EXPECT_EQ(v.Major(), -1);
  EXPECT_TRUE(Version("NQ", 2, 0).Equals(Version("NQ", 2, 0)));
}

// Status writes at least three digits, zero-padded, so 5 becomes "005" while 1234 keeps all four;
// a default Status writes nothing.
TEST(Status, WriteAndClasses) {
  EXPECT_EQ(Status(5).ToString(), "005");
  EXPECT_EQ(Status(200).ToString(), "200");
  EXPECT_EQ(Status(1234).ToString(), "1234");
  EXPECT_EQ(Status().ToString(), "");
  Status s;
  // Only the leading number is taken, so "404 Not Found" gives 404; the class checks below probe
  // the edges of each hundred-range.
  s.FromString("404 Not Found");
  EXPECT_TRUE(s == 404);
  EXPECT_TRUE(s == Status(404));
  EXPECT_TRUE(s.IsClientError());
  EXPECT_FALSE(s.IsServerError());
  EXPECT_TRUE(Status(100).IsInformational() && Status(199).IsInformational());
  EXPECT_TRUE(Status(299).IsSuccess() && Status(300).IsRedirect() && Status(599).IsServerError());
  s.FromString("99999999999");  // refused, not wrapped
  EXPECT_EQ(s.Get(), -1);
}

// A code without its own phrase falls back on its hundred-range, so 418 gives "Client Error" and
// 150 gives "Info"; codes in no known range (-1, 42, 700) give "Unknown".
TEST(Reason, Table) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {200, "OK"},           {203, "Non-Autoritative Information"}, {404, "Not Found"},
      {418, "Client Error"}, {498, "Unknown Error"},                {499, "Error No Content"},
      {503, "Service Unavailable"}, {599, "Server Error"},          {-1, "Unknown"},
      {42, "Unknown"},       {150, "Info"},                         {299, "Success"},
      {399, "Redirect"},     {606, "Not Acceptable Anywhere"},      {650, "Global Failure"},
      {700, "Unknown"},      {100, "Continue"},                     {551, "Option Not Supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(Status(c.code)).Text(), c.text) << c.code;
}

// Reading takes the rest of the line and stops before "\r\n"; on writing, CR, LF and other control
// bytes except tab become a blank.
TEST(Reason, ReadAndWrite) {
  const std::string text = "Not Found\r\nX: y";
  IStream in(text);
  Reason r;
  EXPECT_TRUE(r.Read(in));
  EXPECT_EQ(r.Text(), "Not Found");
  EXPECT_EQ(in.Rest(), "\r\nX: y");
  EXPECT_EQ(Reason("Bad\r\nthing").ToString(), "Bad thing");
  EXPECT_EQ(Reason("a\tb").ToString(), "a\tb");
  EXPECT_EQ(Reason("a\rb\nc\x01").ToString(), "a b c ");
  Reason empty("x");
  IStream none(std::string_view("").data(), 0);
  // An empty stream reads as success and replaces the previous text with an empty one.
  EXPECT_TRUE(empty.Read(none));
  EXPECT_EQ(empty.Text(), "");
}

}  // namespace
}  // namespace nq::protocol
