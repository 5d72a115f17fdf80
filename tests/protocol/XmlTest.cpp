// The XML document tree: parsing, entities, writing, editing, axes and the per-thread empty node.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Xml.h"
#include "runtime/Allocator.h"

namespace nq::protocol {
namespace {

// The declaration comes straight before the root with no blank; the xmllint comparison below
// reuses this document.
const char kHostDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><audio><output><device id=\"x\"/></output></audio>";

// The declaration is the document's first child, with its version in Name and its other attributes
// as Value. On writing, a blank is put before "?>", so the output differs from the input only by
// that blank.
TEST(Xml, HostDocumentWithDeclaration) {
  Xml doc(kHostDocument);
  ASSERT_EQ(doc.GetKind(), Xml::DocumentNode);
  ASSERT_TRUE(doc.IsValid());
  const Xml* declaration = doc.FirstChild();
  EXPECT_EQ(declaration->GetKind(), Xml::DeclarationNode);
  EXPECT_EQ(declaration->Name(), "1.0");
  EXPECT_EQ(declaration->Value(), "encoding=\"UTF-8\"");
  EXPECT_EQ(declaration->Next()->Name(), "audio");
  EXPECT_EQ(doc.ToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><audio><output><device id=\"x\"/></output></audio>");
  // GetValue returns the given default when the path selects nothing, as for the missing input
  // element.
  EXPECT_EQ(doc.GetValue("/audio/output/device/@id", ""), "x");
  EXPECT_EQ(doc.GetValue("/audio/input/device/@id", "none"), "none");
  Xml declarationOnly(Xml::DeclarationNode, "1.0", "encoding=\"UTF-8\"");
  EXPECT_EQ(declarationOnly.ToString(), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
}

// Text before an element's first child is stored as that element's value. Text after a child
// becomes a separate TextNode following the child. Writing puts the whitespace back exactly as
// read.
TEST(Xml, WhitespaceTextIsKept) {
  Xml doc("<a>\n  <b/>\n</a>");
  ASSERT_TRUE(doc.IsValid());
  const Xml* a = doc.FirstChild();
  EXPECT_EQ(a->Value(), "\n  ");
  ASSERT_NE(a->FirstChild(), nullptr);
  EXPECT_EQ(a->FirstChild()->Name(), "b");
  const Xml* text = a->FirstChild()->Next();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetKind(), Xml::TextNode);
  EXPECT_EQ(text->Value(), "\n");
  EXPECT_EQ(doc.ToString(), "<a>\n  <b/>\n</a>");
}

// Read reports success directly. The string constructor shows failure only by leaving an
// ElementNode with no children instead of a DocumentNode. Blanks around "=" and single quotes are
// refused, attributes with no blank between them are accepted, two roots are refused and text
// after the root is accepted.
TEST(Xml, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"<a x='1'/>", false},
      {"<a x = \"1\"/>", false},
      {"<a x=\"1\"y=\"2\"/>", true},
      {"<a></b>", false},
      {"<a/><b/>", false},
      {"", false},
      {"<?xml version=\"1.0\"?>", false},
      {"<a>", false},
      {"<a x=\"1/>", false},
      {"<a><!-- c --><?pi data?><![CDATA[x<y]]></a>", true},
      {"<!DOCTYPE a [<!ENTITY e \"v\">]><a/>", true},
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a/>", true},
      {"<!- x -><a/>", false},
      {"<![DATA[x]]><a/>", false},
      {"<a></a >", true},
      {"<a></a x>", false},
      {"<a =\"1\"/>", false},
      {"<>", false},
      {"<a/>trailing text", true},
      {"<!--c--><a/><!--d-->", true},
      {"<a/", false},
      {"<a>text", false},
  };
  for (const Case& c : cases) {
    Xml doc;
    IStream in(c.text);
    EXPECT_EQ(doc.Read(in), c.ok) << c.text;
    Xml parsed(c.text);
    EXPECT_EQ(parsed.GetKind(), c.ok ? Xml::DocumentNode : Xml::ElementNode) << c.text;
    if (!c.ok) {
      EXPECT_EQ(parsed.FirstChild(), nullptr) << c.text;
    }
  }
  Xml two("<a x=\"1\"y=\"2\"/>");
  EXPECT_EQ(two.GetValue("/a/@y", ""), "2");
}

