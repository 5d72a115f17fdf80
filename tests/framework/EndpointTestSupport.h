// Helpers of the endpoint and connection tests: loopback socket pairs, a scripted peer, a recording node sink.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "framework/Sink.h"
#include "framework/Source.h"
#include "protocol/Message.h"
#include "runtime/Dispatch.h"
#include "runtime/Socket.h"

namespace nqtest {

// Runs the calling thread's Dispatch (one pass at a time, never waiting on the clock, so a manual clock
// may stand still) until condition holds; false when limitMs of real time pass first.
inline bool Pump(const std::function<bool()>& condition, int limitMs = 5000) {
  return WaitUntil(
      [&] {
        Dispatch::Instance()->Run(0);
        return condition();
      },
      limitMs);
}

// A listening socket on 127.0.0.1 with a free port.
inline bool Listen(Socket& listener, std::string& port, int backlog = 5) {
  if (!listener.Listen("tcp$127.0.0.1:0", backlog, true)) return false;
  std::string host;
  return listener.GetLocalName(host, port, false);
}

// A connected TCP pair over loopback.
inline bool TcpPair(Socket& client, Socket& server) {
  Socket listener;
  std::string port;
  return Listen(listener, port) && client.Connect("127.0.0.1:" + port) && listener.Accept(server);
}

// The far end of a connection, written and read by the test; reads pump the test thread's Dispatch.
class Peer {
 public:
  Socket socket;
  std::string received;

  void Send(const std::string& text) { socket.Send(text.data(), static_cast<int>(text.size())); }
  // Reads what has arrived until text is among it.
  bool ReadUntil(const std::string& text, int limitMs = 5000) {
    socket.SetNonBlocking(true);
    return Pump(
        [&] {
          char buffer[4096];
          int n;
          while ((n = socket.Receive(buffer, sizeof(buffer))) > 0) received.append(buffer, static_cast<size_t>(n));
          return received.find(text) != std::string::npos;
        },
        limitMs);
  }
  // Every occurrence of a header line's value, in order ("CSeq: 1" -> "1").
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> values;
    const std::string key = "\r\n" + name + ": ";
    for (size_t at = received.find(key); at != std::string::npos; at = received.find(key, at + 1)) {
      const size_t start = at + key.size();
      values.push_back(received.substr(start, received.find("\r\n", start) - start));
    }
    return values;
  }
};

// The local node of a test: records the requests an endpoint issues and answers them when told.
class RecordingSink : public nq::Sink {
 public:
  std::vector<nq::protocol::Request*> held;  // in arrival order
  std::vector<std::string> texts;            // every request's text, in arrival order
  int cancels = 0;
  int answerAtOnce = 0;  // a status to answer with inside OnRequest; 0 holds the request

  bool Answer(nq::protocol::Request* request, int status) {
    held.erase(std::remove(held.begin(), held.end(), request), held.end());
    nq::protocol::Response response(request->version_, nq::protocol::Status(status));
    return Respond(request, &response);
  }

 protected:
  void OnRequest(nq::Source*, nq::protocol::Request* request) override {
    texts.push_back(request->ToString());
    held.push_back(request);
    if (answerAtOnce != 0) Answer(request, answerAtOnce);
  }
  void OnCancel(nq::Source*, nq::protocol::Request* request) override {
    ++cancels;
    held.erase(std::remove(held.begin(), held.end(), request), held.end());
  }
};

}  // namespace nqtest
