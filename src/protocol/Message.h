// Text messages of HTTP, RTSP and the NQ protocol: the generic message frame, requests with their
// target stack, observers and live-request registry, responses, and the predefined responses.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "protocol/Fields.h"
#include "protocol/Object.h"
#include "protocol/Url.h"
#include "protocol/Version.h"

namespace nq {
class IOSourceSink;  // the framework endpoint that reads requests; only its address is kept here
}

namespace nq::protocol {

// A start line, a header and a body. Valid when the start line is not empty.
//
// Reading is all or nothing: the message changes only when the whole message was read (the stream
// position may have moved). The body is as long as "Content-Length" says, or chunked as
// "Transfer-Encoding" says; see Body for its bounds. Limits on line and header size belong to the
// endpoint that buffers the input.
class Message : public Object {
 public:
  Message() = default;
  Message(const std::string& startLine, const Fields& fields, const std::string& body)
      : startLine_(startLine), fields_(fields), body_(body) {}

  bool IsValid() const override { return !startLine_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override { Write(out, true); }
  Object& FromString(const std::string& text) override;
  // A "Referer" value is written only up to the word "password", so that a credential in it never
  // leaves the process. The body is written plainly: a header saying "Transfer-Encoding: chunked" is
  // written without that field and with "Content-Length" set to the body's length.
  virtual void Write(OStream& out, bool withBody) const;

  std::string startLine_;  // without its line end
  Fields fields_;
  std::string body_;
};

class Request;

// Told by a request's destructor that the request is going away. The framework's request issuers
// implement it; it is called on the thread that destroys the request.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void OnRequestDeleted(Request* request) = 0;
};

// method SP url SP version, a header and a body. Valid when method, URL and version are valid.
// Every request is entered in the live-request registry from construction to destruction.
class Request : public Object {
 public:
  struct Target {
    Url url;
    Version version;
  };

  Request();
  Request(const Method& method, const Url& url, const Version& version);
  // Copies method, URL, version, header, body, secure and receiver; targets and observers start empty.
  Request(const Request& other);
  // Copies every field, targets and observers included.
  Request& operator=(const Request& other);
  // Traces a request destroyed with targets still pushed, leaves the registry and tells each observer
  // once (each is removed before it is called).
  ~Request() override;

  bool IsValid() const override { return method_.IsValid() && url_.IsValid() && version_.IsValid(); }
  // On success the request becomes a new request of what was read: not secure, no receiver, no
  // targets and no observers.
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  // The version the URL's scheme asks for, and "Content-Length" for a body.
  virtual void Finalize();

  // Takes from defaults what this request lacks: method, URL, version, each header name it does not
  // have (first value), and the body when this body is empty.
  void Merge(const Request& defaults);
  // Merge without the body.
  void MergeHeader(const Request& defaults);
  // The address belongs to a request that exists; only the address is compared.
  static bool IsLive(const Request* request);
  // Saves the current URL and version; PopTarget restores the last saved and drops it. Callers pop only
  // what they pushed.
  void PushTarget();
  void PopTarget();

  Method method_;
  Url url_;
  Version version_;
  Fields fields_;
  std::string body_;
  bool secure_ = false;               // read from a TLS connection
  IOSourceSink* receiver_ = nullptr;  // the endpoint that read the request; not owned
  bool reuseConnection_ = true;       // an existing connection to the target may carry it
  std::vector<Target> targets_;       // a stack: back() is the top
  std::set<RequestObserver*> observers_;  // not owned; the framework adds and removes its entries

 private:
  static void Enter(const Request* request);
};

// version SP status SP reason, a header and a body. Valid when version and status are valid.
class Response : public Object {
 public:
  Response() = default;
  Response(const Version& version, const Status& status, const Reason& reason)
      : version_(version), status_(status), reason_(reason) {}
  Response(const Version& version, const Status& status) : version_(version), status_(status) {}

  bool IsValid() const override { return version_.IsValid() && status_.IsValid(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override { Write(out, true); }
  Object& FromString(const std::string& text) override;
  virtual void Write(OStream& out, bool withBody) const;
  // Fills in what a response needs before it is sent: version, status (200 without a body becomes
  // 204), reason, "Date", "Server", "Content-Length", and the HTML status page of an HTTP client error.
  virtual void Finalize();
  // Answers the request: its version and "CSeq", the access-control fields when it has "Origin",
  // then Finalize.
  virtual void Prepare(const Request& request);
  // Version, status, reason and header; not the body.
  void CopyHeader(const Response& other);

  Version version_;
  Status status_;
  Reason reason_;
  Fields fields_;
  std::string body_;
};

// Responses with only their status (and the fields shown) set; finalise or prepare a copy.
namespace PredefinedResponses {
extern const Response Ok;
extern const Response NoContent;
extern const Response Unauthorized;  // "WWW-Authenticate: Basic realm="DRAVO HVN""
extern const Response ErrorNoContent;
extern const Response InternalServerError;
extern const Response ServiceUnavailable;
extern const Response Forbidden;
extern const Response NotFound;
extern const Response MethodNotAllowed;            // "Allow: GET, PUT, POST, DELETE"
extern const Response MethodNotAllowedGetPutPost;  // "Allow: GET, PUT, POST"
extern const Response MethodNotAllowedGet;         // "Allow: GET"
extern const Response MethodNotAllowedPost;        // "Allow: POST"
extern const Response UnsupportedMediaType;
}  // namespace PredefinedResponses

}  // namespace nq::protocol