// Each markup kind keeps its main content in Name: the comment text with its blanks, the
// processing target, or the CDATA content unescaped. Any remainder goes in Value. A doctype with
// an internal subset is written back without that subset.
TEST(Xml, NodeKindsReadAndWrittenBack) {
  const std::string text =
      "<!DOCTYPE a SYSTEM \"a.dtd\"><a><!-- c --><?pi some data?><![CDATA[x<y]]></a>";
  Xml doc(text);
  ASSERT_TRUE(doc.IsValid());
  const Xml* doctype = doc.FirstChild();
  EXPECT_EQ(doctype->GetKind(), Xml::DoctypeNode);
  EXPECT_EQ(doctype->Name(), "a");
  EXPECT_EQ(doctype->Value(), "SYSTEM \"a.dtd\"");
  const Xml* comment = doctype->Next()->FirstChild();
  EXPECT_EQ(comment->GetKind(), Xml::CommentNode);
  EXPECT_EQ(comment->Name(), " c ");
  EXPECT_EQ(comment->Next()->GetKind(), Xml::ProcessingNode);
  EXPECT_EQ(comment->Next()->Name(), "pi");
  EXPECT_EQ(comment->Next()->Value(), "some data");
  EXPECT_EQ(comment->Next()->Next()->GetKind(), Xml::CDataNode);
  EXPECT_EQ(comment->Next()->Next()->Name(), "x<y");
  EXPECT_EQ(doc.ToString(), text);
  Xml subset("<!DOCTYPE a [<!ENTITY e \"v\">]><a/>");
  EXPECT_EQ(subset.ToString(), "<!DOCTYPE a><a/>");
}

// The five named references, decimal "&#" and the "&x" hex form are decoded when they end in ";"
// and give a non-zero byte; anything else is kept as written, including "&nbsp;".
TEST(Xml, Entities) {
  Xml doc("<a>&lt;&#65;&x42;&nbsp;</a>");
  EXPECT_EQ(doc.FirstChild()->Value(), "<AB&nbsp;");
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {"<a>&amp;&gt;&apos;&quot;</a>", "&>'\""},
      {"<a>&#x41;</a>", "&#x41;"},      // "#" takes decimal digits only
      {"<a>&#0;&x0;</a>", "&#0;&x0;"},  // a zero byte is not decoded
      {"<a>&#321;</a>", "A"},           // taken modulo 256
      {"<a>&#99999999999;</a>", "&#99999999999;"},
      {"<a>&xZ1;</a>", "&xZ1;"},
      {"<a>&amp &lt;</a>", "&amp <"},
      {"<a>&lt</a>", "&lt"},
      {"<a x=\"&quot;q&quot;\"/>", ""},
  };
  // The last case gives an empty value because an attribute is not its element's value; the next
  // line reads the attribute itself.
  for (const Case& c : cases) EXPECT_EQ(Xml(c.text).FirstChild()->Value(), c.value) << c.text;
  EXPECT_EQ(Xml("<a x=\"&quot;q&quot; &amp;\"/>").GetValue("/a/@x", ""), "\"q\" &");
  // Names, comments and CDATA are taken as written.
  Xml literal("<a><!--&lt;--><![CDATA[&lt;]]></a>");
  // Comments and CDATA keep "&lt;" without decoding it.
  EXPECT_EQ(literal.FirstChild()->FirstChild()->Name(), "&lt;");
  EXPECT_EQ(literal.FirstChild()->LastChildNode()->Name(), "&lt;");
}

