// Fuzz target: the bridge client's reading of a SETUP reply ("Session" and "Transport" values, or a whole
// response text) down to the transport locators it hands to the RTP layer.
#include <cstdlib>

#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "framework/BridgeSetup.h"
#include "protocol/Message.h"
#include "protocol/Vocabulary.h"
#include "runtime/Socket.h"

namespace {

namespace Fields = nq::protocol::HeaderFieldNames;

// Selector bits: which kinds the SETUP offered, whether a proxy is set, and how the input is read.
enum : int { kUdpAsked = 1, kTcpAsked = 2, kProxy = 4, kWholeResponse = 8 };

std::vector<std::string> Seeds() {
  const std::string transport =
      "RTP/AVP/UDP;unicast;source=192.0.2.7;uniport;server_port=5000-5001;ttl=16, "
      "RTP/AVP/TCP;unicast;source=192.0.2.8;server_port=6000-6001";
  const std::string values = "1234567890;timeout=60\n" + transport;
  nq::protocol::Response response(nq::protocol::Versions::RTSP, nq::protocol::Status(200));
  response.fields_.Set(Fields::CSeq, "1", true);
  response.fields_.Set(Fields::Session, "1234567890;timeout=60", true);
  response.fields_.Set(Fields::Transport, transport, true);
  return {std::string(1, char(kUdpAsked | kTcpAsked)) + values,
          std::string(1, char(kUdpAsked | kProxy)) + "77\nRTP/AVP/UDP;server_port=5000",
          std::string(1, char(kUdpAsked | kTcpAsked | kWholeResponse)) + response.ToString()};
}

// A locator the RTP layer gets must read as a socket parameter of the right type, a plain host and a
// port in range.
void CheckLocator(const std::string& locator, const char* kind, int type) {
  if (locator.empty()) return;
  if (locator.rfind(kind, 0) != 0) std::abort();
  std::string host, service;
  int family = 0, parsedType = 0, protocol = 0;
  Socket::Options options;
  if (!Socket::ParseParameter(locator, host, service, family, parsedType, protocol, options)) std::abort();
  if (parsedType != type || host.empty() || service.empty() || service.size() > 5) std::abort();
  for (char c : service)
    if (c < '0' || c > '9') std::abort();
  const long port = std::strtol(service.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) std::abort();
}

}  // namespace

NQ_FUZZ_TARGET(bridge_setup_reply, Seeds) {
  const int selector = nq::fuzz::TakeSelector(data, size);
  if (selector < 0) return;
  const std::string text = nq::fuzz::Text(data, size);
  std::string session, transport;
  if (selector & kWholeResponse) {
    nq::protocol::Response response;
    nq::protocol::IStream in(text);
    if (!response.Read(in)) return;
    session = response.fields_.GetOr(Fields::Session, "");
    transport = response.fields_.GetOr(Fields::Transport, "");
  } else {
    const size_t split = text.find('\n');
    session = text.substr(0, split);
    if (split != std::string::npos) transport = text.substr(split + 1);
  }
  const nq::protocol::Url bridge("rtsp://bridge.example:554/audio");
  const nq::SetupReply reply = nq::ReadSetupReply(session, transport, selector & kUdpAsked, selector & kTcpAsked,
                                                  bridge, selector & kProxy ? "proxy.example:8080" : "");
  CheckLocator(reply.udpLocator, "udp$", SOCKET_TYPE_DATAGRAM);
  CheckLocator(reply.tcpLocator, "tcp$", SOCKET_TYPE_STREAM);
  if (!(selector & kUdpAsked) && !reply.udpLocator.empty()) std::abort();
  if (!(selector & kTcpAsked) && !reply.tcpLocator.empty()) std::abort();
  if (reply.singlePortGranted && reply.udpLocator.empty()) std::abort();
}
