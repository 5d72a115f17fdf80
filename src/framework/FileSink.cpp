// nq::FileSink and nq::WebSink: sinks that answer from files below one root folder.
#include "framework/FileSink.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "framework/NQHelpers.h"
#include "protocol/MediaType.h"
#include "protocol/Vocabulary.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq {


using protocol::Response;
namespace Methods = protocol::Methods;
namespace Fields = protocol::HeaderFieldNames;

namespace {

// The path in its canonical form: "." and ".." removed first, then symbolic links of the part that exists
// resolved. Removing them first matters: a ".." behind a missing folder ("missing/../link/x") would
// otherwise be removed only after the resolution, leaving a link in the result unresolved.
bool Canonical(const std::filesystem::path& path, std::filesystem::path& out) {
  std::error_code error;
  // Made absolute against the current folder, then "." and ".." are removed as text. The
  // error_code overloads report a failure through error instead of throwing, and any failure makes
  // the whole path unusable.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return false;
  // Symbolic links are resolved for the longest leading part that exists, and the missing rest is
  // kept as it stands, so a file not yet written (a PUT target) still resolves.
  out = std::filesystem::weakly_canonical(absolute, error);
  if (error) return false;
  // Example: "/srv/www/" has an empty filename, and its parent_path "/srv/www" is the form the
  // root comparison expects.
  if (!out.has_filename()) out = out.parent_path();  // a trailing separator
  return true;
}

}  // namespace

FileSink::FileSink(const std::string& root) : root_(root) {}

bool FileSink::ResolvePath(const std::string& path, std::string& file) const {
  namespace fs = std::filesystem;
  // An empty root refuses everything, so a sink without a root serves nothing. A path holding a
  // NUL byte is refused before any filesystem call.
  if (root_.empty() || path.empty() || path.find('\0') != std::string::npos) return false;
  fs::path root;
  if (!Canonical(fs::path(root_), root)) return false;
  const fs::path asked(path);
  fs::path resolved;
  // A relative path is joined under the root before resolution; an absolute one is resolved as
  // given and must still pass the test below.
  if (!Canonical(asked.is_absolute() ? asked : root / asked, resolved)) return false;
  // Strictly below the root: the root itself is a folder, not a file to serve.
  const fs::path relative = resolved.lexically_relative(root);
  // Example with root "/srv": "/srv/a/b" gives "a/b" and passes. "/srv" itself gives "." and
  // "/etc/x" gives "../etc/x", and both are refused. An empty result, where no relative path
  // exists between the two, is refused as well.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return false;
  file = resolved.string();
  return true;
}

void FileSink::OnRequest(Source* source, protocol::Request* request) {
  const protocol::Method& method = request->method_;
  if (method == Methods::GET)
    Get(source, request);
  else if (method == Methods::PUT)
    Put(source, request);
  else if (method == Methods::POST)
    Post(source, request);
  else if (method == Methods::DELETE)
    Delete(source, request);
  else if (method == Methods::LIST)
    List(source, request);
  else if (method == Methods::PING)
    Ping(source, request);
  else
    Sink::OnRequest(source, request);
}

void FileSink::Answer(protocol::Request* request, Response& response) { Respond(request, &response); }

void FileSink::Answer(protocol::Request* request, int status) {
  Response response(request->version_, protocol::Status(status));
  Answer(request, response);
}

bool FileSink::FileOf(protocol::Request* request, std::string& file) {
  if (request->url_.GetPath().Empty()) {
    Answer(request, 404);
    return false;
  }
  // ResolvePath gets the URL's normalised text, not the raw path.
  const std::string path = request->url_.Normalize();
  if (!ResolvePath(path, file)) {
    TRACE_LOG(TRACE_WARNING, "Refused file outside " << root_ << ": " << path);
    Answer(request, 403);
    return false;
  }
  return true;
}

