// Messages, requests, responses, the live-request registry and the predefined responses.
#include "protocol/Message.h"

#include <mutex>
#include <string>

#include "protocol/Authorization.h"
#include "protocol/Body.h"
#include "protocol/Date.h"
#include "protocol/Lexical.h"
#include "protocol/MediaType.h"
#include "protocol/Vocabulary.h"
#include "runtime/Trace.h"

namespace nq::protocol {

namespace {

// Lets the parts of a start line be separated by any run of SP and HT.
void SkipBlanks(IStream& in) {
  while (in.Peek() == ' ' || in.Peek() == '\t') in.Skip(1);
}

// Builds a start line of three elements joined by SP.
std::string StartLine(const Object& first, const std::string& second, const Object& third) {
  return first.ToString() + " " + second + " " + third.ToString();
}

}  // namespace

// ---- Message ----

bool Message::Read(IStream& in) {
  Line start;
  for (;;) {
    // Empty lines before the start line are skipped; the search stops only when the input ends,
    // and then the read fails.
    if (in.AtEnd()) return false;
    // Line::Read appends, so the Line is reset before each try.
    start = Line();
    start.Read(in);
    if (!start.Text().Empty()) break;
  }
  Fields fields;
  fields.Read(in);

  int length = 0;
  std::string value;
  if (fields.Get(HeaderFieldNames::ContentLength, value)) {
    Digits digits;
    // Digits::FromString takes a leading run of digits, so "12" and "12abc" both give 12; no
    // digits, or a value above INT_MAX, fails the whole message.
    digits.FromString(value);
    if (!digits.IsValid()) {
      TRACE_LOG(TRACE_DEBUG1, "Message: invalid Content-Length '" << value << "'");
      return false;
    }
    length = digits.Get();
  }
  TransferEncoding encoding;
  if (fields.Get(HeaderFieldNames::TransferEncoding, value)) {
    encoding = TransferEncoding(value);
    if (!encoding.IsValid()) {
      TRACE_LOG(TRACE_DEBUG1, "Message: unsupported Transfer-Encoding '" << value << "'");
      return false;
    }
    // A Transfer-Encoding overrides any Content-Length: the body is then read with length 0 and
    // the encoding.
    length = 0;
  }

  // The empty line that ends the header.
  const int c = in.Get();
  if (c < 0) return false;
  // The blank line may be CR LF, a lone CR or a lone LF; any other byte means the header did not
  // end there.
  if (c == '\r') {
    if (in.Peek() == '\n') in.Skip(1);
  } else if (c != '\n') {
    in.Unget();
    return false;
  }

  Body body(length, encoding);
  if (!body.Read(in)) return false;
  // Nothing is stored until the body has also been read, so a failed read leaves the message
  // unchanged.
  startLine_ = start.Text().str();
  fields_ = fields;
  body_ = body.data_.str();
  return true;
}

void Message::Write(OStream& out, bool withBody) const {
  if (!IsValid()) return;
  // Line turns any line break inside the start line into SP and ends the line with CR LF.
  Line(startLine_).Write(out);
  // Bodies are written plainly, never chunked: a header that announces a chunked body (as one read from
  // the wire does) goes out without "Transfer-Encoding" and with the body's length, so that the text
  // frames the body it carries and reads back to the same message.
  std::string encoding;
  // Only the exact value "chunked" triggers the rewrite; any other encoding is written as stored.
  const bool chunked = fields_.Get(HeaderFieldNames::TransferEncoding, encoding) && encoding == "chunked";
  Fields plain;
  if (chunked) {
    plain = fields_;
    plain.Remove(HeaderFieldNames::TransferEncoding);
    plain.Remove(HeaderFieldNames::ContentLength);
    // Example: a 5-byte body read from a chunked message goes out with "Content-Length: 5" and no
    // Transfer-Encoding.
    plain.Set(HeaderFieldNames::ContentLength, std::to_string(body_.size()), true);
  }
  for (const auto& [name, value] : chunked ? plain : fields_) {
    WriteFieldName(out, name.data(), name.size());
    out.WriteText(": ", 2);
    size_t length = value.size();
    if (name == HeaderFieldNames::Referer) {
      const size_t found = value.find("password");
      if (found != std::string::npos) length = found;
    }
    WriteFieldValue(out, value.data(), length, false);
    out.WriteText("\r\n", 2);
  }
  // The empty line ends the header; with withBody false only the header is written.
  out.WriteText("\r\n", 2);
  if (withBody) out.WriteText(body_);
}

Object& Message::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Message();
  return *this;
}

