// The protocol layer's text container, streams, Object base and character classes.
#include "protocol/Object.h"

#include <cstring>
#include <ostream>

namespace nq::protocol {

// ---- TextBuffer ----

TextBuffer::TextBuffer(const TextBuffer& other) { Assign(other.data_, other.length_); }

// Self-assignment does nothing. Otherwise the text is copied through Assign, so this buffer keeps
// its own storage, inline or heap, and never shares the other's block.
TextBuffer& TextBuffer::operator=(const TextBuffer& other) {
  if (this != &other) Assign(other.data_, other.length_);
  return *this;
}

// Only a heap block is freed; the inline array is part of the object.
TextBuffer::~TextBuffer() {
  if (data_ != storage_) delete[] data_;
}

// Sizes below the capacity return at once. A size equal to the capacity still moves the text into
// a new block. The first length_ bytes are copied and an old heap block is freed.
void TextBuffer::Reserve(uint32_t n) {
  if (n < capacity_) return;
  char* block = new char[static_cast<size_t>(n) + 1];
  std::memcpy(block, data_, length_);
  if (data_ != storage_) delete[] data_;
  data_ = block;
  capacity_ = n;
}

void TextBuffer::Assign(const std::string& text) { Assign(text.data(), static_cast<uint32_t>(text.size())); }

// Length is zeroed before Reserve so none of the old text is copied. Example: n 2000 at capacity
// 1023 calls Reserve(2001), a block of 2002 bytes. memmove allows text to lie inside this buffer
// when it already fits.
void TextBuffer::Assign(const char* text, uint32_t n) {
  if (n > capacity_) {
    length_ = 0;
    Reserve(n + 1);
  }
  std::memmove(data_, text, n);
  length_ = n;
}

// Tries every start from 0 to length - n. An empty needle matches at 0; a needle longer than the
// text gives -1.
int TextBuffer::Find(const char* text, uint32_t n) const {
  if (length_ < n) return -1;
  for (uint32_t i = 0; i + n <= length_; ++i)
    if (std::memcmp(data_ + i, text, n) == 0) return static_cast<int>(i);
  return -1;
}

// n is clamped to the length of "file:". The text shifts right by n with an overlapping memmove,
// then the prefix fills the gap. Example: "x" with n 3 becomes "filx".
void TextBuffer::Prepend(uint32_t n) {
  static const char kFile[] = "file:";
  if (n > 5) n = 5;
  if (length_ + n > capacity_) Reserve(length_ + n);
  std::memmove(data_ + n, data_, length_);
  std::memcpy(data_, kFile, n);
  length_ += n;
}

// Comparing lengths first makes a mere prefix match false.
bool TextBuffer::Equals(const char* text) const {
  const size_t n = std::strlen(text);
  return n == length_ && std::memcmp(data_, text, n) == 0;
}

// A full buffer grows to twice its capacity plus one, e.g. 1023 to 2047.
void TextBuffer::Append(char c) {
  if (length_ + 1 > capacity_) Reserve(2 * capacity_ + 1);
  data_[length_++] = c;
}

// Grows to the larger of the needed length and twice the capacity, so repeated small appends
// reallocate rarely.
void TextBuffer::Append(const char* text, uint32_t n) {
  if (length_ + n > capacity_) Reserve(length_ + n > 2 * capacity_ ? length_ + n : 2 * capacity_);
  std::memcpy(data_ + length_, text, n);
  length_ += n;
}

// ---- IStream ----

IStream::IStream(const std::string& text) : sourceString_(&text), data_(text.data()), end_(text.size()) {}

IStream::IStream(const TextBuffer& text) : sourceBuffer_(&text), data_(text.Data()), end_(text.Length()) {}

// A null pointer gives an empty stream whatever the length.
IStream::IStream(const char* data, size_t length) : data_(data), end_(data == nullptr ? 0 : length) {}

// The unsigned cast returns 0xFF as 255, never confused with the -1 end marker.
int IStream::Get() {
  if (position_ >= end_) {
    state_ |= End | Fail;
    return -1;
  }
  return static_cast<unsigned char>(data_[position_++]);
}

void IStream::Get(char& c) {
  const int v = Get();
  c = static_cast<char>(v < 0 ? 0xFF : v);
}

// Only compares c with the byte already there; the text is never written.
void IStream::PutBack(char c) {
  if (position_ != 0 && data_[position_ - 1] == c)
    --position_;
  else
    state_ |= Bad;
}

// position_ never passes end_, so the subtraction cannot wrap.
void IStream::Skip(size_t n) {
  if (end_ - position_ < n) {
    position_ = end_;
    state_ |= End;
  } else {
    position_ += n;
  }
}

// Assign replaces out's text, so after a short read out holds only the remaining bytes.
void IStream::ReadText(TextBuffer& out, size_t n) {
  const size_t available = end_ - position_;
  const size_t taken = n < available ? n : available;
  out.Assign(data_ + position_, static_cast<uint32_t>(taken));
  position_ += taken;
  if (taken < n) state_ |= End | Fail;
}

// ---- OStream ----

OStream::OStream() : targetBuffer_(&own_), data_(own_.Data()) {}

// Writing starts after the target's existing text, so output is appended.
OStream::OStream(std::string& target)
    : targetString_(&target), data_(target.data()), end_(target.size()), position_(target.size()) {}

OStream::OStream(TextBuffer& target)
    : targetBuffer_(&target), data_(target.Data()), end_(target.Length()), position_(target.Length()) {}

// Example: end 10, writing 5 bytes at position 10 gives shortfall 5 and a new end of 25. data_ is
// fetched again because resize or Reserve may move the text. A TextBuffer's length covers the
// unwritten tail until Cut.
void OStream::Grow(size_t shortfall) {
  end_ = 2 * end_ + shortfall;
  if (targetString_ != nullptr) {
    targetString_->resize(end_);
    data_ = targetString_->data();
  } else {
    targetBuffer_->Reserve(static_cast<uint32_t>(end_));
    targetBuffer_->SetLength(static_cast<uint32_t>(end_));
    data_ = targetBuffer_->Data();
  }
}

void OStream::Put(char c) {
  if (position_ >= end_) Grow(1);
  data_[position_++] = c;
}

void OStream::WriteText(const char* p, size_t n) {
  if (n == 0) return;
  // The shortfall is only what this write lacks beyond end_; Grow adds twice end_ on top.
  if (position_ + n > end_) Grow(position_ + n - end_);
  std::memcpy(data_ + position_, p, n);
  position_ += n;
}

void OStream::WriteText(const char* text) { WriteText(text, std::strlen(text)); }

// Drops the unwritten tail Grow left past the position. A string's data_ is fetched again after
// resize.
void OStream::Cut() {
  end_ = position_;
  if (targetString_ != nullptr) {
    targetString_->resize(position_);
    data_ = targetString_->data();
  } else {
    targetBuffer_->SetLength(static_cast<uint32_t>(position_));
  }
}

// Switching to own_ keeps later writes away from the outside buffer.
void OStream::Flush() {
  Cut();
  if (targetBuffer_ != nullptr && targetBuffer_ != &own_) {
    targetBuffer_ = &own_;
    own_.Clear();
    data_ = own_.Data();
    end_ = 0;
    position_ = 0;
  }
}

// A string target is copied into own_, so later writes to the string do not show in the returned
// buffer.
TextBuffer& OStream::GetBuffer() {
  Cut();
  if (targetString_ != nullptr) {
    own_.Assign(*targetString_);
    return own_;
  }
  return *targetBuffer_;
}

// ---- Object ----

std::string Object::ToString() const {
  // GetBuffer trims the fresh stream's own buffer to exactly what Write produced.
  OStream out;
  Write(out);
  return out.GetBuffer().str();
}

Object& Object::FromString(const std::string& text) {
  IStream in(text);
  Read(in);
  return *this;
}

std::ostream& operator<<(std::ostream& out, const Object& object) { return out << object.ToString(); }

// ---- character classes ----

bool IsMark(int c) {
  // The same nine characters as CharacterClassTexts::Mark.
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}

// Alphanumerics plus the characters of Safe and Extra.
bool IsUnreserved(int c) {
  if (IsAlphaNumeric(c)) return true;
  switch (c) {
    case '$': case '-': case '_': case '.': case '+': case '!': case '*': case '\'': case '(': case ')': case ',':
      return true;
    default:
      return false;
  }
}

// Alphanumerics, marks and these nine characters.
bool IsSegmentChar(int c) {
  if (IsAlphaNumeric(c) || IsMark(c)) return true;
  switch (c) {
    case '$': case '%': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The same nineteen bytes as CharacterClassTexts::Separators.
bool IsSeparator(int c) {
  switch (c) {
    case '\t': case ' ': case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return true;
    default:
      return false;
  }
}

namespace {
// '~' is 126, so the loop ends when c reaches 127, which still fits in a char. The result is 3 +
// 95 = 98 bytes.
std::string PrintableText() {
  std::string text = "\t\n\r";
  for (char c = ' '; c <= '~'; ++c) text += c;
  return text;
}
}  // namespace

namespace CharacterClassTexts {
NQ_PROTOCOL_CONSTANT const std::string Unsafe = "{}|\\^~[]`";
NQ_PROTOCOL_CONSTANT const std::string Delimiters = "<>#%\"";
NQ_PROTOCOL_CONSTANT const std::string Digits = "0123456789";
NQ_PROTOCOL_CONSTANT const std::string Safe = "$-_.+";
NQ_PROTOCOL_CONSTANT const std::string Extra = "!*'(),";
NQ_PROTOCOL_CONSTANT const std::string Mark = "-_.!~*'()";
NQ_PROTOCOL_CONSTANT const std::string Reserved = ";/?:@&=+$,";
NQ_PROTOCOL_CONSTANT const std::string ReservedOld = ";/?:@&=";
NQ_PROTOCOL_CONSTANT const std::string Specials = "()<>@,;:\\\".[]";
NQ_PROTOCOL_CONSTANT const std::string Separators = "()<>@,;:\\\"/[]?={} \t";
NQ_PROTOCOL_CONSTANT const std::string Empty;
NQ_PROTOCOL_CONSTANT const std::string Bang = "!";
NQ_PROTOCOL_CONSTANT const std::string XmlVersion = "1.0";
NQ_PROTOCOL_CONSTANT const std::string XmlEncoding = "encoding=\"UTF-8\"";
// Built by calling PrintableText while this constant is initialised.
NQ_PROTOCOL_CONSTANT const std::string Printable = PrintableText();
NQ_PROTOCOL_CONSTANT const std::string Whitespace = " \t\r\n";
NQ_PROTOCOL_CONSTANT const std::string Letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
NQ_PROTOCOL_CONSTANT const std::string DecimalDigits = "0123456789";
}  // namespace CharacterClassTexts

}  // namespace nq::protocol