// Writing escapes "<" and "&" in text and attribute values, and '"' in attributes. ">" is escaped
// only where it follows "]]", including inside a CDATA section.
TEST(Xml, Writing) {
  Xml e(Xml::ElementNode, "e", "");
  e.Append(Xml(Xml::AttributeNode, "k", "v"));
  EXPECT_EQ(e.ToString(), "<e k=\"v\"/>");
  EXPECT_EQ(Xml(Xml::ElementNode, "e", "1 < 2").ToString(), "<e>1 &lt; 2</e>");
  Xml escaped(Xml::ElementNode, "e", "a&b]]>c");
  escaped.Append(Xml(Xml::AttributeNode, "k", "\"<&>"));
  escaped.Append(Xml(Xml::CDataNode, "x]]>y", ""));
  escaped.Append(Xml(Xml::TextNode, "", "t<"));
  escaped.Append(Xml(Xml::NamespaceNode, "ns", "uri"));
  // The namespace node adds nothing to the output.
  EXPECT_EQ(escaped.ToString(), "<e k=\"&quot;&lt;&amp;>\">a&amp;b]]&gt;c<![CDATA[x]]&gt;y]]>t&lt;</e>");
  // What we write reads back to the same tree.
  Xml doc(Xml::DocumentNode, "", "");
  // Wrapping the element in a document node and parsing the written text again checks that the
  // escaping gives back the value and the attribute unchanged.
  doc.Append(escaped);
  Xml reread(doc.ToString());
  ASSERT_TRUE(reread.IsValid());
  EXPECT_EQ(reread.FirstChild()->Value(), "a&b]]>c");
  EXPECT_EQ(reread.GetValue("/e/@k", ""), "\"<&>");
}

TEST(Xml, WrittenDocumentIsWellFormedForXmllint) {
  // Checked against an XML parser we did not write: xmllint --noout <file>.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  Xml doc(Xml::DocumentNode, "", "");
  doc.Append(Xml(Xml::DeclarationNode, "1.0", "encoding=\"UTF-8\""));
  Xml root(Xml::ElementNode, "event", "1 < 2 & ]]> 3");
  root.Append(Xml(Xml::AttributeNode, "name", "say \"hi\" <&>"));
  root.Append(Xml(Xml::CommentNode, " note ", ""));
  root.Append(Xml(Xml::CDataNode, "raw ]]> text", ""));
  doc.Append(root);
  // The temporary ofstream is flushed and closed at the end of its statement, before xmllint runs;
  // the file is removed afterwards.
  const std::string path = ::testing::TempDir() + "nq_xml_written.xml";
  std::ofstream(path) << doc.ToString();
  EXPECT_EQ(std::system(("xmllint --noout " + path + " 2>/dev/null").c_str()), 0) << doc.ToString();
  std::remove(path.c_str());
}

// Writes the text to a temporary file and reports whether xmllint --noout exits with status zero;
// its diagnostics are discarded.
bool XmllintAccepts(const std::string& text) {
  const std::string path = ::testing::TempDir() + "nq_xml_input.xml";
  std::ofstream(path) << text;
  const bool accepted = std::system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
  std::remove(path.c_str());
  return accepted;
}

TEST(Xml, AgreesWithXmllintOnWellFormedness) {
  // Inputs on which our subset and a full parser must agree (our parser also refuses single-quoted
  // attribute values and blanks around "=", which xmllint accepts, so those are not listed).
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  const char* const documents[] = {
      kHostDocument,
      "<a>\n  <b/>\n</a>",
      "<a></b>",
      "<a/><b/>",
      "<a>",
      "<a><!-- c --><?pi data?><![CDATA[x<y]]></a>",
      "<a x=\"&lt;&amp;&quot;\">&#65;&gt;</a>",
      "<a x=\"1\"/>",
      "<a><b></a></b>",
      "<!DOCTYPE a><a/>",
  };
  // Each input must be judged valid by both parsers or by neither.
  for (const char* text : documents) EXPECT_EQ(Xml(text).IsValid(), XmllintAccepts(text)) << text;
}

// Exactly kMaxDepth nested elements are accepted. One level more is refused, leaving the bare
// element of a failed parse. 200000 unclosed openings are refused as well.
TEST(Xml, DeepNestingRefused) {
  std::string ok, deep;
  for (int i = 0; i < Xml::kMaxDepth; ++i) ok += "<a>";
  for (int i = 0; i < Xml::kMaxDepth; ++i) ok += "</a>";
  EXPECT_TRUE(Xml(ok).IsValid());
  for (int i = 0; i <= Xml::kMaxDepth; ++i) deep += "<a>";
  for (int i = 0; i <= Xml::kMaxDepth; ++i) deep += "</a>";
  Xml refused(deep);
  EXPECT_EQ(refused.GetKind(), Xml::ElementNode);
  EXPECT_EQ(refused.FirstChild(), nullptr);
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "<a>";
  EXPECT_FALSE(Xml(huge).IsValid());
}