// ---- Request ----

namespace {

// The live-request registry. Requests live on the framework's thread, but the lock keeps the set
// sound should one ever be made elsewhere. Never destroyed, so that requests destroyed late in the
// process's exit still find it.
struct LiveRequests {
  std::mutex mutex;
  std::set<const Request*> requests;
};

LiveRequests& Registry() {
  static LiveRequests* registry = new LiveRequests;
  return *registry;
}

}  // namespace

void Request::Enter(const Request* request) {
  LiveRequests& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.requests.insert(request);
}

bool Request::IsLive(const Request* request) {
  LiveRequests& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Tells whether the address belongs to a Request not yet destroyed, under the same lock as entry
  // and removal.
  return registry.requests.count(request) != 0;
}

Request::Request() { Enter(this); }

Request::Request(const Method& method, const Url& url, const Version& version)
    : method_(method), url_(url), version_(version) {
  Enter(this);
}

Request::Request(const Request& other)
    : Object(other),
      method_(other.method_),
      url_(other.url_),
      version_(other.version_),
      fields_(other.fields_),
      body_(other.body_),
      secure_(other.secure_),
      receiver_(other.receiver_) {
  // The copy enters its own address; reuseConnection_, targets_ and observers_ are not copied
  // here, unlike in assignment.
  Enter(this);
}

Request& Request::operator=(const Request& other) {
  // Assignment leaves the registry alone, since this object is already entered.
  if (this == &other) return *this;
  method_ = other.method_;
  url_ = other.url_;
  version_ = other.version_;
  fields_ = other.fields_;
  body_ = other.body_;
  secure_ = other.secure_;
  receiver_ = other.receiver_;
  reuseConnection_ = other.reuseConnection_;
  targets_ = other.targets_;
  observers_ = other.observers_;
  return *this;
}

Request::~Request() {
  if (!targets_.empty())
    TRACE_LOG(TRACE_DEBUG1, "Deleting pending request " << static_cast<const void*>(this) << ": \n\n" << ToString());
  {
    LiveRequests& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Removal comes before the observers are told, so IsLive(this) is already false inside
    // OnRequestDeleted.
    registry.requests.erase(this);
  }
  while (!observers_.empty()) {
    // Each observer is taken out of the set before it is called, so it is notified once and the
    // loop ends when the set is empty.
    RequestObserver* observer = *observers_.begin();
    observers_.erase(observers_.begin());
    observer->OnRequestDeleted(this);
  }
}

bool Request::Read(IStream& in) {
  Message message;
  if (!message.Read(in)) return false;
  // The start line is parsed as method, URL and version, separated by runs of SP or HT.
  IStream line(message.startLine_);
  Method method;
  Url url;
  Version version;
  if (!method.Read(line)) return false;
  SkipBlanks(line);
  if (!url.Read(line)) return false;
  SkipBlanks(line);
  if (!version.Read(line)) return false;
  *this = Request(method, url, version);
  // The assignment from a freshly built request just above also resets targets_, observers_,
  // secure_ and receiver_ to those of a new request.
  fields_ = message.fields_;
  body_ = message.body_;
  return true;
}

void Request::Write(OStream& out) const {
  if (!IsValid()) return;
  Message(StartLine(method_, url_.ToString(), version_), fields_, body_).Write(out, true);
}

Object& Request::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Request();
  return *this;
}

