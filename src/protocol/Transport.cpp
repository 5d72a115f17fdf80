// The "Transport" specification: reading its parameters and writing them in order.
#include "protocol/Transport.h"

#include <cstdio>

#include "protocol/Lexical.h"
#include "protocol/Url.h"
#include "runtime/Text.h"

namespace nq::protocol {

namespace {

// Consumes c only when it is next. The cast makes a byte above 0x7F compare equal to the
// non-negative value Peek gives.
bool Take(IStream& in, char c) {
  if (in.Peek() != static_cast<unsigned char>(c)) return false;
  in.Skip(1);
  return true;
}

bool ReadUpperToken(IStream& in, std::string& text) {
  Token token;
  if (!token.Read(in)) return false;
  text = ToUpper(token.Text());
  return true;
}

// At least one hexadecimal digit; more than 32 bits fails.
bool ReadHex32(IStream& in, uint32_t& value) {
  // The value is kept in 64 bits and checked after each digit, so overflow is caught before it
  // wraps. "FFFFFFFF" reads as 4294967295, while "1FFFFFFFF" fails at its ninth digit. Leading
  // zeros keep the value small and pass.
  uint64_t result = 0;
  int digits = 0;
  for (Hex digit; digit.Read(in); ++digits) {
    result = result * 16 + static_cast<uint64_t>(digit.Get());
    if (result > 0xFFFFFFFFull) return false;
  }
  if (digits == 0) return false;
  value = static_cast<uint32_t>(result);
  return true;
}

bool IsUnknownValueChar(int c) {
  if (IsAlphaNumeric(c)) return true;
  switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case '+': case ',': case '-': case '.': case '_':
      return true;
    default:
      return false;
  }
}

void WriteRange(OStream& out, const char* name, const PortRange& range) {
  if (!range.IsValid()) return;
  out.Put(';');
  out.WriteText(name);
  out.Put('=');
  range.Write(out);
}

}  // namespace

bool Transport::Read(IStream& in) {
  // Parsed into a fresh object and assigned only at the end, so a failed read leaves this one
  // unchanged.
  Transport parsed;
  if (!ReadUpperToken(in, parsed.protocol_) || !Take(in, '/') || !ReadUpperToken(in, parsed.profile_)) return false;
  // The lower transport is optional, but a "/" with no token after it fails.
  if (Take(in, '/') && !ReadUpperToken(in, parsed.lowerTransport_)) return false;
  while (Take(in, ';')) {
    // This applies only at the end of input. Anywhere else each ";" must start a parameter, and
    // any character other than ";" after a parameter ends the specification unread, such as the
    // "," of a list.
    if (in.AtEnd()) break;  // a trailing ";"
    if (!parsed.ReadParameter(in)) return false;
  }
  *this = parsed;
  return true;
}

bool Transport::ReadParameter(IStream& in) {
  Token token;
  if (!token.Read(in)) return false;
  const std::string& name = token.Text();
  // Names are compared exactly, and the last cast read wins.
  if (name == "unicast" || name == "multicast") {
    cast_ = name;
    return true;
  }
  if (name == "append" || name == "uniport") {
    (name == "append" ? append_ : uniport_) = true;
    return true;
  }
  if (name == "destination") {
    // "destination" alone is accepted and keeps the old value. "source" below needs both "=" and a
    // host.
    if (!Take(in, '=')) return true;
    Host host;
    if (!host.Read(in)) return false;
    destination_ = host.Text();
    return true;
  }
  if (name == "source") {
    Host host;
    if (!Take(in, '=') || !host.Read(in)) return false;
    source_ = host.Text();
    return true;
  }
  PortRange* range = name == "interleaved" ? &interleaved_
                     : name == "port"      ? &port_
                     : name == "client_port" ? &clientPort_
                     : name == "server_port" ? &serverPort_
                                             : nullptr;
  // Ranges, "ttl", "layers" and "ssrc" all require "=" and a value. A missing one fails the whole
  // specification.
  if (range != nullptr) return Take(in, '=') && range->Read(in);
  if (name == "ttl") return Take(in, '=') && ReadDecimal(in, ttl_);
  if (name == "layers") return Take(in, '=') && ReadDecimal(in, layers_);
  // An ssrc of FFFFFFFF equals kNoSsrc, so Write leaves it out.
  if (name == "ssrc") return Take(in, '=') && ReadHex32(in, ssrc_);
  if (name == "mode") {
    if (!Take(in, '=')) return false;
    // Quotes are optional on reading, but an opening quote needs its closing one.
    const bool quoted = Take(in, '"');
    MethodList mode;
    if (!mode.Read(in)) return false;
    if (quoted && !Take(in, '"')) return false;
    mode_ = mode;
    return true;
  }
  // Unknown parameter: its value is skipped.
  if (Take(in, '=')) {
    // A quoted value is read whole, and its result decides the parameter. An unquoted value stops
    // at the first character outside IsUnknownValueChar.
    if (in.Peek() == '"') {
      QuotedString quoted;
      return quoted.Read(in);
    }
    while (in.Peek() >= 0 && IsUnknownValueChar(in.Peek())) in.Skip(1);
  }
  // An unknown name without "=" is accepted as a flag and dropped.
  return true;
}

void Transport::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(protocol_);
  out.Put('/');
  out.WriteText(profile_);
  if (!lowerTransport_.empty()) {
    out.Put('/');
    out.WriteText(lowerTransport_);
  }
  if (!cast_.empty()) {
    out.Put(';');
    out.WriteText(cast_);
  }
  if (!source_.empty()) {
    out.WriteText(";source=");
    out.WriteText(source_);
  }
  if (!destination_.empty()) {
    out.WriteText(";destination=");
    out.WriteText(destination_);
  }
  WriteRange(out, "interleaved", interleaved_);
  if (append_) out.WriteText(";append");
  if (uniport_) out.WriteText(";uniport");
  // -1 marks an absent value here and for layers_.
  if (ttl_ >= 0) out.WriteText(";ttl=" + std::to_string(ttl_));
  if (layers_ >= 0) out.WriteText(";layers=" + std::to_string(layers_));
  WriteRange(out, "port", port_);
  WriteRange(out, "client_port", clientPort_);
  WriteRange(out, "server_port", serverPort_);
  if (ssrc_ != kNoSsrc) {
    char text[16];
    // Written as eight upper-case hexadecimal digits with leading zeros: 0x1A2B goes out as
    // "00001A2B".
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(ssrc_));
    out.WriteText(";ssrc=");
    out.WriteText(text);
  }
  if (mode_.IsValid()) {
    // The mode is always written quoted, whether or not it was read with quotes.
    out.WriteText(";mode=\"");
    mode_.Write(out);
    out.Put('"');
  }
}

Object& Transport::FromString(const std::string& text) {
  IStream in(text);
  // A failed read resets every field to its default.
  if (!Read(in)) *this = Transport();
  return *this;
}

}  // namespace nq::protocol
