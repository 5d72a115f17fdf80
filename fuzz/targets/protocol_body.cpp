// Fuzz target: message bodies read by length and chunked, and single chunks.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Body.h"

namespace {
using namespace nq::protocol;

std::vector<std::string> Seeds() {
  // The first byte picks the body length the header would have announced (0: as the encoding says).
  return {std::string(1, '\0') + "5\r\nhello\r\n0\r\n\r\n", std::string(1, '\0') + "1a\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n",
          std::string(1, '\x04') + "abcdef", std::string(1, '\0') + "7FFFFFFF\r\nx\r\n"};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_body, Seeds) {
  const int length = nq::fuzz::TakeSelector(data, size);
  if (length < 0) return;
  const std::string text = nq::fuzz::Text(data, size);
  {
    Body body(length, TransferEncoding("chunked"));
    IStream in(text);
    if (body.Read(in)) (void)body.ToString();
  }
  {
    Body body(length, TransferEncoding());
    IStream in(text);
    body.Read(in);
  }
  Chunk chunk;
  chunk.FromString(text);
}
