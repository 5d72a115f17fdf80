// Fuzz target: requests, responses and plain messages read from a stream one after another, as a
// connection delivers them, each written back and read again.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Message.h"

namespace {
using namespace nq::protocol;

std::vector<std::string> Seeds() {
  Request setup(Method("SETUP"), Url("rtsp://127.0.0.1:554/meeting/audio"), Version("RTSP", 1, 0));
  setup.fields_.Set("CSeq", "2", true);
  setup.fields_.Set("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1", true);
  Request post(Method("POST"), Url("http://127.0.0.1/control?x=1"), Version("HTTP", 1, 1));
  post.body_ = "name=value";
  post.Finalize();
  Response ok(Version("RTSP", 1, 0), Status(200), Reason("OK"));
  ok.fields_.Set("Session", "12345678;timeout=60", true);
  ok.body_ = "v=0\r\n";
  ok.fields_.Set("Content-Length", "5", true);
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Folded: a\r\n b\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  return {setup.ToString(), post.ToString() + setup.ToString(), ok.ToString(), chunked,
          Message("GET_PARAMETER * RTSP/1.0", Fields(), "").ToString()};
}

// Reads messages of type T from the input until one fails; each one read must write a text that reads
// back to the same message.
template <typename T>
void ReadAll(const std::string& text) {
  IStream in(text);
  for (int n = 0; n < 64 && !in.AtEnd(); ++n) {
    T message;
    const size_t before = in.Position();
    if (!message.Read(in) || in.Position() == before) break;
    nq::fuzz::CheckOracle(nq::fuzz::RereadFault(message));
  }
}
}  // namespace

NQ_FUZZ_TARGET(protocol_message, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  ReadAll<Request>(text);
  ReadAll<Response>(text);
  ReadAll<Message>(text);
}
