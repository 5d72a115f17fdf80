// The "Transport" specification: reading, parameter handling and the fixed write order.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Transport.h"

namespace nq::protocol {
namespace {

// The protocol, profile and lower transport are read in any case and written upper-case. A bare
// "destination" is dropped, and the mode list is always written quoted and joined by ", ". Unknown
// parameters, even quoted ones holding ';', are skipped, and a trailing ';' is allowed where ";;"
// fails. The ssrc is written as eight upper-case hex digits, so nine digits exceed 32 bits.
TEST(Transport, RoundTripTable) {
  struct Case {
    const char* text;
    const char* written;  // empty: the read fails
  } cases[] = {
      {"rtp/avp/udp;unicast;client_port=5000-5001", "RTP/AVP/UDP;unicast;client_port=5000-5001"},
      {"RTP/AVP;unicast;destination;ttl=16", "RTP/AVP;unicast;ttl=16"},
      {"RTP/AVP/TCP;interleaved=0-1;mode=\"PLAY,RECORD\"", "RTP/AVP/TCP;interleaved=0-1;mode=\"PLAY, RECORD\""},
      {"RTP/AVP;mode=PLAY", "RTP/AVP;mode=\"PLAY\""},
      {"RTP/AVP;x=abc;unicast", "RTP/AVP;unicast"},
      {"RTP/AVP;x=\"a;b\";unicast", "RTP/AVP;unicast"},
      {"RTP/AVP;flag;unicast", "RTP/AVP;unicast"},
      {"RTP/AVP/UDP;unicast;", "RTP/AVP/UDP;unicast"},
      {"RTP/AVP;ssrc=1234ABCD", "RTP/AVP;ssrc=1234ABCD"},
      {"RTP/AVP;ssrc=1234abcd", "RTP/AVP;ssrc=1234ABCD"},
      // Every parameter, written in the fixed order whatever the order read.
      {"RTP/AVP/UDP;mode=\"PLAY\";ssrc=1;server_port=7-8;client_port=5-6;port=3-4;layers=2;ttl=1;uniport;append;"
       "interleaved=9;destination=d.example;source=10.0.0.1;multicast",
       "RTP/AVP/UDP;multicast;source=10.0.0.1;destination=d.example;interleaved=9;append;uniport;ttl=1;layers=2;"
       "port=3-4;client_port=5-6;server_port=7-8;ssrc=00000001;mode=\"PLAY\""},
      {"RTP/AVP;ttl", ""},
      {"RTP", ""},
      {"RTP/", ""},
      {"RTP/AVP/", ""},
      {"RTP/AVP;client_port=x", ""},
      {"RTP/AVP;source", ""},
      {"RTP/AVP;source=", ""},
      {"RTP/AVP;ssrc=", ""},
      {"RTP/AVP;ssrc=123456789", ""},  // more than 32 bits
      {"RTP/AVP;ttl=99999999999", ""},
      {"RTP/AVP;mode=\"PLAY", ""},
      {"RTP/AVP;x=\"open", ""},
      {"RTP/AVP;;unicast", ""},
  };
  // A failed read leaves a default Transport, which writes an empty text.
  for (const Case& c : cases) {
    Transport transport;
    transport.FromString(c.text);
    EXPECT_EQ(transport.ToString(), c.written) << c.text;
  }
}

TEST(Transport, Fields) {
  Transport transport;
  // The ssrc is read as hexadecimal. A bare "destination" leaves destination_ empty, and "uniport"
  // sets its flag while append stays false.
  transport.FromString("rtp/avp/udp;unicast;client_port=5000-5001;ssrc=1234ABCD;destination;uniport");
  EXPECT_EQ(transport.protocol_, "RTP");
  EXPECT_EQ(transport.profile_, "AVP");
  EXPECT_EQ(transport.lowerTransport_, "UDP");
  EXPECT_EQ(transport.cast_, "unicast");
  EXPECT_EQ(transport.clientPort_.Low().Get(), 5000);
  EXPECT_EQ(transport.clientPort_.High().Get(), 5001);
  EXPECT_EQ(transport.ssrc_, 0x1234ABCDu);
  EXPECT_EQ(transport.destination_, "");
  EXPECT_TRUE(transport.uniport_);
  EXPECT_FALSE(transport.append_);

  // A Transport set by hand needs only a protocol and profile to write. The ssrc is written padded
  // to eight digits even when it is zero.
  Transport built;
  built.protocol_ = "RTP";
  built.profile_ = "AVP";
  built.ssrc_ = 0x1234;
  EXPECT_EQ(built.ToString(), "RTP/AVP;ssrc=00001234");
  built.ssrc_ = 0;
  EXPECT_EQ(built.ToString(), "RTP/AVP;ssrc=00000000");
  EXPECT_EQ(Transport().ToString(), "");
}

// The failing ";ttl" comes after a valid prefix, yet the earlier TCP value must remain.
TEST(Transport, FailedReadLeavesTheValue) {
  Transport transport;
  transport.FromString("RTP/AVP/TCP;unicast");
  const std::string text = "RTP/AVP;ttl";
  IStream in(text);
  EXPECT_FALSE(transport.Read(in));
  EXPECT_EQ(transport.ToString(), "RTP/AVP/TCP;unicast");
}

// Offers are separated by ", ". Each is a full Transport, and the list is written back joined the
// same way.
TEST(Transport, ListOfOffers) {
  TransportList offers;
  offers.FromString("RTP/AVP/UDP;unicast;client_port=5000-5001, RTP/AVP/TCP;unicast;destination=h;client_port=6000");
  ASSERT_EQ(offers.Size(), 2);
  EXPECT_EQ(offers.Back().lowerTransport_, "TCP");
  EXPECT_EQ(offers.Back().destination_, "h");
  EXPECT_EQ(offers.ToString(),
            "RTP/AVP/UDP;unicast;client_port=5000-5001, RTP/AVP/TCP;unicast;destination=h;client_port=6000");
}

}  // namespace
}  // namespace nq::protocol
