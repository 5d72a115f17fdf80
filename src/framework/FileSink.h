// nq::FileSink and nq::WebSink: sinks that answer from files below one root folder; the web sink is the
// read-only variant.
#pragma once

#include <string>

#include "framework/Sink.h"
#include "protocol/Message.h"

namespace nq {

// Serves GET and PING from files and writes PUT and POST bodies to files. The file is the request URL's
// normalised path: a relative one is taken below the root, an absolute one must lie below it. A path
// that leaves the root (by "..", an absolute path elsewhere or a symbolic link) is answered 403 and
// nothing is opened. Every request is answered before its handler returns. Used on one thread.
class FileSink : public Sink {
 public:
  // root: the folder every served file lies below; an empty root serves nothing.
  explicit FileSink(const std::string& root);
  ~FileSink() override = default;

  // The table's list of pending requests stays in reach beside the LIST handler below.
  using SourceTable::List;

  const std::string& Root() const { return root_; }
  // The local file a URL path text names, or false when it leaves the root.
  bool ResolvePath(const std::string& path, std::string& file) const;

 protected:
  void OnRequest(Source* source, protocol::Request* request) override;
  virtual void Get(Source* source, protocol::Request* request);
  virtual void Put(Source* source, protocol::Request* request);
  virtual void Post(Source* source, protocol::Request* request);
  virtual void Delete(Source* source, protocol::Request* request);
  virtual void List(Source* source, protocol::Request* request);
  virtual void Ping(Source* source, protocol::Request* request);

  void Answer(protocol::Request* request, protocol::Response& response);
  void Answer(protocol::Request* request, int status);

 private:
  // The file of a request, or an answer (404 for an empty path, 403 outside the root) and false.
  bool FileOf(protocol::Request* request, std::string& file);
  void Write(protocol::Request* request);

  std::string root_;
};

// GET and PING as the file sink; PUT, POST, DELETE and LIST are answered 405.
class WebSink : public FileSink {
 public:
  explicit WebSink(const std::string& root) : FileSink(root) {}
  ~WebSink() override = default;

 protected:
  void Put(Source* source, protocol::Request* request) override { Refuse(source, request); }
  void Post(Source* source, protocol::Request* request) override { Refuse(source, request); }
  void Delete(Source* source, protocol::Request* request) override { Refuse(source, request); }
  void List(Source* source, protocol::Request* request) override { Refuse(source, request); }
  virtual void Refuse(Source* source, protocol::Request* request);
};

}  // namespace nq
