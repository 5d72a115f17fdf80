// The "Date" header value and its parts: time of day, weekday and month. Three forms are read (RFC
// 1123, RFC 850 and asctime); the RFC 1123 form is written.
#pragma once

#include <ctime>
#include <string>

#include "protocol/Lexical.h"
#include "protocol/Object.h"

namespace nq::protocol {

// hh ":" mm ":" ss; -1 each when unset. Valid when hour is 0-23, minute 0-59 and second 0-61.
class Time : public Object {
 public:
  Time() = default;
  Time(int hour, int minute, int second) : hour_(hour), minute_(minute), second_(second) {}

  bool IsValid() const override;
  bool Read(IStream& in) override;
  // Two digits each.
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  int hour_ = -1;
  int minute_ = -1;
  int second_ = -1;
};

// 0 Sunday to 6 Saturday. Reading accepts a token that begins with the three-letter name in any case
// ("Sunday", "SUN"); writing gives the three-letter name.
class Weekday : public Digits {
 public:
  Weekday() = default;
  explicit Weekday(int value) : Digits(value) {}
  bool IsValid() const override { return value_ >= 0 && value_ <= 6; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
};

// 0 January to 11 December. Reading accepts exactly the three-letter name in any case; writing gives
// the three-letter name.
class Month : public Digits {
 public:
  Month() = default;
  explicit Month(int value) : Digits(value) {}
  bool IsValid() const override { return value_ >= 0 && value_ <= 11; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
};

// A broken-down calendar time in UTC. Written as "Sun, 06 Nov 1994 08:49:37 GMT". A two-digit (below
// 1000) year read from the wire is taken as 2000 plus the number, so "94" is 2094.
class Date : public Object {
 public:
  // The current wall-clock time in UTC.
  Date();
  explicit Date(const std::tm& fields) : tm_(fields) {}

  // The first eight fields are not all zero and each is within its range.
  bool IsValid() const override;
  // A date that reads but is out of range (day 32, hour 25) fails and changes nothing.
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  // All fields zero (an invalid date) when the text does not read.
  Object& FromString(const std::string& text) override;

  std::tm tm_{};
};

}  // namespace nq::protocol
