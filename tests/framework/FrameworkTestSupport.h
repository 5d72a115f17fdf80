// Sinks, sources and dispatcher helpers shared by the framework tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/Sink.h"
#include "framework/Source.h"
#include "protocol/Vocabulary.h"
#include "runtime/Dispatch.h"
#include "runtime/Event.h"

namespace fwtest {

// Inside sink and source classes "Request" names their member function, so tests name the type Req.
using Req = nq::protocol::Request;
using nq::protocol::Response;
using nq::protocol::Url;

inline Req MakeRequest(const nq::protocol::Method& method, const std::string& url) {
  return Req(method, Url(url), nq::protocol::Version());
}

inline Response MakeResponse(int status, const std::string& reason = "") {
  return Response(nq::protocol::Versions::NQ, nq::protocol::Status(status), nq::protocol::Reason(reason));
}

// Holds every request it receives unanswered, for the test to answer later; notes what it was sent.
class HoldingSink : public nq::Sink {
 public:
  std::vector<Req*> received;
  std::vector<std::string> urls;  // the URL each request had when it arrived
  int keepalives = 0;
  int cancels = 0;

  bool Answer(Req* request, int status, const std::string& reason = "") {
    Response response = MakeResponse(status, reason);
    return Respond(request, &response);
  }

 protected:
  void OnRequest(nq::Source*, Req* request) override {
    received.push_back(request);
    urls.push_back(request->url_.ToString());
  }
  void OnKeepalive(nq::Source*, Req*) override { ++keepalives; }
  void OnCancel(nq::Source*, Req*) override { ++cancels; }
};

// Answers every request at once with a fixed response.
class AnsweringSink : public nq::Sink {
 public:
  explicit AnsweringSink(Response answer) : answer_(std::move(answer)) {}
  std::vector<Req> seen;  // copies of what arrived

 protected:
  void OnRequest(nq::Source*, Req* request) override {
    seen.push_back(*request);
    Response response = answer_;
    Respond(request, &response);
  }

 private:
  Response answer_;
};

// A source that notes the deliveries its reactions received.
class RecordingSource : public nq::Source {
 public:
  std::vector<int> responses;  // final statuses delivered to OnResponse (-2 for a null response)
  std::vector<int> updates;
  std::vector<std::string> redirects;

  void OnResponse(Req* request, Response* response) override {
    responses.push_back(response != nullptr ? response->status_.Get() : -2);
    nq::Source::OnResponse(request, response);
  }
  void OnUpdate(Req* request, Response* response) override {
    updates.push_back(response != nullptr ? response->status_.Get() : -2);
    nq::Source::OnUpdate(request, response);
  }
  void OnRedirect(Req* request, const Url& newUrl) override {
    redirects.push_back(newUrl.ToString());
    nq::Source::OnRedirect(request, newUrl);
  }
};

// Runs an action once on the calling thread's dispatcher after delayMs (on the process clock).
class Later : public Callback {
 public:
  Later(int delayMs, std::function<void()> action) : timer_(delayMs), action_(std::move(action)) {
    Dispatch::Instance()->Register(&timer_, this, false);
  }
  ~Later() override { Dispatch::Instance()->Unregister(&timer_); }
  void Invoke(Dispatch& dispatch, Event&) override {
    dispatch.Unregister(&timer_);
    fired = true;
    action_();
  }
  bool fired = false;

 private:
  TimerEvent timer_;
  std::function<void()> action_;
};

}  // namespace fwtest
