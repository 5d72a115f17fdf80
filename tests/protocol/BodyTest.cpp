// Bodies read by length or in chunks, single chunks and the "Transfer-Encoding" field.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Body.h"

namespace nq::protocol {
namespace {

// One row: the length and encoding name given to Body, the input, the expected result, and what
// was read or left over.
struct BodyCase {
  int length;
  const char* encoding;
  std::string input;
  bool ok;
  std::string data;  // data_ after the read
  std::string rest;  // unread input
};

TEST(Body, ReadTable) {
  const BodyCase cases[] = {
      {5, "identity", "Hello, world", true, "Hello", ", world"},
      {10, "identity", "Hello", false, "Hello", ""},
      {0, "identity", "Hello", true, "", "Hello"},
      {0, "chunked", "5\r\nHello\r\n0\r\n\r\n", true, "Hello", ""},
      {0, "chunked", "a\r\n0123456789\r\n0\r\n\r\nnext", true, "0123456789", "next"},
      {0, "chunked", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", ""},
      {0, "chunked", "3\nabc\n2\r\nde\r\n0\n\n", true, "abcde", ""},
      {0, "chunked", "0\r\n", true, "", ""},  // the last chunk may end with the input
      {0, "chunked", "5;ext=1\r\nHello\r\n0\r\n\r\n", false, "", ""},
      {0, "chunked", "5\r\nHel", false, "", ""},
      {0, "chunked", "5\r\nHello\r\n", false, "", ""},       // no last chunk
      {0, "chunked", "5\r\nHelloX\r\n0\r\n\r\n", false, "", ""},  // data longer than its size
      {0, "chunked", "0\r\nTrailer: x\r\n\r\n", false, "", ""},
      {0, "chunked", "", false, "", ""},
      {0, "chunked", "80000000\r\nx\r\n0\r\n\r\n", false, "", ""},  // size beyond an int
      {0, "chunked", "fffffffffffffffff\r\n", false, "", ""},
      {0, "chunked", "7fffffff\r\nshort\r\n", false, "", ""},  // honest size, data missing
      {0, "gzip", "Hello", false, "", ""},
      {0, "Chunked", "0\r\n\r\n", false, "", ""},
  };
  for (const BodyCase& c : cases) {
    IStream in(c.input);
    Body body(c.length, TransferEncoding(c.encoding));
    EXPECT_EQ(body.Read(in), c.ok) << c.input;
    // Data is compared only when the read succeeded or a length was given. A failed chunked read
    // is checked only for being empty.
    if (c.ok || c.length != 0) {
      EXPECT_EQ(body.data_.str(), c.data) << c.input;
    }
    if (c.ok) {
      EXPECT_EQ(in.Rest(), c.rest) << c.input;
      if (c.length == 0 && std::string(c.encoding) == "chunked") {
        // After a chunked read, length_ becomes the decoded total; "3\nabc\n2\r\nde" gives 3+2=5.
        EXPECT_EQ(body.length_, static_cast<int>(c.data.size())) << c.input;
      }
    } else if (c.length == 0) {
      EXPECT_TRUE(body.data_.Empty()) << c.input;  // a failed chunked read stores nothing
    }
  }
}

TEST(Body, NegativeLengthFails) {
  const std::string input = "abc";
  IStream in(input);
  Body body(-1, TransferEncoding());
  EXPECT_FALSE(body.Read(in));
  // A negative length fails without consuming any input.
  EXPECT_EQ(in.Rest(), "abc");
}

TEST(Body, WritesPlainly) {
  EXPECT_EQ(Body("abc").ToString(), "abc");
  Body chunked(0, TransferEncoding("chunked"));
  const std::string input = "3\r\nabc\r\n0\r\n\r\n";
  IStream in(input);
  ASSERT_TRUE(chunked.Read(in));
  // ToString writes the decoded data, without chunk framing.
  EXPECT_EQ(chunked.ToString(), "abc");
}

TEST(Chunk, ReadAndReset) {
  Chunk chunk;
  chunk.FromString("3\r\nabc\r\n");
  EXPECT_EQ(chunk.size_, 3);
  EXPECT_EQ(chunk.data_.str(), "abc");
  // A chunk that was read writes nothing back.
  EXPECT_EQ(chunk.ToString(), "");
  chunk.FromString("3 \r\nabc\r\n");  // a blank after the size
  // A blank after the size resets both size and data.
  EXPECT_EQ(chunk.size_, 0);
  EXPECT_TRUE(chunk.data_.Empty());
  chunk.FromString("\r\n");  // no digit: the last chunk
  EXPECT_EQ(chunk.size_, 0);
}

TEST(TransferEncoding, Validity) {
  // Only the default "identity" and exactly "chunked" are valid: case counts, lists are refused,
  // and a renamed field is invalid.
  EXPECT_TRUE(TransferEncoding().IsValid());
  EXPECT_EQ(TransferEncoding().ToString(), "Transfer-Encoding: identity");
  EXPECT_TRUE(TransferEncoding("chunked").IsValid());
  EXPECT_FALSE(TransferEncoding("chunked, gzip").IsValid());
  EXPECT_FALSE(TransferEncoding("CHUNKED").IsValid());
  TransferEncoding renamed;
  renamed.SetName("Content-Encoding");
  EXPECT_FALSE(renamed.IsValid());
}

}  // namespace
}  // namespace nq::protocol
