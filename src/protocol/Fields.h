// Header fields (names with their canonical spelling, values, the header table), the name=value
// parameter and the request method.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "protocol/List.h"
#include "protocol/Object.h"

namespace nq::protocol {

// "name=value" of media types and challenges; the value is a token or a quoted string. Valid when
// both are non-empty. FromString empties both when the text does not parse.
class Parameter : public Object {
 public:
  Parameter() = default;
  Parameter(const std::string& name, const std::string& value) : name_(name), value_(value) {}
  bool IsValid() const override { return !name_.empty() && !value_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  void SetName(const std::string& name) { name_ = name; }
  void SetValue(const std::string& value) { value_ = value; }

 private:
  std::string name_;
  std::string value_;
};

// The canonical spelling of a header field name: the fixed exceptions ("CSeq", "WWW-Authenticate",
// "NQ", ...) exactly, otherwise lower case with an upper-case letter at the start and after each "-".
std::string CanonicalFieldName(const std::string& name);
// Writes a field name without control characters, SP, ":" and DEL.
void WriteFieldName(OStream& out, const char* name, size_t length);
// Writes a field value: leading SP and HT skipped when trimLeading is set; CR LF becomes one SP
// (swallowing one SP or HT directly after it, which undoes folding), and any other CR or LF becomes
// one SP, so that no value can start a header line of its own.
void WriteFieldValue(OStream& out, const char* value, size_t length, bool trimLeading);

// A header field name; reading stops at a control character, SP, ":" or DEL and stores the canonical
// spelling. Valid when non-empty.
class FieldName : public Object {
 public:
  FieldName() = default;
  explicit FieldName(const std::string& name) : text_(name) {}
  bool IsValid() const override { return !text_.Empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  const TextBuffer& Text() const { return text_; }

 private:
  TextBuffer text_;
};

// A header field value: leading blanks skipped, folded lines joined, up to the end of the line.
// Reading always succeeds.
class FieldBody : public Object {
 public:
  FieldBody() = default;
  explicit FieldBody(const std::string& value) : text_(value) {}
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  const TextBuffer& Text() const { return text_; }

 private:
  TextBuffer text_;
};

// "Name: value" (no line end on writing). Valid when the name is non-empty.
class Field : public Object {
 public:
  Field() = default;
  Field(const std::string& name, const std::string& value) : name_(name), value_(value) {}
  bool IsValid() const override { return !name_.Empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  std::string Name() const { return name_.str(); }
  std::string Value() const { return value_.str(); }
  void SetName(const std::string& name) { name_.Assign(name); }
  void SetValue(const std::string& value) { value_.Assign(value); }

 private:
  TextBuffer name_;
  TextBuffer value_;
};

// The header of a message: name -> value, ordered by name in byte order (so written sorted by name);
// entries of one name keep the order they were added in. Names are looked up exactly as given; only
// reading from the wire canonicalises them. Reading keeps repeats of "Set-Cookie" and
// "WWW-Authenticate" only; any other repeated name keeps its last value. Always valid.
class Fields : public Object {
 public:
  using Table = std::multimap<std::string, std::string>;
  using iterator = Table::iterator;
  using const_iterator = Table::const_iterator;

  // Reads fields until one fails to read (normally at the empty line ending the header, whose line
  // break stays unread). Always succeeds.
  bool Read(IStream& in) override;
  // Each entry as "name: value" CR LF.
  void Write(OStream& out) const override;

  // With replace and an existing entry: the first entry of the name takes the value. Otherwise a new
  // entry goes after the existing entries of the name.
  virtual void Set(const std::string& name, const std::string& value, bool replace);
  virtual std::vector<std::string> GetAll(const std::string& name) const;
  // The first value of the name.
  virtual bool Get(const std::string& name, std::string& out) const;
  virtual bool Has(const std::string& name) const;
  virtual std::string GetOr(const std::string& name, const std::string& fallback) const;
  virtual iterator Erase(iterator position);
  virtual void Remove(const std::string& name);
  virtual int Size() const;
  virtual bool Empty() const;
  virtual iterator Begin();
  virtual const_iterator Begin() const;
  virtual iterator End();
  virtual const_iterator End() const;

  // One entry per value, in order, under one name (never replacing).
  void Add(const std::string& name, const std::vector<std::string>& values);

  iterator begin() { return table_.begin(); }
  iterator end() { return table_.end(); }
  const_iterator begin() const { return table_.begin(); }
  const_iterator end() const { return table_.end(); }

 private:
  Table table_;
};

// A request method ("SETUP"). Read is a token; Write writes the name only when it is a valid token.
class Method : public Object {
 public:
  Method() = default;
  explicit Method(const std::string& name) : name_(name) {}
  bool IsValid() const override { return !name_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  bool Equals(const Method& other) const { return name_ == other.name_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

using MethodList = List<Method, ',', true>;

}  // namespace nq::protocol
