// Authorization values, cookies, challenges and the bridge descriptor.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Authorization.h"

namespace nq::protocol {
namespace {

// Each row gives the header text, what Read returns, IsValid afterwards, and the fields expected.
// The Digest row reads successfully yet is not valid.
TEST(Authorization, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    bool valid;
    std::string scheme, user, password, token;
  } cases[] = {
      // "alice:secret", "bob" in Base64
      {"Basic YWxpY2U6c2VjcmV0", true, true, "Basic", "alice", "secret", ""},
      {"Basic Ym9i", true, true, "Basic", "bob", "", ""},
      {"Basic  YWxpY2U6c2VjcmV0", false, false, "", "", "", ""},
      {"Basic", false, false, "", "", "", ""},
      // "ALICE:tok:en"
      {"NQToken QUxJQ0U6dG9rOmVu", true, true, "NQToken", "alice", "", "tok:en"},
      // the bytes 01 02 03 04 05
      {"Negotiate AQIDBAU=", true, true, "Negotiate", "", "", "AQIDBAU="},
      {"Negotiate ", false, false, "", "", "", ""},
      {"Digest realm=\"x\", nonce=\"y\"", true, false, "Digest", "", "", ""},
  };
  for (const Case& c : cases) {
    Authorization a;
    IStream in(c.text);
    EXPECT_EQ(a.Read(in), c.ok) << c.text;
    EXPECT_EQ(a.IsValid(), c.valid) << c.text;
    EXPECT_EQ(a.Scheme(), c.scheme) << c.text;
    EXPECT_EQ(a.User(), c.user) << c.text;
    EXPECT_EQ(a.Password(), c.password) << c.text;
    EXPECT_EQ(a.GetToken(), c.token) << c.text;
    // Only rows with a password are expected to write back their own text. A user without a
    // password is re-encoded with the separator, as the last check shows.
    if (c.valid && c.password != "" ) {
      EXPECT_EQ(a.ToString(), c.text);
    }
  }
  // Blob gives the decoded bytes of a Negotiate value, while ToString keeps its Base64 text.
  EXPECT_EQ(Authorization("Negotiate AQIDBAU=").Blob(), std::string("\x01\x02\x03\x04\x05"));
  EXPECT_EQ(Authorization("Negotiate AQIDBAU=").ToString(), "Negotiate AQIDBAU=");
  // A scheme that is not valid writes nothing.
  EXPECT_EQ(Authorization("Digest x").ToString(), "");
  EXPECT_EQ(Authorization("Basic Ym9i").ToString(), "Basic Ym9iOg==");  // user and ":" with no password
}

TEST(Authorization, WriteForms) {
  Authorization a;
  // Each setter replaces the previous form, so ToString reflects only the last one set.
  a.SetToken("bob", "t1");
  EXPECT_EQ(a.ToString(), "NQToken Ym9iOnQx");
  a.SetBasic("alice", "secret");
  EXPECT_EQ(a.ToString(), "Basic YWxpY2U6c2VjcmV0");
  BasicCookie zero;
  zero.FromString("YQBi");  // "a", zero byte, "b": the text ends at the zero byte
  EXPECT_EQ(zero.User(), "a");
  // 60000 characters is over the limit; ToString then writes nothing instead of a shortened value.
  a.SetNegotiate(std::string(60000, 'x'));  // beyond the credential limit: refused, not cut
  EXPECT_EQ(a.ToString(), "");
}

TEST(ProxyAuthenticate, Challenge) {
  ProxyAuthenticate p;
  // "Realm" is recognised whatever its case and is kept apart from Parameters, which therefore
  // holds only charset. On output the realm is written first, in lower case. A challenge without a
  // realm is not valid.
  p.FromString("Basic charset=x, Realm=\"r\"");
  EXPECT_EQ(p.Scheme(), "Basic");
  EXPECT_EQ(p.Realm(), "r");
  EXPECT_EQ(p.Parameters().Size(), 1);
  EXPECT_EQ(p.ToString(), "Basic realm=\"r\", charset=x");
  p.FromString("Basic charset=x");
  EXPECT_FALSE(p.IsValid());
  EXPECT_EQ(ProxyAuthenticate("NQToken", "my site").ToString(), "NQToken realm=\"my site\"");
}

TEST(Bridge, ReadTable) {
  struct Case {
    std::string text;
    std::string meeting;
    std::string key;
  } cases[] = {
      {"vsid=42", "42", ""},
      {"meeting=a+b", "a", ""},
      {"x=1;meeting=m", "", ""},
      {";;meeting=m;vsid=n", "n", ""},
      {"meeting=user@host.x;key=" + Bridge(std::string(), "pw").ToString().substr(4), "user@host.x", "pw"},
  };
  for (const Case& c : cases) {
    // Starting from "old" values shows that FromString clears what was there. An unknown field
    // leaves both fields empty, a later vsid replaces an earlier meeting, and a meeting value ends
    // at '+'.
    Bridge b("old", "old");
    b.FromString(c.text);
    EXPECT_EQ(b.Meeting(), c.meeting) << c.text;
    EXPECT_EQ(b.Key(), c.key) << c.text;
  }
}

TEST(Bridge, WriteAndKeyRoundTrip) {
  EXPECT_EQ(Bridge("m1", "").ToString(), "meeting=m1");
  const std::string both = Bridge("m1", "k").ToString();
  // The key field follows the meeting after a ';'.
  EXPECT_EQ(both.substr(0, 12), "meeting=m1;k");
  // The key is scrambled by position before encoding: "aaa" is not written as plain Base64 "YWFh".
  const std::string keyOnly = Bridge("", "aaa").ToString();
  EXPECT_EQ(keyOnly.substr(0, 4), "key=");
  EXPECT_NE(keyOnly, "key=YWFh");

  std::string key;
  // 768 bytes of i*7 cut to char cover many byte values, zero among them.
  for (int i = 0; i < 768; ++i) key += static_cast<char>(i * 7);
  Bridge parsed;
  parsed.FromString(Bridge("", key).ToString());
  EXPECT_EQ(parsed.Key(), key);
  // Scrambling twice gives back the key, so the scramble is its own inverse.
  EXPECT_EQ(Bridge::ScrambleKey(Bridge::ScrambleKey(key)), key);

  // One byte over the limit: nothing is written rather than a cut credential.
  EXPECT_EQ(Bridge("m", key + "x").ToString(), "");
  EXPECT_EQ(Bridge("", "").ToString(), "");
}

}  // namespace
}  // namespace nq::protocol
