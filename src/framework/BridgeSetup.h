// The texts of the SETUP exchange with the audio bridge: the "Transport" offer, the "Nq" descriptor of
// the meeting credential, the reading of the reply down to its transport locators, and the check of
// encoding names. No sockets and no requests here, so tests and the fuzzer drive them directly.
#pragma once

#include <string>

#include "protocol/Url.h"
#include "rtp/rtp_Session.h"

namespace nq {

// The local ports of one RTP transport kind, as nq::RtpConnect fills them.
using LocalPorts = ::LocalPorts;

// "udp$" or "tcp$", the media host, ":", the port, then "(" name "=" value, ... ")" when the reply gave
// options, e.g. "udp$192.0.2.7:46000(ttl=16)". The RTP layer reads it as a socket parameter.
using TransportLocator = std::string;

// The port the bridge takes single-port UDP on, whatever server_port says.
inline constexpr int kBridgeUniport = 46000;

// The "Transport" value offered in a SETUP for the ports that are set (UDP first); empty when neither
// is. An address of "0.0.0.0" (or none) is left out of the offer.
std::string WriteTransportOffer(const LocalPorts* udp, const LocalPorts* tcp, bool singleport);

// The "Nq" value for a meeting credential: a credential that reads as a descriptor ("meeting=...;key=...")
// is sent as one; any other is sent as the key of a descriptor without a meeting. Empty for an empty
// credential, or when no descriptor can be written (a key too long). The credential never appears in
// clear in the result.
std::string MakeBridgeDescriptor(const std::string& credential);

// What a SETUP reply names: the session and one locator per kind asked for.
struct SetupReply {
  std::string sessionId;
  TransportLocator tcpLocator;  // empty when the reply gave no usable TCP entry
  TransportLocator udpLocator;  // empty when the reply gave no usable UDP entry
  bool singlePortGranted = false;

  bool HasTransport() const { return !tcpLocator.empty() || !udpLocator.empty(); }
};

// Reads the "Session" and "Transport" values of a successful SETUP reply. Entries are taken for the kinds
// the request offered (udpAsked, tcpAsked); a later entry of a kind replaces an earlier one. A locator's
// host is the proxy's host when proxy is not empty, else the entry's source, else the host of the bridge
// URL. An entry whose host or port cannot make a locator is not usable and leaves its kind empty.
SetupReply ReadSetupReply(const std::string& sessionValue, const std::string& transportValue, bool udpAsked,
                          bool tcpAsked, const protocol::Url& bridgeUrl, const std::string& proxy);

// The locator of one transport text such as "UDP$192.0.2.7:46000(ttl=16)", with the host replaced as
// ReadSetupReply says; empty when it names no usable host and port.
TransportLocator MakeTransportLocator(const std::string& kind, const std::string& text,
                                      const protocol::Url& bridgeUrl, const std::string& proxy);

// An encoding name may reach a request body: a valid audio format name of printable characters only.
bool IsValidEncodingName(const std::string& name);

}  // namespace nq