void Request::Finalize() {
  const std::string& scheme = url_.Scheme();
  // The URL scheme fixes the version for http, rtsp and nq; any other scheme keeps a valid version
  // or falls back to NQ2.
  if (scheme == Schemes::http)
    version_ = Versions::HTTP;
  else if (scheme == Schemes::rtsp)
    version_ = Versions::RTSP;
  else if (scheme == Schemes::nq)
    version_ = Versions::NQ2;
  else if (!version_.IsValid())
    version_ = Versions::NQ2;
  // Content-Length is set only when there is a body; with an empty body any existing field stays
  // as it is.
  if (!body_.empty()) fields_.Set(HeaderFieldNames::ContentLength, std::to_string(body_.size()), true);
}

void Request::MergeHeader(const Request& defaults) {
  // Only invalid members and absent fields take the defaults; anything already set wins.
  if (!method_.IsValid()) method_ = defaults.method_;
  if (!url_.IsValid()) url_ = defaults.url_;
  if (!version_.IsValid()) version_ = defaults.version_;
  for (auto it = defaults.fields_.Begin(); it != defaults.fields_.End(); ++it)
    if (!fields_.Has(it->first)) fields_.Set(it->first, it->second, true);
}

void Request::Merge(const Request& defaults) {
  MergeHeader(defaults);
  if (body_.empty()) body_ = defaults.body_;
}

// Saves the current URL and version so that PopTarget can restore them; pushes and pops nest like
// a stack.
void Request::PushTarget() { targets_.push_back(Target{url_, version_}); }

void Request::PopTarget() {
  // Popping an empty stack does nothing.
  if (targets_.empty()) return;
  url_ = targets_.back().url;
  version_ = targets_.back().version;
  targets_.pop_back();
}

// ---- Response ----

bool Response::Read(IStream& in) {
  Message message;
  if (!message.Read(in)) return false;
  IStream line(message.startLine_);
  Version version;
  Status status;
  Reason reason;
  if (!version.Read(line)) return false;
  SkipBlanks(line);
  if (!status.Read(line)) return false;
  SkipBlanks(line);
  // The result is not checked, so a missing reason phrase does not fail the read.
  reason.Read(line);
  version_ = version;
  status_ = status;
  reason_ = reason;
  fields_ = message.fields_;
  body_ = message.body_;
  return true;
}

void Response::Write(OStream& out, bool withBody) const {
  if (!IsValid()) return;
  Message(StartLine(version_, status_.ToString(), reason_), fields_, body_).Write(out, withBody);
}

Object& Response::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Response();
  return *this;
}

void Response::Finalize() {
  if (!version_.IsValid()) version_ = Versions::NQ;
  if (!status_.IsValid()) status_ = Status(200);
  // A 200 with no body becomes 204 before the reason is derived, so the reason below is the one
  // for 204.
  if (body_.empty() && status_ == 200) status_ = Status(204);
  if (reason_.Text().empty()) reason_ = Reason(status_);
  if (!fields_.Has(HeaderFieldNames::Date)) fields_.Set(HeaderFieldNames::Date, Date().ToString(), true);
  if (!fields_.Has(HeaderFieldNames::Server))
    fields_.Set(HeaderFieldNames::Server, ProductTokens::peLMAR.ToString(), true);
  if (!body_.empty())
    fields_.Set(HeaderFieldNames::ContentLength, std::to_string(body_.size()), true);
  else if (!status_.IsInformational() && status_ != 204 && status_ != 304)
    fields_.Set(HeaderFieldNames::ContentLength, "0", true);
  // An HTTP client error with no body gets a small HTML page: for 404 the title is "404" followed
  // by the reason text, and Content-Type and Content-Length are set to match it.
  if (body_.empty() && version_.Name() == "HTTP" && status_.IsClientError()) {
    const std::string title = std::to_string(status_.Get()) + " " + reason_.Text();
    body_ = "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>";
    fields_.Set(HeaderFieldNames::ContentType, MediaTypes::TextHtml.ToString(), true);
    fields_.Set(HeaderFieldNames::ContentLength, std::to_string(body_.size()), true);
  }
}

