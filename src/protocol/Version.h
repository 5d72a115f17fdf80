// The parts of a start line: protocol version ("RTSP/1.0"), status code and reason phrase, with the
// table of reason phrases.
#pragma once

#include <string>

#include "protocol/Lexical.h"
#include "protocol/Object.h"

namespace nq::protocol {

// name "/" major "." minor. Unset: empty name, -1, -1. Valid when the name is non-empty and both
// numbers are 0 or more. FromString resets to unset when the text does not parse.
class Version : public Object {
 public:
  Version() = default;
  Version(const std::string& name, int major, int minor) : name_(name), major_(major), minor_(minor) {}

  bool IsValid() const override { return !name_.empty() && major_ >= 0 && minor_ >= 0; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  virtual void Assign(const Version& other) { *this = other; }
  virtual bool Equals(const Version& other) const {
    return name_ == other.name_ && major_ == other.major_ && minor_ == other.minor_;
  }

  const std::string& Name() const { return name_; }
  int Major() const { return major_; }
  int Minor() const { return minor_; }

 private:
  std::string name_;
  int major_ = -1;
  int minor_ = -1;
};

// A status code; -1 when unset. Written as three digits below 1000 ("005").
class Status : public Digits {
 public:
  Status() = default;
  explicit Status(int code) : Digits(code) {}
  void Write(OStream& out) const override;
  using Digits::operator==;
  using Digits::operator!=;
  virtual bool operator==(const Status& other) const { return value_ == other.value_; }
  virtual bool operator!=(const Status& other) const { return value_ != other.value_; }
  virtual bool IsInformational() const { return value_ >= 100 && value_ <= 199; }
  virtual bool IsSuccess() const { return value_ >= 200 && value_ <= 299; }
  virtual bool IsRedirect() const { return value_ >= 300 && value_ <= 399; }
  virtual bool IsClientError() const { return value_ >= 400 && value_ <= 499; }
  virtual bool IsServerError() const { return value_ >= 500 && value_ <= 599; }
};

// The phrase after a status code. Reading takes everything up to the first control character other
// than HT and always succeeds; writing turns control characters (other than HT) into blanks, so a
// phrase never breaks the start line. Always valid.
class Reason : public Object {
 public:
  Reason() = default;
  explicit Reason(const std::string& text) : text_(text) {}
  // The phrase of the code from the reason table, or of its class for a code the table lacks.
  explicit Reason(const Status& status);
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The reason table: the phrase of a status code.
std::string ReasonText(int code);

}  // namespace nq::protocol
