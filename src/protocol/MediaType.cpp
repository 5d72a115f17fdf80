// Media types, Accept negotiation, products, comments and user-agent entries.
#include "protocol/MediaType.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include "protocol/Lexical.h"
#include "runtime/Text.h"

namespace nq::protocol {

// ---- MediaType ----

bool MediaType::Read(IStream& in) {
  Token type, subtype;
  if (!type.Read(in)) return false;
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  if (c != '/') {
    in.Unget();
    return false;
  }
  if (!subtype.Read(in)) return false;
  ParameterList parameters;
  // Blanks right after the first ";" are skipped here; the list skips the blanks after later
  // separators itself.
  if (in.Peek() == ';') {
    in.Skip(1);
    while (in.Peek() == ' ' || in.Peek() == '\t') in.Skip(1);
    if (!parameters.Read(in)) return false;
    // A doubled or trailing ";" leaves an empty entry ("text/html; charset=utf-8;"): drop it, so that it
    // does not make the whole list invalid and unwritten.
    for (auto it = parameters.Begin(); it != parameters.End();)
      it = it->Name().empty() ? parameters.Erase(it) : std::next(it);
  }
  // Only type and subtype are lower-cased; parameters keep their case. A failed read leaves every
  // member unchanged.
  type_ = ToLower(type.Text());
  subtype_ = ToLower(subtype.Text());
  parameters_ = parameters;
  return true;
}

void MediaType::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(type_);
  out.Put('/');
  out.WriteText(subtype_);
  // The separator only when the list writes something (a list with an invalid entry writes nothing),
  // so that the text never ends in a dangling "; ".
  if (parameters_.IsValid()) {
    out.WriteText("; ", 2);
    parameters_.Write(out);
  }
}

Object& MediaType::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = MediaType();
  return *this;
}

bool MediaType::Equals(const MediaType& other) const {
  // Parameters are compared position by position, so the same parameters in another order are not
  // equal.
  return type_ == other.type_ && subtype_ == other.subtype_ && parameters_.Equals(other.parameters_);
}

MediaType FromExtension(const std::string& extension) {
  struct Entry {
    const char* extension;
    const char* type;
    const char* subtype;
  };
  static const Entry kTable[] = {
      {"gz", "application", "x-gzip"},        {"doc", "application", "msword"},
      {"pdf", "application", "pdf"},          {"ps", "application", "postscript"},
      {"ai", "application", "postscript"},    {"ppt", "application", "vnd.ms-powerpoint"},
      {"pps", "application", "vnd.ms-powerpoint"}, {"rtf", "application", "rtf"},
      {"tgz", "application", "x-compressed"}, {"z", "application", "x-compressed"},
      {"zip", "application", "zip"},          {"bmp", "image", "bmp"},
      {"gif", "image", "gif"},                {"jpeg", "image", "jpeg"},
      {"jpg", "image", "jpeg"},               {"jpe", "image", "jpeg"},
      {"png", "image", "png"},                {"tiff", "image", "tiff"},
      {"tif", "image", "tiff"},               {"ico", "image", "x-ico"},
      {"txt", "text", "plain"},               {"html", "text", "html"},
      {"htm", "text", "html"},                {"stm", "text", "html"},
      {"xml", "text", "xml"},                 {"lic", "text", "xml"},
      {"css", "text", "css"},                 {"js", "text", "javascript"},
      {"csv", "text", "csv"},                 {"rtx", "text", "richtext"},
      {"wav", "audio", "wave"},               {"ogg", "audio", "ogg"},
      {"mp3", "audio", "mp3"},                {"appcache", "text", "cache-manifest"},
  };
  // Linear search with no case folding: "JPG" matches nothing and falls through to
  // application/octet-stream.
  for (const Entry& entry : kTable)
    if (extension == entry.extension) return MediaType(entry.type, entry.subtype);
  return MediaType("application", "octet-stream");
}

// ---- negotiation ----

double AcceptWeight(const MediaType& type) {
  for (const Parameter& parameter : type.Parameters()) {
    if (parameter.Name() != "q") continue;
    const std::string& text = parameter.Value();
    double weight = 1.0;
    // from_chars parses a leading number and stops there: "0.5" and "0.5x" both give 0.5, while
    // "abc" reads nothing, so 1.0 is used.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), weight);
    return error == std::errc() && end != text.data() ? weight : 1.0;
  }
  return 1.0;
}

int AcceptSpecificity(const MediaType& type) {
  const bool anyType = type.Type() == "*";
  const bool anySubtype = type.Subtype() == "*";
  if (anyType && anySubtype) return 0;
  if (anyType) return 1;
  if (anySubtype) return 2;
  // A q parameter counts as a parameter too: "text/html;q=0.5" ranks 4, the same as
  // "text/html;level=1".
  return type.Parameters().Empty() ? 3 : 4;
}

