// Session identifiers, "Session" values and text/parameters bodies.
#include "protocol/Session.h"

#include "protocol/Url.h"
#include "runtime/Text.h"

namespace nq::protocol {

namespace {
// Read stops at any character outside this class, and Write escapes any byte outside it.
bool IsIdChar(int c) {
  if (IsAlphaNumeric(c)) return true;
  switch (c) {
    case '$': case '-': case '_': case '.': case '+':
      return true;
    default:
      return false;
  }
}
}  // namespace

// ---- SessionId ----

SessionId::SessionId() {
  // Each character is '0' plus RandomUniform(1, 9), and the loop always gives kGeneratedLength
  // characters.
  for (int i = 0; i < kGeneratedLength; ++i) text_ += static_cast<char>('0' + RandomUniform(1, 9));
}

// A text that does not read leaves the identifier empty, not random.
SessionId::SessionId(const std::string& text) { FromString(text); }

bool SessionId::Read(IStream& in) {
  std::string text;
  ReadEscapedText(in, IsIdChar, text);  // a "%" that starts no escape ends the identifier, unread
  // The return of ReadEscapedText is not checked, so "ab%zz" reads as "ab". Only an empty result
  // fails, and then text_ stays unchanged.
  if (text.empty()) return false;
  text_ = text;
  return true;
}

void SessionId::Write(OStream& out) const { WriteEscapedText(out, text_, IsIdChar); }

Object& SessionId::FromString(const std::string& text) {
  IStream in(text);
  // Text after the identifier is ignored: "ab cd" gives "ab".
  if (!Read(in)) text_.clear();
  return *this;
}

// ---- Session ----

bool Session::Read(IStream& in) {
  // Built from an empty text so that no random identifier is generated for this temporary.
  SessionId id{std::string()};
  if (!id.Read(in)) return false;
  Digits timeout;
  // The timeout is optional. Any other character after the identifier stays unread.
  if (in.Peek() == ';') {
    in.Skip(1);
    Token name;
    // Any other parameter name fails the whole value. Names are compared exactly, so "Timeout"
    // fails too.
    if (!name.Read(in) || name.Text() != "timeout") return false;
    if (in.Peek() != '=') return false;
    in.Skip(1);
    if (!timeout.Read(in)) return false;
  }
  // Assigned only once everything has read, so a failed read changes nothing.
  id_ = id;
  timeout_ = timeout;
  return true;
}

void Session::Write(OStream& out) const {
  // An invalid session writes nothing, and the timeout follows only when it is valid.
  if (!IsValid()) return;
  id_.Write(out);
  if (timeout_.IsValid()) {
    out.WriteText(";timeout=");
    timeout_.Write(out);
  }
}

Object& Session::FromString(const std::string& text) {
  IStream in(text);
  // A failed read resets to an empty identifier and the default timeout.
  if (!Read(in)) *this = Session();
  return *this;
}

// ---- TextParameters ----

bool TextParameters::Read(IStream& in) {
  std::vector<Pair> pairs;
  for (;;) {
    while (in.Peek() == '\r' || in.Peek() == '\n') in.Skip(1);
    if (in.AtEnd()) break;
    Pair pair;
    for (int c = in.Peek(); c >= 0 && c != ':' && c != '\r' && c != '\n'; c = in.Peek()) {
      pair.first += static_cast<char>(c);
      in.Skip(1);
    }
    if (in.Peek() == ':') {
      in.Skip(1);
      while (in.Peek() == ' ' || in.Peek() == '\t') in.Skip(1);
    }
    for (int c = in.Peek(); c >= 0 && c != '\r' && c != '\n'; c = in.Peek()) {
      pair.second += static_cast<char>(c);
      in.Skip(1);
    }
    if (!pair.first.empty() || !pair.second.empty()) pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) return false;
  pairs_ = std::move(pairs);
  return true;
}

void TextParameters::Write(OStream& out) const {
  if (!IsValid()) return;
  for (const Pair& pair : pairs_) {
    if (pair.first.empty()) continue;
    out.WriteText(pair.first);
    if (!pair.second.empty()) {
      out.WriteText(": ", 2);
      out.WriteText(pair.second);
    }
    out.WriteText("\r\n", 2);
  }
}

Object& TextParameters::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) pairs_.clear();
  return *this;
}

}  // namespace nq::protocol
