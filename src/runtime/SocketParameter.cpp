// Socket parameter texts: "family#type$host:service(key=value,...)" read into their parts, service names and
// numbers, and the DSCP names.
#include "runtime/Socket.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/Sockets.h"
#include "runtime/Text.h"

namespace {

// Empty text is not a number here, so an empty service never counts as a port.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The value of a text of decimal digits, stopping at 65536 however many digits follow.
uint32_t DecimalPort(const std::string& digits) {
  // Returning once the value passes 65535 keeps the sum from overflowing on long inputs; leading
  // zeros do no harm, so "0080" gives 80 and "70000" gives 65536.
  uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFFu) return 0x10000u;
  }
  return value;
}

}  // namespace

// Splits the text in one pass: each separator moves the characters gathered so far into its part,
// so "IPv4#TCP$[::1]:80(ttl=5,dscp=EF)" gives family "IPv4", type "TCP", host "::1", service "80"
// and options ttl=5 and dscp=EF. A separator met twice keeps the later part, because swap hands
// the earlier one back to current, which is then cleared.
bool Socket::ParseParameter(const std::string& text, std::string& host, std::string& service, int& family,
                            int& type, int& protocol, Options& options) {
  std::string familyText, typeText, hostText, serviceText, optionsText, current;
  bool colon = false;
  bool serviceStored = false;
  int depth = 0;
  for (char c : text) {
    // Brackets let a host hold ':' and the other separators. The outermost pair is dropped and
    // inner pairs are kept, so "[[a]]" gives "[a]".
    if (c == '[') {
      if (depth++ > 0) current += c;
      continue;
    }
    // A ']' outside brackets falls through to the switch as an ordinary character.
    if (c == ']' && depth > 0) {
      if (--depth > 0) current += c;
      continue;
    }
    if (depth > 0) {
      current += c;
      continue;
    }
    switch (c) {
      case '#':
        familyText.swap(current);
        break;
      case '$':
        typeText.swap(current);
        break;
      case ':':
        hostText.swap(current);
        colon = true;
        break;
      case '(':
        serviceText.swap(current);
        serviceStored = true;
        break;
      case ')':
        optionsText.swap(current);
        break;
      default:
        current += c;
        continue;
    }
    current.clear();
  }
  // What follows the last separator is the service, as in "host:80" with no options.
  if (!current.empty()) {
    if (serviceStored) {
      // Text after a complete service, as when the options' closing parenthesis is missing.
      SetLastError(SOCKET_INVALID_ARGUMENT);
      return false;
    }
    serviceText = current;
  }
  // Without a colon a lone token is a service only when it names a port.
  if (!colon && hostText.empty() && !serviceText.empty() && serviceText != "*" &&
      GetServicePort(serviceText, std::string()) == 0) {
    hostText.swap(serviceText);
  }

  // Names compare without case; an empty part or "*" means any, and an unrecognised name makes the
  // whole parse fail.
  const std::string familyUpper = ToUpper(familyText);
  if (familyUpper.empty() || familyUpper == "*" || familyUpper == "UNSPEC" || familyUpper == "AF_UNSPEC" ||
      familyUpper == "PF_UNSPEC")
    family = SOCKET_FAMILY_UNSPEC;
  else if (familyUpper == "IP" || familyUpper == "IPV4" || familyUpper == "INET" || familyUpper == "AF_INET" ||
           familyUpper == "PF_INET")
    family = SOCKET_FAMILY_IPV4;
  else if (familyUpper == "IPV6" || familyUpper == "INET6" || familyUpper == "AF_INET6" || familyUpper == "PF_INET6")
    family = SOCKET_FAMILY_IPV6;
  else if (familyUpper == "UNIX" || familyUpper == "AF_UNIX" || familyUpper == "PF_UNIX")
    family = SOCKET_FAMILY_LOCAL;
  else
    return false;

  const std::string typeUpper = ToUpper(typeText);
  if (typeUpper.empty() || typeUpper == "*")
    type = SOCKET_TYPE_ANY;
  else if (typeUpper == "TCP" || typeUpper == "STREAM" || typeUpper == "SOCK_STREAM")
    type = SOCKET_TYPE_STREAM;
  else if (typeUpper == "UDP" || typeUpper == "DGRAM" || typeUpper == "SOCK_DGRAM")
    type = SOCKET_TYPE_DATAGRAM;
  else
    return false;

  // Only a key's leading blanks are skipped, so other blanks stay in the key or value. For
  // "a,b=,c=d" only c=d is kept: a has no '=' and b has an empty value.
  options.clear();
  size_t at = 0;
  while (at < optionsText.size()) {
    while (at < optionsText.size() && std::isspace(static_cast<unsigned char>(optionsText[at]))) ++at;
    const size_t keyEnd = optionsText.find_first_of("=,", at);
    const std::string key = optionsText.substr(at, keyEnd == std::string::npos ? std::string::npos : keyEnd - at);
    if (keyEnd == std::string::npos) break;  // a key without "=" at the end is dropped
    if (optionsText[keyEnd] == ',') {
      at = keyEnd + 1;
      continue;
    }
    const size_t valueEnd = optionsText.find(',', keyEnd + 1);
    const std::string value =
        optionsText.substr(keyEnd + 1, valueEnd == std::string::npos ? std::string::npos : valueEnd - keyEnd - 1);
    // A later duplicate key overwrites the earlier value.
    if (!key.empty() && !value.empty()) options[key] = value;
    if (valueEnd == std::string::npos) break;
    at = valueEnd + 1;
  }

  host = hostText;
  service = serviceText;
  protocol = 0;
  return true;
}

