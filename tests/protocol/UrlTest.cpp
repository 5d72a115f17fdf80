// URLs, paths, queries and hosts: reading, writing, ports, order and local paths.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "ProtocolFuzz.h"
#include "protocol/Url.h"

namespace nq::protocol {
namespace {

// Copies the segments into a vector of strings so a whole path can be compared in one assertion.
std::vector<std::string> Segments(const Path& path) { return std::vector<std::string>(path.begin(), path.end()); }

// Each case checks the scheme, network type, authority, segments, relative flag, query and written
// text. The default port is filled in for rtsp (554), nqs (322), http (80) and https (443) but not
// for sip. The scheme is lower-cased while the host keeps its case, and a bare "//" becomes a file
// URL with no network type.
TEST(Url, ReadAndWriteTable) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* networkType;
    const char* authority;
    std::vector<std::string> segments;
    bool relative;
    const char* query;
    const char* written;
  } cases[] = {
      {"rtsp://bridge/x", "rtsp", "ip", "bridge:554", {"x"}, false, "", "rtsp://bridge:554/x"},
      {"nqs://bridge", "nqs", "ip", "bridge:322", {}, false, "", "nqs://bridge:322/"},
      {"nq://b:9000/a/b", "nq", "ip", "b:9000", {"a", "b"}, false, "", "nq://b:9000/a/b"},
      {"http://h", "http", "ip", "h:80", {}, false, "", "http://h:80/"},
      {"https://h/p", "https", "ip", "h:443", {"p"}, false, "", "https://h:443/p"},
      {"sip://h/p", "sip", "ip", "h", {"p"}, false, "", "sip://h/p"},
      {"RTSP://Host:8554/a", "rtsp", "ip", "Host:8554", {"a"}, false, "", "rtsp://Host:8554/a"},
      {"rtsp://ip6=addr/x", "rtsp", "ip6", "addr", {"x"}, false, "", "rtsp://ip6=addr/x"},
      // The network type keeps what the writer writes of it: lower-cased scheme characters.
      {"rtsp://IP6=addr/x", "rtsp", "ip6", "addr", {"x"}, false, "", "rtsp://ip6=addr/x"},
      {"http://IP=h/", "http", "ip", "h:80", {}, false, "", "http://h:80/"},
      {"http://$$=1/", "http", "ip", "1:80", {}, false, "", "http://1:80/"},
      {"//;=x", "file", "", "x", {}, false, "", "file://x/"},
      // An authority that holds "=" is written after its network type, which ends at the first "=".
      {"//=a=b", "file", "", "a=b", {}, false, "", "file://=a=b/"},
      {"http://=a=b/", "http", "ip", "a=b:80", {}, false, "", "http://ip=a=b:80/"},
      // Without a port, the host keeps no trailing ":".
      {"sip://h:::/x", "sip", "ip", "h", {"x"}, false, "", "sip://h/x"},
      {"file:///c:/dir/f.wav", "file", "", "", {"c:", "dir", "f.wav"}, false, "", "file:///c:/dir/f.wav"},
      {"//server/share", "file", "", "server", {"share"}, false, "", "file://server/share"},
      {"/a/b?x=1", "", "", "", {"a", "b"}, false, "x=1", "/a/b?x=1"},
      {"bridge:554", "", "", "", {"bridge:554"}, false, "", "bridge:554"},
      {"http:/x", "", "", "", {"http:", "x"}, false, "", "http:/x"},
      {"a/b/", "", "", "", {"a", "b"}, true, "", "a/b/"},
      {"/", "", "", "", {}, false, "", "/"},
      {"/a%20b/c%2fd", "", "", "", {"a b", "c/d"}, false, "", "/a%20b/c%2Fd"},
      // A "%" that starts no escape reads as itself and is written bare; a decoded "%" that would start
      // one goes out escaped again, so that the text reads back to the same segment.
      {"/50%25", "", "", "", {"50%"}, false, "", "/50%"},
      {"/50%", "", "", "", {"50%"}, false, "", "/50%"},
      {"/%2541/a%25zz/%path1%4", "", "", "", {"%41", "a%zz", "%path1%4"}, false, "", "/%2541/a%zz/%path1%4"},
      {"/%252%2500", "", "", "", {"%2%00"}, false, "", "/%2%2500"},
      {"http://us%65r@h:1/", "http", "ip", "user@h:1", {}, false, "", "http://user@h:1/"},
      {"cgi://x/run?a=%41", "cgi", "", "x", {"run"}, false, "a=%41", "cgi://x/run?a=%41"},
  };
  for (const Case& c : cases) {
    Url url;
    const std::string text = c.text;
    IStream in(text);
    ASSERT_TRUE(url.Read(in)) << c.text;
    EXPECT_EQ(url.Scheme(), c.scheme) << c.text;
    EXPECT_EQ(url.NetworkType(), c.networkType) << c.text;
    EXPECT_EQ(url.Authority(), c.authority) << c.text;
    EXPECT_EQ(Segments(url.GetPath()), c.segments) << c.text;
    EXPECT_EQ(url.GetPath().IsRelative(), c.relative) << c.text;
    EXPECT_EQ(url.GetQuery(), c.query) << c.text;
    EXPECT_EQ(url.ToString(), c.written) << c.text;
    // RereadFault reports any difference when the written text is read again, so every accepted
    // URL must survive the round trip.
    EXPECT_EQ(nq::fuzz::RereadFault(url), "") << c.text;
  }
}

