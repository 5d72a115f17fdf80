// Protocol text streams, the text container and the Object base.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Lexical.h"
#include "protocol/Object.h"

namespace nq::protocol {
namespace {

// Peek at the end returns -1 and leaves the state clear. Get at the end sets both End and Fail,
// and a second Get keeps the same state.
TEST(IStream, StateAtEndOfInput) {
  const std::string empty;
  IStream in(empty);
  EXPECT_EQ(in.Peek(), -1);
  EXPECT_EQ(in.State(), 0);
  EXPECT_EQ(in.Get(), -1);
  EXPECT_EQ(in.State(), IStream::End | IStream::Fail);
  EXPECT_EQ(in.Get(), -1);
  EXPECT_EQ(in.State(), IStream::End | IStream::Fail);
  char c = 'x';
  in.Get(c);
  // Get(char) at the end stores the -1 as a char, which reads back as 0xFF.
  EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
}

// Byte 0xFF comes back from Peek and Get as 255, never -1, so it cannot be mistaken for the end of
// input. Line keeps it in its text.
TEST(IStream, ByteFFIsAnOrdinaryByte) {
  const std::string text("\xff" "a", 2);
  IStream in(text);
  EXPECT_EQ(in.Peek(), 255);
  EXPECT_EQ(in.Get(), 255);
  EXPECT_FALSE(in.Failed());
  Line line;
  const std::string withFF("a\xff" "b", 3);
  IStream lineIn(withFF);
  EXPECT_TRUE(line.Read(lineIn));
  EXPECT_EQ(line.Text().str(), withFF);
}

// PutBack steps back only when the given byte equals the one just before the position. At position
// 0, or with a different byte, it sets Bad, does not move, and Failed then reports true.
TEST(IStream, PutBackMatchesOrSetsBad) {
  const std::string text = "xy";
  IStream in(text);
  EXPECT_EQ(in.Get(), 'x');
  in.PutBack('x');
  EXPECT_EQ(in.Position(), 0u);
  EXPECT_EQ(in.State(), 0);
  in.PutBack('x');  // nothing before the position
  EXPECT_EQ(in.State(), IStream::Bad);
  IStream second(text);
  second.Get();
  second.PutBack('y');
  EXPECT_EQ(second.Position(), 1u);
  EXPECT_EQ(second.State(), IStream::Bad);
  EXPECT_TRUE(second.Failed());
}

// Skipping past the end stops at the end and sets only End. ReadText asking for more than remains
// takes what is left, replaces the buffer's earlier "ab" and sets End and Fail.
TEST(IStream, SkipAndReadTextPastTheEnd) {
  const std::string text = "abc";
  IStream in(text);
  in.Skip(10);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(in.State(), IStream::End);
  IStream reader(text);
  TextBuffer out;
  reader.ReadText(out, 2);
  EXPECT_EQ(out.str(), "ab");
  EXPECT_EQ(reader.State(), 0);
  reader.ReadText(out, 5);
  EXPECT_EQ(out.str(), "c");
  EXPECT_EQ(reader.State(), IStream::End | IStream::Fail);
}

// Before Flush, the target string is grown beyond the written text. After Flush it holds exactly
// the text, and a later Put keeps it equal to the stream's buffer.
TEST(OStream, StringTargetGrowsAheadUntilFlushed) {
  std::string target = "ab";
  OStream out(target);
  out.WriteText("cd");
  EXPECT_GT(target.size(), 4u);
  out.Flush();
  EXPECT_EQ(target, "abcd");
  out.Put('e');
  EXPECT_EQ(out.GetBuffer().str(), "abcde");
  EXPECT_EQ(target, "abcde");
}

// Flush hands the written text to a TextBuffer target and lets go of it, so later writes stay only
// in the stream's own buffer.
TEST(OStream, TextBufferTargetIsLeftOnFlush) {
  TextBuffer target("x");
  OStream out(target);
  out.WriteText("yz");
  out.Flush();
  EXPECT_EQ(target.str(), "xyz");
  out.WriteText("other");
  EXPECT_EQ(target.str(), "xyz");
  EXPECT_EQ(out.GetBuffer().str(), "other");
}

// A TextBuffer holds 1023 characters inline. The 5000-character text must survive copy and
// assignment, and an OStream with no target must grow to 3000 characters.
TEST(TextBuffer, InlineThenHeap) {
  TextBuffer buffer;
  EXPECT_EQ(buffer.Capacity(), 1023u);
  const std::string big(5000, 'q');
  buffer.Assign(big);
  EXPECT_EQ(buffer.str(), big);
  TextBuffer copy(buffer);
  EXPECT_EQ(copy.str(), big);
  copy = TextBuffer("short");
  EXPECT_EQ(copy.str(), "short");
  OStream out;
  for (int i = 0; i < 3000; ++i) out.Put(static_cast<char>('a' + i % 26));
  EXPECT_EQ(out.GetBuffer().Length(), 3000u);
}

// Find compares the first n characters of the needle and returns their offset or -1. A needle
// longer than the buffer gives -1 rather than reading past it.
TEST(TextBuffer, FindPrependEquals) {
  TextBuffer buffer("//host/x");
  EXPECT_EQ(buffer.Find("host", 4), 2);
  EXPECT_EQ(buffer.Find("nope", 4), -1);
  EXPECT_EQ(TextBuffer("ab").Find("abc", 3), -1);
  buffer.Prepend(5);
  EXPECT_TRUE(buffer.Equals("file://host/x"));
  // Equals compares the whole text, so a prefix of it does not match.
  EXPECT_FALSE(buffer.Equals("file://host/"));
}

// An Object whose Read always fails and whose Write emits nothing, so the base comparisons can be
// tried on empty written texts.
class Silent : public Object {
 public:
  bool Read(IStream&) override { return false; }
  void Write(OStream&) const override {}
};

// Comparisons go by written text: two empty writes are equal, order is by character with a prefix
// first, and a Digits and a Token that both write "7" are equal across types.
TEST(Object, ComparesWrittenTexts) {
  Silent a, b;
  EXPECT_EQ(a.ToString(), "");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  Token x("abc"), y("abd"), prefix("ab");
  EXPECT_TRUE(x < y);
  EXPECT_TRUE(prefix < x);
  EXPECT_FALSE(x < prefix);
  EXPECT_TRUE(Digits(7) == Token("7"));
}

// The character-class tests cover only ASCII: no byte from 0x80 to 0xFF falls in the letter,
// separator or control class.
TEST(CharacterClasses, AsciiOnly) {
  for (int c = 0x80; c <= 0xFF; ++c) {
    EXPECT_FALSE(IsLetter(c)) << c;
    EXPECT_FALSE(IsSeparator(c)) << c;
    EXPECT_FALSE(IsControl(c)) << c;
  }
  EXPECT_TRUE(IsLetter('q'));
  EXPECT_TRUE(IsControl(127));
  EXPECT_TRUE(IsSeparator('\t'));
  EXPECT_FALSE(IsSeparator('-'));
  EXPECT_TRUE(IsSegmentChar('@'));
  EXPECT_FALSE(IsSegmentChar('/'));
  EXPECT_TRUE(IsUnreserved(','));
  EXPECT_EQ(CharacterClassTexts::Printable.size(), 98u);
  EXPECT_EQ(CharacterClassTexts::Separators.size(), 19u);
  EXPECT_EQ(CharacterClassTexts::XmlEncoding, "encoding=\"UTF-8\"");
}

}  // namespace
}  // namespace nq::protocol
