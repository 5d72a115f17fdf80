// The body of media type application/x-www-form-urlencoded: name=value attributes joined by "&".
#pragma once

#include <string>

#include "protocol/List.h"
#include "protocol/Object.h"

namespace nq::protocol {

// name ["=" value], both decoded ("+" is a blank, "%XY" a byte). Valid when the name is not empty.
// Writing escapes "&", "+", "=" and every byte outside the plain set, and always writes the "=".
class UrlFormAttribute : public Object {
 public:
  UrlFormAttribute() = default;
  UrlFormAttribute(const std::string& name, const std::string& value) : name_(name), value_(value) {}

  bool IsValid() const override { return !name_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  // An empty attribute when the text does not read.
  Object& FromString(const std::string& text) override;
  virtual bool Equals(const UrlFormAttribute& other) const {
    return name_ == other.name_ && value_ == other.value_;
  }
  // Name less and value less (byte order). Not a strict weak order, so the standard sorts must not
  // be given it: UrlFormData::Sort is written to stay well defined for it.
  virtual bool Less(const UrlFormAttribute& other) const { return name_ < other.name_ && value_ < other.value_; }

  std::string name_;
  std::string value_;
};

// The attributes in the order read; duplicates are kept.
class UrlFormData : public List<UrlFormAttribute, '&', false> {
 public:
  UrlFormData() = default;
  // Empty when the text does not read.
  explicit UrlFormData(const std::string& text) { FromString(text); }

  // The value of the first attribute with exactly this name, else fallback.
  std::string Get(const std::string& name, const std::string& fallback) const;
  // The first attribute with exactly this name, or End().
  const_iterator Find(const std::string& name) const;
  iterator Find(const std::string& name);
  // Stable merge sort by UrlFormAttribute::Less. Hides List::Sort, whose standard sort assumes a
  // strict weak order that Less is not; this one only ever compares and moves, so any answers Less
  // gives leave it well defined, in O(n log n).
  void Sort();
};

}  // namespace nq::protocol
