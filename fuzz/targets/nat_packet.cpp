// Fuzz target: datagrams offered to the NAT mappers of both channels (replies, and media that is not NAT).
#include "FuzzTarget.h"
#include "rtp/NatMapper.h"
#include "rtp/NatPacket.h"

namespace {
// Each seed is made by the project's own formatters, so every one starts as a packet that the
// recognisers below are meant to accept.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  uint8_t out[512];
  uint16_t sequence = 0;
  // n is the length the formatter wrote into out, and only those bytes go into the seed.
  uint32_t n = FormatDataMapPacket("12345678", out, sizeof out, sequence);
  seeds.emplace_back(reinterpret_cast<char*>(out), n);
  n = FormatCtrlMapPacket("12345678", out, sizeof out);
  seeds.emplace_back(reinterpret_cast<char*>(out), n);
  n = FormatDataHeartbeatPacket(out, sizeof out);
  seeds.emplace_back(reinterpret_cast<char*>(out), n);
  n = FormatDataNatPacket(out, sizeof out, "ACK DEMAP", 3);
  seeds.emplace_back(reinterpret_cast<char*>(out), n);
  n = FormatCtrlNatPacket(out, sizeof out, "NACK DEMAP");
  seeds.emplace_back(reinterpret_cast<char*>(out), n);
  return seeds;
}
}  // namespace

NQ_FUZZ_TARGET(nat_packet, Seeds) {
  // The mappers and classifiers take a 32-bit length.
  const uint32_t length = static_cast<uint32_t>(size);
  DataNatMapper dataMapper;
  CtrlNatMapper ctrlMapper;
  // The 3 is the same value the ACK DEMAP seed is formatted with.
  dataMapper.OnSent(3);
  // ProcessReply only sees input that IsReply accepted; the classifiers below run on every input.
  if (dataMapper.IsReply(data, length)) dataMapper.ProcessReply(data, length);
  if (ctrlMapper.IsReply(data, length)) ctrlMapper.ProcessReply(data, length);
  (void)IsDataNatPacket(data, length);
  (void)IsCtrlNatPacket(data, length);
  (void)IsDataAckDemapPacket(data, length);
  (void)IsCtrlNackDemapPacket(data, length);
}
