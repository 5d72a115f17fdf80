// Media types, negotiation, products, comments and user-agent entries.
#include <gtest/gtest.h>

#include <string>

#include "protocol/MediaType.h"

namespace nq::protocol {
namespace {

TEST(MediaType, ReadAndWrite) {
  MediaType t;
  // Type and subtype are lowercased; the parameter is kept as read.
  t.FromString("Text/HTML; charset=utf-8");
  EXPECT_EQ(t.Type(), "text");
  EXPECT_EQ(t.Subtype(), "html");
  EXPECT_EQ(t.Parameters().Size(), 1);
  EXPECT_EQ(t.ToString(), "text/html; charset=utf-8");
  t.FromString("text");
  EXPECT_FALSE(t.IsValid());
  // A lone trailing ";" with no parameter makes the type invalid. After a real parameter, the same
  // ";" is merely dropped.
  t.FromString("text/html;");
  EXPECT_FALSE(t.IsValid());
  // Empty entries of doubled or trailing ";" are dropped, so that the others are still written.
  t.FromString("text/html; charset=utf-8;");
  EXPECT_EQ(t.Parameters().Size(), 1);
  EXPECT_EQ(t.ToString(), "text/html; charset=utf-8");
  EXPECT_EQ(MediaType().FromString("a/b;;").ToString(), "a/b");
  EXPECT_EQ(MediaType().FromString("a/b;;x=1;;y=\"2 3\"").ToString(), "a/b; x=1; y=\"2 3\"");
  // A list that writes nothing (an empty value is no valid parameter) brings no dangling "; ".
  EXPECT_EQ(MediaType().FromString("a/b; x=\"\"").ToString(), "a/b");
  EXPECT_TRUE(MediaType("a", "b").Equals(MediaType("a", "b")));
  EXPECT_TRUE(MediaType("a", "b").NotEquals(MediaType("a", "c")));
}

std::string Negotiate(const std::string& accept, const std::string& offers) {
  MediaTypeList accepted, offered;
  // An empty accept string leaves the accepted list empty rather than parsing "".
  if (!accept.empty()) accepted.FromString(accept);
  offered.FromString(offers);
  MediaType result("un", "changed");
  // On failure the untouched result is appended, so the table can check that result was not
  // changed.
  if (!NegotiateMediaType(accepted, offered, result)) return "fail " + result.ToString();
  return result.ToString();
}

TEST(MediaType, Negotiation) {
  struct Case {
    std::string accept, offers, result;
  } cases[] = {
      {"", "audio/wave", "audio/wave"},
      {"text/*;q=0.5, text/html", "text/html", "text/html"},
      {"text/*;q=0.5, text/html", "text/plain, text/html", "text/html"},
      {"text/*;q=0.5, text/html", "text/plain", "text/plain"},
      {"image/png", "text/plain", "fail un/changed"},
      {"text/plain;level=1;q=0.8", "text/plain", "text/plain; level=1"},
      {"*/*, text/plain;q=0", "text/plain;q=0, text/html", "text/html"},
      {"*/*;q=0.1, image/*", "text/plain, image/gif", "image/gif"},
      {"text/*;q=abc, image/png;q=0.9", "image/png, text/css", "text/css"},
  };
  for (const Case& c : cases) EXPECT_EQ(Negotiate(c.accept, c.offers), c.result) << c.accept << " | " << c.offers;
}

TEST(MediaType, FromExtension) {
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      {"jpe", "image/jpeg"}, {"JPG", "application/octet-stream"}, {"wav", "audio/wave"},
      {"lic", "text/xml"},   {"appcache", "text/cache-manifest"}, {"z", "application/x-compressed"},
      {"", "application/octet-stream"},
  };
  // Lookup is case-sensitive: "JPG" falls back to application/octet-stream, as does the empty
  // extension.
  for (const Case& c : cases) EXPECT_EQ(FromExtension(c.extension).ToString(), c.type) << c.extension;
}

TEST(UserAgent, ProductsAndComments) {
  UserAgent agent;
  const std::string text = "Client/5.0 (Windows; U)";
  IStream in(text);
  // Read succeeds with one product entry and one comment entry. Yet the comment entry reports
  // itself invalid, which makes the whole agent invalid.
  EXPECT_TRUE(agent.Read(in));
  EXPECT_EQ(agent.Size(), 2);
  EXPECT_TRUE(agent.Front().IsProduct());
  EXPECT_FALSE(agent.Back().IsValid());
  EXPECT_EQ(agent.Back().GetComment().Text(), "(Windows; U)");
  EXPECT_FALSE(agent.IsValid());
  EXPECT_EQ(Product("peLMAR", "2.0").ToString(), "peLMAR/2.0");
  EXPECT_EQ(Product("x", "").ToString(), "x");
  EXPECT_EQ(UserAgentEntry(Product("p", "1"), Comment("(c)")).ToString(), "p/1 (c)");
}

TEST(Comment, NestingAndLimits) {
  Comment c;
  // Nested parentheses and an escaped ")" stay inside the comment. Text keeps the outer
  // parentheses, and the trailing " rest" is not taken.
  c.FromString("(a (b) \\) c) rest");
  EXPECT_EQ(c.Text(), "(a (b) \\) c)");

  Comment unclosed("keep");
  const std::string open = "(a (b)";
  IStream openIn(open);
  // An unclosed comment fails and keeps its previous text.
  EXPECT_FALSE(unclosed.Read(openIn));
  EXPECT_EQ(unclosed.Text(), "keep");

  std::string deep;
  for (int i = 0; i < Comment::kMaxDepth; ++i) deep += '(';
  deep += std::string(Comment::kMaxDepth, ')');
  Comment ok;
  IStream okIn(deep);
  // Exactly kMaxDepth levels of nesting are accepted.
  EXPECT_TRUE(ok.Read(okIn));
  EXPECT_EQ(ok.Text(), deep);

  const std::string tooDeep = "(" + deep + ")";
  Comment refused;
  IStream deepIn(tooDeep);
  // One level more is refused, as is a long run of "(" that never closes.
  EXPECT_FALSE(refused.Read(deepIn));
  const std::string huge(1000000, '(');
  IStream hugeIn(huge);
  EXPECT_FALSE(refused.Read(hugeIn));  // no recursion without bound
}

}  // namespace
}  // namespace nq::protocol
