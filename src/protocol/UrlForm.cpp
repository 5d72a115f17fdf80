// URL-encoded form attributes and form data.
#include "protocol/UrlForm.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/Lexical.h"
#include "protocol/Url.h"

namespace nq::protocol {

namespace {

bool IsPlainFormChar(int c) {
  if (IsAlphaNumeric(c) || IsMark(c)) return true;
  switch (c) {
    case '$': case ',': case '/': case ':': case ';': case '?': case '@':
      return true;
    default:
      return false;
  }
}

bool IsPlainFormValueChar(int c) { return c == '=' || IsPlainFormChar(c); }

// Reads a decoded name (inValue false) or value (inValue true: "=" belongs to it); "+" stands for a
// blank. False on a "%" that starts no valid escape.
bool ReadFormText(IStream& in, bool inValue, std::string& text) {
  for (;;) {
    if (!ReadEscapedText(in, inValue ? IsPlainFormValueChar : IsPlainFormChar, text)) return false;
    if (in.Peek() != '+') return true;
    in.Skip(1);
    text += ' ';
  }
}

}  // namespace

bool UrlFormAttribute::Read(IStream& in) {
  std::string name, value;
  if (!ReadFormText(in, false, name)) return false;
  if (in.Peek() == '=') {
    in.Skip(1);
    if (!ReadFormText(in, true, value)) return false;
  }
  if (name.empty()) return false;
  name_ = name;
  value_ = value;
  return true;
}

void UrlFormAttribute::Write(OStream& out) const {
  // An attribute with an empty name writes nothing at all, not even the "=".
  if (!IsValid()) return;
  WriteEscapedText(out, name_, IsPlainFormChar);
  out.Put('=');
  // The value is escaped with the name's plain set, not the value set, so an "=" inside it is
  // escaped too.
  WriteEscapedText(out, value_, IsPlainFormChar);
}

Object& UrlFormAttribute::FromString(const std::string& text) {
  IStream in(text);
  // A failed parse clears both fields, leaving the attribute invalid instead of keeping what it
  // held before.
  if (!Read(in)) {
    name_.clear();
    value_.clear();
  }
  return *this;
}

std::string UrlFormData::Get(const std::string& name, const std::string& fallback) const {
  const_iterator found = Find(name);
  return found == End() ? fallback : found->value_;
}

UrlFormData::const_iterator UrlFormData::Find(const std::string& name) const {
  // A linear scan from the front, so when names repeat the earliest attribute wins.
  for (const_iterator it = Begin(); it != End(); ++it)
    if (it->name_ == name) return it;
  return End();
}

UrlFormData::iterator UrlFormData::Find(const std::string& name) {
  for (iterator it = Begin(); it != End(); ++it)
    if (it->name_ == name) return it;
  return End();
}

void UrlFormData::Sort() {
  // The sort works on a vector copy so items can be moved by index, and the list is rebuilt from
  // it at the end.
  std::vector<UrlFormAttribute> items(Begin(), End());
  std::vector<UrlFormAttribute> merged(items.size());
  const size_t n = items.size();
  // Bottom-up passes merge pairs of neighbouring runs of width 1, 2, 4 and so on into merged. For
  // n = 5 that is three passes, with widths 1, 2 and 4.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t low = 0; low < n; low += 2 * width) {
      const size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
      size_t left = low, right = middle, out = low;
      // The right item is taken only when it is strictly Less than the left one, so equal or
      // incomparable items keep their order.
      while (left < middle && right < high)
        merged[out++] = items[right].Less(items[left]) ? std::move(items[right++]) : std::move(items[left++]);
      while (left < middle) merged[out++] = std::move(items[left++]);
      while (right < high) merged[out++] = std::move(items[right++]);
    }
    // Each pass writes every index from 0 to n into merged, so after the swap items holds the
    // whole pass result.
    items.swap(merged);
  }
  Clear();
  for (UrlFormAttribute& item : items) PushBack(item);
}

}  // namespace nq::protocol

