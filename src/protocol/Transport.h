// One transport specification of the RTSP-style "Transport" header:
// protocol "/" profile ["/" lower transport] followed by ";"-separated parameters.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/Fields.h"
#include "protocol/List.h"
#include "protocol/Object.h"

namespace nq::protocol {

using PortRange = Range<Digits, '-'>;

// Reading upper-cases the three leading tokens, skips unknown parameters and assigns only a complete
// specification. Writing puts the parameters in a fixed order ("uniport" after "append"). Valid when
// protocol and profile are both set. The bridge client reads and sets the fields directly.
class Transport : public Object {
 public:
  static constexpr uint32_t kNoSsrc = 0xFFFFFFFF;

  bool IsValid() const override { return !protocol_.empty() && !profile_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  std::string protocol_;        // "RTP"
  std::string profile_;         // "AVP"
  std::string lowerTransport_;  // "UDP", "TCP" or empty
  std::string cast_;            // "unicast", "multicast" or empty
  std::string source_;
  std::string destination_;
  PortRange interleaved_;
  bool append_ = false;
  int ttl_ = -1;
  int layers_ = -1;
  PortRange port_;
  PortRange clientPort_;
  PortRange serverPort_;
  uint32_t ssrc_ = kNoSsrc;
  MethodList mode_;
  bool uniport_ = false;

 private:
  bool ReadParameter(IStream& in);
};

// The value of "Transport": specifications separated by ", ".
using TransportList = List<Transport, ',', true>;

}  // namespace nq::protocol
