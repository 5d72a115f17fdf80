// A source reaches a plain sink registered under a URL and reads its default answer.
#include <gtest/gtest.h>

#include "framework/Sink.h"
#include "framework/Source.h"
#include "protocol/Vocabulary.h"

TEST(Framework, PlainSinkAnswersNotFound) {
  nq::Source source;
  nq::Sink sink;
  ASSERT_TRUE(source.Register(nq::protocol::Url("nq://h:1/a"), &sink, false));
  nq::protocol::Request request(nq::protocol::Methods::GET, nq::protocol::Url("nq://h:1/a/b"), nq::protocol::Version());
  EXPECT_FALSE(source.SendRequest(&request, -1));
  EXPECT_EQ(source.GetStatus().Get(), 404);
}
