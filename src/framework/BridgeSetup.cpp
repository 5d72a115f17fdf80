// The texts of the SETUP exchange with the audio bridge.
#include "framework/BridgeSetup.h"

#include <cctype>

#include "audio/format/AudioFormat.h"
#include "protocol/Authorization.h"
#include "protocol/Session.h"
#include "protocol/Transport.h"
#include "runtime/Socket.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Transport;
using protocol::TransportList;

namespace {

Transport OfferEntry(const LocalPorts& ports, const char* lowerTransport, bool uniport) {
  Transport entry;
  entry.protocol_ = "RTP";
  entry.profile_ = "AVP";
  entry.lowerTransport_ = lowerTransport;
  entry.cast_ = "unicast";
  if (ports.host != "0.0.0.0") entry.destination_ = ports.host;
  entry.uniport_ = uniport;
  entry.clientPort_ = protocol::PortRange(ports.dataPort, ports.ctrlPort);
  return entry;
}

// A host the bridge names goes into a socket parameter text: only the characters of names and of IPv4
// and IPv6 addresses, so that it cannot add a type, a service or options of its own.
bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// At most five digits, so stol cannot overflow. The value must then lie in 1..65535: "0" and
// "70000" fail, "5004" passes.
bool IsPortText(const std::string& service) {
  if (service.empty() || service.size() > 5) return false;
  for (unsigned char c : service)
    if (!std::isdigit(c)) return false;
  const long port = std::stol(service);
  return port > 0 && port <= 65535;
}

}  // namespace

// The UDP entry comes first, then TCP. TCP always asks for a single port, while UDP follows
// singleport. Null or unset ports are skipped, and with neither the offer is an empty string.
std::string WriteTransportOffer(const LocalPorts* udp, const LocalPorts* tcp, bool singleport) {
  TransportList offer;
  if (udp != nullptr && udp->set) offer.PushBack(OfferEntry(*udp, "UDP", singleport));
  if (tcp != nullptr && tcp->set) offer.PushBack(OfferEntry(*tcp, "TCP", true));
  if (offer.Empty()) return std::string();
  return offer.ToString();
}

// An empty credential gives an empty string rather than a descriptor.
std::string MakeBridgeDescriptor(const std::string& credential) {
  if (credential.empty()) return std::string();
  protocol::Bridge descriptor;
  protocol::IStream in(credential);
  // A credential that is a whole descriptor already is passed on as one; anything else is a bare key.
  if (!descriptor.Read(in) || !in.AtEnd() || !descriptor.IsValid()) descriptor = protocol::Bridge(std::string(), credential);
  return descriptor.ToString();
}

// Produces kind$host:service plus optional (name=value,...) options, or a default locator on any
// failure. A host containing ':' is bracketed: kind "udp", host fe80::1, service 5004 gives
// udp$[fe80::1]:5004. A proxy replaces the host and its own service is discarded; without one, an
// empty host is taken from the bridge URL.
TransportLocator MakeTransportLocator(const std::string& kind, const std::string& text,
                                      const protocol::Url& bridgeUrl, const std::string& proxy) {
  std::string host, service;
  int family = 0, type = 0, protocol = 0;
  Socket::Options options;
  if (!Socket::ParseParameter(text, host, service, family, type, protocol, options)) return TransportLocator();
  if (!proxy.empty()) {
    std::string proxyService;
    if (!Socket::GetParameterInfo(proxy, host, proxyService)) return TransportLocator();
  } else if (host.empty()) {
    bridgeUrl.GetHost(host);
  }
  // The checks run after the host is chosen, so a proxy or URL host must pass them too.
  if (!IsPlainHost(host) || !IsPortText(service)) return TransportLocator();
  TransportLocator locator = kind + "$";
  locator += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  locator += ":" + service;
  if (!options.empty()) {
    locator += "(";
    bool first = true;
    for (const auto& [name, value] : options) {
      if (!first) locator += ",";
      locator += name + "=" + value;
      first = false;
    }
    locator += ")";
  }
  return locator;
}

SetupReply ReadSetupReply(const std::string& sessionValue, const std::string& transportValue, bool udpAsked,
                          bool tcpAsked, const protocol::Url& bridgeUrl, const std::string& proxy) {
  SetupReply reply;
  protocol::Session session;
  session.FromString(sessionValue);
  reply.sessionId = session.id_.Text();

  TransportList entries;
  entries.FromString(transportValue);
  std::string tcpText, udpText;
  for (const Transport& entry : entries) {
    if (entry.protocol_.empty() || entry.profile_.empty()) continue;
    std::string host = entry.source_;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on ":" + text at -O2.
    if (entry.lowerTransport_ == "UDP" && entry.uniport_)
      host.append(1, ':').append(ToString(static_cast<int32_t>(kBridgeUniport)));
    else if (entry.serverPort_.Low().IsValid())
      host.append(1, ':').append(ToString(static_cast<int32_t>(entry.serverPort_.Low().Get())));
    // The transport prefix and the ttl suffix are added only to a non-empty host text.
    if (!entry.lowerTransport_.empty() && !host.empty()) host = entry.lowerTransport_ + "$" + host;
    if (entry.ttl_ >= 0 && !host.empty()) host += "(ttl=" + ToString(static_cast<int32_t>(entry.ttl_)) + ")";
    if (entry.lowerTransport_ == "TCP" && tcpAsked) {
      tcpText = host;
    } else if (entry.lowerTransport_ == "UDP" && udpAsked) {
      udpText = host;
      reply.singlePortGranted = entry.uniport_;
      TRACE_LOG(TRACE_DEBUG3, " UDP singleport = " << (reply.singlePortGranted ? "true" : "false"));
    }
  }
  if (!tcpText.empty()) reply.tcpLocator = MakeTransportLocator("tcp", tcpText, bridgeUrl, proxy);
  if (!udpText.empty()) reply.udpLocator = MakeTransportLocator("udp", udpText, bridgeUrl, proxy);
  // Single port counts as granted only when a UDP locator was actually built.
  if (reply.udpLocator.empty()) reply.singlePortGranted = false;
  return reply;
}

// Accepts 1 to 64 characters between 0x21 and 0x7E (no space or control characters), and only a
// name AudioFormat recognizes.
bool IsValidEncodingName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F) return false;
  return !audio::AudioFormat::FromName(name).IsInvalid();
}

}  // namespace nq