// Each input must fail Read, leaving the URL read before it in place. That URL is written with the
// nq default port 554.
TEST(Url, FailuresLeaveTheUrlUnchanged) {
  const char* const failing[] = {
      "/p?u=http://x",  // "://" that does not follow a scheme
      "://h/x",         // empty scheme
      "rtsp:/x://",     // no "://" right after the scheme
      "rtsp:///x",      // a network scheme without authority
      "/a?",            // empty query
      "rtsp://h%zz/x",  // broken escape in the authority
      "",
  };
  for (const char* text : failing) {
    Url url("nq://keep/me");
    const std::string input = text;
    IStream in(input);
    EXPECT_FALSE(url.Read(in)) << text;
    EXPECT_EQ(url.ToString(), "nq://keep:554/me") << text;
    // Built straight from a failing text, the URL is invalid and writes nothing.
    EXPECT_FALSE(Url(text).IsValid()) << text;
    EXPECT_EQ(Url(text).ToString(), "") << text;
  }
}

// Read stops at the first blank and leaves it unread for the next reader.
TEST(Url, ReadStopsAtBlanksAndLeavesTheRest) {
  const std::string text = "rtsp://h/a?q=1 RTSP/1.0";
  IStream in(text);
  Url url;
  ASSERT_TRUE(url.Read(in));
  EXPECT_EQ(in.Rest(), " RTSP/1.0");

  const std::string doubled = "/a//b";  // an empty segment ends the path
  IStream in2(doubled);
  ASSERT_TRUE(url.Read(in2));
  EXPECT_EQ(url.ToString(), "/a/");
  EXPECT_TRUE(url.GetPath().IsDirectory());
  EXPECT_EQ(in2.Rest(), "/b");

  const std::string prefixed = "//h/x y";  // the "file:" prefix does not count as read input
  IStream in3(prefixed);
  ASSERT_TRUE(url.Read(in3));
  EXPECT_EQ(in3.Rest(), " y");
}

// Segments escape blank, '/', '?' and '#' with upper-case hex, but a lone '%' is written bare. The
// scheme is lower-cased with its blank dropped. The authority escapes '/' and blank but keeps ':',
// and the query escapes the blank.
TEST(Url, WritingEscapes) {
  Path path;
  path.SetRelative(false);
  path.PushBack("a b");
  path.PushBack("x/y?#");
  path.PushBack("100%");
  EXPECT_EQ(path.ToString(), "/a%20b/x%2Fy%3F%23/100%");

  Url url;
  url.SetScheme("RT SP");
  url.SetAuthority("h/x y:1");
  url.SetPath(Path("/p"));
  url.SetQuery("a b");
  EXPECT_EQ(url.ToString(), "rtsp://h%2Fx%20y:1/p?a%20b");
}

