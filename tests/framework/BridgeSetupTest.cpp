// The texts of the SETUP exchange: the transport offer, the "Nq" descriptor, the reply's locators and
// encoding names.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/BridgeSetup.h"
#include "protocol/Authorization.h"
#include "rtp/RtpConnect.h"
#include "runtime/Socket.h"

namespace {

using nq::LocalPorts;
using nq::protocol::Url;

// Builds a port pair marked as set; the "ports not set" case below uses a default-constructed
// LocalPorts instead, and that yields an empty offer.
LocalPorts Ports(const std::string& host, int data, int ctrl) {
  LocalPorts ports;
  ports.host = host;
  ports.dataPort = data;
  ports.ctrlPort = ctrl;
  ports.set = true;
  return ports;
}

// Each case gives optional UDP and TCP port pairs and the Transport text expected from them.
// Entries are joined by ", " with UDP first. TCP entries in every case here carry "uniport", while
// UDP carries it only when singleport is asked. Only the lower port of each pair shows as the
// start of the client_port range.
TEST(BridgeSetup, TransportOfferForTheLocalPorts) {
  const LocalPorts udp = Ports("10.0.0.5", 5004, 5005);
  const LocalPorts tcp = Ports("10.0.0.5", 5006, 5007);
  // A wildcard host gives no destination to name, so the "any address" case expects the offer to
  // leave out "destination=" and keep only the ports.
  const LocalPorts anyUdp = Ports("0.0.0.0", 5004, 5005);
  const LocalPorts unset;
  struct Case {
    const char* name;
    const LocalPorts* udp;
    const LocalPorts* tcp;
    bool singleport;
    const char* offer;
  } cases[] = {
      {"both", &udp, &tcp, false,
       "RTP/AVP/UDP;unicast;destination=10.0.0.5;client_port=5004-5005, "
       "RTP/AVP/TCP;unicast;destination=10.0.0.5;uniport;client_port=5006-5007"},
      {"udp only", &udp, nullptr, false, "RTP/AVP/UDP;unicast;destination=10.0.0.5;client_port=5004-5005"},
      {"tcp only", nullptr, &tcp, false, "RTP/AVP/TCP;unicast;destination=10.0.0.5;uniport;client_port=5006-5007"},
      {"single port", &udp, nullptr, true, "RTP/AVP/UDP;unicast;destination=10.0.0.5;uniport;client_port=5004-5005"},
      {"any address", &anyUdp, nullptr, false, "RTP/AVP/UDP;unicast;client_port=5004-5005"},
      {"ports not set", &unset, &unset, false, ""},
      {"no ports", nullptr, nullptr, true, ""},
  };
  // The case name goes into each failure message, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(nq::WriteTransportOffer(c.udp, c.tcp, c.singleport), c.offer) << c.name;
}

TEST(BridgeSetup, CredentialIsSentAsADescriptorAndNeverInClear) {
  // An empty credential makes no descriptor at all, which is why a SETUP without a credential
  // carries no Nq header.
  EXPECT_EQ(nq::MakeBridgeDescriptor(""), "");

  // A bare pass phrase becomes the key of a descriptor without a meeting.
  const std::string phrase = "open sesame";
  const std::string bare = nq::MakeBridgeDescriptor(phrase);
  // rfind(..., 0) == 0 is a starts-with check: the descriptor must open with "key=", with no
  // meeting part in front.
  EXPECT_EQ(bare.rfind("key=", 0), 0u) << bare;
  // The phrase must not appear verbatim in the text, yet reading it back through Bridge must
  // recover it exactly.
  EXPECT_EQ(bare.find(phrase), std::string::npos);
  const nq::protocol::Bridge readBack(bare);
  EXPECT_EQ(readBack.Meeting(), "");
  EXPECT_EQ(readBack.Key(), phrase);

  // A credential that is a descriptor already goes out as that descriptor.
  const std::string descriptor = nq::protocol::Bridge("room42", "k3y").ToString();
  // ASSERT rather than EXPECT, because the next two checks only mean something if the
  // meeting-then-key form holds.
  ASSERT_EQ(descriptor.rfind("meeting=room42;key=", 0), 0u) << descriptor;
  EXPECT_EQ(nq::MakeBridgeDescriptor(descriptor), descriptor);
  EXPECT_EQ(nq::MakeBridgeDescriptor("meeting=room42"), "meeting=room42");

  // Text that only starts like a descriptor is a key as a whole.
  const nq::protocol::Bridge partial(nq::MakeBridgeDescriptor("meeting=a b"));
  EXPECT_EQ(partial.Meeting(), "");
  EXPECT_EQ(partial.Key(), "meeting=a b");
}

// udpAsked and tcpAsked say which kinds the client offered. A reply entry of a kind not asked for
// is dropped ("kind not asked"). When two entries share a kind, the later one is kept.
TEST(BridgeSetup, ReplyToLocators) {
  // This URL's host stands in for a reply entry that names no source, as in "no source: the bridge
  // URL's host".
  const Url bridge("rtsp://bridge.example:554/meeting/7");
  struct Case {
    const char* name;
    const char* transport;
    bool udpAsked;
    bool tcpAsked;
    const char* proxy;
    const char* udp;
    const char* tcp;
    bool singlePort;
  } cases[] = {
      {"udp uniport takes 46000", "RTP/AVP/UDP;unicast;source=192.0.2.7;uniport;server_port=5000-5001;ttl=16", true,
       true, "", "udp$192.0.2.7:46000(ttl=16)", "", true},
      {"udp server port", "RTP/AVP/UDP;unicast;source=192.0.2.7;server_port=5000-5001;ttl=16", true, true, "",
       "udp$192.0.2.7:5000(ttl=16)", "", false},
      {"tcp", "RTP/AVP/TCP;unicast;source=192.0.2.8;server_port=6000-6001", true, true, "", "",
       "tcp$192.0.2.8:6000", false},
      {"both kinds", "RTP/AVP/UDP;source=192.0.2.7;server_port=5000, RTP/AVP/TCP;source=192.0.2.8;server_port=6000",
       true, true, "", "udp$192.0.2.7:5000", "tcp$192.0.2.8:6000", false},
      {"kind not asked", "RTP/AVP/UDP;source=192.0.2.7;server_port=5000, RTP/AVP/TCP;source=192.0.2.8;server_port=6000",
       false, true, "", "", "tcp$192.0.2.8:6000", false},
      {"later entry wins", "RTP/AVP/UDP;source=192.0.2.1;server_port=1000, RTP/AVP/UDP;source=192.0.2.2;server_port=2000",
       true, false, "", "udp$192.0.2.2:2000", "", false},
      {"no source: the bridge URL's host", "RTP/AVP/UDP;server_port=5000", true, false, "", "udp$bridge.example:5000",
       "", false},
      {"proxy host, reply port", "RTP/AVP/UDP;source=192.0.2.7;server_port=5000;ttl=3", true, false,
       "proxy.example:8080", "udp$proxy.example:5000(ttl=3)", "", false},
      {"no port", "RTP/AVP/UDP;source=192.0.2.7", true, false, "", "", "", false},
      {"port 0", "RTP/AVP/UDP;source=192.0.2.7;server_port=0", true, false, "", "", "", false},
      {"no lower transport", "RTP/AVP;source=192.0.2.7;server_port=5000", true, true, "", "", "", false},
      {"no transport", "", true, true, "", "", "", false},
      {"not a transport", "garbage;;;", true, true, "", "", "", false},
  };
  for (const Case& c : cases) {
    // A non-empty proxy replaces the host but keeps the reply's port: "proxy.example:8080" with
    // server_port=5000 gives "udp$proxy.example:5000(ttl=3)". Only the first port of a server_port
    // range is used, and uniport on UDP turns it into 46000 with singlePortGranted set.
    const nq::SetupReply reply = nq::ReadSetupReply("1234567890;timeout=60", c.transport, c.udpAsked, c.tcpAsked,
                                                    bridge, c.proxy);
    EXPECT_EQ(reply.udpLocator, c.udp) << c.name;
    EXPECT_EQ(reply.tcpLocator, c.tcp) << c.name;
    EXPECT_EQ(reply.singlePortGranted, c.singlePort) << c.name;
    // HasTransport is expected to be true exactly when at least one locator came out non-empty; an
    // empty C string in the table means no locator.
    EXPECT_EQ(reply.HasTransport(), *c.udp != '\0' || *c.tcp != '\0') << c.name;
    // The session id is the Session text up to ";timeout", so "1234567890;timeout=60" must read as
    // "1234567890" in every case.
    EXPECT_EQ(reply.sessionId, "1234567890") << c.name;
  }
}

TEST(BridgeSetup, ReplyHostCannotAddLocatorParts) {
  // What the bridge names is a host; anything that would add a type, a service or options is refused.
  const Url bridge("rtsp://bridge.example/");
  // Each text tries to slip something past the host: an option group, a second '$', a '#', a
  // second port with an unclosed group, a named service, or a port above 65535. Every one must
  // give an empty locator.
  for (const char* text : {"UDP$evil(dscp=63):5000", "UDP$a$b:5000", "UDP$a#b:5000", "UDP$h:5000:6000(x=1",
                           "UDP$h:http", "UDP$h:99999"})
    EXPECT_EQ(nq::MakeTransportLocator("udp", text, bridge, ""), "") << text;
  // A well-formed option group after the port is kept as written. The type prefix comes from the
  // first argument, so "UDP$" comes out as "udp$".
  EXPECT_EQ(nq::MakeTransportLocator("udp", "UDP$h:5000(a=1,b=2)", bridge, ""), "udp$h:5000(a=1,b=2)");
}

TEST(BridgeSetup, ReplyTtlAndRaceOptionsShareOneGroup) {
  const nq::SetupReply reply = nq::ReadSetupReply(
      "77", "RTP/AVP/UDP;unicast;source=192.0.2.7;server_port=5000-5001;ttl=16", true, false, Url("rtsp://b/"), "");
  ASSERT_EQ(reply.udpLocator, "udp$192.0.2.7:5000(ttl=16)");
  // Adding the race's dscp option must merge into the existing "(ttl=16)" group rather than append
  // a second group, which the paren counts check.
  const std::string raced = nq::RtpConnect::AddOptions(reply.udpLocator, 46);
  EXPECT_EQ(std::count(raced.begin(), raced.end(), '('), 1) << raced;
  EXPECT_EQ(std::count(raced.begin(), raced.end(), ')'), 1) << raced;
  EXPECT_NE(raced.find("dscp=46"), std::string::npos) << raced;
  // The session reads the whole text as one socket parameter.
  std::string host, service;
  int family = 0, type = 0, protocol = 0;
  Socket::Options options;
  // The merged locator must still parse as one socket parameter, with host, service, socket type
  // and both options split back out.
  ASSERT_TRUE(Socket::ParseParameter(raced, host, service, family, type, protocol, options)) << raced;
  EXPECT_EQ(host, "192.0.2.7");
  EXPECT_EQ(service, "5000");
  // The "udp$" prefix maps to a datagram socket.
  EXPECT_EQ(type, SOCKET_TYPE_DATAGRAM);
  EXPECT_EQ(options["dscp"], "46");
  // count() is used rather than operator[], which would insert a "ttl" entry and make the check
  // pass regardless.
  EXPECT_EQ(options.count("ttl"), 1u);
}

TEST(BridgeSetup, EncodingNames) {
  // Accepted names have three hyphen-separated parts, and lower case is accepted too.
  for (const char* good : {"SPEEX-16K-MONO", "L16-48K-STEREO", "pcmu-8k-mono"}) EXPECT_TRUE(nq::IsValidEncodingName(good)) << good;
  // Refused: empty, a single part, a CRLF that would add a body line, spaces, a control byte, and
  // a three-part name the checker does not take.
  for (const char* bad : {"", "SPEEX", "SPEEX-16K-MONO\r\nrepeat_mode: on", "SPEEX 16K MONO", "L16-48K-STEREO\x01",
                          "OPUS-48K-STEREO"})
    EXPECT_FALSE(nq::IsValidEncodingName(bad)) << bad;
}

}  // namespace