void Response::Prepare(const Request& request) {
  // The response takes the request's version; Finalize at the end fills in the rest.
  version_ = request.version_;
  std::string value;
  if (request.fields_.Get(HeaderFieldNames::CSeq, value)) fields_.Set(HeaderFieldNames::CSeq, value, true);
  if (request.fields_.Get(HeaderFieldNames::Origin, value)) {
    static const char kAllowHeaders[] =
        "Cache-Control,Origin,Content-Type,Accept,Nq-Session,Referer,User-Agent,X-Requested-With,Transport,"
        "Cookie,Session,Authorization";
    // The request's Origin is echoed as the allowed origin, along with fixed lists of allowed
    // headers and methods, credentials and a max age of 3600.
    fields_.Set(HeaderFieldNames::AccessControlAllowOrigin, value, true);
    fields_.Set(HeaderFieldNames::AccessControlAllowHeaders, kAllowHeaders, true);
    fields_.Set(HeaderFieldNames::AccessControlExposeHeaders, kAllowHeaders, true);
    fields_.Set(HeaderFieldNames::AccessControlAllowMethods, "POST,OPTIONS,GET,PUT,DELETE", true);
    fields_.Set(HeaderFieldNames::AccessControlAllowCredentials, "true", true);
    fields_.Set(HeaderFieldNames::AccessControlMaxAge, "3600", true);
  }
  Finalize();
}

// Copies everything but the body.
void Response::CopyHeader(const Response& other) {
  version_ = other.version_;
  status_ = other.status_;
  reason_ = other.reason_;
  fields_ = other.fields_;
}

// ---- predefined responses ----

namespace {

Response WithField(int status, const std::string& name, const std::string& value) {
  // Version is left invalid so that Finalize or Prepare can supply it.
  Response response{Version(), Status(status)};
  response.fields_.Set(name, value, true);
  return response;
}

std::string Allow(std::initializer_list<const Method*> methods) {
  MethodList list;
  for (const Method* method : methods) list.PushBack(*method);
  return list.ToString();
}

}  // namespace

// Built after the vocabulary (priority 1000) and before ordinary static initialisers, so that those
// may copy them.
#define NQ_PREDEFINED_RESPONSE __attribute__((init_priority(1001)))

namespace PredefinedResponses {
// Each predefined response has an invalid Version, which Finalize replaces with NQ and Prepare
// with the request's version.
NQ_PREDEFINED_RESPONSE const Response Ok(Version(), Status(200));
NQ_PREDEFINED_RESPONSE const Response NoContent(Version(), Status(204));
// A 401 whose WWW-Authenticate field holds the written form of a Basic challenge.
NQ_PREDEFINED_RESPONSE const Response Unauthorized =
    WithField(401, HeaderFieldNames::WWWAuthenticate, ProxyAuthenticate(AuthSchemes::Basic, "DRAVO HVN").ToString());
NQ_PREDEFINED_RESPONSE const Response ErrorNoContent(Version(), Status(499));
NQ_PREDEFINED_RESPONSE const Response InternalServerError(Version(), Status(500));
NQ_PREDEFINED_RESPONSE const Response ServiceUnavailable(Version(), Status(503));
NQ_PREDEFINED_RESPONSE const Response Forbidden(Version(), Status(403));
NQ_PREDEFINED_RESPONSE const Response NotFound(Version(), Status(404));
// The 405 variants differ only in the methods listed in their Allow field.
NQ_PREDEFINED_RESPONSE const Response MethodNotAllowed =
    WithField(405, HeaderFieldNames::Allow, Allow({&Methods::GET, &Methods::PUT, &Methods::POST, &Methods::DELETE}));
NQ_PREDEFINED_RESPONSE const Response MethodNotAllowedGetPutPost =
    WithField(405, HeaderFieldNames::Allow, Allow({&Methods::GET, &Methods::PUT, &Methods::POST}));
NQ_PREDEFINED_RESPONSE const Response MethodNotAllowedGet =
    WithField(405, HeaderFieldNames::Allow, Allow({&Methods::GET}));
NQ_PREDEFINED_RESPONSE const Response MethodNotAllowedPost =
    WithField(405, HeaderFieldNames::Allow, Allow({&Methods::POST}));
NQ_PREDEFINED_RESPONSE const Response UnsupportedMediaType(Version(), Status(415));
}  // namespace PredefinedResponses

}  // namespace nq::protocol
