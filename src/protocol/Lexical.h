// The lexical elements of the message grammar: white space, decimal numbers, tokens, hexadecimal
// digits, percent escapes, backslash pairs, quoted strings and text lines.
#pragma once

#include <string>

#include "protocol/Object.h"

namespace nq::protocol {

// Linear white space: an optional line break followed by at least one SP or HT. Writes one SP.
class Whitespace : public Object {
 public:
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
};

// A decimal number without sign; -1 (invalid) by default. A number beyond the largest int fails the
// read (the whole digit run is consumed). Base of Hex, Escape and Status, which share its validity
// test and its FromString (the value becomes -1 when the text does not parse).
class Digits : public Object {
 public:
  Digits() = default;
  explicit Digits(int value) : value_(value) {}

  bool IsValid() const override { return value_ >= 0; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  using Object::operator==;
  using Object::operator!=;
  using Object::operator<;
  virtual bool operator==(int n) const { return value_ == n; }
  virtual bool operator!=(int n) const { return value_ != n; }
  virtual bool operator<=(int n) const { return value_ <= n; }
  virtual bool operator>=(int n) const { return value_ >= n; }
  virtual bool operator<(int n) const { return value_ < n; }
  virtual bool operator>(int n) const { return value_ > n; }
  virtual int Get() const { return value_; }
  virtual void Set(int value) { value_ = value; }

 protected:
  int value_ = -1;
};

// Reads a decimal run into value; false (value unchanged) when there is no digit or the number
// exceeds the largest int. The byte after the run is left unread.
bool ReadDecimal(IStream& in, int& value);

// A run of characters that are neither controls nor separators; bytes 0x80..0xFF count as token
// characters. Valid when not empty and made of token characters only.
class Token : public Object {
 public:
  Token() = default;
  explicit Token(const std::string& text) : text_(text) {}

  bool IsValid() const override;
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  const std::string& Text() const { return text_; }
  void SetText(const std::string& text) { text_ = text; }

 private:
  std::string text_;
};

// True when text is a valid token.
bool IsToken(const std::string& text);

// One hexadecimal digit (either case on reading, upper case on writing); valid 0..15.
class Hex : public Digits {
 public:
  Hex() = default;
  explicit Hex(int value) : Digits(value) {}
  bool IsValid() const override { return value_ >= 0 && value_ <= 15; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
};

// A percent escape "%XY" standing for one byte. A decoded 0 ("%00") becomes "_", so that an escape
// can never put a zero byte into a name or a path.
class Escape : public Digits {
 public:
  Escape() = default;
  explicit Escape(int value) : Digits(value) {}
  bool IsValid() const override { return true; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
};

// Writes the escape of one byte ("%2F").
void WriteEscape(OStream& out, unsigned char c);

// A backslash followed by one character below 0x80; 0xFF (invalid) by default.
class QuotedPair : public Object {
 public:
  QuotedPair() = default;
  explicit QuotedPair(char value) : value_(value) {}
  bool IsValid() const override { return static_cast<unsigned char>(value_) < 0x80; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  char Get() const { return value_; }

 private:
  char value_ = static_cast<char>(0xFF);
};

// A double-quoted string; holds the unquoted, unescaped text. A run of white space inside reads as
// one SP. Writing escapes only the double quote.
class QuotedString : public Object {
 public:
  QuotedString() = default;
  explicit QuotedString(const std::string& text) : text_(text) {}
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text) { text_ = text; }

 private:
  std::string text_;
};

// One text line. Reading appends up to CR, CR LF, LF or the end (terminator not stored) and always
// succeeds. Writing turns every inner line break into one SP and ends with CR LF, so a line can
// never break the text it is written into.
class Line : public Object {
 public:
  Line() = default;
  explicit Line(const std::string& text) : text_(text) {}
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  TextBuffer& Text() { return text_; }
  const TextBuffer& Text() const { return text_; }

 private:
  TextBuffer text_;
};

}  // namespace nq::protocol
