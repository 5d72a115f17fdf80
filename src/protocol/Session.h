// The RTSP-style session: the session identifier, the "Session" header value with its timeout, and
// the text/parameters body of "name: value" lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "protocol/Lexical.h"
#include "protocol/Object.h"

namespace nq::protocol {

// A session identifier of letters, digits and "$-_.+" ("%" escapes decode on reading, other bytes
// are escaped on writing). Valid when not empty.
class SessionId : public Object {
 public:
  static constexpr int kGeneratedLength = 10;

  // A fresh identifier: kGeneratedLength random digits from "1" to "9".
  SessionId();
  // The identifier read from the text; empty when it does not read.
  explicit SessionId(const std::string& text);

  bool IsValid() const override { return !text_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The value of "Session": identifier [";timeout=" seconds]. Valid when the identifier is.
class Session : public Object {
 public:
  // An empty identifier and no timeout.
  Session() : id_(std::string()) {}
  explicit Session(const std::string& text) : id_(std::string()) { FromString(text); }

  bool IsValid() const override { return id_.IsValid(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  SessionId id_;
  Digits timeout_;  // seconds; -1 when absent
};

// The body of media type text/parameters: lines of name ": " value (": " and the value left out when
// the value is empty), each ended by CR LF. Pairs keep their order; duplicates are kept. Valid when
// not empty.
class TextParameters : public Object {
 public:
  using Pair = std::pair<std::string, std::string>;

  TextParameters() = default;
  TextParameters(const std::string& name, const std::string& value) { pairs_.emplace_back(name, value); }

  bool IsValid() const override { return !pairs_.empty(); }
  // Reads lines to the end of the input; fails when no pair was read.
  bool Read(IStream& in) override;
  // Pairs with an empty name are skipped.
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  std::vector<Pair> pairs_;
};

}  // namespace nq::protocol