// Insert puts a node before the position and returns the new node's position. Erase returns the
// position after the erased node. PopBack and PopFront on the child axis then remove c and a.
TEST(Xml, EditingAndCopies) {
  Xml doc("<r><a/><b/><c/></r>");
  Xml& r = *doc.FirstChild();
  auto b = r.Find("b");
  ASSERT_FALSE(b.AtEnd());
  auto inserted = Xml::Insert(b, Xml(Xml::ElementNode, "x", ""));
  EXPECT_EQ(inserted->Name(), "x");
  EXPECT_EQ(doc.ToString(), "<r><a/><x/><b/><c/></r>");
  auto next = Xml::Erase(inserted);
  EXPECT_EQ(next->Name(), "b");
  r.PopBack(Xml::ChildAxis);
  r.PopFront(Xml::ChildAxis);
  EXPECT_EQ(doc.ToString(), "<r><b/></r>");
  r.Append(Xml(Xml::AttributeNode, "k", "v"));
  // The appended attribute is what LastChild reports, yet it is written inside the start tag.
  EXPECT_EQ(r.LastChild().Name(), "k");
  EXPECT_EQ(doc.ToString(), "<r k=\"v\"><b/></r>");

  Xml copy(doc);
  EXPECT_TRUE(copy.Equals(doc));
  copy.FirstChild()->SetName("changed");
  EXPECT_FALSE(copy.Equals(doc));
  copy = doc;
  EXPECT_TRUE(copy.Equals(doc));
  // The descendant has to survive the old tree being replaced; the result is the r subtree on its
  // own.
  copy = *copy.FirstChild();  // assigning a node's own descendant
  EXPECT_EQ(copy.ToString(), "<r k=\"v\"><b/></r>");

  // Erasing the whole AllAxis range removes both attributes and children. LastChild of a node left
  // empty gives a node with an empty name.
  Xml::Erase(r.Begin(Xml::AllAxis), r.End(Xml::AllAxis));
  EXPECT_EQ(doc.ToString(), "<r/>");
  EXPECT_EQ(r.LastChild().Name(), "");
  // The memory manager's block count is back to its earlier value once a parsed document is
  // destroyed, so the nodes' storage is returned.
  const size_t blocks = MemoryManager::Instance().Count();
  { Xml temporary("<a><b><c/></b></a>"); }
  EXPECT_EQ(MemoryManager::Instance().Count(), blocks);
}

// On the descendant axis, erasing a returns b rather than a1, because a1 went away with a.
TEST(Xml, EraseOnDescendantAxisSkipsTheErasedSubtree) {
  Xml doc("<r><a><a1/><a2/></a><b/></r>");
  Xml& r = *doc.FirstChild();
  auto it = r.Begin(Xml::DescendantAxis);
  ASSERT_EQ(it->Name(), "a");
  it = Xml::Erase(it);
  EXPECT_EQ(it->Name(), "b");
  EXPECT_EQ(doc.ToString(), "<r><b/></r>");
}

// Erasing an ancestor removes the iterator's own context. The returned position is already at its
// end, and incrementing it stays at the end.
TEST(Xml, EraseOfTheContextEndsThePosition) {
  Xml doc("<r><a><b/></a></r>");
  Xml& b = *doc.FirstChild()->FirstChild()->FirstChild();
  auto up = b.Begin(Xml::AncestorAxis);
  ASSERT_EQ(up->Name(), "a");
  auto after = Xml::Erase(up);
  EXPECT_TRUE(after.AtEnd());
  ++after;  // must not touch the erased nodes
  EXPECT_TRUE(after.AtEnd());
  EXPECT_EQ(doc.ToString(), "<r/>");
}

// Collects names along an axis. It walks forwards from Begin to End, or backwards by decrementing
// from End until AtEnd, so a backward walk gives the reverse of the forward order.
std::vector<std::string> Walk(Xml& context, int axis, bool backwards = false) {
  std::vector<std::string> names;
  if (!backwards) {
    for (auto it = context.Begin(axis); it != context.End(axis); ++it) names.push_back(it->Name());
  } else {
    auto it = context.End(axis);
    for (--it; !it.AtEnd(); --it) names.push_back(it->Name());
  }
  return names;
}

