// Fuzz target: the texts a host or a configuration hands the library: socket parameter texts
// ("family#type$host:service(key=value,...)"), DSCP names, the RTP protocol setting with the race's locator
// options, and the trace settings read from the environment. The first byte chooses the reader.
#include <stdlib.h>

#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "rtp/RtpConnect.h"
#include "runtime/Socket.h"
#include "runtime/Trace.h"

namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const char* text : {"udp$127.0.0.1:5004(ttl=255,dscp=EF)", "ipv6#tcp$[::1]:rtsp(dscp=AF41,rcvbuf=65536)",
                           "ipv4#dgram$*:0", "tcp$host.example:554", "auto", "udp", "local#stream$/tmp/socket"})
    for (char selector : {'\0', '\1', '\3'}) seeds.push_back(std::string(1, selector) + text);
  for (const char* dscp : {"EF", "CS7", "AF43", "63", "DEFAULT", "64"}) seeds.push_back(std::string(1, '\2') + dscp);
  // Trace settings: history level, history size, suppressed files, verbose level, one per line.
  seeds.push_back(std::string(1, '\4') + "5\n1000\nSocket.cpp;Trace.cpp\n0x3");
  seeds.push_back(std::string(1, '\4') + "debug\n 99999999999\n;;\n-1");
  return seeds;
}

void SocketTexts(const std::string& text) {
  std::string host, service;
  int family = 0, type = 0, protocol = 0;
  Socket::Options options;
  (void)Socket::ParseParameter(text, host, service, family, type, protocol, options);
  (void)Socket::ParseParameter(text, host, service, family, type, protocol);
  uint16_t port = 0;
  (void)Socket::GetParameterInfo(text, host, service);
  (void)Socket::GetParameterInfo(text, host, port);
  (void)Socket::GetParameterInfo(text, host, port, family, type, protocol);
}

// Sets the trace variables from the lines of text (missing lines leave a variable unset), reads them as
// start-up does, and returns the trace facility and the environment to their defaults.
void TraceSettings(const std::string& text) {
  static const char* const kNames[] = {"NQHISTLOG", "NQHISTSIZE", "NQSUPPRESS", "NQVERBOSE"};
  size_t start = 0;
  for (const char* name : kNames) {
    if (start > text.size()) break;
    const size_t end = text.find('\n', start);
    const std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (value.find('\0') == std::string::npos) setenv(name, value.c_str(), 1);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
  }
  (void)TraceReadEnvironment();
  for (const char* name : kNames) unsetenv(name);
  TraceResetForTesting();
}

}  // namespace

NQ_FUZZ_TARGET(host_texts, Seeds) {
  const int selector = nq::fuzz::TakeSelector(data, size);
  if (selector < 0) return;
  const std::string text = nq::fuzz::Text(data, size);
  switch (selector % 5) {
    case 0:
    case 1:
      SocketTexts(text);
      break;
    case 2:
      (void)Socket::ParseDscp(text);
      (void)Socket::GetServicePort(text, selector & 8 ? "tcp" : "udp");
      break;
    case 3: {
      // The protocol setting as the race reads it, and a locator with the race's options added.
      std::string host;
      uint16_t port = 0;
      int family = 0, type = 0, protocol = 0;
      (void)Socket::GetParameterInfo(text, host, port, family, type, protocol);
      const std::string locator = nq::RtpConnect::AddOptions(text, selector >> 3);
      SocketTexts(locator);
      break;
    }
    default:
      TraceSettings(text);
      break;
  }
}