// GetHostPort splits host and port, taking the scheme's default port when the authority has none.
TEST(Url, HostAndPort) {
  std::string host, port;
  EXPECT_TRUE(Url("http://h").GetHostPort(host, port));
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, "80");

  // Without a ":" in the authority the caller's port stays.
  Url sip;
  sip.SetScheme("sip");
  sip.SetAuthority("h");
  port = "5060";
  EXPECT_TRUE(sip.GetHostPort(host, port));
  EXPECT_EQ(port, "5060");

  // With no authority there is no host to give, so the call fails.
  EXPECT_FALSE(Url("cgi:/run").GetHostPort(host, port));

  Url url("rtsp://bridge:9000/x");
  // SetHost keeps the existing port. SetPort("") restores the scheme default, 554 for rtsp.
  // SetHostPort with an empty host returns true yet leaves the authority as it was.
  EXPECT_TRUE(url.SetHost("other"));
  EXPECT_EQ(url.Authority(), "other:9000");
  EXPECT_TRUE(url.SetPort(""));
  EXPECT_EQ(url.Authority(), "other:554");
  EXPECT_TRUE(url.SetHostPort("h", "1"));
  EXPECT_EQ(url.Authority(), "h:1");
  EXPECT_TRUE(url.SetHostPort("", "2"));
  EXPECT_EQ(url.Authority(), "h:1");
  Url empty("/x");
  EXPECT_FALSE(empty.SetHost("h"));
  EXPECT_EQ(empty.Authority(), "");

  // Default ports are looked up by exact name, so "RTSP" in capitals has none.
  EXPECT_EQ(DefaultPort("rtspu"), "554");
  EXPECT_EQ(DefaultPort("rtsps"), "322");
  EXPECT_EQ(DefaultPort("RTSP"), "");
  EXPECT_EQ(DefaultPort("web"), "");
}

// Only a numeric port above 65535 counts as out of range, an overlong digit string included.
// Leading zeros, no port, an empty port and a non-numeric port do not count.
TEST(Url, PortOutOfRange) {
  const std::pair<const char*, bool> cases[] = {
      {"rtsp://127.0.0.1:65535/x", false},
      {"rtsp://127.0.0.1:65536/x", true},
      {"rtsp://127.0.0.1:70000/x", true},
      {"rtsp://127.0.0.1:0000000554/x", false},
      {"rtsp://127.0.0.1:99999999999999999999999/x", true},
      {"rtsp://127.0.0.1/x", false},
      {"rtsp://127.0.0.1:/x", false},
      {"rtsp://127.0.0.1:rtsp/x", false},
  };
  for (const auto& [text, outOfRange] : cases) EXPECT_EQ(Url(text).IsPortOutOfRange(), outOfRange) << text;
}

// A scheme alone makes a URL valid, and so does a query with no scheme. An authority without a
// scheme does not. The three-argument constructor takes network type, authority and path, and sets
// the scheme "any".
TEST(Url, Validity) {
  EXPECT_TRUE(Url("any", "node", Path("/n")).IsValid());
  Url bare;
  EXPECT_FALSE(bare.IsValid());
  bare.SetScheme("any");
  EXPECT_TRUE(bare.IsValid());
  Url noScheme;
  noScheme.SetQuery("q");
  EXPECT_TRUE(noScheme.IsValid());
  noScheme.SetAuthority("h");
  EXPECT_FALSE(noScheme.IsValid());
  const Url node("local", "n1", Path("/a"));
  EXPECT_EQ(node.Scheme(), "any");
  EXPECT_EQ(node.ToString(), "any://local=n1/a");
}

// Less ignores the network type, so neither URL is less than the other, but Equals does not ignore
// it. Equals does treat an explicit default port as equal to none.
TEST(Url, OrderAndEquality) {
  Url withIp("rtsp://h:554/a");
  Url withoutIp = withIp;
  withoutIp.SetNetworkType("");
  EXPECT_FALSE(withIp.Less(withoutIp));
  EXPECT_FALSE(withoutIp.Less(withIp));
  EXPECT_FALSE(withIp.Equals(withoutIp));
  EXPECT_TRUE(withIp.Equals(Url("rtsp://h/a")));

  const std::vector<std::string> ascending = {"/a",  "/ab", "/b",  "a",  "http://h/a", "http://h/a?x",
                                              "nq://a/z", "nq://b/a", "rtsp://ip6=h/a"};
  // Every ordered pair is checked, the diagonal included, so the order must be strict and
  // consistent in both directions. Scheme-less URLs come first, and a URL without a query precedes
  // the one with it.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const Url a(ascending[i]), b(ascending[j]);
      ASSERT_TRUE(a.IsValid()) << ascending[i];
      EXPECT_EQ(a.Less(b), i < j) << ascending[i] << " < " << ascending[j];
    }
  }
  // The path key runs segments together: "/a/b" and "/ab" are the same key.
  EXPECT_FALSE(Url("/a/b").Less(Url("/ab")));
  EXPECT_FALSE(Url("/ab").Less(Url("/a/b")));
}

