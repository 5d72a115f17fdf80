// The lexical elements of the message grammar.
#include "protocol/Lexical.h"

#include <climits>

namespace nq::protocol {

namespace {
bool IsBlank(int c) { return c == ' ' || c == '\t'; }
const char kHexDigits[] = "0123456789ABCDEF";
}  // namespace

// ---- Whitespace ----

bool Whitespace::Read(IStream& in) {
  // An optional CR, then an optional LF: CR LF, a lone CR or a lone LF may each come before the
  // blanks.
  if (in.Peek() == '\r') in.Skip(1);
  if (in.Peek() == '\n') in.Skip(1);
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  // Unget returns only the byte just taken, so that byte is left for the caller.
  if (!IsBlank(c)) {
    in.Unget();
    return false;
  }
  while (IsBlank(in.Peek())) in.Skip(1);
  return true;
}

void Whitespace::Write(OStream& out) const { out.Put(' '); }

// ---- Digits ----

bool ReadDecimal(IStream& in, int& value) {
  int result = 0;
  bool any = false;
  bool overflow = false;
  // Every digit of the run is consumed even after an overflow, so the caller never resumes in the
  // middle of a number.
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) break;
    if (!IsDigit(c)) {
      in.Unget();
      break;
    }
    any = true;
    const int digit = c - '0';
    // Tests before multiplying so that result never leaves int: with result 214748364, digit 7
    // gives (2147483647 - 7) / 10 = 214748364, which is not smaller, so result becomes 2147483647;
    // digit 8 gives 214748363 and sets overflow.
    if (result > (INT_MAX - digit) / 10)
      overflow = true;
    else if (!overflow)
      result = result * 10 + digit;
  }
  if (!any || overflow) return false;
  value = result;
  return true;
}

bool Digits::Read(IStream& in) { return ReadDecimal(in, value_); }

void Digits::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(std::to_string(value_));
}

// Bytes after the digits are not checked: "12ab" yields 12, and only a text that does not start
// with a digit, or that overflows, gives -1.
Object& Digits::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) value_ = -1;
  return *this;
}

// ---- Token ----

namespace {
bool IsTokenChar(int c) { return c >= 0 && !IsControl(c) && !IsSeparator(c); }
}  // namespace

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool Token::IsValid() const { return IsToken(text_); }

bool Token::Read(IStream& in) {
  std::string taken;
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) break;
    if (!IsTokenChar(c)) {
      in.Unget();
      break;
    }
    taken += static_cast<char>(c);
  }
  if (taken.empty()) return false;
  text_ = taken;
  return true;
}

void Token::Write(OStream& out) const {
  if (IsValid()) out.WriteText(text_);
}

Object& Token::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) text_.clear();
  return *this;
}

// ---- Hex ----

bool Hex::Read(IStream& in) {
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  if (c >= '0' && c <= '9')
    value_ = c - '0';
  else if (c >= 'a' && c <= 'f')
    value_ = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value_ = c - 'A' + 10;
  else {
    in.Unget();
    return false;
  }
  return true;
}

void Hex::Write(OStream& out) const {
  if (IsValid()) out.Put(kHexDigits[value_]);
}

// ---- Escape ----

bool Escape::Read(IStream& in) {
  if (in.Peek() != '%') return false;
  in.Skip(1);
  Hex high, low;
  if (!high.Read(in) || !low.Read(in)) return false;
  // Two digits make one byte: "%2F" gives 2 * 16 + 15 = 47.
  value_ = high.Get() * 16 + low.Get();
  if (value_ == 0) value_ = '_';
  return true;
}

void WriteEscape(OStream& out, unsigned char c) {
  // High nibble, then low nibble: 0x2F gives '2' and 'F', so the text is "%2F".
  const char text[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
  out.WriteText(text, 3);
}

// The mask keeps the value in 0..255; a value read from "%00" is '_' here and writes back as
// "%5F".
void Escape::Write(OStream& out) const { WriteEscape(out, static_cast<unsigned char>(value_ & 0xFF)); }

// ---- QuotedPair ----

bool QuotedPair::Read(IStream& in) {
  if (in.Peek() != '\\') return false;
  in.Skip(1);
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  if (c >= 0x80) {
    in.Unget();  // only the backslash stays consumed
    return false;
  }
  value_ = static_cast<char>(c);
  return true;
}

void QuotedPair::Write(OStream& out) const {
  if (!IsValid()) return;
  out.Put('\\');
  out.Put(value_);
}

Object& QuotedPair::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) value_ = static_cast<char>(0xFF);
  return *this;
}

// ---- QuotedString ----

bool QuotedString::Read(IStream& in) {
  if (in.Peek() != '"') return false;
  in.Skip(1);
  std::string text;
  for (;;) {
    const int c = in.Get();
    // Input that ends before the closing quote fails the read, and text_ keeps its old value.
    if (c < 0 || in.Failed()) return false;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // The blank is put back so that Whitespace reads the whole run, a CR LF included, as one SP;
      // a line break with no blank after it fails the read.
      in.Unget();
      Whitespace blank;
      if (!blank.Read(in)) return false;
      text += ' ';
    } else if (c == '"') {
      text_ = text;
      return true;
    } else if (c == '\\') {
      in.Unget();
      QuotedPair pair;
      if (!pair.Read(in)) return false;
      text += pair.Get();
    } else if (IsControl(c)) {
      in.Unget();
      return false;
    } else {
      text += static_cast<char>(c);
    }
  }
}

void QuotedString::Write(OStream& out) const {
  out.Put('"');
  // Written so that it reads back as itself: the quote and the escape character travel as quoted pairs, and
  // so do control characters (a reader refuses them bare, or takes CR, LF and tab for white space) and a
  // blank that follows a bare blank (a reader folds a run of blanks into one space).
  bool afterBlank = false;
  for (char c : text_) {
    const int code = static_cast<unsigned char>(c);
    const bool bareSpace = c == ' ' && !afterBlank;
    if (c == '"' || c == '\\' || IsControl(code) || (c == ' ' && !bareSpace)) out.Put('\\');
    out.Put(c);
    // Only a bare space sets afterBlank, so in a run of three the third space goes bare again; it
    // still reads back whole because the quoted pair breaks the run.
    afterBlank = bareSpace;
  }
  out.Put('"');
}

// ---- Line ----

bool Line::Read(IStream& in) {
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) return true;
    if (c == '\r') {
      if (in.Peek() == '\n') in.Skip(1);
      return true;
    }
    if (c == '\n') return true;
    // Characters are appended to whatever text_ already holds, so a reused Line must be reset
    // first.
    text_.Append(static_cast<char>(c));
  }
}

void Line::Write(OStream& out) const {
  const char* p = text_.Data();
  uint32_t n = text_.Length();
  while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n')) --n;  // breaks that end the text are dropped
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == '\r') {
      // An inner CR LF becomes one SP, as does a lone CR or LF: "a\r\nb\nc" writes "a b c"
      // followed by CR LF.
      if (i + 1 < n && p[i + 1] == '\n') ++i;
      out.Put(' ');
    } else if (p[i] == '\n') {
      out.Put(' ');
    } else {
      out.Put(p[i]);
    }
  }
  out.WriteText("\r\n", 2);
}

}  // namespace nq::protocol
