// Fuzz target: a message endpoint's read-parse loop fed a byte stream in pieces of any size, with two
// local requests in flight that the stream's answers may pair with.
#include <algorithm>
#include <cstring>

#include "FuzzTarget.h"
#include "framework/IOSourceSink.h"
#include "framework/Source.h"
#include "protocol/Message.h"
#include "protocol/Vocabulary.h"

namespace {
using namespace nq::protocol;

// An endpoint over an in-memory transport: reads hand out the input piece by piece, writes are taken whole.
class MemoryEndpoint : public nq::IOSourceSink {
 public:
  MemoryEndpoint(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  // Stops the endpoint while this object is still whole, before its own members are destroyed.
  ~MemoryEndpoint() override { Stop(); }
  std::string GetTransport() const override { return "raw"; }
  bool IsStream() const override { return true; }
  // True once every input byte has been handed out; Run's read loop stops on it or on an endpoint
  // error.
  bool Exhausted() const { return at_ >= size_; }
  bool GetRemoteAddress(std::string& text) const override {
    text = "127.0.0.1";
    return true;
  }
  bool GetRemotePort(std::string& text) const override {
    text = "5000";
    return true;
  }

 protected:
  // Hands out at most the smaller of the caller's room, the piece size and what is left: with 10
  // bytes, piece 3 and 9 already read, n is 1. At the end it returns 0.
  int32_t Read(uint8_t* buffer, int32_t size) override {
    const size_t n = std::min({static_cast<size_t>(size), piece_, size_ - at_});
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<int32_t>(n);
  }
  // Reports every byte as written and drops them, so answers the endpoint sends never block or
  // fail.
  int32_t Write(const uint8_t*, int32_t size) override { return size; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

// Run maps the selector byte to a piece size by its value mod 10 and to the input limit by bit 7.
std::string WithPiece(char selector, const std::string& text) { return std::string(1, selector) + text; }

std::vector<std::string> Seeds() {
  Request setup(Methods::SETUP, Url("rtsp://127.0.0.1:554/meeting/audio"), Versions::RTSP);
  setup.fields_.Set(HeaderFieldNames::CSeq, "7", true);
  setup.fields_.Set(HeaderFieldNames::Nq, "meeting=1;vsid=2", true);
  Request cancel(Methods::CANCEL, Url("rtsp://127.0.0.1:554/meeting/audio"), Versions::RTSP);
  cancel.fields_.Set(HeaderFieldNames::CSeq, "7", true);
  Request post(Methods::POST, Url("http://127.0.0.1/control?method=PUT"), Versions::HTTP10);
  post.fields_.Set(HeaderFieldNames::Channel, "abc", true);
  post.body_ = "name=value";
  post.Finalize();
  Request file(Methods::GET, Url("web:///etc/passwd"), Versions::HTTP10);
  Response ok(Versions::RTSP, Status(200), Reason("OK"));
  ok.fields_.Set(HeaderFieldNames::CSeq, "1", true);
  ok.fields_.Set(HeaderFieldNames::Session, "12345678;timeout=60", true);
  Response update(Versions::RTSP, Status(100), Reason("Continue"));
  update.fields_.Set(HeaderFieldNames::CSeq, "2", true);
  Response moved(Versions::RTSP, Status(301), Reason("Moved"));
  moved.fields_.Set(HeaderFieldNames::CSeq, "2", true);
  moved.fields_.Set(HeaderFieldNames::Location, "rtsp://127.0.0.1:555/x", true);
  Response close(Versions::HTTP10, Status(200), Reason("OK"));
  close.fields_.Set(HeaderFieldNames::Connection, "close", true);
  const std::string chunked =
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  // Selectors 0 and 60 give pieces of 1 byte, 1 gives 2, 3 gives 5 and 7 gives 512; none sets the
  // limit bit.
  return {WithPiece(0, setup.ToString() + setup.ToString() + cancel.ToString()),
          WithPiece(3, update.ToString() + ok.ToString() + moved.ToString()),
          WithPiece(7, post.ToString() + file.ToString()),
          WithPiece(1, chunked + close.ToString()),
          WithPiece(60, ok.ToString() + "garbage that never parses\r\n\r\n" + ok.ToString())};
}

// Declared here so the target body above its definition can hand it to RunWithOwnDispatcher.
void Run(const uint8_t* data, size_t size);

}  // namespace

NQ_FUZZ_TARGET(endpoint_stream, Seeds) {
  nq::fuzz::RunWithOwnDispatcher(Run, data, size);
}

namespace {

void Run(const uint8_t* data, size_t size) {
  // The first byte chooses the piece size in which the stream arrives and whether an input limit holds.
  if (size == 0) return;
  static const size_t pieces[] = {1, 2, 3, 5, 8, 13, 64, 512, 4096, 120000};
  const size_t piece = pieces[data[0] % 10];
  // Bit 7 also counts toward the mod-10 index above, so the limit and the piece size are not
  // chosen independently: 0x80 gives piece 4096 with the limit.
  const bool limited = (data[0] & 0x80) != 0;
  ++data;
  --size;

  Request first(Methods::SETUP, Url("rtsp://127.0.0.1:554/a"), Versions::RTSP);
  Request second(Methods::POST, Url("http://127.0.0.1/b"), Versions::HTTP10);
  // Declared after the requests, so it is destroyed before them.
  MemoryEndpoint endpoint(data, size, piece);
  if (limited) endpoint.SetInputLimit(300);
  endpoint.Start();
  {
    // The block ends the source's life before the endpoint and both requests, which it refers to,
    // are destroyed.
    nq::Source source;
    source.Register(Url(), &endpoint, false);
    // Both requests stay pending, so answers in the stream can pair with either.
    source.Request(&first, -1);
    source.Request(&second, -1);
    while (!endpoint.Exhausted() && endpoint.GetError() == nq::NoError) endpoint.ReadInput();
  }
}

}  // namespace
