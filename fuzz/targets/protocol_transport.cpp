// Fuzz target: the value of the "Transport" header, a list of transport specifications.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Transport.h"

namespace {
using namespace nq::protocol;

// Four seeds: a UDP transport with every field set, a TCP one read from text with interleaved
// channels and flag parameters, a list of the two, and a lowercase text with an unknown quoted
// parameter.
std::vector<std::string> Seeds() {
  Transport udp;
  udp.protocol_ = "RTP";
  udp.profile_ = "AVP";
  udp.lowerTransport_ = "UDP";
  udp.cast_ = "unicast";
  udp.destination_ = "127.0.0.1";
  udp.clientPort_.FromString("5000-5001");
  udp.serverPort_.FromString("6000-6001");
  udp.ssrc_ = 0x1234ABCD;
  udp.ttl_ = 16;
  udp.layers_ = 1;
  udp.mode_.FromString("PLAY, RECORD");
  Transport tcp;
  tcp.FromString("RTP/AVP/TCP;interleaved=0-1;append;uniport");
  TransportList list;
  // The list text joins the two written forms with ", ", so the seed carries the list separator.
  list.FromString(udp.ToString() + ", " + tcp.ToString());
  return {udp.ToString(), tcp.ToString(), list.ToString(), "rtp/avp;port=1;unknown=\"x\";source=host"};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_transport, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  // Every input is tried as all three types, so one input reaches each parser.
  nq::fuzz::ReadWriteReread<Transport>(text);
  nq::fuzz::ReadWriteReread<TransportList>(text);
  nq::fuzz::ReadWriteReread<PortRange>(text);
}
