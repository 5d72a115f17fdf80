// The test bridge's signalling logic without sockets: cutting requests out of a connection's bytes, and
// answering SETUP, SET_PARAMETER, PLAY, PAUSE, PING and TEARDOWN as the audio bridge does.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestBridge.h"

namespace nq::protocol {
class Request;
}

namespace nq::testbridge {

// The longest header and body a request may have; a connection that sends more is answered 400 and closed.
inline constexpr size_t kMaxRequestHeader = 16384;
inline constexpr size_t kMaxRequestBody = 65536;

enum class Cut {
  Request,     // one request was taken from the front of the input
  NeedMore,    // no complete request yet
  Malformed,   // the input cannot become a request: answer 400 and close
};

// Takes the first complete request off the front of input.
Cut CutRequest(std::string& input, nq::protocol::Request& request);

// The media ports the SETUP reply offers.
struct MediaPorts {
  uint16_t udp = 0;  // data; control is udp + 1
  uint16_t tcp = 0;
};

// Not locked: the bridge calls it under its own lock.
class BridgeSignalling {
 public:
  BridgeSignalling(const Options& options, const MediaPorts& ports) : options_(options), ports_(ports) {}

  // Answers one request and records it in snapshot; the response text, or "" when it goes unanswered.
  std::string Handle(const nq::protocol::Request& request, int connection, Snapshot& snapshot);
  // The answer to input that does not read as a request.
  static std::string BadRequest();
  // The provisional answers due by nowMs (Options::provisionalEverySeconds), by connection; those of
  // connections not in open are forgotten.
  std::map<int, std::string> DueProvisional(const std::set<int>& open, int64_t nowMs, Snapshot& snapshot);

  // The encoding a client asked for with "set_encoding", "" until one did.
  const std::string& RequestedEncoding() const { return requestedEncoding_; }
  // Play state of the sessions: false after PAUSE, true again after PLAY.
  bool Playing() const { return playing_; }
  void SetNeverAnswer(bool value) { options_.neverAnswer = value; }

 private:
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::map<std::string, std::string> fields;
  };
  // The "Location" a SETUP is redirected to (Options::setupRedirect); "" when it is answered as usual.
  std::string SetupLocation(const nq::protocol::Request& request) const;
  void Setup(const nq::protocol::Request& request, Answer& answer, Snapshot& snapshot);
  void SetParameter(const nq::protocol::Request& request, Answer& answer, Snapshot& snapshot);
  // The descriptor the SETUP must carry; false when the "Nq" value does not match the credential.
  bool CheckDescriptor(const nq::protocol::Request& request) const;
  std::string TransportReply(const nq::protocol::Request& request, bool singlePort) const;
  // The request names a session that exists.
  bool KnownSession(const nq::protocol::Request& request) const;

  Options options_;
  const MediaPorts ports_;
  std::set<std::string> sessions_;  // ids set up and not torn down
  std::map<int, std::string> lateAnswers_;  // by connection: a duplicate answer held back (lateDuplicateAnswer)
  struct Provisional {
    int connection;
    std::string text;  // the "100 Continue" answer
    int64_t dueMs;     // [ms] clock time it is sent again
  };
  std::vector<Provisional> provisional_;  // requests answered only provisionally (provisionalEverySeconds)
  std::string requestedEncoding_;
  bool playing_ = true;
};

}  // namespace nq::testbridge
