// Fuzz target: the texts a host or a configuration hands the library: socket parameter texts
// ("family#type$host:service(key=value,...)"), DSCP names, the RTP protocol setting with the race's locator
// options, the trace settings read from the environment, audio format names ("L16-16K-MONO", from a control
// document's profile) and the central file's stream handle text. The first byte chooses the reader.
#include <stdlib.h>

#include <cinttypes>
#include <cstdio>

#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "audio/format/AudioFormat.h"
#include "audio/pktfile/CentralFile.h"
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
  for (const char* name : {"L16-16K-MONO", "speex-8k-mono", "PCMU", "L8-44K-STEREO", "SPEEX-48K-STEREO-L32"})
    seeds.push_back(std::string(1, '\5') + name);
  for (const char* handle : {"0x7f00a0b0c0d0", "0XFFFFFFFFFFFFFFFF", "1", "0x", "NULL", "0x00000000"})
    seeds.push_back(std::string(1, '\6') + handle);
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

// A format name that reads as a valid format: the format's own name reads back as the same format.
void FormatName(const std::string& text) {
  const nq::audio::AudioFormat format = nq::audio::AudioFormat::FromName(text);
  if (format.IsInvalid()) return;
  const std::string name = format.Name();
  if (nq::audio::AudioFormat::FromName(name) != format) {
    std::fprintf(stderr, "format name \"%s\" does not read back as its format\n", name.c_str());
    std::abort();
  }
  (void)format.PayloadType();
}

// A handle text that reads: the value is not 0, and its hexadecimal text, with and without "0x", reads
// back as the same value.
void HandleText(const std::string& text) {
  uintptr_t value = 0;
  if (!CentralFile::ParsePointerText(text, &value)) return;
  char hex[3 + 2 * sizeof(uintptr_t)];
  std::snprintf(hex, sizeof hex, "%" PRIxPTR, value);
  uintptr_t again = 0, prefixed = 0;
  if (value == 0 || !CentralFile::ParsePointerText(hex, &again) ||
      !CentralFile::ParsePointerText(std::string("0x") + hex, &prefixed) || again != value || prefixed != value) {
    std::fprintf(stderr, "handle text \"%s\" reads as %s, which does not read back\n", text.c_str(), hex);
    std::abort();
  }
}

}  // namespace

NQ_FUZZ_TARGET(host_texts, Seeds) {
  const int selector = nq::fuzz::TakeSelector(data, size);
  if (selector < 0) return;
  const std::string text = nq::fuzz::Text(data, size);
  switch (selector % 7) {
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
    case 4:
      TraceSettings(text);
      break;
    case 5:
      FormatName(text);
      break;
    default:
      HandleText(text);
      break;
  }
}
