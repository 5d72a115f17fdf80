// Source credentials and the ready-made requests: what each sends and what it copies back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Source.h"
#include "FrameworkTestSupport.h"
#include "protocol/Authorization.h"

namespace {

using fwtest::AnsweringSink;
using fwtest::MakeResponse;
using fwtest::Req;
using nq::protocol::MediaType;
using nq::protocol::MediaTypeList;
using nq::protocol::Response;
using nq::protocol::Url;
namespace Fields = nq::protocol::HeaderFieldNames;

// Builds a canned answer; Content-Type is set only for a non-empty type, so the default leaves the
// field absent rather than empty.
Response Answer(int status, const std::string& body = "", const std::string& contentType = "") {
  Response response = MakeResponse(status);
  response.body_ = body;
  if (!contentType.empty()) response.fields_.Set(Fields::ContentType, contentType, true);
  return response;
}

class SourceRequests : public ::testing::Test {
 protected:
  // Installs a fresh sink that answers every request with the given answer. It is registered under
  // the empty Url, so it receives everything the source sends, including requests for url.
  void Answering(const Response& answer) {
    sink = std::make_unique<AnsweringSink>(answer);
    source.UnregisterAll(sink.get());
    source.Clear();
    ASSERT_TRUE(source.Register(Url(), sink.get(), false));
  }
  // Returns the most recent request the sink received, so it is valid only after at least one
  // request has gone out.
  const Req& Sent() const { return sink->seen.back(); }

