// Media types ("text/html; charset=utf-8") with extension mapping and Accept negotiation, and the
// products, comments and entries of "User-Agent" and "Server" values.
#pragma once

#include <string>

#include "protocol/Fields.h"
#include "protocol/List.h"
#include "protocol/Object.h"

namespace nq::protocol {

using ParameterList = List<Parameter, ';', true>;  // the parameters of a media type

// type "/" subtype [";" parameters]; type and subtype are lower-cased on reading (constants built in
// code keep their case, e.g. audio/PCMU); the empty entries of a doubled or trailing ";" are dropped.
// Valid when type and subtype are non-empty. FromString resets to empty when the text does not parse.
class MediaType : public Object {
 public:
  MediaType() = default;
  MediaType(const std::string& type, const std::string& subtype) : type_(type), subtype_(subtype) {}

  bool IsValid() const override { return !type_.empty() && !subtype_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  // Same type, subtype and parameters.
  virtual bool Equals(const MediaType& other) const;
  virtual bool NotEquals(const MediaType& other) const { return !Equals(other); }

  const std::string& Type() const { return type_; }
  const std::string& Subtype() const { return subtype_; }
  ParameterList& Parameters() { return parameters_; }
  const ParameterList& Parameters() const { return parameters_; }

 private:
  std::string type_;
  std::string subtype_;
  ParameterList parameters_;
};

using MediaTypeList = List<MediaType, ',', true>;  // "Accept" values

// The media type of a file extension given without its dot (exact, case-sensitive);
// application/octet-stream for an unknown one.
MediaType FromExtension(const std::string& extension);

// The value of the first parameter named "q" (1.0 without one; an unreadable value counts as 1.0).
double AcceptWeight(const MediaType& type);
// 0 "*/*", 1 "*/sub", 2 "type/*", 3 "type/sub", 4 "type/sub" with parameters.
int AcceptSpecificity(const MediaType& type);

// Chooses the offered type that the accepted list ranks first (by weight, then specificity; an entry
// with q=0 removes the offer equal to it). True with the result stored; false leaves result unchanged.
bool NegotiateMediaType(MediaTypeList accepted, MediaTypeList offered, MediaType& result);

// name ["/" version]. Valid when the name is non-empty.
class Product : public Object {
 public:
  Product() = default;
  Product(const std::string& name, const std::string& version) : name_(name), version_(version) {}
  bool IsValid() const override { return !name_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
};

// A parenthesised comment, nested comments and backslash pairs included; holds the text with its
// outer parentheses. Nesting deeper than kMaxDepth levels, or a comment not closed before the end of
// input, fails the read. Valid when non-empty.
class Comment : public Object {
 public:
  static constexpr int kMaxDepth = 16;

  Comment() = default;
  explicit Comment(const std::string& text) : text_(text) {}
  bool IsValid() const override { return !text_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  const std::string& Text() const { return text_; }

 private:
  bool ReadNested(IStream& in, std::string& text, int depth);
  std::string text_;
};

// One entry of a "User-Agent" or "Server" value: a product, or else a comment. Valid (and IsProduct)
// only when the product has a name; an entry holding only a comment is invalid.
class UserAgentEntry : public Object {
 public:
  UserAgentEntry() = default;
  UserAgentEntry(const Product& product, const Comment& comment) : product_(product), comment_(comment) {}
  bool IsValid() const override { return IsProduct(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  bool IsProduct() const { return product_.IsValid(); }
  const Product& GetProduct() const { return product_; }
  const Comment& GetComment() const { return comment_; }

 private:
  Product product_;
  Comment comment_;
};

using UserAgent = List<UserAgentEntry, ' ', true>;  // "User-Agent" and "Server" values

}  // namespace nq::protocol
