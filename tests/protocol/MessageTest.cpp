// Messages, requests and responses: reading, writing, finalising, preparing, observers and the
// live-request registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolFuzz.h"
#include "platform/Clock.h"
#include "protocol/Message.h"
#include "protocol/Vocabulary.h"

namespace nq::protocol {
namespace {

TEST(Request, SkipsEmptyLinesAndFailsAtTheEnd) {
  const std::string text = "\r\n\r\nOPTIONS /x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  IStream in(text);
  Request request;
  // The empty lines before the request line are skipped.
  ASSERT_TRUE(request.Read(in));
  EXPECT_EQ(request.method_.Name(), "OPTIONS");
  EXPECT_EQ(request.url_.ToString(), "/x");
  EXPECT_EQ(request.version_.ToString(), "RTSP/1.0");
  EXPECT_EQ(request.fields_.GetOr("CSeq", ""), "1");
  EXPECT_TRUE(in.AtEnd());
  // With nothing left to read, Read fails and keeps the previously read request.
  EXPECT_FALSE(request.Read(in));
  EXPECT_EQ(request.method_.Name(), "OPTIONS");
}

// A bridge client's SETUP and the bridge's answer, as they go over the wire.
const char kSetup[] =
    "SETUP rtsp://bridge.example:554/conf/42 RTSP/1.0\r\n"
    "CSeq: 2\r\n"
    "Nq: meeting=42;key=AAEC\r\n"
    "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001, RTP/AVP/TCP;unicast;client_port=6000\r\n"
    "User-Agent: DRAvo_Client/1.0\r\n"
    "\r\n";
// The 18-byte body "repeat_mode: off\r\n" matches its Content-Length of 18.
const char kSetupReply[] =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 2\r\n"
    "Content-Length: 18\r\n"
    "Content-Type: text/parameters\r\n"
    "Session: 12345678;timeout=60\r\n"
    "Transport: RTP/AVP/UDP;unicast;server_port=7000-7001\r\n"
    "\r\n"
    "repeat_mode: off\r\n";

TEST(Request, WholeRequestRoundTrip) {
  Request request;
  request.FromString(kSetup);
  ASSERT_TRUE(request.IsValid());
  EXPECT_EQ(request.method_.Name(), "SETUP");
  EXPECT_EQ(request.url_.Authority(), "bridge.example:554");
  EXPECT_EQ(request.fields_.GetOr("NQ", ""), "meeting=42;key=AAEC");  // names read from the wire are canonical
  // The only change on writing is "Nq:" becoming "NQ:". Everything else, including field order,
  // must come back byte for byte.
  EXPECT_EQ(request.ToString(), std::string(kSetup).replace(std::string(kSetup).find("Nq:"), 3, "NQ:"));
}

TEST(Response, WholeResponseRoundTrip) {
  Response response;
  response.FromString(kSetupReply);
  ASSERT_TRUE(response.IsValid());
  EXPECT_EQ(response.status_.Get(), 200);
  EXPECT_EQ(response.reason_.Text(), "OK");
  EXPECT_EQ(response.body_, "repeat_mode: off\r\n");
  EXPECT_EQ(response.ToString(), kSetupReply);

  std::string headOnly;
  OStream out(headOnly);
  // Writing with false leaves out the body. The expected head is the reply minus its terminating
  // null byte and the 18 body bytes.
  response.Write(out, false);
  out.Flush();
  EXPECT_EQ(headOnly, std::string(kSetupReply).substr(0, sizeof kSetupReply - 1 - 18));
}

TEST(Response, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string body;
    std::string rest;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nHello", true, "Hello", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nHello, world", true, "Hello", ", world"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nHel", false, "", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 5\r\n", false, "", ""},  // no empty line
      {"RTSP/1.0 200 OK\r\nContent-Length: 5", false, "", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", false, "", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n123456789012", true, "123456789012", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", false, "", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nx", false, "", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\nx", false, "", ""},
      {"RTSP/1.0 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, "", ""},
      {"RTSP/1.0 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nHello", true, "", "Hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n2\r\nab\r\n0\r\n\r\nX", true, "ab",
       "X"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nab", false, "", ""},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nab", true, "ab", ""},  // bare line feeds
      {"HTTP/1.1 200 OK\r\n: broken\r\n\r\n", false, "", ""},
      {"HTTP/1.1 abc OK\r\n\r\n", false, "", ""},
      {"HTTP 200 OK\r\n\r\n", false, "", ""},
      {"\r\n\r\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // Each response starts at status 299 with body "kept", so failed reads can be seen to change
    // neither.
    Response response(Versions::NQ, Status(299), Reason("Kept"));
    response.body_ = "kept";
    IStream in(c.text);
    EXPECT_EQ(response.Read(in), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(response.body_, c.body) << c.text;
      EXPECT_EQ(in.Rest(), c.rest) << c.text;
      // Every successful read must also pass the fuzz helper's reread check, which reports an
      // empty string.
      EXPECT_EQ(nq::fuzz::RereadFault(response), "") << c.text;
    } else {
      EXPECT_EQ(response.status_.Get(), 299) << c.text;
      EXPECT_EQ(response.body_, "kept") << c.text;
    }
  }
}

// A body read chunked is written plainly, framed by its length: the header no longer announces chunks.
TEST(Message, ChunkedBodyIsWrittenWithItsLength) {
  Response response;
  // The chunks "ab" and "cde" join into a five-byte body. Chunked framing takes precedence over
  // the stated Content-Length of 99.
  response.FromString(
      "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  ASSERT_TRUE(response.IsValid());
  EXPECT_EQ(response.fields_.GetOr("Transfer-Encoding", ""), "chunked");  // the message itself keeps its header
  // Writing replaces the length with 5 and omits Transfer-Encoding.
  EXPECT_EQ(response.ToString(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nabcde");
  // Without a body, and with the body left out of the text, the length still says what the body holds.
  Request request(Methods::POST, Url("http://h/x"), Versions::HTTP);
  request.fields_.Set("Transfer-Encoding", "chunked", true);
  // With no body, the written length is 0. The URL is written with its default port, 80.
  EXPECT_EQ(request.ToString(), "POST http://h:80/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  std::string head;
  OStream out(head);
  response.Write(out, false);
  out.Flush();
  // Leaving out the body does not change the length written: it is still 5.
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n");
  // Any other encoding is written as it stands.
  response.fields_.Set("Transfer-Encoding", "identity", true);
  EXPECT_NE(response.ToString().find("Transfer-Encoding: identity\r\n"), std::string::npos);
}

TEST(Message, RefererIsCutBeforePassword) {
  Request request(Methods::GET, Url("http://h/x"), Versions::HTTP);
  request.fields_.Set("Referer", "http://h/login?user=a&password=secret", true);
  request.fields_.Set("X-Other", "password=kept", true);
  // Only the Referer is cut, at "password", which keeps "user=a&". The same word in another field
  // is written unchanged.
  const std::string text = request.ToString();
  EXPECT_NE(text.find("Referer: http://h/login?user=a&\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Other: password=kept\r\n"), std::string::npos) << text;

  request.fields_.Set("Referer", "http://h/page", true);
  EXPECT_NE(request.ToString().find("Referer: http://h/page\r\n"), std::string::npos);
}

TEST(Message, LineBreaksInValuesCannotStartNewLines) {
  Response response(Versions::RTSP, Status(200), Reason("OK\r\nX-Injected: 1"));
  response.fields_.Set("A", "1\r\nX-Injected: 2", true);
  const std::string text = response.ToString();
  // Line breaks in the reason and in field values are both written as spaces, so no text can begin
  // a line of its own.
  EXPECT_EQ(text.find("\r\nX-Injected"), std::string::npos) << text;
}

TEST(Response, FinalizeTable) {
  platform::ScopedManualClock clock;  // 2026-01-01 00:00:00 UTC, a Thursday
  struct Case {
    Version version;
    int status;
    std::string body;
    int finalStatus;
    std::string reason;
    const char* contentLength;  // null: no field
    bool page;
  } cases[] = {
      {Version(), -1, "", 204, "No Content", nullptr, false},
      {Version(), -1, "x", 200, "OK", "1", false},
      {Versions::HTTP, 404, "", 404, "Not Found", "", true},
      {Versions::HTTP, 503, "", 503, "Service Unavailable", "0", false},
      {Versions::RTSP, 404, "", 404, "Not Found", "0", false},
      {Versions::HTTP, 100, "", 100, "Continue", nullptr, false},
      {Versions::HTTP, 304, "", 304, "Not Modified", nullptr, false},
      {Versions::HTTP, 403, "denied", 403, "Forbidden", "6", false},
  };
  // Status -1 becomes 204 without a body and 200 with one. An empty version becomes NQ/2.0. An
  // HTTP 404 with no body gets a generated HTML page, its length and text/html. The HTTP 503 and
  // the RTSP 404 get no page, only length 0. Status 100 and 304 get no Content-Length. Date and
  // Server are added in every case.
  for (const Case& c : cases) {
    Response response(c.version, Status(c.status));
    response.body_ = c.body;
    response.Finalize();
    const std::string label = std::to_string(c.status) + " " + c.version.ToString();
    EXPECT_EQ(response.status_.Get(), c.finalStatus) << label;
    EXPECT_EQ(response.reason_.Text(), c.reason) << label;
    EXPECT_EQ(response.version_.IsValid() ? response.version_.ToString() : "", c.version.IsValid() ? c.version.ToString() : "NQ/2.0");
    EXPECT_EQ(response.fields_.GetOr("Date", ""), "Thu, 01 Jan 2026 00:00:00 GMT") << label;
    EXPECT_EQ(response.fields_.GetOr("Server", ""), "peLMAR/2.0") << label;
    std::string length;
    const bool hasLength = response.fields_.Get("Content-Length", length);
    EXPECT_EQ(hasLength, c.contentLength != nullptr) << label;
    if (c.page) {
      const std::string page =
          "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
      EXPECT_EQ(response.body_, page);
      EXPECT_EQ(length, std::to_string(page.size()));
      EXPECT_EQ(response.fields_.GetOr("Content-Type", ""), "text/html");
    } else if (hasLength) {
      EXPECT_EQ(length, c.contentLength) << label;
      EXPECT_EQ(response.body_, c.body) << label;
    }
  }
}

TEST(Response, FinalizeKeepsGivenFields) {
  Response response(Versions::RTSP, Status(200), Reason("Fine"));
  response.fields_.Set("Date", "earlier", true);
  response.fields_.Set("Server", "other", true);
  response.body_ = "abc";
  // Existing reason, Date and Server are kept. Only Content-Length is derived, here from the three
  // body bytes.
  response.Finalize();
  EXPECT_EQ(response.reason_.Text(), "Fine");
  EXPECT_EQ(response.fields_.GetOr("Date", ""), "earlier");
  EXPECT_EQ(response.fields_.GetOr("Server", ""), "other");
  EXPECT_EQ(response.fields_.GetOr("Content-Length", ""), "3");
}

TEST(Response, PrepareAnswersTheRequest) {
  Request request(Methods::OPTIONS, Url("http://h/x"), Versions::HTTP10);
  request.fields_.Set("CSeq", "7", true);
  request.fields_.Set("Origin", "x", true);
  Response response = PredefinedResponses::Ok;
  // Prepare copies the request's version and CSeq into the response. Because an Origin is present,
  // it adds the CORS fields, echoing that origin. The copied Ok response ends with status 204.
  response.Prepare(request);
  EXPECT_EQ(response.version_.ToString(), "HTTP/1.0");
  EXPECT_EQ(response.fields_.GetOr("CSeq", ""), "7");
  EXPECT_EQ(response.fields_.GetOr("Access-Control-Allow-Origin", ""), "x");
  const std::string headers =
      "Cache-Control,Origin,Content-Type,Accept,Nq-Session,Referer,User-Agent,X-Requested-With,Transport,Cookie,"
      "Session,Authorization";
  EXPECT_EQ(response.fields_.GetOr("Access-Control-Allow-Headers", ""), headers);
  EXPECT_EQ(response.fields_.GetOr("Access-Control-Expose-Headers", ""), headers);
  EXPECT_EQ(response.fields_.GetOr("Access-Control-Allow-Methods", ""), "POST,OPTIONS,GET,PUT,DELETE");
  EXPECT_EQ(response.fields_.GetOr("Access-Control-Allow-Credentials", ""), "true");
  EXPECT_EQ(response.fields_.GetOr("Access-Control-Max-Age", ""), "3600");
  EXPECT_EQ(response.status_.Get(), 204);

  Response plain;
  // A request without CSeq or Origin adds neither field.
  plain.Prepare(Request(Methods::PING, Url("rtsp://h/"), Versions::RTSP));
  EXPECT_FALSE(plain.fields_.Has("CSeq"));
  EXPECT_FALSE(plain.fields_.Has("Access-Control-Allow-Origin"));
}

TEST(Response, PredefinedAndCopyHeader) {
  EXPECT_EQ(PredefinedResponses::Unauthorized.fields_.GetOr("WWW-Authenticate", ""), "Basic realm=\"DRAVO HVN\"");
  EXPECT_EQ(PredefinedResponses::MethodNotAllowed.fields_.GetOr("Allow", ""), "GET, PUT, POST, DELETE");
  EXPECT_EQ(PredefinedResponses::MethodNotAllowedGetPutPost.fields_.GetOr("Allow", ""), "GET, PUT, POST");
  EXPECT_EQ(PredefinedResponses::MethodNotAllowedGet.fields_.GetOr("Allow", ""), "GET");
  EXPECT_EQ(PredefinedResponses::MethodNotAllowedPost.fields_.GetOr("Allow", ""), "POST");
  EXPECT_EQ(PredefinedResponses::ErrorNoContent.status_.Get(), 499);
  // NotFound carries no version, so the version must be supplied later, for example by Prepare or
  // Finalize.
  EXPECT_FALSE(PredefinedResponses::NotFound.version_.IsValid());

  Response source(Versions::RTSP, Status(404), Reason("Gone"));
  source.fields_.Set("CSeq", "3", true);
  source.body_ = "body";
  Response copy;
  copy.body_ = "mine";
  // CopyHeader takes status, reason and fields from the source but leaves the body alone.
  copy.CopyHeader(source);
  EXPECT_EQ(copy.status_.Get(), 404);
  EXPECT_EQ(copy.reason_.Text(), "Gone");
  EXPECT_EQ(copy.fields_.GetOr("CSeq", ""), "3");
  EXPECT_EQ(copy.body_, "mine");
}

TEST(Request, FinalizeTable) {
  struct Case {
    const char* url;
    Version version;
    const char* result;
  } cases[] = {
      {"rtsp://h/x", Versions::NQ2, "RTSP/1.0"},  {"https://h/x", Version(), "NQ/2.0"},
      {"https://h/x", Versions::HTTP, "HTTP/1.1"}, {"http://h/x", Versions::RTSP, "HTTP/1.1"},
      {"nq://h/x", Versions::HTTP, "NQ/2.0"},      {"RTSP://h/x", Versions::HTTP, "RTSP/1.0"},
  };
  // Finalize derives the version from the URL scheme and the given version together. An rtsp URL
  // yields RTSP/1.0 whatever is given, and scheme case does not matter. Without a body, no
  // Content-Length is added.
  for (const Case& c : cases) {
    Request request(Methods::SETUP, Url(c.url), c.version);
    request.Finalize();
    EXPECT_EQ(request.version_.ToString(), c.result) << c.url;
    EXPECT_FALSE(request.fields_.Has("Content-Length"));
  }
  Request withBody(Methods::SET_PARAMETER, Url("rtsp://h/x"), Version());
  withBody.body_ = "repeat_mode: off\r\n";
  withBody.fields_.Set("Content-Length", "1", true);
  // The stale length "1" is replaced by the body's size of 18, leaving exactly one value.
  withBody.Finalize();
  EXPECT_EQ(withBody.fields_.GetAll("Content-Length"), std::vector<std::string>{"18"});
}

TEST(Request, MergeAndTargets) {
  Request defaults(Methods::PING, Url("rtsp://bridge/"), Versions::RTSP);
  defaults.fields_.Set("User-Agent", "client", true);
  defaults.fields_.Set("CSeq", "1", true);
  defaults.body_ = "default body";

  Request request;
  request.fields_.Set("CSeq", "9", true);
  // MergeHeader fills in method, URL and missing fields from the defaults. It keeps fields already
  // set, such as CSeq 9, and leaves the body alone. The rtsp URL gains port 554.
  request.MergeHeader(defaults);
  EXPECT_EQ(request.method_.Name(), "PING");
  EXPECT_EQ(request.url_.Authority(), "bridge:554");
  EXPECT_EQ(request.fields_.GetOr("CSeq", ""), "9");
  EXPECT_EQ(request.fields_.GetOr("User-Agent", ""), "client");
  EXPECT_EQ(request.body_, "");
  // Merge also takes the body, which the header merge had left empty.
  request.Merge(defaults);
  EXPECT_EQ(request.body_, "default body");

  request.PushTarget();
  request.url_ = Url("rtsp://redirect/");
  request.version_ = Versions::HTTP;
  // PopTarget restores the URL and version saved by PushTarget.
  request.PopTarget();
  EXPECT_EQ(request.url_.Authority(), "bridge:554");
  EXPECT_EQ(request.version_.ToString(), "RTSP/1.0");
  request.PopTarget();  // nothing pushed: no change
  EXPECT_EQ(request.url_.Authority(), "bridge:554");
}

// Records, at the moment of notification, whether the request is still registered as live and how
// many observers remain attached.
class CountingObserver : public RequestObserver {
 public:
  void OnRequestDeleted(Request* request) override {
    ++calls;
    stillLive = Request::IsLive(request);
    seenObservers = static_cast<int>(request->observers_.size());
  }
  int calls = 0;
  bool stillLive = true;
  int seenObservers = -1;
};

TEST(Request, ObserversAndLiveRegistry) {
  CountingObserver first, second;
  const Request* address = nullptr;
  {
    Request request(Methods::SETUP, Url("rtsp://h/"), Versions::RTSP);
    address = &request;
    EXPECT_TRUE(Request::IsLive(address));
    request.observers_.insert(&first);
    request.observers_.insert(&second);

    // A copy gets its own live entry and keeps the URL, but it starts with no observers.
    const Request copy(request);  // a copy has its own entry and no observers
    EXPECT_TRUE(Request::IsLive(&copy));
    EXPECT_TRUE(copy.observers_.empty());
    EXPECT_EQ(copy.url_.Authority(), "h:554");

    request.PushTarget();  // destroyed while pending: traced
  }
  // Destruction removes the live entry before notifying, so the observers see stillLive false.
  // Each observer is detached before its own call, so the counts they saw add up to at most one.
  EXPECT_FALSE(Request::IsLive(address));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_FALSE(first.stillLive);
  EXPECT_LE(first.seenObservers + second.seenObservers, 1);  // each observer is removed before its call
}

TEST(Request, ReadResetsTheRequest) {
  CountingObserver observer;
  Request request;
  request.secure_ = true;
  request.reuseConnection_ = false;
  request.observers_.insert(&observer);
  request.PushTarget();
  // Reading clears secure_, targets and observers and sets reuseConnection_ back to true. Words
  // after the version are tolerated.
  request.FromString("PING rtsp://h/ RTSP/1.0 trailing words\r\n\r\n");
  EXPECT_TRUE(request.IsValid());
  EXPECT_FALSE(request.secure_);
  EXPECT_TRUE(request.reuseConnection_);
  EXPECT_TRUE(request.targets_.empty());
  EXPECT_TRUE(request.observers_.empty());

  for (const char* bad : {"PING\r\n\r\n", "PING rtsp://h/\r\n\r\n", "PING /p?u=http://x RTSP/1.0\r\n\r\n",
                          " rtsp://h/ RTSP/1.0\r\n\r\n"}) {
    // A missing URL, a missing version, the query-bearing path and a missing method each make the
    // read fail.
    Request failed(Methods::SETUP, Url("rtsp://keep/"), Versions::RTSP);
    failed.FromString(bad);
    EXPECT_FALSE(failed.IsValid()) << bad;
  }
}

}  // namespace
}  // namespace nq::protocol
