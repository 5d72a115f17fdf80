// Source: credentials in the default request and the ready-made synchronous requests.
#include <sstream>

#include "framework/Source.h"
#include "protocol/Authorization.h"
#include "protocol/Vocabulary.h"
#include "runtime/Trace.h"

namespace nq {

namespace Fields = protocol::HeaderFieldNames;
namespace Methods = protocol::Methods;
using protocol::Authorization;
using protocol::MediaType;
using protocol::MediaTypeList;
using protocol::Url;

namespace {

// Parses the request's Authorization field, or an empty text when the field is absent, so every
// credential accessor works from a fresh parse of the default request and not from a cached value.
Authorization ReadAuthorization(const protocol::Request& request) {
  return Authorization(request.fields_.GetOr(Fields::Authorization, ""));
}

// The value's text. A Basic value without a user is still written, so that a password set before the
// user is kept.
std::string AuthorizationText(const Authorization& value) {
  // A valid value, or one of another scheme, is written as its own text. Only an invalid Basic
  // value is rebuilt by hand as "Basic " plus the Base64 of user:password, so user "" and password
  // "pw" give "Basic " followed by the Base64 of ":pw".
  if (value.IsValid() || value.Scheme() != "Basic") return value.ToString();
  return "Basic " + protocol::EncodeBase64(value.User() + ":" + value.Password());
}

void WriteAuthorization(protocol::Request& request, const Authorization& value) {
  // Every write goes through AuthorizationText, so a Basic value that SetPassword left without a
  // user still reaches the default request.
  request.fields_.Set(Fields::Authorization, AuthorizationText(value), true);
}

// The content type of an answer; empty when it has none.
MediaType ContentTypeOf(const protocol::Response& response) {
  MediaType type;
  const std::string text = response.fields_.GetOr(Fields::ContentType, "");
  // An absent or empty Content-Type leaves the default-constructed type, so Auth, Get and
  // PostAndRead hand back an empty type instead of parsing empty text.
  if (!text.empty()) type.FromString(text);
  return type;
}

protocol::Request MakeRequest(const protocol::Method& method, const Url& url) {
  // Each ready-made request is a local object of its method. Its address identifies it while
  // pending, so it is only valid inside that method's synchronous SendRequest.
  return protocol::Request(method, url, protocol::Version());
}

// Used by Put, Post and PostAndRead. Auth sets only the body and sends no Content-Type.
void SetBody(protocol::Request& request, const MediaType& contentType, const std::string& body) {
  request.fields_.Set(Fields::ContentType, contentType.ToString(), true);
  request.body_ = body;
}

}  // namespace

void Source::SetUser(const std::string& user) {
  // Keeps the stored scheme. An NQToken value with blob T becomes NQToken(user, T), and any other
  // value becomes Basic(user, P) with its old password P, so setting the user drops neither a
  // token nor a password set before.
  Authorization value = ReadAuthorization(defaultRequest_);
  // Copies: the setters start from an empty value.
  const std::string token = value.Blob();
  const std::string password = value.Password();
  if (value.Scheme() == "NQToken")
    value.SetToken(user, token);
  else
    value.SetBasic(user, password);
  WriteAuthorization(defaultRequest_, value);
}

// Re-parsed on each call, so it reflects whatever SetUser, SetPassword or a direct edit of the
// default request last wrote.
std::string Source::GetUser() const { return ReadAuthorization(defaultRequest_).User(); }

void Source::SetPassword(const std::string& password) {
  Authorization value = ReadAuthorization(defaultRequest_);
  const std::string user = value.User();
  // Always switches to Basic: a stored NQToken value is replaced by a Basic one with its user and
  // the new password, and its blob is lost.
  value.SetBasic(user, password);
  WriteAuthorization(defaultRequest_, value);
}

std::string Source::GetPassword() const { return ReadAuthorization(defaultRequest_).Password(); }

// The accept list is ignored. contentType is an out-argument: it receives the answer's
// Content-Type, not the request's.
bool Source::Auth(const Url& url, const MediaTypeList&, MediaType& contentType, const std::string& body,
                  std::string& outBody, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::AUTH, url);
  request.body_ = body;
  // On failure contentType and outBody keep their old contents; GetStatus and GetReason tell why.
  if (!SendRequest(&request, timeoutMs)) return false;
  // Read before return, while request is still alive, because the response is looked up by the
  // request's address.
  const protocol::Response& response = GetResponse(&request);
  contentType = ContentTypeOf(response);
  outBody = response.body_;
  return true;
}

bool Source::Ping(const Url& url, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::PING, url);
  return SendRequest(&request, timeoutMs);
}

bool Source::List(const Url& url, UrlSet* children, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::LIST, url);
  if (!SendRequest(&request, timeoutMs)) return false;
  // A null children only tests for success.
  if (children == nullptr) return true;
  // Cleared only after success, so a failed call leaves the caller's set untouched.
  children->clear();
  std::istringstream words(GetResponse(&request).body_);
  std::string word;
  while (words >> word) {
    Url child(word);
    // Parsing stops at the first word that is not a valid URL. For a body of four words whose
    // third is invalid, only the first two are inserted, and the call still returns true.
    if (!child.IsValid()) break;
    children->insert(child);
  }
  return true;
}

bool Source::Put(const Url& url, const MediaType& contentType, const std::string& body, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::PUT, url);
  SetBody(request, contentType, body);
  return SendRequest(&request, timeoutMs);
}

// accept is ignored here as in Auth; the full response is traced at debug level before its type
// and body are copied out.
bool Source::PostAndRead(const Url& url, const MediaType& contentType, const std::string& body,
                         const MediaTypeList&, MediaType& outContentType, std::string& outBody, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::POST, url);
  SetBody(request, contentType, body);
  if (!SendRequest(&request, timeoutMs)) return false;
  const protocol::Response& response = GetResponse(&request);
  TRACE_LOG(TRACE_DEBUG3, "Response = " << response);
  outContentType = ContentTypeOf(response);
  outBody = response.body_;
  return true;
}

bool Source::Post(const Url& url, const MediaType& contentType, const std::string& body, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::POST, url);
  SetBody(request, contentType, body);
  return SendRequest(&request, timeoutMs);
}

bool Source::Get(const Url& url, const MediaTypeList& accept, MediaType& contentType, std::string& body,
                 int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::GET, url);
  if (!accept.Empty()) request.fields_.Set(Fields::Accept, accept.ToString(), true);
  if (!SendRequest(&request, timeoutMs)) return false;
  const protocol::Response& response = GetResponse(&request);
  contentType = ContentTypeOf(response);
  body = response.body_;
  return true;
}

// session and transport are each optional; a null one is neither sent nor read back.
bool Source::Setup(const Url& url, protocol::Session* session, protocol::Transport* transport, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::SETUP, url);
  if (session != nullptr) request.fields_.Set(Fields::Session, session->ToString(), true);
  if (transport != nullptr) request.fields_.Set(Fields::Transport, transport->ToString(), true);
  if (!SendRequest(&request, timeoutMs)) return false;
  const protocol::Response& response = GetResponse(&request);
  // On success each non-null argument is overwritten from the answer, even when the answer lacks
  // that field, in which case FromString gets an empty text.
  if (session != nullptr) session->FromString(response.fields_.GetOr(Fields::Session, ""));
  if (transport != nullptr) transport->FromString(response.fields_.GetOr(Fields::Transport, ""));
  return true;
}

bool Source::Delete(const Url& url, int timeoutMs) {
  protocol::Request request = MakeRequest(Methods::DELETE, url);
  return SendRequest(&request, timeoutMs);
}

}  // namespace nq