void FileSink::Get(Source*, protocol::Request* request) {
  std::string file;
  if (!FileOf(request, file)) return;
  // The response stays 400 until the file is read and a type negotiated. Each failure below
  // answers with a fresh status-only response, so none of the file body goes with it.
  Response response(request->version_, protocol::Status(400));
  TRACE_LOG(TRACE_DEBUG3, "Opened file " << file);
  const protocol::MediaType type = protocol::FromExtension(GetFileExtension(file));
  TRACE_LOG(TRACE_DEBUG3, "Detected media type " << type << "\"");
  if (!ReadWholeFile(file, response.body_, type)) {
    // errno is taken before tracing, because the trace may make calls that change it.
    const int error = errno;
    TRACE_LOG(TRACE_ERROR, "Cannot open file -> " << file << "\" : " << error << ", " << std::strerror(error));
    Answer(request, 404);
    return;
  }
  protocol::MediaTypeList offered;
  offered.PushBack(type);
  protocol::MediaTypeList accepted;
  accepted.FromString(request->fields_.GetOr(Fields::Accept, std::string()));
  protocol::MediaType negotiated;
  if (!protocol::NegotiateMediaType(accepted, offered, negotiated)) {
    // Nothing the client accepts: the answer says so and carries none of the file.
    Answer(request, 406);
    return;
  }
  response.fields_.Set(Fields::ContentType, negotiated.ToString(), true);
  TRACE_LOG(TRACE_DEBUG3, "Negotiated media type " << negotiated << "\"");
  TRACE_LOG(TRACE_DEBUG3, "Read " << response.body_.size() << " bytes from file");
  response.status_ = protocol::Status(200);
  // The no-cache fields go out for a cache-manifest file and for a user agent listing a product of
  // the name tested below. The three fields are always set together.
  bool noCache = type.Equals(protocol::MediaTypes::TextCacheManifest);
  protocol::UserAgent agent;
  agent.FromString(request->fields_.GetOr(Fields::UserAgent, std::string()));
  for (const protocol::UserAgentEntry& entry : agent)
    if (entry.IsProduct() && entry.GetProduct().Name() == "Chrome") noCache = true;
  if (noCache) {
    response.fields_.Set(Fields::Pragma, "no-cache", true);
    response.fields_.Set(Fields::Expires, "Sat, 1 Jan 2000 00:00:01 GMT", true);
    response.fields_.Set(Fields::CacheControl, "private, no-store, no-cache, must-revalidate", true);
  }
  Answer(request, response);
}

void FileSink::Write(protocol::Request* request) {
  std::string file;
  if (!FileOf(request, file)) return;
  // The file is created or truncated. One that cannot be opened, such as a file in a missing
  // folder, is answered 404.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    Answer(request, 404);
    return;
  }
  TRACE_LOG(TRACE_DEBUG3, "Opened file " << file);
  out.write(request->body_.data(), static_cast<std::streamsize>(request->body_.size()));
  // Closing flushes, so checking the stream after close catches a failed write and a failed flush
  // alike.
  out.close();
  if (!out) {
    // A body that did not reach the disk is not a success.
    TRACE_LOG(TRACE_ERROR, "Cannot write file -> " << file);
    Answer(request, 500);
    return;
  }
  TRACE_LOG(TRACE_DEBUG3, "Wrote " << request->body_.size() << " bytes to file");
  Answer(request, 200);
}

void FileSink::Put(Source*, protocol::Request* request) { Write(request); }

void FileSink::Post(Source*, protocol::Request* request) { Write(request); }

void FileSink::Delete(Source*, protocol::Request* request) { Answer(request, 501); }

void FileSink::List(Source*, protocol::Request* request) { Answer(request, 501); }

void FileSink::Ping(Source*, protocol::Request* request) {
  std::string file;
  if (!FileOf(request, file)) return;
  // Existence is tested by opening the file for reading: 200 when it opens, 404 otherwise, with no
  // body either way.
  std::ifstream in(file, std::ios::binary);
  Answer(request, in.is_open() ? 200 : 404);
}

void WebSink::Refuse(Source*, protocol::Request* request) { Answer(request, 405); }

}  // namespace nq