TEST(Url, Normalize) {
  struct Case {
    const char* url;
    const char* local;
  } cases[] = {
      {"file:///c:/dir/f.wav", "c:/dir/f.wav"},
      {"file:///dir/a%20b.wav", "/dir/a b.wav"},
      {"file://./dir/f.wav", "./dir/f.wav"},
      {"file://../up/f.wav", "../up/f.wav"},
      {"file:///.../rel/f.wav", "rel/f.wav"},
      {"file:///./x", "./x"},
      {"file:///a/../../etc/passwd", "/a/../../etc/passwd"},  // not resolved: the file sink confines it
      {"file:///50%25", ""},  // the decoded "%" is written bare and then starts no escape
      {"file:///n%00ul", "/n_ul"},                         // a zero byte never reaches a file name
  };
  // Each URL converts to a local file path. A drive letter loses its leading '/', an authority of
  // "." or ".." becomes the path's prefix, and a leading "..." segment is dropped.
  for (const Case& c : cases) EXPECT_EQ(Url(c.url).Normalize(), c.local) << c.url;
  // UrlDecode decodes "%2F" and stops at the first blank.
  EXPECT_EQ(UrlDecode("a%2Fb c"), "a/b");
}

// A trailing '/' marks a directory without adding a segment, and At throws for any index outside 0
// to Size()-1.
TEST(Path, Operations) {
  Path path("/a/b/c/");
  EXPECT_TRUE(path.IsDirectory());
  EXPECT_FALSE(path.IsRelative());
  EXPECT_EQ(path.Size(), 3);
  EXPECT_EQ(path.At(1), "b");
  EXPECT_THROW(path.At(3), std::out_of_range);
  EXPECT_THROW(path.At(-1), std::out_of_range);

  // SubPath(1, 2) takes two segments from index 1 and comes out relative and not a directory.
  const Path sub = path.SubPath(1, 2);
  EXPECT_EQ(Segments(sub), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(sub.IsRelative());
  EXPECT_FALSE(sub.IsDirectory());

  // Erase clips a count that runs past the end, does nothing for a start beyond the size, and +=
  // appends the other path's segments.
  Path copy = path;
  copy.Erase(1, 99);
  EXPECT_EQ(Segments(copy), (std::vector<std::string>{"a"}));
  copy.Erase(5, 1);
  EXPECT_EQ(copy.Size(), 1);
  copy += Path("x/y");
  EXPECT_EQ(Segments(copy), (std::vector<std::string>{"a", "x", "y"}));

  // Equals ignores the directory flag but not the relative flag. "/" equals the default Path, yet
  // only "/" is valid.
  EXPECT_TRUE(Path("/a/b").Equals(Path("/a/b/")));
  EXPECT_FALSE(Path("/a/b").Equals(Path("a/b")));
  EXPECT_TRUE(Path("/").Equals(Path()));
  EXPECT_FALSE(Path().IsValid());
  EXPECT_TRUE(Path("/").IsValid());
  EXPECT_TRUE(Path("c:/x").HasDrive());
  EXPECT_FALSE(Path("c:/x").IsRelative());
  EXPECT_EQ(Path("?").Size(), 0);  // does not read: the default path
}

// The query stops at '#', keeps "%zz", '?' and '/' as read, writes a blank escaped, and is invalid
// when empty.
TEST(QueryAndHost, Read) {
  Query query;
  EXPECT_TRUE(query.FromString("a=%zz&b?c/d#frag").IsValid());
  EXPECT_EQ(query.Text(), "a=%zz&b?c/d");
  EXPECT_EQ(Query("a b").ToString(), "a%20b");
  EXPECT_FALSE(Query().FromString("#").IsValid());

  // The host stops at ':', leaving the port for the caller. An empty host fails.
  const std::string text = "my-host.example:554";
  IStream in(text);
  Host host;
  ASSERT_TRUE(host.Read(in));
  EXPECT_EQ(host.Text(), "my-host.example");
  EXPECT_EQ(in.Rest(), ":554");
  const std::string colon = ":1";
  IStream none(colon);
  EXPECT_FALSE(host.Read(none));
}

}  // namespace
}  // namespace nq::protocol
