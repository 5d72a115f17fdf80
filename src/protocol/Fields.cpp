// Header fields, parameters and methods.
#include "protocol/Fields.h"

#include "protocol/Lexical.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq::protocol {

namespace {
bool IsBlank(int c) { return c == ' ' || c == '\t'; }
// Ends a field name at a control character, SP or ":"; the reader puts the delimiter back so
// Field::Read can see it.
bool EndsFieldName(int c) { return IsControl(c) || c == ' ' || c == ':'; }
}  // namespace

// ---- Parameter ----

bool Parameter::Read(IStream& in) {
  Token name;
  if (!name.Read(in)) return false;
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  // The byte after the name is put back, but the name itself stays consumed.
  if (c != '=') {
    in.Unget();
    return false;
  }
  std::string value;
  if (in.Peek() == '"') {
    QuotedString quoted;
    if (!quoted.Read(in)) return false;
    value = quoted.Text();
  } else {
    Token token;
    if (!token.Read(in)) return false;
    value = token.Text();
  }
  // Assigned only once both parts read, so a failed read keeps the previous name and value.
  name_ = name.Text();
  value_ = value;
  return true;
}

void Parameter::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(name_);
  out.Put('=');
  // Values that are not tokens, such as ones with spaces or commas, are quoted so those characters
  // stay part of the value.
  if (IsToken(value_))
    out.WriteText(value_);
  else
    QuotedString(value_).Write(out);
}

Object& Parameter::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) {
    name_.clear();
    value_.clear();
  }
  return *this;
}

// ---- names and values ----

std::string CanonicalFieldName(const std::string& name) {
  static const char* const kExceptions[] = {"WWW-Authenticate", "CSeq", "ETag", "NQ", "Call-ID",
                                            "Content-MD5", "MIME-Version", "RTP-Info", "TE"};
  // Exceptions match in any case and come back in their fixed spelling: "cseq" gives "CSeq", where
  // the general rule would give "Cseq".
  for (const char* exception : kExceptions)
    if (CompareNoCase(name, exception) == 0) return exception;
  std::string result = ToLower(name);
  bool startsWord = true;
  // Upper-cases a letter at the start or after "-": "content-LENGTH" gives "Content-Length"; in
  // "x-2abc" the digit clears startsWord, giving "X-2abc".
  for (char& c : result) {
    if (startsWord && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    startsWord = c == '-';
  }
  return result;
}

void WriteFieldName(OStream& out, const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const int c = static_cast<unsigned char>(name[i]);
    // Bad bytes are dropped, not replaced: "Bad Name:" is written "BadName".
    if (!EndsFieldName(c)) out.Put(name[i]);
  }
}

void WriteFieldValue(OStream& out, const char* value, size_t length, bool trimLeading) {
  size_t i = 0;
  if (trimLeading)
    while (i < length && IsBlank(value[i])) ++i;
  for (; i < length; ++i) {
    const char c = value[i];
    // A folded break: "a\r\n\tb" is written "a b", with the space replacing CR LF and the tab
    // swallowed.
    if (c == '\r' && i + 1 < length && value[i + 1] == '\n') {
      out.Put(' ');
      ++i;
      if (i + 1 < length && IsBlank(value[i + 1])) ++i;
    } else if (c == '\r' || c == '\n') {
      out.Put(' ');
    } else {
      out.Put(c);
    }
  }
}

bool FieldName::Read(IStream& in) {
  std::string name = text_.str();
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) break;
    if (EndsFieldName(c)) {
      in.Unget();
      break;
    }
    name += static_cast<char>(c);
  }
  // An empty name fails; this is how a header's empty line, which starts with CR or LF, ends
  // Fields::Read.
  if (name.empty()) return false;
  text_.Assign(CanonicalFieldName(name));
  return true;
}

void FieldName::Write(OStream& out) const {
  if (IsValid()) WriteFieldName(out, text_.Data(), text_.Length());
}

bool FieldBody::Read(IStream& in) {
  while (IsBlank(in.Peek())) in.Skip(1);
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) return true;
    if (c == '\r' || c == '\n') {
      // CR LF, a lone CR or a lone LF each end a line.
      if (c == '\r' && in.Peek() == '\n') in.Skip(1);
      if (IsBlank(in.Peek())) {
        // Folded: the blank is the next character of the value, unless the value has not begun yet
        // (leading blanks are no part of a value, on the first line or after a fold).
        if (text_.Empty())
          while (IsBlank(in.Peek())) in.Skip(1);
        continue;
      }
      // A line end not followed by a blank ends the value; the line end is consumed.
      return true;
    }
    text_.Append(static_cast<char>(c));
  }
}