bool NegotiateMediaType(MediaTypeList accepted, MediaTypeList offered, MediaType& result) {
  if (accepted.Empty()) accepted.PushBack(MediaType("*", "*"));
  std::vector<MediaType> entries(accepted.begin(), accepted.end());
  std::stable_sort(entries.begin(), entries.end(), [](const MediaType& a, const MediaType& b) {
    const double wa = AcceptWeight(a), wb = AcceptWeight(b);
    if (wa != wb) return wa > wb;
    return AcceptSpecificity(a) > AcceptSpecificity(b);
  });
  for (const MediaType& entry : entries) {
    bool refused = false;
    for (const Parameter& parameter : entry.Parameters())
      if (parameter.ToString() == "q=0") refused = true;
    if (!refused) continue;
    // Only the first offer equal to the entry is removed; the entry itself stays in the ranking.
    for (auto offer = offered.Begin(); offer != offered.End(); ++offer)
      if (offer->Equals(entry)) {
        offered.Erase(offer);
        break;
      }
  }
  // The first entry in rank order that matches any offer wins, and for that entry the earliest
  // matching offer.
  for (const MediaType& entry : entries) {
    for (const MediaType& offer : offered) {
      // A "*" in the entry matches anything; otherwise type and subtype must be equal as stored,
      // and reading lower-cases them.
      if ((entry.Type() != "*" && entry.Type() != offer.Type()) ||
          (entry.Subtype() != "*" && entry.Subtype() != offer.Subtype()))
        continue;
      MediaType chosen(offer.Type(), offer.Subtype());
      bool skippedWeight = false;
      for (const Parameter& parameter : entry.Parameters()) {
        if (!skippedWeight && parameter.Name() == "q") {
          skippedWeight = true;
          continue;
        }
        chosen.Parameters().PushBack(parameter);
      }
      result = chosen;
      return true;
    }
  }
  return false;
}

// ---- Product ----

bool Product::Read(IStream& in) {
  Token name, version;
  if (!name.Read(in)) return false;
  if (in.Peek() == '/') {
    in.Skip(1);
    // A "/" must be followed by a version token, or the whole product fails.
    if (!version.Read(in)) return false;
  }
  name_ = name.Text();
  version_ = version.Text();
  return true;
}

void Product::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(name_);
  if (!version_.empty()) {
    out.Put('/');
    out.WriteText(version_);
  }
}

// ---- Comment ----

bool Comment::ReadNested(IStream& in, std::string& text, int depth) {
  // depth is 1 for the outer parentheses and each nested level adds one, so the seventeenth level
  // is refused.
  if (depth > kMaxDepth || in.Peek() != '(') return false;
  in.Skip(1);
  text += '(';
  for (;;) {
    const int c = in.Peek();
    if (c < 0) return false;  // not closed before the end of input
    if (c == '(') {
      // Nested comments append into the same text, so the stored result keeps every inner
      // parenthesis.
      if (!ReadNested(in, text, depth + 1)) return false;
    } else if (c == '\\') {
      QuotedPair pair;
      // Handling the pair here stops an escaped "(" or ")" from opening or closing a level.
      if (!pair.Read(in)) return false;
      text += pair.ToString();
    } else {
      in.Skip(1);
      text += static_cast<char>(c);
      // The closing parenthesis is appended before returning, so each level's text holds both of
      // its parentheses.
      if (c == ')') return true;
    }
  }
}

bool Comment::Read(IStream& in) {
  std::string text;
  // The text is built in a local string, so a failed read leaves text_ as it was.
  if (!ReadNested(in, text, 1)) return false;
  text_ = text;
  return true;
}

void Comment::Write(OStream& out) const { out.WriteText(text_); }

// ---- UserAgentEntry ----

bool UserAgentEntry::Read(IStream& in) {
  Product product;
  // A product is tried first; a comment is read only when no product could be read.
  if (product.Read(in)) {
    product_ = product;
    // Each branch clears the other member, so an entry never mixes a product and a comment from
    // different reads.
    comment_ = Comment();
    return true;
  }
  Comment comment;
  if (!comment.Read(in)) return false;
  product_ = Product();
  comment_ = comment;
  return true;
}

void UserAgentEntry::Write(OStream& out) const {
  if (!IsValid()) return;
  product_.Write(out);
  if (!comment_.Text().empty()) {
    out.Put(' ');
    comment_.Write(out);
  }
}

}  // namespace nq::protocol