bool Socket::ParseParameter(const std::string& text, std::string& host, std::string& service, int& family,
                            int& type, int& protocol) {
  Options options;
  return ParseParameter(text, host, service, family, type, protocol, options);
}

bool Socket::GetParameterInfo(const std::string& text, std::string& host, std::string& service) {
  int family, type, protocol;
  return ParseParameter(text, host, service, family, type, protocol);
}

bool Socket::GetParameterInfo(const std::string& text, std::string& host, uint16_t& port) {
  int family, type, protocol;
  return GetParameterInfo(text, host, port, family, type, protocol);
}

bool Socket::GetParameterInfo(const std::string& text, std::string& host, uint16_t& port, int& family, int& type,
                              int& protocol) {
  std::string service;
  if (!ParseParameter(text, host, service, family, type, protocol)) return false;
  // Only an all-digit service past 65535 is rejected. A named service such as "http" is not looked
  // up here: strtoul stops at its first letter and gives port 0, as it does for an empty service.
  if (IsPortOutOfRange(service)) {
    SetLastError(SOCKET_INVALID_ARGUMENT);
    return false;
  }
  port = static_cast<uint16_t>(std::strtoul(service.c_str(), nullptr, 10));
  return true;
}

uint16_t Socket::GetServicePort(const std::string& service, const std::string& protocol) {
  if (service.empty()) return 0;
  if (AllDigits(service)) {
    // A number past 65535 names no port: 0, as for an unknown service, never the number cut to 16 bits,
    // which is another port.
    const uint32_t port = DecimalPort(service);
    return port > 0xFFFFu ? 0 : static_cast<uint16_t>(port);
  }
  // ParseParameter treats a 0 result from here as "not a port".
  return nq::platform::LookUpServicePort(service, protocol);
}

bool Socket::IsPortOutOfRange(const std::string& service) {
  return AllDigits(service) && DecimalPort(service) > 0xFFFFu;
}

// Names are case-insensitive. CSn gives 8n (CS1 is 8, CS7 is 56); AFxy gives 8x+2y, so AF11 is 10
// and AF43 is 38; EF is 46.
int Socket::ParseDscp(const std::string& text) {
  const std::string name = ToUpper(text);
  if (name == "DEFAULT") return 0;
  if (name == "EF") return 46;
  if (name.size() == 3 && name.compare(0, 2, "CS") == 0 && name[2] >= '1' && name[2] <= '7') return 8 * (name[2] - '0');
  if (name.size() == 4 && name.compare(0, 2, "AF") == 0 && name[2] >= '1' && name[2] <= '4' && name[3] >= '1' &&
      name[3] <= '3')
    return 8 * (name[2] - '0') + 2 * (name[3] - '0');
  // Plain numbers of up to three digits pass when at most 63, the six-bit range; "64" and "0100"
  // give -1, as any other name does.
  if (AllDigits(name) && name.size() <= 3) {
    const int value = std::atoi(name.c_str());
    if (value <= 63) return value;
  }
  return -1;
}