  // Declared before source, so the source is destroyed first: members are destroyed in reverse
  // order of declaration.
  std::unique_ptr<AnsweringSink> sink;
  nq::Source source;
  const Url url{"nq://h:1/r"};
};

TEST_F(SourceRequests, CredentialsTravelInEveryRequest) {
  Answering(Answer(200, "ok"));
  // With no user set, the source adds no Authorization field at all.
  EXPECT_TRUE(source.Ping(url, -1));
  EXPECT_FALSE(Sent().fields_.Has(Fields::Authorization));

  source.SetPassword("pw");  // before the user: kept
  source.SetUser("alice");
  EXPECT_EQ(source.GetUser(), "alice");
  EXPECT_EQ(source.GetPassword(), "pw");
  EXPECT_TRUE(source.Ping(url, -1));
  // The source sends the user and password as a Basic credential, which parses back into its two
  // parts.
  const nq::protocol::Authorization sent(Sent().fields_.GetOr(Fields::Authorization, ""));
  EXPECT_EQ(sent.Scheme(), "Basic");
  EXPECT_EQ(sent.User(), "alice");
  EXPECT_EQ(sent.Password(), "pw");

  // A request with credentials of its own keeps them.
  Req own(nq::protocol::Methods::GET, url, nq::protocol::Version());
  // This request already carries an Authorization field, so the source's own user and password
  // must not replace it.
  own.fields_.Set(Fields::Authorization, "NQToken dG9rOnh5eg==", true);
  EXPECT_TRUE(source.SendRequest(&own, -1));
  EXPECT_EQ(Sent().fields_.GetOr(Fields::Authorization, ""), "NQToken dG9rOnh5eg==");
}

TEST_F(SourceRequests, MethodsHeadersAndBodies) {
  Answering(Answer(200, "answer", "text/plain"));
  const MediaType xml("application", "xml");
  MediaTypeList accept;
  MediaType outType;
  std::string outBody;

  // With an empty list the request carries no Accept field. The answer's type and body are copied
  // into the out arguments.
  EXPECT_TRUE(source.Get(url, accept, outType, outBody, -1));
  EXPECT_EQ(Sent().method_.Name(), "GET");
  EXPECT_FALSE(Sent().fields_.Has(Fields::Accept)) << "no Accept for an empty list";
  EXPECT_EQ(outType.ToString(), "text/plain");
  EXPECT_EQ(outBody, "answer");

  // The Accept field is the list's own ToString form, not the raw text given to FromString.
  accept.FromString("text/xml, text/html");
  EXPECT_TRUE(source.Get(url, accept, outType, outBody, -1));
  EXPECT_EQ(Sent().fields_.GetOr(Fields::Accept, ""), accept.ToString());

  EXPECT_TRUE(source.Put(url, xml, "<a/>", -1));
  EXPECT_EQ(Sent().method_.Name(), "PUT");
  EXPECT_EQ(Sent().fields_.GetOr(Fields::ContentType, ""), "application/xml");
  EXPECT_EQ(Sent().body_, "<a/>");

  EXPECT_TRUE(source.Post(url, xml, "<b/>", -1));
  EXPECT_EQ(Sent().method_.Name(), "POST");
  EXPECT_EQ(Sent().body_, "<b/>");

  // Cleared first, so the check below proves PostAndRead wrote the body itself rather than leaving
  // an earlier value.
  outBody.clear();
  EXPECT_TRUE(source.PostAndRead(url, xml, "<c/>", accept, outType, outBody, -1));
  EXPECT_EQ(Sent().body_, "<c/>");
  EXPECT_EQ(outBody, "answer");

  outBody.clear();
  // Auth sends its credentials argument as the body of an AUTH request and reads the answer back
  // like Get does.
  EXPECT_TRUE(source.Auth(url, accept, outType, "credentials", outBody, -1));
  EXPECT_EQ(Sent().method_.Name(), "AUTH");
  EXPECT_EQ(Sent().body_, "credentials");
  EXPECT_EQ(outBody, "answer");

  EXPECT_TRUE(source.Delete(url, -1));
  EXPECT_EQ(Sent().method_.Name(), "DELETE");
  EXPECT_TRUE(source.Ping(url, -1));
  EXPECT_EQ(Sent().method_.Name(), "PING");
}

TEST_F(SourceRequests, ListReadsTheChildrenOfTheAnswer) {
  // The answer body holds one child name per CRLF-ended line. Here it yields the children "a" and
  // "b".
  Answering(Answer(200, "a\r\nb\r\n"));
  // Starts with a stale entry to show that List replaces the set's contents instead of adding to
  // them.
  nq::UrlSet children{Url("stale")};
  EXPECT_TRUE(source.List(url, &children, -1));
  EXPECT_EQ(Sent().method_.Name(), "LIST");
  std::vector<std::string> names;
  for (const Url& child : children) names.push_back(child.ToString());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SourceRequests, SetupSendsAndCopiesBackSessionAndTransport) {
  Response answer = Answer(200, "x");
  answer.fields_.Set(Fields::Session, "4711;timeout=60", true);
  answer.fields_.Set(Fields::Transport, "RTP/AVP/UDP;unicast;server_port=5000-5001", true);
  Answering(answer);
  nq::protocol::Session session;
  nq::protocol::Transport transport;
  transport.FromString("RTP/AVP/UDP;unicast;client_port=4000-4001");
  // Setup sends the caller's Transport, then overwrites session and transport with the Session and
  // Transport fields of the answer.
  EXPECT_TRUE(source.Setup(url, &session, &transport, -1));
  EXPECT_EQ(Sent().method_.Name(), "SETUP");
  EXPECT_EQ(Sent().fields_.GetOr(Fields::Transport, ""), "RTP/AVP/UDP;unicast;client_port=4000-4001");
  EXPECT_EQ(session.ToString(), "4711;timeout=60");
  EXPECT_EQ(transport.ToString(), "RTP/AVP/UDP;unicast;server_port=5000-5001");
}

TEST_F(SourceRequests, FailureLeavesOutArgumentsAlone) {
  // A 404 answer makes every ready-made request fail.
  Answering(Answer(404, "nothing", "text/plain"));
  MediaType outType("keep", "this");
  std::string outBody = "keep";
  // Failure leaves outType and outBody as they were; the status is still readable from the source.
  EXPECT_FALSE(source.Get(url, MediaTypeList(), outType, outBody, -1));
  EXPECT_EQ(source.GetStatus().Get(), 404);
  EXPECT_EQ(outType.ToString(), "keep/this");
  EXPECT_EQ(outBody, "keep");
  // The failed List leaves the set untouched, so its single entry remains.
  nq::UrlSet children{Url("kept")};
  EXPECT_FALSE(source.List(url, &children, -1));
  EXPECT_EQ(children.size(), 1u);
}

}  // namespace
