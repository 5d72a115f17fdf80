// Base64, case and file-name helpers, folders and the random generator.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/Text.h"

namespace {

// Encodes into a buffer of exactly room bytes and keeps only the count Base64Encode returns, so
// the room limit shows in the result.
std::string Encode(const std::string& data, uint32_t room) {
  std::string out(room, '\0');
  const uint32_t n = Base64Encode(out.data(), room, reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<uint32_t>(data.size()));
  return out.substr(0, n);
}

std::string Decode(const std::string& text, uint32_t room = 64) {
  std::string out(room, '\0');
  const uint32_t n = Base64Decode(reinterpret_cast<uint8_t*>(out.data()), room, text.data(),
                                  static_cast<uint32_t>(text.size()));
  return out.substr(0, n);
}

// Output is written only in whole 4-character groups that fit: room 3 gives nothing, rooms 4 and 7
// give one group, so "abcd" and "abcdef" are cut to "YWJj"; one or two leftover bytes are padded
// with "=".
TEST(Base64, EncodeTable) {
  struct Case {
    std::string data;
    uint32_t room;
    std::string expected;
  } cases[] = {
      {"abc", 64, "YWJj"},     {"a", 64, "YQ=="},          {"ab", 64, "YWI="},
      {"", 64, ""},            {"abc", 3, ""},             {"abc", 4, "YWJj"},
      {"abcd", 4, "YWJj"},     {"abcdef", 7, "YWJj"},      {"hello world", 64, "aGVsbG8gd29ybGQ="},
      {std::string("\xff\xfe\x00", 3), 64, "//4A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.data, c.room), c.expected) << c.data << " room " << c.room;
}

// Decoding writes only whole 3-byte groups that fit (room 5 holds one), drops an incomplete last
// group, and stops at the first character outside the alphabet, a space included, keeping the
// groups decoded before it.
TEST(Base64, DecodeTable) {
  struct Case {
    std::string text;
    uint32_t room;
    std::string expected;
  } cases[] = {
      {"YWJj", 64, "abc"},          {"YQ==", 64, "a"},        {"YWI=", 64, "ab"},
      {"YWJ", 64, ""},              {"YWJjZ GVm", 64, "abc"}, {"YWJjZGVm", 5, "abc"},
      {"YWJjZA", 64, "abc"},        {"YW\xc3\xa9j", 64, ""},  {"aGVsbG8gd29ybGQ=", 64, "hello world"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text, c.room), c.expected) << c.text;
}

TEST(Text, CaseAndCompare) {
  // Only ASCII letters change case; the 0xE9 byte passes through unchanged.
  EXPECT_EQ(ToUpper("abc-XYZ-\xe9"), "ABC-XYZ-\xe9");
  EXPECT_EQ(ToLower("ABC-xyz"), "abc-xyz");
  EXPECT_EQ(CompareNoCase("Content-Type", "content-type"), 0);
  EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
  // When one string is a prefix of the other, the longer compares greater.
  EXPECT_GT(CompareNoCase("abcd", "ABC"), 0);
  EXPECT_EQ(ToString(uint32_t(4294967295u)), "4294967295");
  EXPECT_EQ(ToString(int32_t(-12)), "-12");
}

TEST(Text, FileExtension) {
  // The extension is the text after the last dot, even across a slash ("a/b.c/file" gives
  // "c/file"); no dot, or a final dot, gives an empty string.
  EXPECT_EQ(GetFileExtension("noext"), "");
  EXPECT_EQ(GetFileExtension("name."), "");
  EXPECT_EQ(GetFileExtension("a/b.c/file"), "c/file");
  EXPECT_EQ(GetFileExtension("rec.nqm"), "nqm");
}

TEST(Text, Folders) {
  EXPECT_NE(GetCommonDataFolder().find("/dravo"), std::string::npos);
  const std::string sounds = GetSoundsFolder();
  ASSERT_GE(sounds.size(), 8u);
  // The sounds folder is an absolute path ending in "sounds/".
  EXPECT_EQ(sounds.substr(sounds.size() - 7), "sounds/");
  EXPECT_EQ(sounds[0], '/');
}

TEST(Random, DrawsInRangeAndVaries) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = RandomUniform(1, 0xFFFFFFFEu);
    EXPECT_GE(v, 1u);
    EXPECT_LE(v, 0xFFFFFFFEu);
    seen.insert(v);
  }
  // With 200 draws over about 4.29 billion values, even a few repeats would be unlikely, so more
  // than 190 distinct values shows the draws vary.
  EXPECT_GT(seen.size(), 190u);
  for (int i = 0; i < 100; ++i) {
    // The range is checked as closed at both ends.
    const uint32_t d = RandomUniform(1, 9);
    EXPECT_TRUE(d >= 1 && d <= 9);
  }
}

}  // namespace