void FieldBody::Write(OStream& out) const { WriteFieldValue(out, text_.Data(), text_.Length(), true); }

// ---- Field ----

bool Field::Read(IStream& in) {
  FieldName name;
  if (!name.Read(in)) return false;
  FieldBody value;
  const int c = in.Get();
  if (c < 0 || in.Failed()) {
    // the input ended after the name: a field with an empty value
  } else if (c == ':') {
    value.Read(in);
  } else if (c == '\r') {
    if (in.Peek() == '\n') in.Skip(1);
  } else if (c != '\n') {
    // Any other byte fails, so "Name : value", with a space before the colon, does not read.
    in.Unget();
    return false;
  }
  name_ = name.Text();
  value_ = value.Text();
  return true;
}

void Field::Write(OStream& out) const {
  if (!IsValid()) return;
  WriteFieldName(out, name_.Data(), name_.Length());
  out.WriteText(": ", 2);
  WriteFieldValue(out, value_.Data(), value_.Length(), true);
}

// ---- Fields ----

bool Fields::Read(IStream& in) {
  for (;;) {
    Field field;
    // A malformed line ends the header just as the empty line does, and reading still succeeds.
    if (!field.Read(in)) return true;
    const std::string name = field.Name();
    // Repeats of any other name replace the earlier value, so of two "Via" lines only the last
    // remains.
    Set(name, field.Value(), name != "Set-Cookie" && name != "WWW-Authenticate");
  }
}

void Fields::Write(OStream& out) const {
  for (const auto& [name, value] : table_) {
    WriteFieldName(out, name.data(), name.size());
    out.WriteText(": ", 2);
    // Unlike Field::Write, leading blanks in stored values are kept; CR and LF are still turned
    // into spaces.
    WriteFieldValue(out, value.data(), value.size(), false);
    out.WriteText("\r\n", 2);
  }
}

void Fields::Set(const std::string& name, const std::string& value, bool replace) {
  auto found = table_.find(name);
  // Replacing changes only the first entry of the name; later duplicates stay.
  if (found != table_.end() && replace) {
    found->second = value;
    return;
  }
  // The hint just past the last equal key places the new entry after the existing ones of that
  // name, which keeps insertion order.
  table_.emplace_hint(table_.upper_bound(name), name, value);
}

std::vector<std::string> Fields::GetAll(const std::string& name) const {
  std::vector<std::string> values;
  auto [first, last] = table_.equal_range(name);
  for (; first != last; ++first) values.push_back(first->second);
  return values;
}

bool Fields::Get(const std::string& name, std::string& out) const {
  auto found = table_.find(name);
  if (found == table_.end()) return false;
  out = found->second;
  return true;
}

bool Fields::Has(const std::string& name) const { return table_.find(name) != table_.end(); }

std::string Fields::GetOr(const std::string& name, const std::string& fallback) const {
  auto found = table_.find(name);
  return found == table_.end() ? fallback : found->second;
}

Fields::iterator Fields::Erase(iterator position) { return table_.erase(position); }
// Erases every entry of the name.
void Fields::Remove(const std::string& name) { table_.erase(name); }
int Fields::Size() const { return static_cast<int>(table_.size()); }
bool Fields::Empty() const { return table_.empty(); }
Fields::iterator Fields::Begin() { return table_.begin(); }
Fields::const_iterator Fields::Begin() const { return table_.begin(); }
Fields::iterator Fields::End() { return table_.end(); }
Fields::const_iterator Fields::End() const { return table_.end(); }

void Fields::Add(const std::string& name, const std::vector<std::string>& values) {
  TRACE_LOG(TRACE_DEBUG3, " Field = " << name);
  for (const std::string& value : values) {
    TRACE_LOG(TRACE_DEBUG3, " Value = " << value);
    table_.emplace_hint(table_.upper_bound(name), name, value);
  }
}

// ---- Method ----

bool Method::Read(IStream& in) {
  Token token;
  if (!token.Read(in)) return false;
  name_ = token.Text();
  return true;
}

void Method::Write(OStream& out) const {
  // A name that is not a token, such as one with a space, writes nothing.
  if (IsToken(name_)) out.WriteText(name_);
}

}  // namespace nq::protocol

