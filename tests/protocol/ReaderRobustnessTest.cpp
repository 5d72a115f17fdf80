// The readers of URLs, sessions, dates, bodies, messages, transports and forms survive arbitrary bytes:
// no crash, no overrun, and what they accept they write again without harm.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/Body.h"
#include "protocol/Date.h"
#include "protocol/Message.h"
#include "protocol/Session.h"
#include "protocol/Transport.h"
#include "protocol/Url.h"
#include "protocol/UrlForm.h"

namespace nq::protocol {
namespace {

// Bytes weighted towards the grammars' own punctuation and keywords, so the readers get deep into
// their paths.
std::string RandomText(std::mt19937& engine) {
  static const char* const kPieces[] = {
      "rtsp://", "file:", "//", "/", "?", "%", "%4", "%41", "=", "&", ";", ":", ",", "\"", " ", "\t", "\r\n", "\n",
      "-",       "+",     ".",  "0", "7", "a", "F",   "ff", "GMT", "Sun", "Nov", "12:00:00", "RTP/AVP", "timeout=",
      "ttl=",    "ssrc=", "mode=", "client_port=", "Content-Length: ", "Transfer-Encoding: chunked", "RTSP/1.0 ",
      "SETUP ",  "200 ",  "..."};
  std::uniform_int_distribution<int> count(0, 24), pick(0, static_cast<int>(std::size(kPieces))),
      any(0, 255);
  std::string text;
  for (int i = count(engine); i > 0; --i) {
    const int p = pick(engine);
    if (p == static_cast<int>(std::size(kPieces)))
      text += static_cast<char>(any(engine));
    else
      text += kPieces[p];
  }
  return text;
}

template <typename T>
void ReadAndWrite(const std::string& text) {
  T element;
  IStream in(text);
  if (element.Read(in)) {
    const std::string written = element.ToString();
    T again;
    again.FromString(written);
  }
  EXPECT_LE(in.Position(), text.size());
  T other;
  other.FromString(text);
  other.ToString();
}

TEST(ReaderRobustness, RandomBytesIntoEveryReader) {
  std::mt19937 engine(2026);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(engine);
    ReadAndWrite<Segment>(text);
    ReadAndWrite<Path>(text);
    ReadAndWrite<Query>(text);
    ReadAndWrite<Host>(text);
    ReadAndWrite<Url>(text);
    ReadAndWrite<Session>(text);
    ReadAndWrite<TextParameters>(text);
    ReadAndWrite<Time>(text);
    ReadAndWrite<Date>(text);
    ReadAndWrite<Chunk>(text);
    ReadAndWrite<Message>(text);
    ReadAndWrite<Request>(text);
    ReadAndWrite<Response>(text);
    ReadAndWrite<TransportList>(text);
    ReadAndWrite<UrlFormData>(text);
    Url(text).Normalize();
    UrlDecode(text);
    IStream in(text);
    Body body(0, TransferEncoding("chunked"));
    body.Read(in);
  }
}

// A message that claims a body far larger than the input fails without allocating what it claims.
TEST(ReaderRobustness, HugeClaimedLengthsFailCheaply) {
  for (const char* text : {"RTSP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc",
                           "RTSP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc",
                           "RTSP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n7ffffffff\r\nabc"}) {
    Response response;
    const std::string input = text;
    IStream in(input);
    EXPECT_FALSE(response.Read(in)) << text;
  }
}

}  // namespace
}  // namespace nq::protocol