TEST(Xml, Axes) {
  Xml doc("<r><a k=\"1\"><a1/><a2><a21/></a2></a><b/><c><c1/></c></r>");
  Xml& r = *doc.FirstChild();
  Xml& a = *r.FirstChild();
  Xml& b = *a.Next();
  Xml& a21 = *a.LastChildNode()->FirstChild();
  using V = std::vector<std::string>;
  // AllAxis yields the attribute k before the child elements, while ChildAxis leaves it out.
  EXPECT_EQ(Walk(a, Xml::AllAxis), (V{"k", "a1", "a2"}));
  EXPECT_EQ(Walk(a, Xml::ChildAxis), (V{"a1", "a2"}));
  EXPECT_EQ(Walk(a, Xml::SelfAxis), (V{"a"}));
  EXPECT_EQ(Walk(r, Xml::DescendantAxis), (V{"a", "a1", "a2", "a21", "b", "c", "c1"}));
  EXPECT_EQ(Walk(a, Xml::DescendantOrSelfAxis), (V{"a", "a1", "a2", "a21"}));
  EXPECT_EQ(Walk(a21, Xml::ParentAxis), (V{"a2"}));
  // The document node at the top has an empty name.
  EXPECT_EQ(Walk(a21, Xml::AncestorAxis), (V{"a2", "a", "r", ""}));  // up to the document
  EXPECT_EQ(Walk(a21, Xml::AncestorOrSelfAxis), (V{"a21", "a2", "a", "r", ""}));
  // Following leaves out a's own descendants. Preceding leaves out b's ancestors and lists the
  // nearest node first.
  EXPECT_EQ(Walk(a, Xml::FollowingAxis), (V{"b", "c", "c1"}));
  EXPECT_EQ(Walk(a, Xml::FollowingSiblingAxis), (V{"b", "c"}));
  EXPECT_EQ(Walk(b, Xml::PrecedingAxis), (V{"a21", "a2", "a1", "a"}));
  EXPECT_EQ(Walk(b, Xml::PrecedingSiblingAxis), (V{"a"}));
  EXPECT_EQ(Walk(a, Xml::AttributeAxis), (V{"k"}));
  EXPECT_EQ(Walk(a, Xml::NamespaceAxis), V{});
  Xml& k = *a.FirstChild();
  // The attribute k has no following siblings, even though a1 comes after it among a's nodes.
  EXPECT_EQ(Walk(k, Xml::FollowingSiblingAxis), V{});
  EXPECT_EQ(Walk(r, Xml::DescendantAxis, true), (V{"c1", "c", "b", "a21", "a2", "a1", "a"}));
  EXPECT_EQ(Walk(b, Xml::PrecedingAxis, true), (V{"a", "a1", "a2", "a21"}));
  // Incrementing the child axis's end position wraps round to the first child.
  auto end = r.End(Xml::ChildAxis);
  ++end;
  EXPECT_EQ(end->Name(), "a");
}

// An end position dereferences to a per-thread empty node. Edits made through it do not stick, so
// it still has an empty name and no children. Another thread's end points at a different node.
TEST(Xml, EmptyNodeIsPerThreadAndReset) {
  Xml doc("<a/>");
  auto end = doc.End(Xml::AllAxis);
  (*end).SetName("scribbled");
  (*end).Append(Xml(Xml::ElementNode, "child", ""));
  EXPECT_EQ((*end).Name(), "");
  EXPECT_EQ((*end).FirstChild(), nullptr);
  const Xml* mine = &*end;
  const Xml* theirs = nullptr;
  std::thread other([&] {
    Xml local("<b/>");
    theirs = &*local.End(Xml::AllAxis);
  });
  other.join();
  EXPECT_NE(mine, theirs);
}

// StringToInt skips leading blanks, takes an optional minus sign and the digits that follow, and
// ignores the rest. It returns the fallback when no digit comes first or the value overflows int.
TEST(Xml, StringToInt) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"42abc", 42}, {"", -1}, {" 7", 7}, {"-3", -3}, {"abc", -1}, {"99999999999", -1}};
  for (const Case& c : cases) EXPECT_EQ(StringToInt(c.text, -1), c.value) << c.text;
}

}  // namespace
}  // namespace nq::protocol
