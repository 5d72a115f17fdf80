// The test bridge's signalling: request framing and the answers of the audio bridge.
#include "BridgeSignalling.h"

#include <algorithm>

#include "protocol/Authorization.h"
#include "protocol/Lexical.h"
#include "protocol/Message.h"
#include "protocol/Session.h"
#include "protocol/Transport.h"
#include "protocol/Url.h"
#include "protocol/Vocabulary.h"
#include "runtime/Timer.h"

namespace nq::testbridge {

namespace fields = nq::protocol::HeaderFieldNames;
using nq::protocol::Request;

namespace {

// Lowers ASCII letters only and leaves every other byte as it is, so the result always has the
// same length as the input; going through unsigned char keeps bytes above 127 from turning
// negative.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// The value of a header line of the raw header text, name compared without case; false when absent.
bool RawHeader(const std::string& header, const std::string& name, std::string& value) {
  // Searches a lowered copy but takes the value from the original text, which works only because
  // Lower keeps every position in place. The first matching line wins, and it matches only when
  // the colon follows the name directly.
  const std::string lower = Lower(header);
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "\n" + text at -O2.
  std::string wanted(1, '\n');
  wanted.append(Lower(name)).append(1, ':');
  // The leading '\n' means the header must start with a line end for its first line to be found,
  // which is why CutRequest puts one in front.
  const size_t found = lower.find(wanted);
  if (found == std::string::npos) return false;
  size_t begin = found + wanted.size();
  size_t end = header.find_first_of("\r\n", begin);
  if (end == std::string::npos) end = header.size();
  while (begin < end && (header[begin] == ' ' || header[begin] == '\t')) ++begin;
  value = header.substr(begin, end - begin);
  return true;
}

// The descriptor a credential stands for, as the client builds it.
nq::protocol::Bridge DescriptorOf(const std::string& credential) {
  // A credential that parses as a full descriptor is used as is; any other credential goes into
  // the two-argument form with an empty first part.
  nq::protocol::Bridge descriptor(credential);
  if (descriptor.IsValid()) return descriptor;
  return nq::protocol::Bridge("", credential);
}

// Strips spaces and tabs at both ends, so "  12\t" gives "12"; an empty or all-blank text gives
// "".
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

// Returns Request and removes exactly the parsed bytes from input; NeedMore keeps the bytes for
// the next read; Malformed means no further bytes can make the buffered text parse.
Cut CutRequest(std::string& input, Request& request) {
  // Line ends between requests are not part of either.
  const size_t start = input.find_first_not_of("\r\n");
  // A buffer holding only line ends is emptied so it cannot grow without bound.
  if (start == std::string::npos) {
    input.clear();
    return Cut::NeedMore;
  }
  if (start != 0) input.erase(0, start);
  size_t headerEnd = std::string::npos;
  // The header ends at whichever terminator comes first: for "A\n\nB\r\n\r\n", lf is 1 and crlf is
  // 4, so headerEnd is 3, not 8.
  const size_t crlf = input.find("\r\n\r\n");
  const size_t lf = input.find("\n\n");
  if (crlf != std::string::npos) headerEnd = crlf + 4;
  if (lf != std::string::npos && (headerEnd == std::string::npos || lf + 2 < headerEnd)) headerEnd = lf + 2;
  // Without a terminator the request keeps waiting until the buffer passes kMaxRequestHeader.
  if (headerEnd == std::string::npos) return input.size() > kMaxRequestHeader ? Cut::Malformed : Cut::NeedMore;
  if (headerEnd > kMaxRequestHeader) return Cut::Malformed;

  nq::protocol::IStream in(input);
  Request read;
  if (read.Read(in)) {
    request = read;
    // Only the consumed bytes are erased, so a pipelined request behind this one stays in input
    // for the next call.
    input.erase(0, in.Position());
    return Cut::Request;
  }
  // The header is complete; a body may still be on its way.
  std::string header(1, '\n');
  header.append(input, 0, headerEnd);
  std::string value;
  // Any Transfer-Encoding keeps the request waiting until its buffered body passes
  // kMaxRequestBody.
  if (RawHeader(header, fields::TransferEncoding, value))
    return input.size() - headerEnd > kMaxRequestBody ? Cut::Malformed : Cut::NeedMore;
  if (!RawHeader(header, fields::ContentLength, value)) return Cut::Malformed;
  nq::protocol::Digits length;
  length.FromString(Trim(value));
  // The length must parse, must not be negative and must stay within kMaxRequestBody.
  if (!length.IsValid() || length.Get() < 0 || static_cast<size_t>(length.Get()) > kMaxRequestBody)
    return Cut::Malformed;
  // With headerEnd 40 and length 10, 45 buffered bytes give NeedMore; at 50 bytes the whole body
  // is there and the parse still failed, so the result is Malformed.
  return input.size() < headerEnd + static_cast<size_t>(length.Get()) ? Cut::NeedMore : Cut::Malformed;
}

// The answer does not depend on any request, so it carries no CSeq; Connection: close goes with
// it.
std::string BridgeSignalling::BadRequest() {
  nq::protocol::Response response(nq::protocol::Versions::RTSP, nq::protocol::Status(400),
                                  nq::protocol::Reason(std::string("Bad Request")));
  response.fields_.Set(fields::ContentLength, "0", true);
  response.fields_.Set(fields::Connection, "close", true);
  return response.ToString();
}

std::string BridgeSignalling::Handle(const Request& request, int connection, Snapshot& snapshot) {
  // Every request is recorded before any option is checked, so requests that get no answer still
  // show up in the snapshot.
  RecordedRequest record;
  record.connection = connection;
  record.receivedMs = GetTimeUs() / 1000;
  record.method = request.method_.Name();
  record.url = request.url_.ToString();
  record.version = request.version_.ToString();
  for (const auto& [name, value] : request.fields_) record.headers.emplace_back(name, value);
  record.body = request.body_;
  snapshot.requests.push_back(record);
  // An empty string means nothing is sent; the record keeps the status it had when it was built.
  if (options_.neverAnswer || (options_.holdTeardown && request.method_.Equals(nq::protocol::Methods::TEARDOWN)))
    return "";
  // In this mode every request gets only 100 Continue and never a final answer. A request received
  // at 5000 ms with a period of 3 s is due again at 8000 ms; the int64_t keeps the multiplication
  // from overflowing int.
  if (options_.provisionalEverySeconds > 0) {
    nq::protocol::Response answer(request.version_.IsValid() ? request.version_ : nq::protocol::Versions::RTSP,
                                  nq::protocol::Status(100), nq::protocol::Reason(std::string("Continue")));
    std::string cseq;
    if (request.fields_.Get(fields::CSeq, cseq)) answer.fields_.Set(fields::CSeq, cseq, true);
    answer.fields_.Set(fields::Server, "testbridge", true);
    snapshot.requests.back().status = 100;
    ++snapshot.provisionalSent;
    const Provisional next{connection, answer.ToString(),
                           record.receivedMs + int64_t{options_.provisionalEverySeconds} * 1000};
    provisional_.push_back(next);
    // A nextProvisionalMs of -1 means nothing is scheduled; otherwise it keeps the earliest due
    // time.
    if (snapshot.nextProvisionalMs < 0 || next.dueMs < snapshot.nextProvisionalMs)
      snapshot.nextProvisionalMs = next.dueMs;
    return next.text;
  }

  namespace methods = nq::protocol::Methods;
  Answer answer;
  const nq::protocol::Method& method = request.method_;
  // A redirect is checked before anything else, and only for SETUP.
  const std::string location = method.Equals(methods::SETUP) ? SetupLocation(request) : std::string();
  if (!location.empty()) {
    answer.status = 301;
    answer.reason = "Moved Permanently";
    answer.fields[fields::Location] = location;
  } else if (method.Equals(methods::SETUP)) {
    Setup(request, answer, snapshot);
  } else if (!(method.Equals(methods::SET_PARAMETER) || method.Equals(methods::PLAY) ||
               method.Equals(methods::PAUSE) || method.Equals(methods::PING) || method.Equals(methods::TEARDOWN))) {
    answer.status = 501;
    answer.reason = "Not Implemented";
  } else if (!KnownSession(request)) {
    answer.status = 454;
    answer.reason = "Session Not Found";
  } else if (options_.meetingFullInCall >= 0 &&
             (method.Equals(methods::PING) || method.Equals(methods::PLAY) || method.Equals(methods::PAUSE))) {
    answer.status = 503;
    answer.reason = "Meeting size limit of " + std::to_string(options_.meetingFullInCall) + " reached";
  } else if (method.Equals(methods::SET_PARAMETER)) {
    SetParameter(request, answer, snapshot);
  } else if (method.Equals(methods::TEARDOWN)) {
    // The session id is taken the same way as in KnownSession, so the key erased matches the key
    // that was looked up.
    sessions_.erase(nq::protocol::Session(request.fields_.GetOr(fields::Session, "")).id_.Text());
  } else if (method.Equals(methods::PLAY)) {
    // playing_ is a single flag for the whole bridge, not one per session.
    playing_ = true;
  } else if (method.Equals(methods::PAUSE)) {
    playing_ = false;
  }
  // A successful SETUP gets its own Session field from Setup; other successful answers echo the
  // request's field.
  if (answer.status / 100 == 2 && !method.Equals(methods::SETUP)) {
    std::string session;
    if (request.fields_.Get(fields::Session, session)) answer.fields[fields::Session] = session;
  }
  // The count is taken after this request's SETUP or TEARDOWN has taken effect.
  snapshot.sessions = static_cast<int>(sessions_.size());
  snapshot.requests.back().status = answer.status;

  const nq::protocol::Version version =
      request.version_.IsValid() ? request.version_ : nq::protocol::Versions::RTSP;
  nq::protocol::Response response(version, nq::protocol::Status(answer.status), nq::protocol::Reason(answer.reason));
  std::string cseq;
  if (request.fields_.Get(fields::CSeq, cseq)) response.fields_.Set(fields::CSeq, cseq, true);
  for (const auto& [name, value] : answer.fields) response.fields_.Set(name, value, true);
  response.fields_.Set(fields::Server, "testbridge", true);
  response.fields_.Set(fields::ContentLength, "0", true);
  // A duplicate held back from this connection's previous request goes out first, as a late one would.
  std::string text;
  // A held duplicate is sent once, ahead of this response and in the same text.
  if (auto late = lateAnswers_.find(connection); late != lateAnswers_.end()) {
    text = late->second;
    lateAnswers_.erase(late);
  }
  text += response.ToString();
  // The duplicate is a copy of this successful answer with the same CSeq and status 500. It waits
  // in lateAnswers_ until the connection sends its next request.
  if (options_.lateDuplicateAnswer && method.Equals(methods::SET_PARAMETER) && answer.status / 100 == 2) {
    nq::protocol::Response duplicate(response);
    duplicate.status_ = nq::protocol::Status(500);
    duplicate.reason_ = nq::protocol::Reason(std::string("Late duplicate"));
    lateAnswers_[connection] = duplicate.ToString();
  }
  return text;
}

std::string BridgeSignalling::SetupLocation(const Request& request) const {
  const std::string& given = options_.setupRedirect;
  if (given.empty()) return "";
  const std::string own = request.url_.ToString();
  if (given == "self") return own;
  std::string location = given;
  if (given.front() == '/') {
    nq::protocol::Url url = request.url_;
    url.SetPath(nq::protocol::Path(given));
    url.SetQuery("");
    location = url.ToString();
  }
  return location == own ? "" : location;
}

std::map<int, std::string> BridgeSignalling::DueProvisional(const std::set<int>& open, int64_t nowMs,
                                                            Snapshot& snapshot) {
  std::map<int, std::string> due;
  // Entries for connections that are no longer open are dropped first, and nextProvisionalMs is
  // then worked out from scratch, staying -1 when none remain.
  provisional_.erase(std::remove_if(provisional_.begin(), provisional_.end(),
                                    [&open](const Provisional& p) { return open.count(p.connection) == 0; }),
                     provisional_.end());
  snapshot.nextProvisionalMs = -1;
  for (Provisional& p : provisional_) {
    // A due entry advances by only one period per call: due at 8000 ms with a 3 s period and now
    // at 15000 ms, it moves to 11000 ms, which is still due on the next call.
    if (p.dueMs <= nowMs) {
      // Several entries for one connection are joined into one text.
      due[p.connection] += p.text;
      ++snapshot.provisionalSent;
      p.dueMs += int64_t{options_.provisionalEverySeconds} * 1000;
    }
    if (snapshot.nextProvisionalMs < 0 || p.dueMs < snapshot.nextProvisionalMs) snapshot.nextProvisionalMs = p.dueMs;
  }
  return due;
}

void BridgeSignalling::Setup(const Request& request, Answer& answer, Snapshot& snapshot) {
  // The checks run as limit, credential, transport, and each failure returns before any session
  // exists. A limit of 2 with 2 open sessions gives 503; a negative limit turns the check off.
  if (options_.meetingLimit >= 0 && static_cast<int>(sessions_.size()) >= options_.meetingLimit) {
    answer.status = 503;
    answer.reason = "Meeting size limit of " + std::to_string(options_.meetingLimit) + " reached";
    return;
  }
  if (!CheckDescriptor(request)) {
    answer.status = 401;
    answer.reason = "Unauthorized";
    return;
  }
  // Single port is granted only when the option is on and the client's field reads "true" in any
  // case.
  const bool singlePort =
      options_.grantSinglePort && Lower(request.fields_.GetOr(fields::UdpSingleport, "")) == "true";
  const std::string transport = TransportReply(request, singlePort);
  if (transport.empty()) {
    answer.status = 461;
    answer.reason = "Unsupported Transport";
    return;
  }
  std::string id;
  // Fresh ids are drawn until one is not in use, so ids never repeat among open sessions.
  do id = nq::protocol::SessionId().Text();
  while (sessions_.count(id) != 0);
  sessions_.insert(id);
  snapshot.lastSessionId = id;
  answer.fields[fields::Session] = id + ";timeout=60";
  answer.fields[fields::Transport] = transport;
}

bool BridgeSignalling::CheckDescriptor(const Request& request) const {
  // An empty credential turns the check off.
  if (options_.credential.empty()) return true;
  std::string value;
  // Read from the wire the name is "NQ"; a request built in process keeps the spelling it was given.
  if (!request.fields_.Get(fields::NQ, value) && !request.fields_.Get(fields::Nq, value)) return false;
  const nq::protocol::Bridge expected = DescriptorOf(options_.credential);
  const nq::protocol::Bridge given(value);
  // Meeting and key must both match what DescriptorOf derives from the configured credential.
  return given.IsValid() && given.Meeting() == expected.Meeting() && given.Key() == expected.Key();
}

std::string BridgeSignalling::TransportReply(const Request& request, bool singlePort) const {
  // The override is returned verbatim, whatever the client offered.
  if (!options_.transportOverride.empty()) return options_.transportOverride;
  nq::protocol::TransportList offered;
  offered.FromString(request.fields_.GetOr(fields::Transport, ""));
  bool udp = false;
  bool tcp = false;
  // Invalid entries are skipped; TCP marks tcp; an empty or UDP lower transport marks udp; any
  // other lower transport is ignored.
  for (const nq::protocol::Transport& entry : offered) {
    if (!entry.IsValid()) continue;
    if (entry.lowerTransport_ == "TCP")
      tcp = true;
    else if (entry.lowerTransport_.empty() || entry.lowerTransport_ == "UDP")
      udp = true;
  }
  nq::protocol::TransportList reply;
  auto add = [&](const char* lower, uint16_t port, bool pair, bool uniport) {
    nq::protocol::Transport entry;
    entry.protocol_ = "RTP";
    entry.profile_ = "AVP";
    entry.lowerTransport_ = lower;
    entry.cast_ = "unicast";
    entry.source_ = options_.transportSource;
    // UDP gets a port pair such as 5000-5001, while TCP gets a single port, with -1 as the second
    // value.
    entry.serverPort_ = nq::protocol::PortRange(port, pair ? port + 1 : -1);
    entry.ttl_ = options_.transportTtl;
    entry.uniport_ = uniport;
    reply.PushBack(entry);
  };
  // The reply holds at most one UDP entry and then one TCP entry, each only for a kind the client
  // offered and with a nonzero port. An empty reply gives "", which Setup turns into 461.
  if (udp && ports_.udp != 0) add("UDP", ports_.udp, true, singlePort);
  if (tcp && ports_.tcp != 0) add("TCP", ports_.tcp, false, false);
  return reply.Size() == 0 ? "" : reply.ToString();
}

bool BridgeSignalling::KnownSession(const Request& request) const {
  std::string value;
  // A missing Session field counts as unknown and leads to 454.
  if (!request.fields_.Get(fields::Session, value)) return false;
  return sessions_.count(nq::protocol::Session(value).id_.Text()) != 0;
}

void BridgeSignalling::SetParameter(const Request& request, Answer& answer, Snapshot& snapshot) {
  nq::protocol::TextParameters parameters;
  parameters.FromString(request.body_);
  if (!parameters.IsValid()) {
    answer.status = 451;
    answer.reason = "Parameter Not Understood";
    return;
  }
  // Pairs are handled in order and the first rejected name stops the loop; pairs already stored in
  // snapshot.parameters stay there.
  for (const auto& [name, value] : parameters.pairs_) {
    if (name == "create_stream" && options_.refuseCreateStream) {
      answer.status = 500;
      answer.reason = "Stream creation refused";
      return;
    }
    if (name == "set_encoding") {
      // "0 NAME": the stream number, then the encoding the client wants to receive.
      const size_t blank = value.find(' ');
      if (blank == std::string::npos) {
        answer.status = 451;
        answer.reason = "Parameter Not Understood";
        return;
      }
      requestedEncoding_ = Trim(value.substr(blank + 1));
    } else if (name != "repeat_mode" && name != "create_stream" && name != "modify_stream") {
      answer.status = 451;
      answer.reason = "Parameter Not Understood";
      return;
    }
    // A name that appears again overwrites the stored value.
    snapshot.parameters[name] = value;
  }
}

}  // namespace nq::testbridge
